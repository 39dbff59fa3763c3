/*
 * Downloads if needed, then loads the text encoder, flow decoder and token table in that order,
 * and hands out copies of them. Vocoders wait for the first request for their bucket and are then
 * kept in a map. Shared state sits behind mutex_, which is taken only to read or publish fields,
 * while slow loading runs outside it. loadIfNeeded must have set the repository folder before a
 * vocoder can be loaded.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsModelStore.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include "platform/system/Error.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/Shared/BundleModelLoader.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsResourceDownloader.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using ml::MLComputeUnits;

LuxTtsModelStore::LuxTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                   std::optional<MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), computeUnitsOverride_(computeUnitsOverride), variant_(std::move(variant)) {}

MLComputeUnits LuxTtsModelStore::variantComputeUnits() const {
    if (computeUnitsOverride_) return *computeUnitsOverride_;
    return variant_ == ModelNames::LuxTts::aneVariant ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuAndGPU;
}

// Ignores the variant: without an override the vocoder runs on CPU and GPU even beside the Neural
// Engine models.
MLComputeUnits LuxTtsModelStore::vocoderComputeUnits() const {
    return computeUnitsOverride_.value_or(MLComputeUnits::cpuAndGPU);
}

// Blocks through download and loading. Getters called meanwhile do not wait for it; they throw
// notInitialized for a part that has not been published yet.
void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        if (textEncoderModel_) return;
    }
    const fs::path folder = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler);
    {
        std::lock_guard lock(mutex_);
        // Published before the models load because vocoder() resolves its file against this
        // folder.
        repoDirectory_ = folder;
    }
    logger_.info("Loading LuxTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
    // Started after ensureModels, so the logged time leaves out any download.
    const auto start = std::chrono::steady_clock::now();
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = variantComputeUnits();
    // ensureModels has vetted the variant, so these names stay inside the folder.
    auto encoder = loadModel(folder, ModelNames::LuxTts::textEncoderFile(variant_), configuration);
    {
        std::lock_guard lock(mutex_);
        textEncoderModel_ = std::move(encoder);
    }
    auto decoder = loadModel(folder, ModelNames::LuxTts::fmDecoderFile(variant_), configuration);
    {
        std::lock_guard lock(mutex_);
        fmDecoderModel_ = std::move(decoder);
    }
    LuxTtsTokenizer tokenizer(folder / ModelNames::LuxTts::tokensFile);
    {
        std::lock_guard lock(mutex_);
        loadedTokenizer_ = std::move(tokenizer);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("LuxTTS models loaded in " + platform::system::formatPrintf("%.2f", seconds) + "s");
}

ml::MLModel LuxTtsModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                        const ml::MLModelConfiguration& config) const {
    return loadBundleModel<LuxTtsError>(repoDir, fileName, config, logger_);
}

// The copy is made under the lock, so the caller has its own MLModel object and a later unload()
// resets only the store's.
ml::MLModel LuxTtsModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw LuxTtsError::notInitialized();
    return *textEncoderModel_;
}

ml::MLModel LuxTtsModelStore::fmDecoder() const {
    std::lock_guard lock(mutex_);
    if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
    return *fmDecoderModel_;
}

LuxTtsTokenizer LuxTtsModelStore::tokenizer() const {
    std::lock_guard lock(mutex_);
    if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
    return *loadedTokenizer_;
}

// Lock order is vocoderMutex_, then mutex_. A second caller waits on the first mutex through the
// whole load and then finds the model in the map, while the other getters need only mutex_ and are
// not held up.
ml::MLModel LuxTtsModelStore::vocoder(int bucket) {
    std::lock_guard vocoderLock(vocoderMutex_);
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = vocoderModels_.find(bucket); it != vocoderModels_.end()) return it->second;
        if (!repoDirectory_) throw LuxTtsError::notInitialized();
        folder = *repoDirectory_;
    }
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = vocoderComputeUnits();
    // Any bucket other than 282 gets the 555 file, so a new bucket size needs its own case here.
    const std::string file = bucket == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File;
    // A failed load throws before the map is touched, so the next call tries again.
    auto model = loadModel(folder, file, configuration);
    // vocoderMutex_ is still held, so no other call can have added this bucket since the lookup.
    std::lock_guard lock(mutex_);
    vocoderModels_.emplace(bucket, model);
    return model;
}

std::optional<fs::path> LuxTtsModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

// Resetting the text encoder makes the next loadIfNeeded load again. repoDirectory_ stays, so
// vocoder() can still load a bucket from disk after an unload.
void LuxTtsModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    vocoderModels_.clear();
    loadedTokenizer_.reset();
}

}  // namespace zuruduve
