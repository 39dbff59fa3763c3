#pragma once
// One loaded Nemotron 3 diarization model with its two numeric assets, the
// preallocated inputs and output buffers of one configuration, and one chunk
// call. A monolithic graph takes the chunk's mel frames with the speaker
// cache and FIFO and computes the pre-encoder embeddings itself; a split
// graph gets them projected here (one sgemm) and packed behind the valid
// cache and FIFO frames, with an attention bias and an output mask.
//
// Copies share the arrays, buffers and prediction options, so calls on one
// instance or its copies must not overlap.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StreamingState.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class Nemotron3Models {
public:
    struct Output {
        std::vector<float> predictions;         // cache, FIFO and chunk rows, numSpeakers each
        std::vector<float> highResPredictions;  // the same, upsampleFactor rows per encoder row
        std::vector<float> chunkEmbeddings;     // chunkEncFrames x preEncoderDims
        std::int64_t chunkLength = 0;           // valid encoder frames of the chunk
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    // Builds every array, buffer and option for `config` (allocation
    // failures pass through; an invalid configuration is invalidState).
    Nemotron3Models(const Nemotron3Config& config, ml::MLModel model, std::vector<float> silenceEmbedding,
                    std::optional<std::vector<float>> preEncodeProjection, double compilationDuration);

    // The model is the entry `modelFileName` inside `directory`, the assets
    // lie in `directory` itself.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all);
    // From the per-user cache (or `cacheDirectory`), downloading the model's
    // folder and the missing assets first. A load that fails on damaged
    // files removes them and downloads once more.
    static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                               ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all,
                                               DownloadProgressHandler progressHandler = nullptr);
    // Removes a repository folder whose weights marker is absent or names
    // another release; a removal failure is thrown.
    static void discardStaleCache(const std::filesystem::path& folder);

    const ml::MLModel& model() const noexcept { return model_; }
    const std::vector<float>& silenceEmbedding() const noexcept { return silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const noexcept { return preEncodeProjection_; }
    double compilationDuration() const noexcept { return compilationDuration_; }
    // False once the model rejected the output buffers (for every copy).
    bool usesOutputBackings() const noexcept { return !options_->outputBackings.empty(); }

    // One monolithic prediction. `chunk` holds up to chunkMelFrames x 128
    // values (zeros after them), `chunkLength` its valid mel frames; `config`
    // must have the geometry the instance was built for.
    Output run(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config) const;
    // One split-graph prediction; `chunk` holds chunkEncFrames x 1024 values.
    Output runSplit(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
                    const Nemotron3Config& config) const;

    // The values of a multi-array as dense row-major floats.
    static std::vector<float> floats(const ml::MLMultiArray& array);
    // A buffer of `shape` with the element type the model declares for
    // output `name`; Float16 when it declares none.
    static ml::MLMultiArray outputBacking(const ml::MLModel& model, const std::string& name,
                                          const std::vector<std::int64_t>& shape);
    static ml::MLMultiArray outputBacking(std::optional<ml::MLMultiArrayDataType> declaredType,
                                          const std::vector<std::int64_t>& shape);

private:
    struct LoadStage;
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& modelURL,
                                const std::filesystem::path& assetsDirectory, ml::MLComputeUnits computeUnits,
                                LoadStage* stage);
    void requireGeometry(const Nemotron3Config& config, std::int64_t chunkLength,
                         const Nemotron3StreamingState& state) const;
    ml::MLDictionaryFeatureProvider predict(const ml::MLFeatureProvider& input) const;
    ml::MLMultiArray outputOrBacking(const ml::MLDictionaryFeatureProvider& result, const std::string& name,
                                     const std::optional<ml::MLMultiArray>& backing) const;

    Nemotron3Config config_;
    ml::MLModel model_;
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    ml::MLMultiArray chunkArray_;
    ml::MLMultiArray chunkLengthArray_;
    ml::MLMultiArray spkcacheArray_;
    ml::MLMultiArray spkcacheLengthArray_;
    ml::MLMultiArray fifoArray_;
    ml::MLMultiArray fifoLengthArray_;
    std::optional<ml::MLMultiArray> packedArray_;
    std::optional<ml::MLMultiArray> attnBiasArray_;
    std::optional<ml::MLMultiArray> outputMaskArray_;
    ml::MLMultiArray predsBacking_;
    ml::MLMultiArray hiresBacking_;
    std::optional<ml::MLMultiArray> embsBacking_;
    std::shared_ptr<ml::MLPredictionOptions> options_;
};

}  // namespace zuruduve
