/*
 * Ranks per-frame speaker scores so that a full speaker cache can be cut down to a fixed number of
 * frames. Scores are frame-major, so speaker s at frame t sits at t * speakers + s, and -inf marks
 * a score that must not be chosen. Masking writes that mark, while boosting and selection respect
 * it and share the bounded list for ranking.
 */
#include "zuruduve/Diarizer/TopScores.hpp"

#include <algorithm>
#include <limits>

namespace zuruduve {

namespace {
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
}

void TopScores::offer(float score, std::int64_t index) {
    if (k_ == 0) return;
    if (items_.size() == k_ && !(score > items_.back().first)) return;
    // Stops at the first strictly smaller score, which places a newcomer behind its equals and
    // keeps the earlier offer ahead.
    auto pos = std::find_if(items_.begin(), items_.end(), [&](const auto& it) { return it.first < score; });
    items_.insert(pos, {score, index});
    if (items_.size() > k_) items_.pop_back();
}

void boostTopScores(std::vector<float>& scores, std::int64_t frames, std::int64_t speakers, std::int64_t k,
                    float amount) {
    if (k < 1 || frames < 1 || speakers < 1) return;
    const auto n = static_cast<std::size_t>(speakers);
    // A score vector shorter than `frames` rows limits the work to its whole rows.
    const std::size_t rows = std::min(static_cast<std::size_t>(frames), scores.size() / n);
    TopScores best(static_cast<std::size_t>(std::min(frames, k)));
    for (std::size_t s = 0; s < n; ++s) {
        best.clear();
        for (std::size_t t = 0; t < rows; ++t)
            if (scores[t * n + s] != kNegInf) best.offer(scores[t * n + s], static_cast<std::int64_t>(t));
        // Added only after the speaker's whole column has been ranked, so a boost cannot influence
        // which frames are picked.
        for (const auto& [v, t] : best.items()) scores[static_cast<std::size_t>(t) * n + s] += amount;
    }
}

CacheSelection selectCacheFrames(std::span<const float> scores, std::int64_t frames, std::int64_t speakers,
                                 std::int64_t k, std::int64_t emptyIndex, std::int64_t silenceFrames) {
    CacheSelection out;
    if (k < 1) return out;
    const std::int64_t n = std::max<std::int64_t>(speakers, 0);
    const std::int64_t rows =
        n == 0 ? 0 : std::clamp<std::int64_t>(frames, 0, static_cast<std::int64_t>(scores.size()) / n);
    // With no rows the list has capacity 0, every position stays empty, and the modulo by `rows`
    // below is not reached.
    TopScores best(static_cast<std::size_t>(std::min(rows * n, k)));
    for (std::int64_t s = 0; s < n; ++s)
        for (std::int64_t t = 0; t < rows; ++t) best.offer(scores[static_cast<std::size_t>(t * n + s)], s * rows + t);
    // An empty position must sort after every real number.
    const std::int64_t empty = std::max(emptyIndex, rows * n);
    out.indices.assign(static_cast<std::size_t>(k), empty);
    const auto& kept = best.items();
    for (std::size_t i = 0; i < kept.size(); ++i) out.indices[i] = kept[i].first == kNegInf ? empty : kept[i].second;
    // Sorting the speaker-major numbers groups positions by speaker, with frames in time order
    // inside each group.
    std::sort(out.indices.begin(), out.indices.end());
    out.isDisabled.assign(out.indices.size(), false);
    const std::int64_t z = std::max<std::int64_t>(silenceFrames, 0);
    for (std::size_t j = 0; j < out.indices.size(); ++j) {
        if (out.indices[j] == empty) {
            out.isDisabled[j] = true;
        } else {
            // With 4 rows, speaker 1 at frame 2 was numbered 1 * 4 + 2 = 6, and 6 % 4 gives frame
            // 2 back. With one silence frame, frame 3 is disabled because 3 >= 4 - 1.
            out.indices[j] %= rows;
            if (out.indices[j] >= rows - z) out.isDisabled[j] = true;
        }
        if (out.isDisabled[j]) out.indices[j] = 0;
    }
    return out;
}

void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frames,
                      std::int64_t speakers, std::int64_t minPositives) {
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(speakers, 0));
    const std::size_t rows = std::min({static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)),
                                       n ? preds.size() / n : 0, n ? scores.size() / n : 0});
    // The counts must be complete before any score is overwritten, hence two passes. A speaker
    // with predictions above 0.5 and scores 1.2, 0.3 and -0.4 has two positives: a minimum of 2
    // masks the -0.4, a minimum of 3 keeps it.
    std::vector<std::int64_t> positives(n, 0);
    for (std::size_t f = 0; f < rows; ++f)
        for (std::size_t s = 0; s < n; ++s)
            if (preds[f * n + s] > 0.5f && scores[f * n + s] > 0.0f) ++positives[s];
    for (std::size_t f = 0; f < rows; ++f)
        for (std::size_t s = 0; s < n; ++s) {
            float& score = scores[f * n + s];
            if (preds[f * n + s] <= 0.5f)
                score = kNegInf;
            else if (score <= 0.0f && positives[s] >= minPositives)
                score = kNegInf;
        }
}

}  // namespace zuruduve
