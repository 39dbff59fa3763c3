/*
 * Turns per-chunk speech probabilities into start and end events for a stream, or into whole
 * ranges for a finished signal. Both paths use two thresholds: speech begins at the upper one, and
 * a pause begins only below the lower one, so a value in between starts neither. streamingStep()
 * keeps its memory in the state passed in and returned, while segments() runs
 * detectSpeechSampleRanges() over the full list, which finishes with padRanges(), and converts
 * samples to seconds.
 */
#include "zuruduve/VAD/VadHysteresis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace zuruduve::VadHysteresis {
namespace {

// Drops any fraction of a sample: 0.5 s gives 8000, 0.00015 s gives 2. The result must fit an
// int64, so an infinite duration has to be caught before this call.
std::int64_t samplesOf(double seconds) { return static_cast<std::int64_t>(std::trunc(seconds * sampleRate)); }

// Rounds to `resolution` decimals: sample 4096 is 0.256 s, which becomes 0.3 at resolution 1.
double roundedTime(std::int64_t index, int resolution) {
    double scale = std::pow(10.0, static_cast<double>(resolution));
    return std::round(static_cast<double>(index) / sampleRate * scale) / scale;
}

// A pause inside running speech where an overlong range may be cut; start and duration are in
// samples.
struct CandidateSilence {
    std::int64_t start;
    std::int64_t duration;
    float minProbability;
};

using Range = std::pair<std::int64_t, std::int64_t>;

// Picks the cut for overlong speech: the longest pause that got quiet enough, or, if none did, the
// longest or the latest of all, as the configuration says.
std::optional<CandidateSilence> chooseSilence(const std::vector<CandidateSilence>& candidates,
                                              const VadSegmentationConfig& config) {
    if (candidates.empty()) return std::nullopt;
    // The strict comparison keeps the earliest of equally long pauses. An empty range gives
    // `last`, so the result is dereferenced only for non-empty lists.
    auto longest = [](auto first, auto last) {
        auto best = last;
        for (auto it = first; it != last; ++it)
            if (best == last || it->duration > best->duration) best = it;
        return best;
    };
    std::vector<CandidateSilence> qualifying;
    for (const auto& c : candidates)
        if (c.minProbability <= config.silenceThresholdForSplit()) qualifying.push_back(c);
    if (!qualifying.empty()) return *longest(qualifying.begin(), qualifying.end());
    if (config.useMaxPossibleSilenceAtMaxSpeech()) return *longest(candidates.begin(), candidates.end());
    return candidates.back();
}

}  // namespace

VadStreamResult streamingStep(float p, std::int64_t n, const VadStreamState& state, VadState nextModelState,
                              const VadSegmentationConfig& config, float baseThreshold, bool returnSeconds,
                              int timeResolution) {
    const std::int64_t before = state.processedSamples;
    const std::int64_t after = before + n;
    const float on = config.speechOnThreshold(baseThreshold);
    // The 0.01 floor keeps the derived lower threshold reachable: with `on` at 0.1 and an offset
    // of 0.15 the difference is negative, and no probability could fall below it.
    const float off = config.negativeThreshold() ? *config.negativeThreshold()
                                                 : std::max(on - config.negativeThresholdOffset(), 0.01f);
    const std::int64_t pad = samplesOf(config.speechPadding());
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration());

    bool triggered = state.triggered;
    std::optional<std::int64_t> tempEnd = state.tempEndSample;
    std::optional<VadStreamEvent> event;
    auto emit = [&](VadStreamEvent::Kind kind, std::int64_t index) {
        std::optional<double> time;
        if (returnSeconds) time = roundedTime(index, timeResolution);
        event = VadStreamEvent(kind, index, time);
    };

    if (p >= on) {
        // `after - n` is the chunk's start, so the event lies one padding ahead of it: 8192
        // samples before, a chunk of 4096 and a padding of 1600 give 6592.
        if (!triggered) emit(VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(after - pad - n, 0));
        triggered = true;
        tempEnd.reset();
    } else if (p < off && triggered) {
        // Silence is measured from the end of the first quiet chunk, which itself counts as zero.
        // With 4096-sample chunks and a minimum of 12000, the end event comes on the fourth quiet
        // chunk, at 12288.
        if (!tempEnd) tempEnd = after;
        if (after - *tempEnd >= minSilence) {
            // With equal chunks, taking off `n` leads back to the start of the first quiet chunk,
            // to which the padding is added.
            emit(VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(*tempEnd + pad - n, 0));
            triggered = false;
            tempEnd.reset();
        }
    }
    // Otherwise (idle silence, or between the thresholds, or NaN) nothing changes.

    VadStreamResult result;
    result.state = VadStreamState{std::move(nextModelState), triggered, tempEnd, after};
    result.event = event;
    result.probability = p;
    return result;
}

