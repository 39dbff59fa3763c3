#pragma once
// Result of a clustering run: responsibilities, priors, labels, centroids.
#include <cstdint>
#include <optional>
#include <vector>

namespace zuruduve {

struct VBxOutput {
    static constexpr double activeClusterEpsilon = 1e-7;

    std::vector<std::vector<double>> gamma;
    std::vector<double> pi;
    std::vector<std::vector<std::int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    std::int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<std::int64_t> originalClusterCount;

    // Clusters whose prior is above the epsilon (numClusters without priors).
    std::int64_t activeClusterCount() const;
    // Distinct row-wise winners of gamma (activeClusterCount when none).
    std::int64_t assignedClusterCount() const;
};

}  // namespace zuruduve
