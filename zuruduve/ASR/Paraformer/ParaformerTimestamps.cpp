/*
 * Turns decoder weights and raw samples into timed text. The weights give a rough time for each
 * piece, the smoothed loudness of the audio gives the stretches a piece may be moved onto, and a
 * last pass joins split words. Pieces have to be placed in order, because the search for one
 * starts where the one before it ended. The helpers are pure functions and share only the
 * constants.
 */
#include "zuruduve/ASR/Paraformer/ParaformerTimestamps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zuruduve::ParaformerTimestamps {
namespace {

constexpr double kFineFrameSeconds = 0.02;  // three fine frames per 60 ms encoder frame
constexpr double kEnvelopeHop = 0.01;
// Slightly below the 1.0 taken off per fire, so a sum that rounding leaves a hair short of 1 still
// fires.
constexpr float kFireThreshold = 0.9999f;
// Added after the last weight, so a remainder of about 0.55 or more still produces a closing fire.
constexpr float kTailWeight = 0.45f;
const std::string kBoundary = "\u2581";

bool endsWithContinuation(const std::string& s) { return s.size() >= 2 && s.compare(s.size() - 2, 2, "@@") == 0; }

// Takes off one mark at most; used both at joins, so no mark ends up inside a word, and on the
// finished text.
std::string withoutLeadingBoundary(std::string s) {
    if (s.rfind(kBoundary, 0) == 0) s.erase(0, kBoundary.size());
    return s;
}

struct RawSegment {
    std::string text;
    double start, end;
};

}  // namespace

// An index fires at most once, and what is left over carries on. With weights 0.6, 0.6, 0.9 the
// sum goes 0.6, 1.2 (fires at 1, leaving 0.2), 1.1 (fires at 2, leaving 0.1).
std::vector<int> cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold) {
    std::vector<int> fires;
    float sum = 0.0f;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        sum += alphas[i];
        if (sum >= threshold) {
            fires.push_back(static_cast<int>(i));
            sum -= 1.0f;
        }
    }
    return fires;
}

std::vector<float> energyEnvelope(std::span<const float> audio, int sampleRate, double hopSec) {
    // At 16000 Hz and 0.01 s this is 160 samples. The minimum of 1 keeps the divisions below from
    // dividing by zero.
    const auto hop = static_cast<std::size_t>(std::max<std::int64_t>(1, static_cast<std::int64_t>(sampleRate * hopSec)));
    std::vector<float> envelope;
    if (audio.size() <= hop) return envelope;
    const std::size_t blocks = audio.size() / hop;
    envelope.resize(blocks);
    for (std::size_t j = 0; j < blocks; ++j) {
        float sum = 0.0f;
        const float* block = audio.data() + j * hop;
        for (std::size_t k = 0; k < hop; ++k) sum += block[k] * block[k];
        envelope[j] = std::sqrt(sum / static_cast<float>(hop));
    }
    return envelope;
}

std::vector<float> smooth(const std::vector<float>& values, int window) {
    const auto n = static_cast<std::int64_t>(values.size());
    // Past this point the window is at least 2 and smaller than the list. An even window behaves
    // like the next odd one: 4 also reads two values each side.
    if (window <= 1 || window >= n) return values;
    const std::int64_t h = window / 2;
    std::vector<float> out(values.size());
    for (std::int64_t i = 0; i < n; ++i) {
        // The range is cut at both ends and the sum divided by what remains, so with window 3 the
        // first value is a mean of two and is not pulled towards zero.
        const std::int64_t lo = std::max<std::int64_t>(0, i - h), hi = std::min(n - 1, i + h);
        float sum = 0.0f;
        for (std::int64_t k = lo; k <= hi; ++k) sum += values[static_cast<std::size_t>(k)];
        out[static_cast<std::size_t>(i)] = sum / static_cast<float>(hi - lo + 1);
    }
    return out;
}

float percentile(std::vector<float> values, float q) {
    if (values.empty()) return 0.0f;
    std::sort(values.begin(), values.end());
    const auto last = static_cast<std::int64_t>(values.size()) - 1;
    // The fraction is dropped later, not interpolated: for four values and q 0.5 the position is
    // 1.5, which picks index 1, the lower middle value.
    const float position = q * static_cast<float>(last);
    // A q outside 0 ... 1 (or NaN) stays within the list.
    const std::int64_t index =
        std::isnan(position) ? 0 : static_cast<std::int64_t>(std::clamp(position, 0.0f, static_cast<float>(last)));
    return values[static_cast<std::size_t>(index)];
}

