/*
 * Groups embedding rows by agglomerative clustering. The rows are scaled to unit length in one
 * flat buffer, fastcluster turns that into a merge tree, and the tree is cut at a clamped distance
 * threshold. The cut numbers clusters in traversal order, so a last pass renumbers them by first
 * appearance. Inputs with no rows, no columns or a single row are answered before the library is
 * called.
 */
#include "zuruduve/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <cmath>
#include <numeric>
#include <unordered_map>

#include "platform/system/NumberFormat.hpp"
#include "zuruduve/FastClusterWrapper/FastClusterWrapper.hpp"

namespace zuruduve {

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const std::size_t d = embeddingFeatures[0].size();
    if (d == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};
    const std::vector<double> flat = normalizeFeatures(embeddingFeatures, d);
    // A tree over n rows has n - 1 merges of four values each (two child ids, height, size), so 3
    // rows need 8 doubles.
    std::vector<double> linkage(4 * n - 4, 0.0);
    const int32_t status = fastcluster_compute_centroid_linkage(flat.data(), n, d, linkage.data(), linkage.size());
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        // On failure every row becomes its own cluster, so callers still get one label per row.
        std::vector<std::int64_t> own(n);
        std::iota(own.begin(), own.end(), 0);
        return own;
    }
    const double t = clampDistanceThreshold(threshold);
    return remapClusterIds(assignmentsFromDendrogram(linkage, n, t));
}

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                                     std::size_t dimension) {
    std::vector<double> flat(rows.size() * dimension, 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const std::size_t m = std::min(row.size(), dimension);  // shorter rows are a caller error; never overrun
        double s = 0;
        for (std::size_t k = 0; k < m; ++k) s += row[k] * row[k];
        // An all-zero row gets scale 0 and stays zero instead of dividing by zero.
        const double scale = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
        for (std::size_t k = 0; k < m; ++k) flat[i * dimension + k] = row[k] * scale;
    }
    return flat;
}

double AHCClustering::clampDistanceThreshold(double threshold) const {
    // Must come first: comparisons with NaN are false, so the range test and the min/max below
    // would let it through unchanged. At 0 only merges of height 0 or less are still accepted.
    if (std::isnan(threshold)) {
        logger_.warning("Clustering threshold is NaN; disabling AHC merging");
        return 0;
    }
    if (threshold < 0 || threshold > 2)
        logger_.warning("Clustering threshold " + platform::system::formatDouble(threshold) +
                        " outside [0, 2]; clamping");
    return std::max(std::min(threshold, 2.0), 0.0);
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage,
                                                                   std::size_t count, double t) {
    const std::size_t n = count;
    if (n < 1) return {};
    if (n == 1) return {0};
    // Leaves are nodes 0 to n - 1 and linkage row s describes node n + s, which makes the last
    // node the root. For n = 3 the merges are nodes 3 and 4, and 4 is the root.
    const std::size_t nodes = 2 * n - 1;
    std::vector<std::int64_t> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    const std::size_t rows = std::min(n - 1, linkage.size() / 4);
    // The negated comparison also rejects NaN, which must not reach the integer cast.
    auto asId = [&](double v) -> std::int64_t {
        // Ids outside the tree are treated as absent children.
        if (!(v >= 0) || v >= static_cast<double>(nodes)) return -1;
        return static_cast<std::int64_t>(v);
    };
    for (std::size_t s = 0; s < rows; ++s) {
        left[n + s] = asId(linkage[4 * s]);
        right[n + s] = asId(linkage[4 * s + 1]);
        height[n + s] = linkage[4 * s + 2];
    }
    std::vector<std::int64_t> labels(n, -1);
    std::int64_t next = 0;
    std::vector<std::int64_t> stack{static_cast<std::int64_t>(nodes - 1)};
    std::vector<std::int64_t> inner;
    // Each node is pushed by its one parent, so a malformed tree with cycles is cut off by this budget.
    std::size_t budget = 4 * nodes;
    while (!stack.empty() && budget-- > 0) {
        const std::int64_t x = stack.back();
        stack.pop_back();
        if (x < 0) continue;
        const auto ux = static_cast<std::size_t>(x);
        if (ux >= n) {
            // The first node from the top whose height is within t claims its whole subtree,
            // without looking at the heights below it. With leaves 0 and 1 joined at 0.4 and leaf
            // 2 added at 1.2, t = 0.6 splits the root, gives leaves 0 and 1 label 0, then gives
            // leaf 2 label 1.
            if (t >= height[ux]) {
                inner.assign(1, x);
                std::size_t innerBudget = 4 * nodes;
                while (!inner.empty() && innerBudget-- > 0) {
                    const std::int64_t y = inner.back();
                    inner.pop_back();
                    const auto uy = static_cast<std::size_t>(y);
                    if (uy < n) {
                        labels[uy] = next;
                    } else {
                        if (left[uy] >= 0) inner.push_back(left[uy]);
                        if (right[uy] >= 0) inner.push_back(right[uy]);
                    }
                }
                ++next;
            } else {
                if (left[ux] >= 0) stack.push_back(left[ux]);
                if (right[ux] >= 0) stack.push_back(right[ux]);
            }
        } else if (labels[ux] < 0) {
            labels[ux] = next++;
        }
    }
    // Leaves the walk did not reach, for instance because the linkage was short, become clusters
    // of their own, so no -1 is returned.
    for (auto& l : labels)
        if (l < 0) l = next++;
    return labels;
}

std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
    // The map's size before insertion is the next free number, so labels 5, 2, 5 become 0, 1, 0.
    std::unordered_map<std::int64_t, std::int64_t> seen;
    std::vector<std::int64_t> out(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto [it, fresh] = seen.try_emplace(labels[i], static_cast<std::int64_t>(seen.size()));
        out[i] = it->second;
    }
    return out;
}

}  // namespace zuruduve
