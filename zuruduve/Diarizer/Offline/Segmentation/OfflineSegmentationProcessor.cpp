/*
 * Turns a recording into per-window speaker activity. After a warm-up prediction, process fills
 * batches of overlapping windows from the audio source, runs the model on each batch and decodes
 * each frame by its highest-scoring class. A decoded window goes first to the optional handler and
 * then into the output, so both see the windows in time order. The rolling window buffer and its
 * previous start carry over from batch to batch, which is why windows must be filled in ascending
 * order. Statistics gathered on the way only feed the log lines at the end.
 */
#include "zuruduve/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/Diarizer/Offline/Utils/ProfileLog.hpp"
#include "zuruduve/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "zuruduve/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace zuruduve {

namespace {

using Clock = std::chrono::steady_clock;
using platform::system::formatPrintf;

constexpr std::array<double, 9> kHistogramThresholds = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// Built on first use and then shared; it only receives the warning when the profiling line cannot
// be written.
const AppLogger& profilingLogger() {
    static const AppLogger l("OfflineSegmentation");
    return l;
}

// The output the model contract names: "segments", then "log_probs", then
// the first multi-array in name order.
std::optional<ml::MLMultiArray> pickOutput(const ml::MLDictionaryFeatureProvider& result) {
    for (const char* name : {"segments", "log_probs"})
        if (auto a = result.multiArray(name)) return a;
    for (const auto& name : result.featureNames())
        if (auto a = result.multiArray(name)) return a;
    return std::nullopt;
}

// Run-wide statistics of the decoded frames.
struct Statistics {
    // Eight slots match the powerset table; winners beyond them are left out of these counts.
    std::array<std::int64_t, 8> classCounts{};
    std::array<double, 8> classProbabilitySums{};
    std::array<std::int64_t, 9> histogram{};
    // speechFrames follows the winning class, while maskSpeechFrames follows the onset threshold,
    // so the two can differ.
    std::int64_t speechFrames = 0, maskSpeechFrames = 0;
    double winningSum = 0, emptyOnSpeechSum = 0;
    // Starting at opposite ends of the probability range lets the first speech frame set both
    // values.
    double winningMin = 1.0, winningMax = 0.0;
    double prepareMs = 0, predictionMs = 0;
    std::int64_t windows = 0;
};

}  // namespace

