#pragma once
// Seeded, repeatable k-means over L2-normalised rows.
#include <cstdint>
#include <optional>
#include <vector>

namespace zuruduve::KMeansClustering {

// 64-bit linear congruential generator; the new state is the drawn value.
struct SeededRNG {
    std::uint64_t state = 0;
    explicit SeededRNG(std::optional<std::uint64_t> seed = std::nullopt) : state(seed.value_or(0)) {}
    std::uint64_t next();
    // Uniform in [0, upperBound) by multiply-and-reject; upperBound >= 1.
    std::uint64_t below(std::uint64_t upperBound);
};

struct Result {
    std::vector<std::int64_t> clusters;
    std::vector<std::vector<double>> centroids;
};

Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed);
// The best of nInit runs (seeds baseSeed, baseSeed + 1, ...) by inertia.
Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                 std::int64_t maxIterations, std::int64_t nInit, std::uint64_t baseSeed);

// The steps, exposed for tests.
void shuffle(std::vector<std::int64_t>& indices, SeededRNG& rng);
std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& rows);
std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& rows,
                                            const std::vector<std::vector<double>>& centroids);

}  // namespace zuruduve::KMeansClustering