std::vector<Range> detectSpeechSampleRanges(const std::vector<float>& probabilities, std::int64_t L, float on,
                                            const VadSegmentationConfig& config) {
    std::vector<Range> ranges;
    if (probabilities.empty()) return ranges;
    const std::int64_t minSpeech = samplesOf(config.minSpeechDuration());
    const std::int64_t pad = samplesOf(config.speechPadding());
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration());
    const std::int64_t minSilenceAtMax = samplesOf(config.minSilenceAtMaxSpeech());
    // No limit is expressed as infinity, which must not reach the integer cast in samplesOf().
    const bool limited = config.maxSpeechDuration() != std::numeric_limits<double>::infinity();
    // One chunk and both paddings are set aside from the limit: 14 s with a padding of 1600 leaves
    // 224000 - 4096 - 3200 = 216704 samples.
    const std::int64_t maxSpeech =
        limited ? std::max<std::int64_t>(samplesOf(config.maxSpeechDuration()) - chunkSize - 2 * pad, 0) : 0;
    const float off = config.negativeThreshold() ? *config.negativeThreshold()
                                                 : std::max(on - config.negativeThresholdOffset(), 0.01f);

    bool triggered = false;
    // `S` is where the current speech starts, `T` where the pause in it began, and `m` the lowest
    // probability in that pause. `T` and `m` are set and cleared together.
    std::int64_t S = 0;
    std::optional<std::int64_t> T;
    std::optional<float> m;
    std::vector<CandidateSilence> candidates;
    bool finishInSpeech = false;

    // Needs `T` to be set, since speech ends where the pause began. Too short a range is dropped,
    // and the end is held to `L` because the last chunk may be only partly filled.
    auto endSpeech = [&]() {
        if (*T > S && *T - S >= minSpeech) ranges.emplace_back(S, std::min(*T, L));
        candidates.clear();
        triggered = false;
        T.reset();
        m.reset();
    };

    const std::size_t k = probabilities.size();
    for (std::size_t i = 0; i < k; ++i) {
        const float p = probabilities[i];
        const std::int64_t s = static_cast<std::int64_t>(i) * chunkSize;
        const bool last = i + 1 == k;
        if (p >= on) {
            // Speech resumed before the pause could end it, so a long enough pause is remembered
            // as a possible cut.
            if (T && s - *T > minSilenceAtMax) candidates.push_back({*T, s - *T, m.value_or(1.0f)});
            T.reset();
            m.reset();
            if (!triggered) {
                triggered = true;
                S = s;
                if (last) finishInSpeech = true;
                continue;
            }
        } else if (!triggered) {
            continue;  // finish idle when last
        }

        // Triggered: maximum-speech check.
        if (limited && s - S > maxSpeech) {
            // This check comes before the pause handling below, so the length limit decides first
            // even on a quiet chunk.
            auto silence = chooseSilence(candidates, config);
            const std::int64_t split = silence ? silence->start : s;
            if (split > S && split - S >= minSpeech) ranges.emplace_back(S, std::min(split, L));
            candidates.clear();
            // Speech goes on after the chosen pause, so the new range starts at the pause's end,
            // without waiting for another chunk to reach `on`.
            if (silence && silence->start + silence->duration < s) {
                S = silence->start + silence->duration;
                if (p >= off) {
                    T.reset();
                    m.reset();
                    if (last) finishInSpeech = true;
                    continue;
                }
                T = s;
                m = p;
                if (0 < minSilence) {
                    if (last) finishInSpeech = true;
                    continue;
                }
                endSpeech();
                continue;
            }
            triggered = false;
            T.reset();
            m.reset();
            continue;
        }

        // Between the thresholds `T` stays set, so a pause under way keeps growing.
        if (p >= off) {
            if (last) finishInSpeech = true;
            continue;
        }
        if (!T) T = s;
        m = m ? std::min(*m, p) : p;
        if (s - *T < minSilence) {
            if (last) finishInSpeech = true;
            continue;
        }
        endSpeech();
    }

    // A signal that ends during speech, or in a pause too short to end it, gives a range up to
    // `L`.
    if (finishInSpeech && S < L && L - S >= minSpeech) ranges.emplace_back(S, L);
    return padRanges(std::move(ranges), L, pad);
}

std::vector<Range> padRanges(std::vector<Range> ranges, std::int64_t L, std::int64_t pad) {
    const std::size_t n = ranges.size();
    if (n == 0) return ranges;
    ranges[0].first = std::max<std::int64_t>(ranges[0].first - pad, 0);
    for (std::size_t j = 0; j < n; ++j) {
        if (j + 1 < n) {
            // Neighbours closer than two paddings share the gap.
            const std::int64_t gap = ranges[j + 1].first - ranges[j].second;
            if (gap < 2 * pad) {
                // A gap of 1000 moves each side by 500, so the ranges touch but never overlap; an
                // odd gap leaves one sample between them.
                const std::int64_t h = gap / 2;
                ranges[j].second = std::min(ranges[j].second + h, L);
                ranges[j + 1].first = std::max<std::int64_t>(ranges[j + 1].first - h, 0);
            } else {
                ranges[j].second = std::min(ranges[j].second + pad, L);
                ranges[j + 1].first = std::max<std::int64_t>(ranges[j + 1].first - pad, 0);
            }
        } else {
            ranges[j].second = std::min(ranges[j].second + pad, L);
        }
    }
    std::vector<Range> out;
    for (auto [a, b] : ranges) {
        a = std::clamp<std::int64_t>(a, 0, L);
        // Clamping from `a` upward turns an inverted range into an empty one, which is then
        // dropped.
        b = std::clamp<std::int64_t>(b, a, L);
        if (a < b) out.emplace_back(a, b);
    }
    return out;
}

std::vector<VadSegment> segments(const std::vector<float>& probabilities, std::int64_t totalSamples,
                                 const VadSegmentationConfig& config, float baseThreshold) {
    std::vector<VadSegment> result;
    if (probabilities.empty() || totalSamples <= 0) return result;
    const float on = config.speechOnThreshold(baseThreshold);
    for (auto [a, b] : detectSpeechSampleRanges(probabilities, totalSamples, on, config)) {
        a = std::clamp<std::int64_t>(a, 0, totalSamples);
        b = std::clamp<std::int64_t>(b, a, totalSamples);
        result.emplace_back(static_cast<double>(a) / sampleRate, static_cast<double>(b) / sampleRate);
    }
    return result;
}

}  // namespace zuruduve::VadHysteresis