std::vector<TimestampedSegment> segments(const std::vector<std::string>& pieces, const std::vector<float>& alphas,
                                         std::span<const float> audio) {
    if (pieces.empty()) return {};
    std::vector<float> fine;
    fine.reserve(alphas.size() * 3 + 1);
    // Weights are repeated, not divided by three, so their sum triples; the rescaling below
    // corrects this when the number of fires does not fit.
    for (float a : alphas) fine.insert(fine.end(), 3, a);
    fine.push_back(kTailWeight);
    auto fires = cifWoHiddenFireIndices(fine, kFireThreshold);
    // N pieces need N + 1 fires: one start each and one to close the last. Otherwise the weights
    // are scaled to add up to N + 1. Four pieces with a fine total of 12.45 give a scale of 5 /
    // 12.45, about 0.40.
    if (fires.size() != pieces.size() + 1) {
        float total = 0.0f;
        for (float w : fine) total += w;
        const float scale = static_cast<float>(pieces.size() + 1) / std::max(total, 0.000001f);
        for (float& w : fine) w *= scale;
        fires = cifWoHiddenFireIndices(fine, kFireThreshold);
    }
    if (fires.size() < 2) return {};
    std::vector<double> fireTimes(fires.size());
    for (std::size_t i = 0; i < fires.size(); ++i) fireTimes[i] = fires[i] * kFineFrameSeconds;

    const auto envelope = smooth(energyEnvelope(audio, 16000, kEnvelopeHop), 3);
    // Loud means above 2.5 times the quiet level of this recording. The lower bound matters for
    // digital silence, where the percentile is 0 and rounding noise would otherwise count as loud.
    const float threshold = envelope.empty() ? 0.0001f : std::max(2.5f * percentile(envelope, 0.1f), 0.0001f);

    // The last fire only closes an interval. If rescaling still gives too few fires, the trailing
    // pieces get no segment.
    const std::size_t count = std::min(fireTimes.size() - 1, pieces.size());
    double typical = 0.6;
    if (count >= 2) {
        std::vector<float> gaps;
        for (std::size_t k = 1; k < count; ++k) gaps.push_back(static_cast<float>(fireTimes[k] - fireTimes[k - 1]));
        // Twice the median gap, used only to limit the last piece. Gaps of 0.2 and 0.4 pick 0.2
        // and give 0.4.
        typical = 2.0 * percentile(gaps, 0.5f);
    }
    const double duration = static_cast<double>(audio.size()) / 16000.0;
    const auto envelopeLength = static_cast<std::int64_t>(envelope.size());
    double previousEnd = 0.0;
    std::vector<RawSegment> raw;
    for (std::size_t i = 0; i < count; ++i) {
        const double e = fireTimes[i];
        // The last piece takes the audio that remains, but no more than the larger of typical and
        // 0.4 s; the others run to the next fire.
        const double d = i + 1 == count ? std::min(duration - e, std::max(typical, 0.4)) : fireTimes[i + 1] - e;
        // The search may run past the expected end: a fire at 1.0 s with d of 0.2 looks as far as
        // 1.45 s.
        const double w = std::min(e + 1.5 * d + 0.15, duration);
        bool placed = false;
        double start = 0, end = 0;
        if (!envelope.empty() && previousEnd < w) {
            const auto a = std::max<std::int64_t>(0, static_cast<std::int64_t>(previousEnd / kEnvelopeHop));
            if (a < envelopeLength) {
                const auto b = std::min(std::max(static_cast<std::int64_t>(w / kEnvelopeHop), a), envelopeLength - 1);
                // Doubled so that first + last can be compared without halving. A fire at 1.0 s
                // gives 200; a run over frames 90 to 104 gives 194, a distance of 6, meaning its
                // middle is 3 frames away.
                const std::int64_t target = 2 * static_cast<std::int64_t>(e / kEnvelopeHop);
                std::int64_t bestFirst = -1, bestLast = -1, bestDistance = 0;
                std::int64_t k = a;
                while (k <= b) {
                    // Written as a negation so that a NaN frame counts as quiet.
                    if (!(envelope[static_cast<std::size_t>(k)] > threshold)) {
                        ++k;
                        continue;
                    }
                    const std::int64_t first = k;
                    while (k + 1 <= b && envelope[static_cast<std::size_t>(k + 1)] > threshold) ++k;
                    // Stepping past the run here keeps the loop moving even when the run is then
                    // skipped as shorter than three frames.
                    const std::int64_t last = k++;
                    if (last - first + 1 < 3) continue;
                    const std::int64_t distance = std::llabs(first + last - target);
                    // The strict comparison keeps the earlier of two equally distant runs.
                    if (bestFirst < 0 || distance < bestDistance) {
                        bestFirst = first;
                        bestLast = last;
                        bestDistance = distance;
                    }
                }
                if (bestFirst >= 0) {
                    start = static_cast<double>(bestFirst) * kEnvelopeHop;
                    end = static_cast<double>(bestLast) * kEnvelopeHop;
                    placed = true;
                }
            }
        }
        // With no usable loud run, the piece follows directly on the previous one for at least 0.1
        // s, cut at the end of the audio, where its length can shrink to zero.
        if (!placed) {
            start = previousEnd;
            end = std::min(previousEnd + std::max(d, 0.1), duration);
        }
        raw.push_back({pieces[i], start, end});
        previousEnd = end;
    }

    std::vector<TimestampedSegment> out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        std::string text = raw[i].text;
        const double start = raw[i].start;
        double end = raw[i].end;
        // "a@@", "b@@", "c" become "abc", from the start of the first to the end of the last. The
        // outer index moves along, so joined pieces are not emitted again. A final "@@" with
        // nothing after it is just removed.
        while (endsWithContinuation(text)) {
            text.erase(text.size() - 2);
            if (i + 1 >= raw.size()) break;
            ++i;
            text += withoutLeadingBoundary(raw[i].text);
            end = raw[i].end;
        }
        text = withoutLeadingBoundary(text);
        if (!text.empty()) out.push_back({start, end, text});
    }
    return out;
}

}  // namespace zuruduve::ParaformerTimestamps
