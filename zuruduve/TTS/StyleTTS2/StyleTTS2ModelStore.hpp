#pragma once
// The eight StyleTTS2 stage models, loaded in chain order with a compute-unit
// preset per stage (a configured cpuOnly forces the CPU everywhere), and the
// BERT and sampler bucket models for 64, 128 and 256 tokens, each fetched
// and loaded on first use. A missing file or a failed load is reported by
// name; nothing is deleted or fetched again here.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/MLComputeUnits.hpp"
#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class StyleTTS2ModelStore {
public:
    // In load order.
    enum class Stage : std::uint8_t {
        textEncoder,
        bert,
        refEncoder,
        fusedDiffusionSampler,
        durationPredictor,
        fusedF0nHarSource,
        decoderPre,
        decoderUpsample,
    };
    static constexpr std::size_t stageCount = 8;

    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, ml::MLComputeUnits computeUnits);
    StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
    StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

    // Ensures the default model set and loads the eight stages, unless the
    // text encoder is loaded. Stages loaded before a failure stay loaded.
    void loadIfNeeded();

    // The loaded stage, or StyleTTS2Error::notInitialized.
    ml::MLModel model(Stage stage) const;
    ml::MLModel textEncoder() const { return model(Stage::textEncoder); }
    ml::MLModel bert() const { return model(Stage::bert); }
    ml::MLModel refEncoder() const { return model(Stage::refEncoder); }
    ml::MLModel fusedDiffusionSampler() const { return model(Stage::fusedDiffusionSampler); }
    ml::MLModel durationPredictor() const { return model(Stage::durationPredictor); }
    ml::MLModel fusedF0nHarSource() const { return model(Stage::fusedF0nHarSource); }
    ml::MLModel decoderPre() const { return model(Stage::decoderPre); }
    ml::MLModel decoderUpsample() const { return model(Stage::decoderUpsample); }

    // Up to 57 tokens the default model; otherwise the bucket model (fetched
    // and loaded on first use). Above 256 tokens noBucketAvailable, before
    // any file access.
    ml::MLModel bertModel(std::int64_t tokenCount);
    ml::MLModel samplerModel(std::int64_t tokenCount);

    // The smallest of 64, 128, 256 holding the count; noBucketAvailable above.
    static int resolveBucket(std::int64_t tokenCount);
    std::filesystem::path repoDir() const;
    // Drops every model; the folder stays known.
    void unload();

    static const std::string& fileName(Stage stage);
    // The stage's preset, or cpuOnly when so configured.
    static ml::MLComputeUnits stageComputeUnits(Stage stage, ml::MLComputeUnits configured);

private:
    ml::MLModel bucketModel(Stage stage, std::int64_t tokenCount);
    ml::MLModel loadModel(const std::filesystem::path& folder, const std::string& fileName,
                          ml::MLComputeUnits computeUnits) const;

    AppLogger logger_{"StyleTTS2ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const ml::MLComputeUnits computeUnits_;

    std::mutex loadMutex_;      // one loadIfNeeded() at a time
    mutable std::mutex mutex_;  // guards the fields below; never held across a download or load
    std::array<std::optional<ml::MLModel>, stageCount> stages_;
    std::map<int, ml::MLModel> bucketBertModels_;
    std::map<int, ml::MLModel> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace zuruduve
