/*
 * Loads one variant's Core ML models on demand and hands them out by value. loadIfNeeded()
 * resolves the folder, records it and loads the encoder; synthesizer() then reads that recorded
 * folder to load the bucket a chunk needs. Two outer mutexes serialise the slow loads. The inner
 * one is taken after them, and just long enough to read or write the shared fields, so encoder()
 * does not wait for a load in progress.
 */
#include "zuruduve/TTS/Inflect/InflectModelStore.hpp"

#include <exception>
#include <system_error>

#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"
#include "zuruduve/TTS/Inflect/InflectError.hpp"
#include "zuruduve/TTS/Inflect/InflectResourceDownloader.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

InflectModelStore::InflectModelStore(InflectVariant variant, std::optional<fs::path> directory,
                                     ml::MLComputeUnits computeUnits)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

void InflectModelStore::loadIfNeeded() {
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // A caller that waited on loadMutex_ while another one loaded finds the encoder here and
        // returns without loading it again.
        if (encoderModel_) return;
    }
    const fs::path folder = InflectResourceDownloader::ensureModels(variant_, directory_);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the encoder is loaded, so the folder stays known to synthesizer() even
        // if that load throws.
        repoDirectory_ = folder;
    }
    ml::MLModel encoder = loadModel(folder, ModelNames::Inflect::encoderFile);
    {
        std::lock_guard lock(mutex_);
        encoderModel_ = std::move(encoder);
    }
    logger_.info("Inflect " + variant_.rawValue() + " encoder loaded from " + folder.string());
}

ml::MLModel InflectModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    if (!encoderModel_) throw InflectError::notInitialized();
    return *encoderModel_;
}

std::optional<int> InflectModelStore::bucketFor(std::int64_t frames) {
    // The first match is the smallest fitting bucket only while frameBuckets is listed in
    // ascending order.
    for (int bucket : InflectConstants::frameBuckets)
        if (bucket >= frames) return bucket;
    return std::nullopt;
}

std::pair<ml::MLModel, int> InflectModelStore::synthesizer(std::int64_t frames) {
    const std::optional<int> bucket = bucketFor(frames);
    if (!bucket) throw InflectError::durationOverflow(frames, InflectConstants::maxFrames);
    // Held from the lookup to the insertion, so two callers wanting the same new bucket load it
    // once.
    std::lock_guard bucketLock(bucketMutex_);
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = bucketModels_.find(*bucket); it != bucketModels_.end()) return {it->second, *bucket};
        if (!repoDirectory_) throw InflectError::notInitialized();
        folder = *repoDirectory_;
    }
    ml::MLModel model = loadModel(folder, ModelNames::Inflect::synthesizerFile(*bucket));
    {
        std::lock_guard lock(mutex_);
        bucketModels_.emplace(*bucket, model);
    }
    logger_.info("Inflect " + variant_.rawValue() + " synthesizer bucket f" + std::to_string(*bucket) + " loaded");
    return {model, *bucket};
}

void InflectModelStore::unload() {
    std::lock_guard lock(mutex_);
    // synthesizer() can reload a bucket after this, because the folder remains, but encoder()
    // throws until loadIfNeeded() has run again.
    encoderModel_.reset();
    bucketModels_.clear();
}

std::optional<fs::path> InflectModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

ml::MLModel InflectModelStore::loadModel(const fs::path& repoDir, const std::string& fileName) const {
    const fs::path url = repoDir / fileName;
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is reported as a
    // missing file too.
    if (!fs::exists(url, ec)) throw InflectError::modelFileNotFound(fileName);
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    try {
        return ml::MLModel::load(url, configuration);
    } catch (const CancellationError&) {
        // Caught ahead of the catch-all so that a cancelled load is not reported as a corrupted
        // model.
        throw;
    } catch (...) {
        throw InflectError::corruptedModel(fileName, describeError(std::current_exception()));
    }
}

}  // namespace zuruduve
