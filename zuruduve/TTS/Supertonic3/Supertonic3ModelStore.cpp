/*
 * Downloads, loads and hands out the CoreML models, and reads the settings file beside them.
 * loadIfNeeded() comes first: a getter whose slot is still empty throws notInitialized. It fills
 * one slot per model, while fixed-length estimators are loaded by vectorEstimator() when a latent
 * first needs that length. Slow work runs under loadMutex_ or bucketMutex_, and mutex_ is taken
 * for short reads and writes of the shared fields, so config() and the plain getters don't wait
 * for a download or a model load.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3ModelStore.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include "platform/system/Error.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/Shared/BundleModelLoader.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Json.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using ml::MLComputeUnits;

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// With `all`, dynamic runs on cpuAndGPU and aneBucketed on cpuAndNeuralEngine, while fp16Dynamic
// keeps `all`. A request for cpuOnly is kept for the three kinds; for dynamic and aneBucketed any
// other request is replaced, so cpuAndGPU with aneBucketed becomes cpuAndNeuralEngine.
MLComputeUnits Supertonic3ModelStore::vectorEstimatorComputeUnits(const Supertonic3VectorEstimator& option,
                                                                  MLComputeUnits computeUnits) {
    switch (option.kind()) {
        case Supertonic3VectorEstimator::Kind::fp16Dynamic: return computeUnits;
        case Supertonic3VectorEstimator::Kind::dynamic:
            return computeUnits == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndGPU;
        case Supertonic3VectorEstimator::Kind::aneBucketed:
            return computeUnits == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly
                                                           : MLComputeUnits::cpuAndNeuralEngine;
    }
    return computeUnits;
}

void Supertonic3ModelStore::loadIfNeeded() {
    // Held for the whole sequence: a second caller waits here, then finds the text encoder in its
    // slot and returns without loading again.
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (textEncoderModel_) return;
    }
    const fs::path folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
    {
        std::lock_guard lock(mutex_);
        // Stored before the models load, because bucket loads and unicodeIndexerURL() take their
        // folder from here; it stays set if a later step throws.
        repoDirectory_ = folder;
    }

    const fs::path configPath = folder / ModelNames::Supertonic3::configFile;
    std::error_code ec;
    if (fs::exists(configPath, ec)) {
        try {
            // Decoding ends before config_ is touched, so a file that can't be read or parsed
            // leaves the earlier values in place and the load goes on.
            const auto decoded = Supertonic3Config::decode(supertonic3json::readFile(configPath, maxConfigBytes));
            std::lock_guard lock(mutex_);
            config_ = decoded;
        } catch (const std::exception& e) {
            logger_.warning(std::string("Failed to decode tts.json (") + e.what() + "); using compile-time defaults");
        }
    }

    logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    // The model argument is already loaded when this runs, so mutex_ is held just for the move
    // into the slot.
    auto store = [this](std::optional<ml::MLModel>& slot, ml::MLModel model) {
        std::lock_guard lock(mutex_);
        slot = std::move(model);
    };
    // The text encoder goes last into its slot: its presence marks a finished load.
    auto textEncoder = loadModel(folder, ModelNames::Supertonic3::textEncoderFile, configuration);
    store(durationPredictorModel_, loadModel(folder, ModelNames::Supertonic3::durationPredictorFile, configuration));
    store(vocoderModel_, loadModel(folder, ModelNames::Supertonic3::vocoderFile, configuration));
    // The bucketed variant leaves vectorEstimatorModel_ empty; vectorEstimator() loads its models
    // by length.
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        ml::MLModelConfiguration veConfiguration;
        veConfiguration.computeUnits = vectorEstimatorComputeUnits(veOption_, computeUnits_);
        const std::optional<std::string> suffix =
            veOption_.quantization() ? std::optional(Supertonic3QuantizationInfo::rawValue(*veOption_.quantization()))
                                     : std::nullopt;
        store(vectorEstimatorModel_,
              loadModel(folder, ModelNames::Supertonic3::vectorEstimatorFile(suffix), veConfiguration));
    }
    store(textEncoderModel_, std::move(textEncoder));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("Supertonic-3 models loaded in " + platform::system::formatPrintf("%.2f", seconds) + "s");
}

ml::MLModel Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                             const ml::MLModelConfiguration& config) const {
    return loadBundleModel<Supertonic3Error>(repoDir, fileName, config, logger_);
}

// Copies the model out under the lock, so the caller holds no reference into a slot that unload()
// may reset meanwhile.
ml::MLModel Supertonic3ModelStore::required(const std::optional<ml::MLModel>& model) const {
    std::lock_guard lock(mutex_);
    if (!model) throw Supertonic3Error::notInitialized();
    return *model;
}

ml::MLModel Supertonic3ModelStore::textEncoder() const { return required(textEncoderModel_); }
ml::MLModel Supertonic3ModelStore::durationPredictor() const { return required(durationPredictorModel_); }
ml::MLModel Supertonic3ModelStore::vocoder() const { return required(vocoderModel_); }

std::pair<ml::MLModel, std::int64_t> Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed)
        return {required(vectorEstimatorModel_), latentLength};
    const auto& buckets = ModelNames::Supertonic3::aneBuckets;
    // 0 means that no bucket fits. The loop takes the first one that is long enough, which is the
    // smallest only while the list ascends: with 128, 256 and 512, a length of 200 gives 256 and
    // 513 gives none.
    std::int64_t bucket = 0;
    for (int b : buckets)
        if (b >= latentLength) {
            bucket = b;
            break;
        }
    if (bucket == 0)
        throw Supertonic3Error::inferenceFailed("vector_estimator", "latent length " + std::to_string(latentLength) +
                                                                        " exceeds largest ANE bucket 512; use a "
                                                                        "dynamic VectorEstimator");
    // Held across the lookup and the load, so two callers needing the same bucket load it once. It
    // is taken before mutex_; keep that order, since the reverse elsewhere could deadlock.
    std::lock_guard bucketLock(bucketMutex_);
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = bucketModels_.find(bucket); it != bucketModels_.end()) return {it->second, bucket};
        if (!repoDirectory_) throw Supertonic3Error::notInitialized();
        folder = *repoDirectory_;
    }
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = vectorEstimatorComputeUnits(veOption_, computeUnits_);
    auto model = loadModel(folder,
                           ModelNames::Supertonic3::vectorEstimatorFile(
                               Supertonic3QuantizationInfo::rawValue(*veOption_.quantization()), static_cast<int>(bucket)),
                           configuration);
    std::lock_guard lock(mutex_);
    bucketModels_.emplace(bucket, model);
    return {model, bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    return repoDir() / ModelNames::Supertonic3::unicodeIndexerFile;
}

// Empties the model slots but keeps the folder and the configuration. With the text encoder gone,
// the next loadIfNeeded() runs the full sequence again.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
}

}  // namespace zuruduve
