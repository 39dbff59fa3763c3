#pragma once
// The Core ML models of one Inflect variant: the encoder, loaded by
// loadIfNeeded(), and one synthesizer per frame bucket, each loaded the first
// time a chunk needs it and kept while the store lives. A missing or
// unloadable file is reported by name; nothing is deleted or fetched again.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/ml/MLComputeUnits.hpp"
#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Inflect/InflectVariant.hpp"

namespace zuruduve {

class InflectModelStore {
public:
    InflectModelStore(InflectVariant variant, std::optional<std::filesystem::path> directory,
                      ml::MLComputeUnits computeUnits);
    InflectModelStore(const InflectModelStore&) = delete;
    InflectModelStore& operator=(const InflectModelStore&) = delete;

    // Completes the variant folder and loads the encoder, unless loaded.
    void loadIfNeeded();
    // Throws InflectError::notInitialized when the encoder is not loaded.
    ml::MLModel encoder() const;
    // The synthesizer of the smallest bucket holding `frames`, and that bucket.
    // More than 2048 frames throws durationOverflow; before loadIfNeeded()
    // ever ran, notInitialized.
    std::pair<ml::MLModel, int> synthesizer(std::int64_t frames);
    // Drops every loaded model; the folder stays known.
    void unload();

    InflectVariant variant() const noexcept { return variant_; }
    std::optional<std::filesystem::path> repoDirectory() const;

    // The bucket for `frames`, or none above the largest.
    static std::optional<int> bucketFor(std::int64_t frames);

private:
    ml::MLModel loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    AppLogger logger_{"InflectModelStore"};
    const InflectVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const ml::MLComputeUnits computeUnits_;

    std::mutex loadMutex_;    // one encoder load at a time
    std::mutex bucketMutex_;  // one bucket load at a time, so none loads twice
    mutable std::mutex mutex_;  // guards the fields below; never held across a load
    std::optional<ml::MLModel> encoderModel_;
    std::map<int, ml::MLModel> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace zuruduve
