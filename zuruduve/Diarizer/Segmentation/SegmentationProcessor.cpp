/*
 * Runs the segmentation model on one audio chunk and turns its class scores into on/off activity
 * for three local speakers. getSegments prepares the input and calls the model, processSegments
 * unpacks the scores into nested vectors, and powersetConversion picks the best class per frame
 * and looks up its speakers. If the aligned array for the activity cannot be created, a fallback
 * computes the same result in plain vectors.
 */
#include "zuruduve/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zuruduve/Diarizer/Core/DiarizerError.hpp"
#include "zuruduve/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace zuruduve {

namespace {

// class -> active local speakers
constexpr bool powerset[SegmentationProcessor::powersetClasses][SegmentationProcessor::localSpeakers] = {
    {false, false, false}, {true, false, false}, {false, true, false}, {false, false, true},
    {true, true, false},   {true, false, true},  {false, true, true},
};

// The first strict maximum; not-a-number scores are passed over. -1 when no
// score is a number (or there are none).
int bestClass(const std::vector<float>& scores) {
    // A negative value means no score seen yet, so the first number is taken whatever its sign.
    // Scores of -3, -1 and -1 give class 1, as a later tie does not replace the winner.
    int best = -1;
    float bestScore = 0;
    for (std::size_t c = 0; c < scores.size(); ++c) {
        const float s = scores[c];
        if (std::isnan(s)) continue;
        if (best < 0 || s > bestScore) best = static_cast<int>(c), bestScore = s;
    }
    return best;
}

DiarizerError unexpectedShape() { return DiarizerError::processingFailed("Segmentation output has an unexpected shape"); }

}  // namespace

SegmentationProcessor::SegmentationProcessor() : logger_("Segmentation") {}

// Returns the raw model output next to the decoded activity, so a caller can read other outputs
// without a second prediction.
std::pair<SegmentationResult, ml::MLDictionaryFeatureProvider> SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const ml::MLModel& segmentationModel, std::int64_t chunkSize) {
    if (chunkSize < 0) chunkSize = 0;
    ml::MLMultiArray audio = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, ml::MLMultiArrayDataType::Float32);
    // Audio beyond chunkSize is cut off, and a shorter chunk is copied only as far as it reaches.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(chunkSize), audioChunk.size());
    memoryOptimizer_.optimizedCopy(audioChunk.first(n), audio, 0, true);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", ml::MLFeatureValue(audio)}});
    ml::MLDictionaryFeatureProvider output = segmentationModel.prediction(input);
    const auto segments = output.featureValue("segments");
    if (!segments || !segments->multiArrayValue())
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    SegmentationResult result = processSegments(*segments->multiArrayValue());
    return {std::move(result), std::move(output)};
}

SegmentationResult SegmentationProcessor::processSegments(const ml::MLMultiArray& segments) {
    const auto& shape = segments.shape();
    // Fewer classes than the table has are accepted, more are refused. Only the first batch entry
    // is read below.
    if (shape.size() < 3 || shape[0] < 1 || shape[2] > powersetClasses) throw unexpectedShape();
    const std::int64_t frames = shape[1], classes = shape[2];
    // Trailing dimensions past the classes: their first element is the score.
    std::int64_t inner = 1;
    // A zero-sized trailing dimension makes the product 0 and is refused next, since no score
    // could be read.
    for (std::size_t d = 3; d < shape.size(); ++d) inner *= shape[d];
    if (frames < 0 || classes < 0 || inner < 1) throw unexpectedShape();

    std::vector<std::vector<std::vector<float>>> scores(1);
    auto& batch = scores[0];
    batch.resize(static_cast<std::size_t>(frames));
    // The plain memory copy is valid only for unpadded floats with one value per class; other
    // layouts go through the array's own indexing.
    const bool direct = segments.dataType() == ml::MLMultiArrayDataType::Float32 && segments.isContiguous() && inner == 1;
    const float* data = direct ? static_cast<const float*>(segments.dataPointer()) : nullptr;
    for (std::int64_t f = 0; f < frames; ++f) {
        auto& row = batch[static_cast<std::size_t>(f)];
        row.resize(static_cast<std::size_t>(classes));
        if (data) {
            std::memcpy(row.data(), data + f * classes, static_cast<std::size_t>(classes) * sizeof(float));
        } else {
            // The linear index skips the trailing elements: with 7 classes and inner 2, class 3 of
            // frame 1 is element (7 + 3) * 2 = 20.
            for (std::int64_t c = 0; c < classes; ++c)
                row[static_cast<std::size_t>(c)] = static_cast<float>(segments[(f * classes + c) * inner]);
        }
    }
    return powersetConversion(scores);
}

