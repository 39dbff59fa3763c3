/*
 * Loads the model from a local path or through the hub and runs single windows on it. Both loaders
 * end in the constructor, which allocates the two input arrays once; runOffline then refills them
 * on each call, asks the model for a prediction and returns the scores as a plain vector. A call
 * overwrites these inputs even though the method is const, so calls must follow one another;
 * OfflineSortformerDiarizer makes them under its lock.
 */
#include "zuruduve/Diarizer/Sortformer/Offline/OfflineSortformerModels.hpp"

#include <algorithm>
#include <chrono>

#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerModels.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {
namespace {

using Clock = std::chrono::steady_clock;
using ml::MLMultiArrayDataType;

const AppLogger& logger() {
    static const AppLogger l("OfflineSortformerModels");
    return l;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config, ml::MLModel main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Room for one full window: 1 x 128 x 3072 with the default sizes, as 384 * 8 = 3072.
    melArray_ = memoryOptimizer_->createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                     MLMultiArrayDataType::Float32);
    melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::Int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      ml::MLComputeUnits computeUnits) {
    const auto start = Clock::now();
    // The clock is already running, so compilationDuration is compile plus load time, or load time
    // alone for a .mlmodelc path.
    const auto compiled = modelPath.extension() == ".mlmodelc" ? modelPath : ml::MLModel::compileModel(modelPath);
    ml::MLModelConfiguration mc;
    mc.computeUnits = computeUnits;
    ml::MLModel model = ml::MLModel::load(compiled, mc);
    const double elapsed = secondsSince(start);
    logger().info("Loaded offline Sortformer model in " + platform::system::formatPrintf("%.2f", elapsed) +
                  "s (computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    ml::MLComputeUnits computeUnits, DownloadProgressHandler progressHandler) {
    const auto start = Clock::now();
    const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // The precision picks the bundle, and the same name is the key under which the loaded model is
    // looked up below.
    const std::string name = ModelNames::Sortformer::offlineBundle(config.precision);
    logger().info("Downloading offline Sortformer model: " + name + "...");
    auto models = ModelHub::loadModels(Repo::sortformer, {name}, directory, computeUnits, name,
                                       DownloadConfig::defaultConfig(), std::move(progressHandler));
    auto it = models.find(name);
    if (it == models.end())
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    // Counted from before the hub call, so a download is part of the reported duration.
    const double elapsed = secondsSince(start);
    logger().info("Offline Sortformer model loaded from HuggingFace in " +
                  platform::system::formatPrintf("%.2f", elapsed) + "s");
    return OfflineSortformerModels(config, std::move(it->second), elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) const {
    const std::int64_t w = config_.windowMelFrames();
    const std::int64_t m = config_.melFeatures;
    // Never read past the frames given, whatever the count says.
    const std::int64_t given = static_cast<std::int64_t>(melTimeMajor.size()) / std::max<std::int64_t>(m, 1);
    // A count below 0 becomes 0, and one above the window or the data is cut: 4000 with 3072
    // frames given yields 3072.
    const std::int64_t v = std::clamp<std::int64_t>(validMelFrames, 0, std::min(w, given));

    auto* mel = static_cast<float*>(melArray_.dataPointer());
    const auto& strides = melArray_.strides();
    const std::int64_t bandStride = strides[1], frameStride = strides[2];
    // Turns frame-major input into one row per mel band: band 5 of frame 2 is read at 2 * 128 + 5
    // = 261 and written at 5 * bandStride + 2 * frameStride. The strides come from the array, so
    // rows with padding between them are filled correctly too.
    for (std::int64_t j = 0; j < m; ++j) {
        float* row = mel + j * bandStride;
        for (std::int64_t i = 0; i < v; ++i) row[i * frameStride] = melTimeMajor[static_cast<std::size_t>(i * m + j)];
        // The array still holds the previous window, so a short one must clear the tail: 2728
        // valid frames leave 344 to zero.
        for (std::int64_t i = v; i < w; ++i) row[i * frameStride] = 0.0f;
    }
    // The model gets the real frame count, not the padded width.
    static_cast<std::int32_t*>(melLengthArray_.dataPointer())[0] = static_cast<std::int32_t>(v);

    const ml::MLDictionaryFeatureProvider input({{"mel", melArray_}, {"mel_length", melLengthArray_}});
    const auto out = mainModel_.prediction(input);
    const auto preds = SortformerModels::floatOutput(out, "speaker_preds");
    if (!preds)
        throw SortformerError::inferenceFailed("Missing speaker_preds");
    return preds->toFloats();
}

}  // namespace zuruduve
