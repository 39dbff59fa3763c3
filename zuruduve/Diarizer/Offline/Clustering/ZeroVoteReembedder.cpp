/*
 * Finds stretches of frames where one speaker is counted but no activation backs the count, and
 * picks the centroid whose direction is nearest to an embedding. The two functions share no state
 * and do not call each other: one returns half-open frame ranges, the other takes whatever
 * embedding its caller supplies.
 */
#include "zuruduve/Diarizer/Offline/Clustering/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>

namespace zuruduve::ZeroVoteReembedder {

std::vector<FrameRange> detectRuns(const std::vector<std::int64_t>& counts,
                                   const std::vector<std::vector<double>>& sums, double frameDuration,
                                   double minDurationSeconds) {
    // The negated test also turns away NaN, so a zero, negative or NaN duration gives no runs.
    if (!(frameDuration > 0)) return {};
    const std::size_t F = std::min(counts.size(), sums.size());
    std::vector<FrameRange> runs;
    auto zeroVote = [&](std::size_t g) {
        if (counts[g] != 1) return false;
        // An empty row counts as voteless, because all_of is true on an empty range; a NaN sum
        // does not, and ends the run.
        return std::all_of(sums[g].begin(), sums[g].end(), [](double v) { return v == 0; });
    };
    std::size_t g = 0;
    while (g < F) {
        if (!zeroVote(g)) {
            ++g;
            continue;
        }
        // Voteless frames 3 to 7 leave g at 8; with 0.1 s frames that is 0.5 s, which passes a 0.4
        // s minimum and is stored as {3, 8}.
        const std::size_t first = g;
        while (g < F && zeroVote(g)) ++g;
        if (static_cast<double>(g - first) * frameDuration >= minDurationSeconds)
            runs.push_back({static_cast<std::int64_t>(first), static_cast<std::int64_t>(g)});
    }
    return runs;
}

std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    for (double v : embedding)
        if (!std::isfinite(v)) return std::nullopt;
    Assignment a;
    double best = 0;
    for (std::size_t c = 0; c < centroids.size(); ++c) {
        const auto& cen = centroids[c];
        // One centroid of another size rejects the whole request, so cosines never has gaps.
        if (cen.size() != embedding.size()) return std::nullopt;
        double dot = 0, ee = 0, cc = 0;
        for (std::size_t k = 0; k < cen.size(); ++k) {
            dot += embedding[k] * cen[k];
            ee += embedding[k] * embedding[k];
            cc += cen[k] * cen[k];
        }
        const double cosine = dot / std::sqrt(ee * cc);
        // A zero-length vector divides 0 by 0 and ends here as NaN.
        if (!std::isfinite(cosine)) return std::nullopt;
        // The first centroid is taken unconditionally because every cosine may be below the
        // initial 0; the strict comparison leaves a tie with the lower index.
        if (c == 0 || cosine > best) {
            best = cosine;
            a.clusterIndex = static_cast<std::int64_t>(c);
        }
        a.cosines.push_back(cosine);
    }
    return a;
}

}  // namespace zuruduve::ZeroVoteReembedder
