#pragma once
// First partition of the speaker embeddings: centroid linkage over the
// L2-normalised rows, cut top-down at a distance threshold.
#include <cstdint>
#include <vector>

#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class AHCClustering {
public:
    AHCClustering() : logger_("OfflineAHC") {}
    explicit AHCClustering(AppLogger logger) : logger_(std::move(logger)) {}

    // One cluster number per row, numbered 0.. in order of first appearance.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

    // The steps, exposed for tests.
    static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, std::size_t dimension);
    double clampDistanceThreshold(double threshold) const;
    static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::size_t count,
                                                               double distanceThreshold);
    static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);

private:
    AppLogger logger_;
};

}  // namespace zuruduve
