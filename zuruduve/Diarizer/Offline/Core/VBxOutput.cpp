/*
 * Counts clusters in two ways, by weight in pi and by winning a row of gamma, each falling back
 * when its input is empty.
 */
#include "zuruduve/Diarizer/Offline/Core/VBxOutput.hpp"

#include <set>

namespace zuruduve {

std::int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    std::int64_t n = 0;
    for (double p : pi)
        if (p > activeClusterEpsilon) ++n;
    return n;
}

std::int64_t VBxOutput::assignedClusterCount() const {
    if (gamma.empty()) return activeClusterCount();
    std::set<std::size_t> winners;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        // Ties keep the lower index, and an all-NaN row counts for cluster 0. For {NaN, 0.2, 0.7}
        // best moves 0, 1, 2.
        std::size_t best = 0;
        // NaN never wins: a NaN start is replaced by the first comparable value.
        for (std::size_t k = 1; k < row.size(); ++k)
            if (row[k] > row[best] || (row[best] != row[best] && row[k] == row[k])) best = k;
        winners.insert(best);
    }
    return winners.empty() ? activeClusterCount() : static_cast<std::int64_t>(winners.size());
}

}  // namespace zuruduve
