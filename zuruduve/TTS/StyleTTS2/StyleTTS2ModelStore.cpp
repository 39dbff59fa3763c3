/*
 * Loads the stage models from one folder and hands them out by stage or by token count.
 * loadIfNeeded() comes first: it fills stages_ and records the folder that bucket loads need.
 * Short inputs then use the default BERT and sampler models, while longer ones go through
 * bucketModel(), which caches what it loads. unload() empties the models but keeps the folder, so
 * bucket models can be loaded again straight away, whereas model() throws until the default stages
 * are reloaded.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using ml::MLComputeUnits;
namespace Names = ModelNames::StyleTTS2;

namespace {

std::size_t index(StyleTTS2ModelStore::Stage stage) { return static_cast<std::size_t>(stage); }

// Bucket 128 gives the base name followed by "_t128.mlmodelc". Any stage other than bert gets the
// sampler's name, so pass only those two stages.
std::string bucketFile(StyleTTS2ModelStore::Stage stage, int bucket) {
    const char* base = stage == StyleTTS2ModelStore::Stage::bert ? Names::bert : Names::fusedDiffusionSampler;
    return std::string(base) + "_t" + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

const std::string& StyleTTS2ModelStore::fileName(Stage stage) {
    // Entries must follow the Stage enumerators, which index this array. Being static, it lets
    // callers keep the returned reference.
    static const std::array<std::string, stageCount> names{
        Names::textEncoderFile,       Names::bertFile,           Names::refEncoderFile,
        Names::fusedDiffusionSamplerFile, Names::durationPredictorFile, Names::fusedF0nHarSourceFile,
        Names::decoderPreFile,        Names::decoderUpsampleFile};
    return names[index(stage)];
}

MLComputeUnits StyleTTS2ModelStore::stageComputeUnits(Stage stage, MLComputeUnits configured) {
    // Only cpuOnly overrides the table; any other configured value gives way to the stage's
    // preset.
    if (configured == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
    // Also in Stage order: decoderPre, index 6, picks cpuAndNeuralEngine.
    static constexpr std::array<MLComputeUnits, stageCount> presets{
        MLComputeUnits::cpuOnly, MLComputeUnits::all,     MLComputeUnits::cpuAndGPU,
        MLComputeUnits::all,     MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly,
        MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly};
    return presets[index(stage)];
}

void StyleTTS2ModelStore::loadIfNeeded() {
    // Held for the whole load, so a second caller waits and then returns at the text encoder
    // check. loadMutex_ is taken before mutex_; keep that order to avoid deadlock.
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (stages_[index(Stage::textEncoder)]) return;
    }
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the stages load, so bucketModel() can find the folder as soon as the
        // default set is on disk.
        repoDirectory_ = folder;
    }
    logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < stageCount; ++i) {
        const auto stage = static_cast<Stage>(i);
        ml::MLModel m = loadModel(folder, fileName(stage), stageComputeUnits(stage, computeUnits_));
        // Locked only after loadModel() returns, so readers wait for a move and not for a load.
        std::lock_guard lock(mutex_);
        stages_[i] = std::move(m);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("StyleTTS2 default models loaded in " + platform::system::formatPrintf("%.2f", seconds) + "s");
}

ml::MLModel StyleTTS2ModelStore::model(Stage stage) const {
    std::lock_guard lock(mutex_);
    const auto& m = stages_[index(stage)];
    if (!m) throw StyleTTS2Error::notInitialized();
    // The caller receives its own MLModel object, which a later unload() does not destroy.
    return *m;
}

int StyleTTS2ModelStore::resolveBucket(std::int64_t tokenCount) {
    // The first fit is the smallest only because the sizes ascend: 64 tokens give 64, 65 give 128,
    // and 257 falls through to the throw.
    for (int bucket : StyleTTS2Constants::bucketTokenSizes)
        if (bucket >= tokenCount) return bucket;
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

ml::MLModel StyleTTS2ModelStore::bertModel(std::int64_t tokenCount) { return bucketModel(Stage::bert, tokenCount); }

ml::MLModel StyleTTS2ModelStore::samplerModel(std::int64_t tokenCount) {
    return bucketModel(Stage::fusedDiffusionSampler, tokenCount);
}

ml::MLModel StyleTTS2ModelStore::bucketModel(Stage stage, std::int64_t tokenCount) {
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return model(stage);
    const int bucket = resolveBucket(tokenCount);
    // Binding the reference needs no lock, but every access to the map's contents does.
    std::map<int, ml::MLModel>& models = stage == Stage::bert ? bucketBertModels_ : bucketSamplerModels_;
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        // The lock is released before the download and load below, so two callers missing the same
        // bucket may both load it. Each gets a usable model and the later one stays cached.
        if (const auto it = models.find(bucket); it != models.end()) return it->second;
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        folder = *repoDirectory_;
    }
    StyleTTS2ResourceDownloader::ensureBucket(bucket, folder);
    // Bucket models skip the per-stage presets: all units, unless the CPU is forced.
    const MLComputeUnits units =
        computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::all;
    ml::MLModel m = loadModel(folder, bucketFile(stage, bucket), units);
    std::lock_guard lock(mutex_);
    models.insert_or_assign(bucket, m);
    return m;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    for (auto& m : stages_) m.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

ml::MLModel StyleTTS2ModelStore::loadModel(const fs::path& folder, const std::string& fileName,
                                           MLComputeUnits computeUnits) const {
    const fs::path url = folder / fileName;
    std::error_code ec;
    // The error_code overload does not throw; a failed check returns false and is reported as a
    // missing file.
    if (!fs::exists(url, ec)) throw StyleTTS2Error::modelFileNotFound(fileName);
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    ml::MLModel model = [&] {
        try {
            return ml::MLModel::load(url, configuration);
        } catch (const CancellationError&) {
            // Cancellation passes through unchanged so that callers do not mistake it for a
            // corrupted model.
            throw;
        } catch (...) {
            throw StyleTTS2Error::corruptedModel(fileName, describeError(std::current_exception()));
        }
    }();
    logger_.info("Loaded " + fileName);
    return model;
}

}  // namespace zuruduve
