/*
 * Builds, adjusts and checks the diarizer settings, and turns durations into sample counts. The
 * flat builder and the speaker-count methods return new values without checking them; validate()
 * is a separate step that throws on the first rule broken. The sample counts are computed from the
 * current fields at each call, with the hop derived from the already truncated window, and they
 * guard their own range because they can be called before validate().
 */
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include <cmath>

#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace zuruduve {

namespace {

using platform::system::formatDouble;
using platform::system::formatFloat;

// Truncation toward zero; refuses what a 64-bit integer cannot hold.
std::int64_t checkedTruncate(double value, const char* what) {
    // 2^63 is exactly representable; anything at or above it overflows.
    constexpr double limit = 9223372036854775808.0;
    // The check must precede the cast, since converting an out-of-range double to an integer is
    // undefined. The lower test is strict because -2^63 itself fits.
    if (!std::isfinite(value) || value >= limit || value < -limit)
        throw OfflineDiarizationError::invalidConfiguration(std::string(what) + " is out of range, got " +
                                                            formatDouble(value));
    return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

// Starts from the preset and overwrites only what the parameters name. Speaker counts, constrained
// assignment, zero-vote re-embedding and chunk embedding exposure therefore stay at their
// defaults.
OfflineDiarizerConfig OfflineDiarizerConfig::flat(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, std::int64_t sampleRate,
    double segmentationStepRatio, std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold, double segmentationMinDurationOn,
    double segmentationMinDurationOff, std::int64_t maxVBxIterations, double convergenceTolerance,
    std::optional<std::string> embeddingExportPath) {
    OfflineDiarizerConfig c;
    c.clustering.threshold = clusteringThreshold;
    c.clustering.warmStartFa = Fa;
    c.clustering.warmStartFb = Fb;
    c.segmentation.windowDurationSeconds = windowDuration;
    c.segmentation.sampleRate = sampleRate;
    c.segmentation.stepRatio = segmentationStepRatio;
    c.embedding.batchSize = embeddingBatchSize;
    c.embedding.excludeOverlap = embeddingExcludeOverlap;
    c.embedding.skipStrategy = embeddingSkipStrategy;
    c.embedding.minSegmentDurationSeconds = minSegmentDuration;
    c.postProcessing.minGapDurationSeconds = minGapDuration;
    c.postProcessing.exclusiveSegments = exclusiveSegments;
    c.segmentation.speechOnsetThreshold = speechOnsetThreshold;
    c.segmentation.speechOffsetThreshold = speechOffsetThreshold;
    c.segmentation.minDurationOn = segmentationMinDurationOn;
    c.segmentation.minDurationOff = segmentationMinDurationOff;
    c.vbx.maxIterations = maxVBxIterations;
    c.vbx.convergenceTolerance = convergenceTolerance;
    c.export_.embeddingsPath = std::move(embeddingExportPath);
    return c;
}

// With the preset, 10.0 s at 16000 samples per second gives 160000.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    return checkedTruncate(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate),
                           "samplesPerWindow");
}

// A ratio of 0.2 over a 160000-sample window gives 32000. The ratio applies to the truncated
// window, so both values rest on the same whole number of samples.
std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const std::int64_t window = samplesPerWindow();
    const std::int64_t step = checkedTruncate(segmentation.stepRatio * static_cast<double>(window), "samplesPerStep");
    // A tiny ratio or window would truncate to 0, and callers divide by the hop to count chunks.
    return step < 1 ? 1 : step;
}

// Works on a copy and clears any exact count, so that the range is the only speaker constraint
// left. An absent argument clears the bound on that side.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig c = *this;
    c.clustering.minSpeakers = min;
    c.clustering.maxSpeakers = max;
    c.clustering.numSpeakers.reset();
    return c;
}

// The counterpart of the range form: the exact count replaces both bounds, so an earlier range
// does not linger beside it.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig c = *this;
    c.clustering.numSpeakers = exactly;
    c.clustering.minSpeakers.reset();
    c.clustering.maxSpeakers.reset();
    return c;
}

// The order decides which error a caller sees when several settings are wrong. It also matters for
// the two speech thresholds, since the second is checked against the first.
void OfflineDiarizerConfig::validate() const {
    // Every comparison is written so that NaN fails it.
    using E = OfflineDiarizationError;
    const auto& cl = clustering;
    const auto& sg = segmentation;
    if (!(cl.threshold > 0 && cl.threshold <= 2))
        throw E::invalidConfiguration("clustering.threshold must be within (0, 2], got " + formatDouble(cl.threshold));
    if (!(cl.warmStartFa > 0 && cl.warmStartFb > 0))
        throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                      formatDouble(cl.warmStartFa) + ", Fb=" + formatDouble(cl.warmStartFb) + ")");
    if (!(sg.windowDurationSeconds > 0))
        throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                      formatDouble(sg.windowDurationSeconds));
    if (!(sg.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
    if (!(sg.stepRatio > 0 && sg.stepRatio <= 1))
        throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " + formatDouble(sg.stepRatio));
    // Both batch limits raise invalidBatchSize instead of invalidConfiguration, so a caller can
    // tell them apart by kind. Sizes from 1 to 32 pass.
    if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32)) throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1))
        throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0))
        throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw E::invalidConfiguration("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0))
        throw E::invalidConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                                      formatDouble(zeroVoteReembed.minDurationSeconds));
    if (!(sg.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(sg.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    if (!(sg.speechOnsetThreshold >= 0 && sg.speechOnsetThreshold <= 1))
        throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                      formatFloat(sg.speechOnsetThreshold));
    // The onset threshold is known to lie within [0, 1] by now, which bounds this one as well.
    // Equal values pass, as in the preset where both are 0.5; an onset of 0.5 with an offset of
    // 0.6 is refused.
    if (!(sg.speechOffsetThreshold >= 0 && sg.speechOffsetThreshold <= sg.speechOnsetThreshold))
        throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                      formatFloat(sg.speechOffsetThreshold));
}

}  // namespace zuruduve
