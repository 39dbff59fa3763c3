#pragma once
// The compiled model of a streaming Sortformer variant, its preallocated
// inputs and one chunk call: chunk mel frames, speaker cache and FIFO in;
// speaker probabilities of cache, FIFO and chunk frames, and the chunk's
// pre-encoder embeddings out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerConfig.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class SortformerModels {
public:
    // The sizes the model was exported with, from its metadata.
    struct EmbeddedConfig {
        int chunkLen = 0;
        int chunkLeftContext = 0;
        int chunkRightContext = 0;
        int fifoLen = 0;
        int spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    struct MainModelOutput {
        std::vector<float> predictions;      // cache, FIFO and chunk frames, numSpeakers per frame
        std::vector<float> chunkEmbeddings;  // preEncoderDims per chunk frame
        int chunkLength = 0;                 // valid pre-encoder frames of the chunk
    };

    // Compiles (when needed) and loads a model on disk.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<ml::MLComputeUnits> computeUnits = std::nullopt);
    // Downloads the configuration's bundle when missing and loads it, with
    // one purge-and-re-download recovery. A configuration without a variant
    // fails with modelLoadFailed before any request.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                                std::optional<ml::MLComputeUnits> computeUnits = std::nullopt,
                                                DownloadProgressHandler progressHandler = nullptr);

    // Allocates the six input arrays.
    SortformerModels(const SortformerConfig& config, ml::MLModel main, double compilationDuration);

    const ml::MLModel& mainModel() const noexcept { return mainModel_; }
    double compilationDuration() const noexcept { return compilationDuration_; }
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // One chunk through the model. The inputs are copied into the shared
    // arrays (zeros after them), so calls on one value or its copies must not
    // overlap. `config` is not read.
    MainModelOutput runMainModel(std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
                                 int spkcacheLength, std::span<const float> fifo, int fifoLength,
                                 const SortformerConfig& config) const;

    // The output `name` when its elements are Float32 or Float16 (read
    // through the array's conversion); none otherwise.
    static std::optional<ml::MLMultiArray> floatOutput(const ml::MLDictionaryFeatureProvider& outputs,
                                                       const std::string& name);

    // CPU only for a high-context fp16 variant on a machine with less than
    // 8 GiB; all compute units otherwise. `physicalMemory` (bytes) defaults to the host's.
    static ml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                      std::optional<std::uint64_t> physicalMemory = std::nullopt);
    // Low-precision GPU accumulation; all compute units, or CPU and Neural
    // Engine when "CI" is set. No load path here uses it.
    static ml::MLModelConfiguration defaultConfiguration();

private:
    ml::MLModel mainModel_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    ml::MLMultiArray chunkArray_;
    ml::MLMultiArray chunkLengthArray_;
    ml::MLMultiArray fifoArray_;
    ml::MLMultiArray fifoLengthArray_;
    ml::MLMultiArray spkcacheArray_;
    ml::MLMultiArray spkcacheLengthArray_;
};

}  // namespace zuruduve
