#pragma once
// Spans that no speaker voted for, and their assignment from a new embedding.
#include <cstdint>
#include <optional>
#include <vector>

namespace zuruduve::ZeroVoteReembedder {

struct FrameRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;  // exclusive
    bool operator==(const FrameRange&) const = default;
};

struct Assignment {
    std::int64_t clusterIndex = 0;
    std::vector<double> cosines;  // one per centroid, in centroid order
};

// Maximal runs of frames with a speaker count of exactly 1 and no vote, at
// least minDurationSeconds long.
std::vector<FrameRange> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                                   const std::vector<std::vector<double>>& activationSums, double frameDuration,
                                   double minDurationSeconds);

// The centroid with the highest cosine; none for an unusable embedding or centroid.
std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids);

}  // namespace zuruduve::ZeroVoteReembedder
