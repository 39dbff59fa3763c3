/*
 * Splits long token sequences into spans, then measures and joins audio. The limit from
 * maxSpanTokens has the form chunks takes as maxTokens. speechRuns finds the loud stretches, and
 * innerPauseCount turns them into a number of gaps that can be set against expectedPauseCount or
 * the allowances derived from textPausePositions. appendWithCrossfade grows one output buffer
 * segment by segment. No state is kept between calls, so related calls need the same token sets
 * and sample rate.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsContinuation.hpp"

#include <algorithm>
#include <cmath>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsConstants.hpp"

namespace zuruduve {

using C = LuxTtsConstants;

int LuxTtsContinuation::maxSpanTokens(int promptFrames, int promptTokenCount, double speed) {
    double limit = std::min(C::maxTokens - 1 - promptTokenCount, C::continuationSpanTokens);
    // The prompt's own pace caps the span, so that its estimated frames fit the budget. With 400
    // frames for 50 tokens at speed 1 the pace is 8 frames per token, and 468 / 8 rounds down to
    // 58, below the fixed cap of 102.
    if (promptFrames > 0 && promptTokenCount > 0 && speed > 0) {
        const double framesPerToken = static_cast<double>(promptFrames) / promptTokenCount;
        limit = std::min(limit, std::floor(speed * C::continuationSpanFrameBudget / framesPerToken));
    }
    // A long prompt can push the limit to zero or below; one token is the least returned, so that
    // splitting can still advance.
    return limit < 1 ? 1 : static_cast<int>(limit);
}

std::vector<std::vector<std::int32_t>> LuxTtsContinuation::chunks(const std::vector<std::int32_t>& tokenIds,
                                                                  int maxTokens, const TokenSet& boundaryTokenIds) {
    const std::int64_t n = static_cast<std::int64_t>(tokenIds.size());
    const std::int64_t m = std::max(maxTokens, 1);
    if (n == 0) return {};
    if (n <= m) return {tokenIds};
    // The fewest spans that can hold n tokens, rounded up. For n = 10 and m = 4 this is 3, and
    // without boundary tokens the cuts fall at 3 and 7, giving lengths 3, 4 and 3 instead of 4, 4
    // and 2.
    const std::int64_t spanCount = (n + m - 1) / m;
    const std::int64_t window = std::max<std::int64_t>(m, 4) / 4;
    std::vector<std::vector<std::int32_t>> out;
    std::int64_t start = 0;
    for (std::int64_t i = 0; i + 1 < spanCount; ++i) {
        const std::int64_t target =
            start + static_cast<std::int64_t>(std::round(static_cast<double>(n - start) / static_cast<double>(spanCount - i)));
        const std::int64_t r = spanCount - i - 1;
        // The cut may not come so early that the r spans still to come, at m tokens each, could
        // not hold the rest, nor so late that one of them would be left without a token.
        const std::int64_t earliest = std::max(start + 1, n - r * m);
        const std::int64_t latest = std::min(start + m, n - r);
        const std::int64_t lo = std::max(target - window, earliest);
        const std::int64_t hi = std::min(target + window, latest);
        std::int64_t cut = -1;
        for (std::int64_t j = lo; j <= hi; ++j) {
            // A cut is an exclusive end, so the token before it is the one that must be a
            // boundary; it stays at the end of its span. On equal distance from the target the
            // earlier cut wins.
            if (!boundaryTokenIds.count(tokenIds[static_cast<std::size_t>(j - 1)])) continue;
            if (cut < 0 || std::llabs(j - target) < std::llabs(cut - target)) cut = j;
        }
        if (cut < 0) cut = std::min(latest, std::max(earliest, target));
        out.emplace_back(tokenIds.begin() + start, tokenIds.begin() + cut);
        start = cut;
    }
    out.emplace_back(tokenIds.begin() + start, tokenIds.end());
    return out;
}

int LuxTtsContinuation::expectedPauseCount(const std::vector<std::int32_t>& span, const TokenSet& pauseTokenIds,
                                           const TokenSet& boundaryTokenIds) {
    // Trailing boundary tokens are dropped first, because a pause at the very end of the span is
    // not an inner pause.
    std::size_t end = span.size();
    while (end > 0 && boundaryTokenIds.count(span[end - 1])) --end;
    int count = 0;
    for (std::size_t i = 0; i < end; ++i) count += pauseTokenIds.count(span[i]) ? 1 : 0;
    return count;
}

std::vector<double> LuxTtsContinuation::textPausePositions(const std::string& text) {
    // Characters as grapheme clusters, the way the text's own length is counted.
    const auto characters = platform::system::unicode::graphemes(text);
    const std::size_t n = characters.size();
    std::vector<double> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& c = characters[i];
        // Three dots count as one pause, placed at the first dot as a fraction of the text length:
        // in "a...b" that is 1 / 5 = 0.2. The extra step of 2 keeps the other dots from being
        // examined again.
        if (c == "." && i + 2 < n && characters[i + 1] == "." && characters[i + 2] == ".") {
            out.push_back(static_cast<double>(i) / static_cast<double>(n));
            i += 2;
            continue;
        }
        if (c == "\u2026" || c == "\"" || c == "(" || c == ")" || c == "[" || c == "]" || c == "\u00ab" ||
            c == "\u00bb")
            out.push_back(static_cast<double>(i) / static_cast<double>(n));
    }
    return out;
}

std::vector<int> LuxTtsContinuation::spanPauseAllowances(const std::vector<int>& spanLengths,
                                                         const std::vector<double>& positions) {
    std::vector<int> out(spanLengths.size(), 0);
    if (spanLengths.empty()) return out;
    std::int64_t total = 0;
    for (int l : spanLengths) total += l;
    if (total < 1) return out;
    for (double p : positions) {
        const double scaled = p * static_cast<double>(total);
        // Converting a double outside the integer's range is undefined, hence the clamp; a
        // non-finite position is counted at 0.
        const std::int64_t x = std::isfinite(scaled) ? static_cast<std::int64_t>(std::clamp(scaled, -9.0e18, 9.0e18)) : 0;
        std::size_t span = spanLengths.size() - 1;
        std::int64_t cumulative = 0;
        for (std::size_t k = 0; k < spanLengths.size(); ++k) {
            cumulative += spanLengths[k];
            // With lengths 3, 4, 3 a position of 0.35 scales to 3.5, truncated to 3, and the first
            // running total above 3 is 7, so the second span gets the pause. Positions at or past
            // the end stay with the last span.
            if (cumulative > x) {
                span = k;
                break;
            }
        }
        ++out[span];
    }
    return out;
}

void LuxTtsContinuation::fitPromptLength(std::vector<float>& audio, int frames) {
    audio.resize(static_cast<std::size_t>(std::max(frames, 0)) * static_cast<std::size_t>(C::hopLength), 0.0f);
}

bool LuxTtsContinuation::endsWithPausePunctuation(const std::vector<std::int32_t>& span, const TokenSet& pauseTokenIds,
                                                  const TokenSet& boundaryTokenIds) {
    for (auto it = span.rbegin(); it != span.rend(); ++it) {
        const bool pause = pauseTokenIds.count(*it) > 0;
        // Boundary tokens that are not pauses, such as blanks, are looked through; the first other
        // token from the end decides.
        if (boundaryTokenIds.count(*it) && !pause) continue;
        return pause;
    }
    return false;
}

LuxTtsContinuation::SpeechRuns LuxTtsContinuation::speechRuns(const std::vector<float>& samples, int sampleRate) {
    SpeechRuns out;
    if (sampleRate <= 0 || samples.empty()) return out;
    out.windowSize = sampleRate < 100 ? 1 : sampleRate / 100;
    const std::size_t w = static_cast<std::size_t>(out.windowSize);
    if (samples.size() < w) return out;
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    if (!(peak > 0)) return out;
    const std::int64_t minRun =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(sampleRate * 0.05 / static_cast<double>(w))));
    // Window power is compared with the squared peak, so the threshold follows the loudness of the
    // clip: -45 dB relative to its peak.
    const float threshold = peak * peak * std::pow(10.0f, C::pauseFloorDb / 10.0f);
    const std::int64_t windows = static_cast<std::int64_t>(samples.size() / w);
    std::int64_t runStart = -1;
    const auto close = [&](std::int64_t end) {
        // Bursts shorter than 50 ms are discarded, which merges the silences on both sides into
        // one gap. At 48000 Hz a window is 480 samples and the minimum is 5 windows.
        if (runStart >= 0 && end - runStart >= minRun) out.runs.emplace_back(runStart, end);
        runStart = -1;
    };
    for (std::int64_t k = 0; k < windows; ++k) {
        const float* p = samples.data() + static_cast<std::size_t>(k) * w;
        float sum = 0;
        for (std::size_t i = 0; i < w; ++i) sum += p[i] * p[i];
        const bool speech = sum / static_cast<float>(w) > threshold;
        if (speech && runStart < 0) runStart = k;
        if (!speech) close(k);
    }
    // Speech may last to the end, so the open run is closed here. Samples after the last full
    // window are ignored.
    close(windows);
    return out;
}

int LuxTtsContinuation::innerPauseCount(const SpeechRuns& speech, int sampleRate) {
    if (speech.runs.size() < 2) return 0;
    // The sample rate must be the one given to speechRuns. At 48000 Hz with 480-sample windows,
    // 0.08 s makes a gap of at least 8 windows; silence before the first run and after the last is
    // not counted.
    const std::int64_t minGap = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(sampleRate * C::pauseMinimumSeconds / static_cast<double>(speech.windowSize))));
    int count = 0;
    for (std::size_t i = 1; i < speech.runs.size(); ++i)
        count += speech.runs[i].first - speech.runs[i - 1].second >= minGap ? 1 : 0;
    return count;
}

void LuxTtsContinuation::appendWithCrossfade(const float* segment, std::size_t count, std::vector<float>& output,
                                             std::size_t crossfadeSamples) {
    if (output.empty()) {
        output.assign(segment, segment + count);
        return;
    }
    if (count == 0) return;
    // The overlap cannot exceed either side. The output grows by count - n samples, not by count,
    // and the segment must not point into the output, which may reallocate.
    const std::size_t n = std::min({count, output.size(), crossfadeSamples});
    const std::size_t base = output.size() - n;
    // A single shared sample is averaged, since the ramp below would divide by n - 1 = 0. With n =
    // 3 the weights of the new segment are 0, 0.5 and 1.
    if (n == 1) {
        output[base] = (output[base] + segment[0]) / 2;
    } else if (n > 1) {
        for (std::size_t i = 0; i < n; ++i) {
            const float w = static_cast<float>(i) / static_cast<float>(n - 1);
            output[base + i] = (1 - w) * output[base + i] + w * segment[i];
        }
    }
    output.insert(output.end(), segment + n, segment + count);
}

}  // namespace zuruduve