SegmentationResult SegmentationProcessor::powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores) {
    const std::size_t batches = scores.size();
    // The first batch sets the frame count for the whole result.
    const std::size_t frames = batches ? scores[0].size() : 0;
    ml::MLMultiArray activity;
    try {
        activity = memoryOptimizer_.createAlignedArray(
            {static_cast<std::int64_t>(batches), static_cast<std::int64_t>(frames), localSpeakers},
            ml::MLMultiArrayDataType::Float32);
    } catch (const std::exception&) {
        // Failure to create the array is not fatal, because the fallback does not need it.
        return powersetConversionFallback(scores);
    }
    // Rows of three are widened in the aligned layout: index through the strides.
    const auto& strides = activity.strides();
    float* out = static_cast<float*>(activity.dataPointer());
    SegmentationResult result(batches);
    for (std::size_t b = 0; b < batches; ++b) {
        // A batch with fewer frames than the first leaves its remaining frames silent, and surplus
        // frames are dropped.
        const std::size_t batchFrames = std::min(frames, scores[b].size());
        for (std::size_t f = 0; f < batchFrames; ++f) {
            const int k = bestClass(scores[b][f]);
            // A frame without a numeric score, or with a class outside the table, activates
            // nobody.
            if (k < 0 || k >= powersetClasses) continue;
            // Only active cells are written, so the array has to start out as zeros.
            for (int s = 0; s < localSpeakers; ++s)
                if (powerset[k][s])
                    out[static_cast<std::int64_t>(b) * strides[0] + static_cast<std::int64_t>(f) * strides[1] +
                        s * strides[2]] = 1.0f;
        }
        // Copies the activity back through the same strides, so padding in the aligned array does
        // not reach the result.
        result[b].assign(frames, std::vector<float>(localSpeakers, 0.0f));
        for (std::size_t f = 0; f < frames; ++f)
            for (int s = 0; s < localSpeakers; ++s)
                result[b][f][static_cast<std::size_t>(s)] =
                    out[static_cast<std::int64_t>(b) * strides[0] + static_cast<std::int64_t>(f) * strides[1] +
                        s * strides[2]];
    }
    return result;
}

// Writes the activity straight into the nested vectors. Its frame limits, class choice and skipped
// frames must stay in step with powersetConversion, or results would depend on whether the aligned
// array could be created.
SegmentationResult SegmentationProcessor::powersetConversionFallback(
    const std::vector<std::vector<std::vector<float>>>& scores) {
    SegmentationResult result(scores.size());
    const std::size_t frames = scores.empty() ? 0 : scores[0].size();
    for (std::size_t b = 0; b < scores.size(); ++b) {
        result[b].assign(frames, std::vector<float>(localSpeakers, 0.0f));
        for (std::size_t f = 0; f < std::min(frames, scores[b].size()); ++f) {
            const int k = bestClass(scores[b][f]);
            if (k < 0 || k >= powersetClasses) continue;
            for (int s = 0; s < localSpeakers; ++s)
                if (powerset[k][s]) result[b][f][static_cast<std::size_t>(s)] = 1.0f;
        }
    }
    return result;
}

}  // namespace zuruduve
