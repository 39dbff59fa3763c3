/*
 * Runs k-means on unit-length copies of the rows, alternating nearest-centroid assignment with
 * averaging until the labels stop changing or the iteration limit is hit. Random choices come from
 * a small seeded generator, so the same input and seed give the same result; changing the number
 * or order of draws changes the outcome. A second entry point repeats the run with consecutive
 * seeds and keeps the tightest clustering.
 */
#include "zuruduve/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve::KMeansClustering {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

// The __extension__ marker keeps GCC and Clang from warning about the non-standard 128-bit type in
// pedantic builds.
__extension__ typedef unsigned __int128 UInt128;

constexpr double largest = std::numeric_limits<double>::max();

// Vectors of different length get the largest double. The nearest-centroid search starts from that
// same value and needs a strictly smaller one, so a mismatched centroid is not chosen on distance.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return largest;
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

// Takes the first k entries of a shuffled index list, so no row index is used twice, though two
// picked rows may hold equal values.
std::vector<std::vector<double>> initializeCentroids(const std::vector<std::vector<double>>& rows, std::size_t k,
                                                     SeededRNG& rng) {
    std::vector<std::int64_t> idx(rows.size());
    std::iota(idx.begin(), idx.end(), 0);
    shuffle(idx, rng);
    std::vector<std::vector<double>> centroids;
    centroids.reserve(k);
    for (std::size_t i = 0; i < k && i < idx.size(); ++i) centroids.push_back(rows[static_cast<std::size_t>(idx[i])]);
    return centroids;
}

// The new centroids are plain means and are not scaled back to unit length.
std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& rows,
                                                 const std::vector<std::int64_t>& assignments, std::size_t k,
                                                 std::size_t d, SeededRNG& rng) {
    std::vector<std::vector<double>> sums(k, std::vector<double>(d, 0.0));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < rows.size() && i < assignments.size(); ++i) {
        const std::int64_t c = assignments[i];
        if (c < 0 || static_cast<std::size_t>(c) >= k) continue;
        ++counts[static_cast<std::size_t>(c)];
        auto& s = sums[static_cast<std::size_t>(c)];
        for (std::size_t j = 0; j < d && j < rows[i].size(); ++j) s[j] += rows[i][j];
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] >= 1) {
            const double inv = 1.0 / static_cast<double>(counts[c]);
            for (double& v : sums[c]) v *= inv;
        } else if (!rows.empty()) {
            // A cluster that lost its members restarts at a random row instead of staying at the
            // origin. This consumes a draw, so clusters must be visited in a fixed order for runs
            // to repeat.
            sums[c] = rows[static_cast<std::size_t>(rng.below(rows.size()))];
        }
    }
    return sums;
}

}  // namespace

// Unsigned arithmetic wraps modulo 2^64, which the generator relies on. From state 0 the first
// draw is therefore the additive constant itself.
std::uint64_t SeededRNG::next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

// The high 64 bits of draw times u land in 0 to u - 1. To remove bias, draws whose low half is
// below 2^64 mod u are rejected; for u = 10 that limit is 6. The limit is below u, so the outer
// test skips the costly remainder in the common case.
std::uint64_t SeededRNG::below(std::uint64_t u) {
    UInt128 product = static_cast<UInt128>(next()) * u;
    auto low = static_cast<std::uint64_t>(product);
    if (low < u) {
        const std::uint64_t t = (0 - u) % u;
        while (low < t) {
            product = static_cast<UInt128>(next()) * u;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// Forward Fisher-Yates: position i swaps with a random position from i to the end. A list of n
// entries uses n - 1 bounded draws, since the last has nowhere to go.
void shuffle(std::vector<std::int64_t>& indices, SeededRNG& rng) {
    const std::size_t n = indices.size();
    if (n < 2) return;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::size_t j = i + static_cast<std::size_t>(rng.below(n - i));
        if (j != i) std::swap(indices[i], indices[j]);
    }
}

std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& rows) {
    std::vector<std::vector<double>> out = rows;
    for (auto& row : out) {
        double s = 0;
        for (double v : row) s += v * v;
        const double norm = std::sqrt(s);
        // Rows of almost no length stay as they are, avoiding a division by nearly zero; 3, 4
        // becomes 0.6, 0.8.
        if (norm > 1e-10)
            for (double& v : row) v /= norm;
    }
    return out;
}

std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& rows,
                                            const std::vector<std::vector<double>>& centroids) {
    std::vector<std::int64_t> out(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double best = largest;
        std::size_t bestC = 0;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double v = squaredDistance(rows[i], centroids[c]);
            // Strictly less, so a tie goes to the lower centroid index.
            if (v < best) {
                best = v;
                bestC = c;
            }
        }
        out[i] = static_cast<std::int64_t>(bestC);
    }
    return out;
}

Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed) {
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t d = embeddings[0].size();
    const std::int64_t m = std::min<std::int64_t>(static_cast<std::int64_t>(n), numClusters);
    if (d == 0 || m <= 0) return {std::vector<std::int64_t>(n, 0), {}};
    // With at least as many clusters as rows, each row is its own cluster. The centroids here are
    // the rows as given, not the unit-length copies used further down.
    if (numClusters >= static_cast<std::int64_t>(n)) {
        Result r;
        r.clusters.resize(n);
        std::iota(r.clusters.begin(), r.clusters.end(), 0);
        r.centroids = embeddings;
        return r;
    }
    SeededRNG rng(seed);
    const auto rows = normalizeEmbeddings(embeddings);
    const auto k = static_cast<std::size_t>(m);
    auto centroids = initializeCentroids(rows, k, rng);
    std::vector<std::int64_t> assignments(n, 0);
    if (maxIterations <= 0) return {assignments, centroids};
    for (std::int64_t i = 0;; ++i) {
        auto fresh = assignToCentroids(rows, centroids);
        // Unchanged labels mean convergence, and the centroids returned are the ones those labels
        // were measured against. As the labels start at 0, a first pass that puts every row in
        // cluster 0 stops here too.
        if (fresh == assignments) return {std::move(fresh), std::move(centroids)};
        centroids = updateCentroids(rows, fresh, k, d, rng);
        if (i > 80) logger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
        // At the limit the centroids have already been averaged from the returned labels, so
        // another assignment pass could still move some rows.
        if (i + 1 == maxIterations) return {std::move(fresh), std::move(centroids)};
        assignments = std::move(fresh);
    }
}

Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                 std::int64_t maxIterations, std::int64_t nInit, std::uint64_t baseSeed) {
    const auto n = static_cast<std::int64_t>(embeddings.size());
    if (numClusters >= n || nInit < 2) return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    const auto rows = normalizeEmbeddings(embeddings);
    double best = largest;
    std::optional<Result> kept;
    for (std::int64_t i = 0; i < nInit; ++i) {
        Result r = clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed + static_cast<std::uint64_t>(i));
        // Measured on unit-length rows because the runs built their centroids in that space.
        double inertia = 0;
        for (std::size_t j = 0; j < rows.size() && j < r.clusters.size(); ++j) {
            const std::int64_t c = r.clusters[j];
            if (c < 0 || static_cast<std::size_t>(c) >= r.centroids.size()) continue;
            inertia += squaredDistance(rows[j], r.centroids[static_cast<std::size_t>(c)]);
        }
        // Equal inertia keeps the earlier seed. A NaN inertia does not pass this test, and if no
        // run passes, the base seed is run once more below.
        if (inertia < best) {
            best = inertia;
            kept = std::move(r);
        }
    }
    if (kept) return std::move(*kept);
    return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

}  // namespace zuruduve::KMeansClustering