// The position in the table is the class number and the entry lists its speakers, so class 4
// activates speakers 0 and 1. The order must match the model's class order, and entry 0 must stay
// empty because the statistics treat class 0 as non-speech.
const std::array<std::vector<int>, 8>& OfflineSegmentationProcessor::powerset() {
    static const std::array<std::vector<int>, 8> table = {
        std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

// The pool sits behind a pointer, so the const process method can still obtain buffers from it,
// and copies of the processor share one pool.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Throws noSpeechDetected for a source without samples, invalidConfiguration for an empty window
// and processingFailed for a model output it cannot use. On success chunkOffsets, logProbs and
// speakerWeights hold one entry per window, and the same index refers to the same window in all
// three.
SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const ml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler) const {
    const std::int64_t total = audioSource.sampleCount();
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t chunkSize = config.samplesPerWindow();
    const std::int64_t step = config.samplesPerStep();
    if (chunkSize < 1)
        throw OfflineDiarizationError::invalidConfiguration("segmentation window holds no samples");
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) + ", stepSize=" +
                  std::to_string(step) + ", totalSamples=" + std::to_string(total));

    const auto N = static_cast<std::size_t>(chunkSize);
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const double windowSeconds = config.segmentation.windowDurationSeconds;
    const float onset = config.segmentation.speechOnsetThreshold;
    Statistics stats;
    std::vector<float> window(N, 0.0f);
    SegmentationOutput output;
    output.numSpeakers = localSpeakers;
    std::int64_t chunkIndex = 0, frames = 0;
    double frameDuration = 0;
    std::int64_t previousStart = -1;
    // An empty handler must not be called, since invoking an empty std::function throws.
    bool handlerActive = static_cast<bool>(chunkHandler);

    // Warm-up: one discarded prediction on silence.
    try {
        const auto warm = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                                            {1, 1, chunkSize}, ml::MLMultiArrayDataType::Float32);
        // Cleared explicitly, so the warm-up input is silence whatever the buffer held before.
        std::memset(warm.dataPointer(), 0, warm.byteCount());
        segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", warm}}));
    } catch (const CancellationError&) {
        // Caught ahead of the general handler, so a cancelled warm-up ends the run instead of
        // being logged as skipped.
        throw;
    } catch (const std::exception& e) {
        // The warm-up result is not needed, so a failure here does not stop the run; a lasting
        // model problem surfaces at the first real prediction.
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + e.what());
    }
    platform::system::checkCancellation();

    // The window buffer holds samples start..start+N-1 (zeros past the end);
    // a window one step after the previous keeps the overlap and reads only
    // the new tail.
    const auto populateWindow = [&](float* destination, std::int64_t start) {
        // Shifting is valid only if the buffer still holds the window exactly one step earlier;
        // the first window, or a step as long as the window, takes the full read.
        const bool shifted = step < chunkSize && previousStart >= 0 && start == previousStart + step;
        if (shifted) {
            const auto keep = static_cast<std::size_t>(chunkSize - step);
            // The source and target ranges can overlap, hence memmove. With a window of 10 and a
            // step of 4, samples 4 to 9 move to the front and only samples 10 to 13 are read.
            std::memmove(window.data(), window.data() + step, keep * sizeof(float));
            const std::int64_t tailStart = start + static_cast<std::int64_t>(keep);
            // Becomes 0 once the tail starts past the recording, and the whole tail is then
            // zero-filled.
            const std::int64_t available = std::clamp<std::int64_t>(total - tailStart, 0, step);
            std::span<float> tail(window.data() + keep, static_cast<std::size_t>(step));
            if (available > 0) audioSource.copySamples(tail, tailStart, available);
            std::fill(tail.begin() + available, tail.end(), 0.0f);
        } else {
            const std::int64_t available = std::min(chunkSize, total - start);
            if (available > 0) audioSource.copySamples(window, start, available);
            // Overwrites what an earlier window left behind when the recording ends inside this
            // one.
            std::fill(window.begin() + std::max<std::int64_t>(available, 0), window.end(), 0.0f);
        }
        // Kept across batches, so the first window of a later batch can also reuse the overlap.
        previousStart = start;
        std::memcpy(destination, window.data(), N * sizeof(float));
    };

    // Rounds up so that a partial last step still gets a window: 25 samples with a step of 10 give
    // 3 windows, starting at 0, 10 and 20.
    const std::int64_t windowCount = (total + step - 1) / step;
    for (std::int64_t first = 0; first < windowCount; first += maxBatchWindows) {
        // The last batch may be smaller: 70 windows run as 32, 32 and 6.
        const std::int64_t n = std::min<std::int64_t>(maxBatchWindows, windowCount - first);
        // The batch size is part of the key because it is part of the shape, so a short last batch
        // does not ask for the full batch's buffer under another shape.
        const auto input =
            memoryOptimizer_->getPooledBuffer("offline_segmentation_audio_" + std::to_string(n) + "_" +
                                                  std::to_string(chunkSize),
                                              {n, 1, chunkSize}, ml::MLMultiArrayDataType::Float32);
        const auto prepareStart = Clock::now();
        auto* base = static_cast<float*>(input.dataPointer());
        // Rows are placed by stride, not by chunkSize, because the buffer may pad them.
        const std::int64_t rowStride = input.strides()[0];
        for (std::int64_t i = 0; i < n; ++i) populateWindow(base + i * rowStride, (first + i) * step);
        stats.prepareMs += millisecondsSince(prepareStart);
        stats.windows += n;

        // Polled before the prediction, so a cancelled run does not start another batch on the
        // model.
        platform::system::checkCancellation();
        const auto predictionStart = Clock::now();
        const auto result = segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", input}}));
        stats.predictionMs += millisecondsSince(predictionStart);

        const auto picked = pickOutput(result);
        if (!picked) {
            std::string names = "[";
            // The list starts with one bracket, so a length above 1 means a name is already there
            // and a comma is due.
            for (const auto& name : result.featureNames()) names += (names.size() > 1 ? ", \"" : "\"") + name + "\"";
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model missing expected multiarray output. Available: " + names + "]");
        }
        const auto& shape = picked->shape();
        std::int64_t batch = 0, classes = 0;
        // A model may drop the batch dimension for a single window. In other cases a rank-2 shape
        // leaves batch at 0 and fails the check below.
        if (shape.size() == 2 && n == 1) {
            batch = 1, frames = shape[0], classes = shape[1];
        } else if (shape.size() == 3) {
            batch = shape[0], frames = shape[1], classes = shape[2];
        }
        // A rank-2 output of a batch, or one with fewer windows, frames or
        // classes than asked for, would silently lose windows.
        if (batch < n || frames < 1 || classes < 1)
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
        // Only logged: the surplus classes still take part in the normalisation, and the run goes
        // on.
        if (classes > static_cast<std::int64_t>(powerset().size()))
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(powerset().size()) + " powerset entries available");
        // For example, a 10 second window decoded into 500 frames gives 0.02 seconds per frame.
        frameDuration = windowSeconds / static_cast<double>(frames);
        // One dense row-major copy, which the offsets below rely on.
        const std::vector<float> values = picked->toFloats();
        const auto F = static_cast<std::size_t>(frames), C = static_cast<std::size_t>(classes);

        for (std::int64_t i = 0; i < n; ++i) {
            // Seconds from the start of the recording: at 16000 samples per second and a step of
            // 16000, window 3 starts at 3.0.
            const double offset = static_cast<double>((first + i) * step) / sampleRate;
            output.chunkOffsets.push_back(offset);
            std::vector<std::vector<float>> logProbs(F, std::vector<float>(C));
            std::vector<std::vector<float>> weights(F, std::vector<float>(localSpeakers, 0.0f));
            std::vector<float> p(C);
            // Each window takes F * C values, so with 500 frames of 7 classes window 2 starts at
            // value 7000.
            const float* windowValues = values.data() + static_cast<std::size_t>(i) * F * C;
            for (std::size_t f = 0; f < F; ++f) {
                const float* row = windowValues + f * C;
                std::size_t winner = 0;
                // A row holding only NaN or negative infinity never beats this start, so winner
                // stays 0 and the frame counts as non-speech. On a tie the lower class wins.
                float best = -std::numeric_limits<float>::max();
                for (std::size_t k = 0; k < C; ++k)
                    if (row[k] > best) best = row[k], winner = k;
                // Subtracting this makes the class probabilities sum to 1, whether the model
                // returns raw scores or log-probabilities. Two scores of 0 give ln 2, so each
                // becomes -0.693, a probability of 0.5.
                const float lse = VDSPOperations::logSumExp(std::span<const float>(row, C));
                for (std::size_t k = 0; k < C; ++k) {
                    logProbs[f][k] = row[k] - lse;
                    p[k] = std::exp(logProbs[f][k]);
                }
                for (std::size_t k = 0; k < std::min<std::size_t>(C, 8); ++k) stats.classProbabilitySums[k] += p[k];
                if (winner < 8) ++stats.classCounts[winner];
                // Keeps the table lookup in range if the model has more than eight classes.
                const std::size_t c = std::min<std::size_t>(winner, 7);
                // Stays false for the empty class, which keeps non-speech frames out of the
                // winning-probability statistics.
                bool active = false;
                for (int s : powerset()[c])
                    if (s < localSpeakers) weights[f][static_cast<std::size_t>(s)] = 1.0f, active = true;
                if (active) {
                    const double pc = p[c < C ? c : winner];
                    ++stats.speechFrames;
                    stats.winningSum += pc;
                    stats.winningMin = std::min(stats.winningMin, pc);
                    stats.winningMax = std::max(stats.winningMax, pc);
                    for (std::size_t h = 0; h < kHistogramThresholds.size(); ++h)
                        if (pc >= kHistogramThresholds[h]) ++stats.histogram[h];
                    stats.emptyOnSpeechSum += p[0];
                }
                // Sums speech over all classes instead of asking for the winner. If class 0 has
                // 0.4 and six others 0.1 each, class 0 wins and no weight is set, yet the speech
                // probability of 0.6 passes an onset of 0.5.
                if (std::min(std::max(1.0f - p[0], 0.0f), 1.0f) >= onset) ++stats.maskSpeechFrames;
            }
            if (chunkIndex == 0) {
                std::array<std::int64_t, localSpeakers> counts{};
                for (const auto& w : weights)
                    for (int s = 0; s < localSpeakers; ++s)
                        if (w[static_cast<std::size_t>(s)] >= onset) ++counts[static_cast<std::size_t>(s)];
                logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                              std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
            }
            if (handlerActive) {
                // Must be built before the moves below, which empty logProbs and weights.
                const SegmentationChunk chunk{chunkIndex, offset, frameDuration, logProbs, weights};
                // Stop only silences the handler; the remaining windows are still decoded into the
                // output.
                if (chunkHandler(chunk) == SegmentationChunkContinuation::stop) handlerActive = false;
            }
            output.logProbs.push_back(std::move(logProbs));
            output.speakerWeights.push_back(std::move(weights));
            ++chunkIndex;
        }
        platform::system::checkCancellation();
    }

    output.numChunks = chunkIndex;
    // The frame count and duration are those of the last batch and are reported for the whole run.
    output.numFrames = frames;
    output.frameDuration = frameDuration;

    // Statistics.
    std::int64_t totalFrames = 0;
    for (auto c : stats.classCounts) totalFrames += c;
    if (totalFrames > 0)
        logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(totalFrames - stats.classCounts[0]) +
                      " totalFrames=" + std::to_string(totalFrames) + " speechRatio=" +
                      formatPrintf("%.3f", static_cast<double>(totalFrames - stats.classCounts[0]) /
                                               static_cast<double>(totalFrames)) +
                      " avgNonSpeechProb=" +
                      formatPrintf("%.3f", stats.classProbabilitySums[0] / static_cast<double>(totalFrames)));
    const std::int64_t allFrames = frames * output.numChunks;
    if (allFrames > 0)
        logger_.debug("Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) + " / " +
                      std::to_string(allFrames) + " (ratio=" +
                      formatPrintf("%.3f", static_cast<double>(stats.maskSpeechFrames) / static_cast<double>(allFrames)) +
                      ", speechSeconds\u2248" +
                      formatPrintf("%.1f", static_cast<double>(stats.maskSpeechFrames) * frameDuration) + "s)");
    // Without speech frames the average would divide by zero and the minimum and maximum would
    // still be their start values.
    if (stats.speechFrames > 0) {
        const auto count = static_cast<double>(stats.speechFrames);
        logger_.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                      ", avg=" + formatPrintf("%.3f", stats.winningSum / count) +
                      ", min=" + formatPrintf("%.3f", stats.winningMin) +
                      ", max=" + formatPrintf("%.3f", stats.winningMax));
        std::string slots;
        for (std::size_t h = 0; h < kHistogramThresholds.size(); ++h)
            slots += (h ? ", " : "") + std::string("\u2265") + formatPrintf("%.3f", kHistogramThresholds[h]) + ":" +
                     std::to_string(stats.histogram[h]);
        logger_.debug("Winning probability distribution " + slots);
        logger_.debug("Empty-class probability on speech frames: avg=" +
                      formatPrintf("%.3f", stats.emptyOnSpeechSum / count));
    }
    if (stats.windows > 0) {
        const auto w = static_cast<double>(stats.windows);
        const std::string line = "Segmentation timings: windows=" + std::to_string(stats.windows) +
                                 " prepareTotal=" + formatPrintf("%.2f", stats.prepareMs) +
                                 "ms (perWindow=" + formatPrintf("%.4f", stats.prepareMs / w) +
                                 "ms) predictionTotal=" + formatPrintf("%.2f", stats.predictionMs) +
                                 "ms (perWindow=" + formatPrintf("%.4f", stats.predictionMs / w) + "ms)";
        logger_.debug(line);
        // The timing line goes to standard error as well as to the debug log.
        emitProfileLog(line, profilingLogger());
    }
    return output;
}

}  // namespace zuruduve
