/*
 * Finds the global slot for each window slot by trying every permutation. alignment sums the
 * products of global and window activity over the shared frames into an n x n table, Search walks
 * the permutations over it, and the winner is inverted into the returned map. Input outside the
 * accepted sizes gives the identity.
 */
#include "zuruduve/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"

#include <limits>
#include <numeric>
#include <utility>

namespace zuruduve {
namespace {

struct Search {
    const std::vector<float>& score;  // n x n, global slot major
    std::size_t n;
    std::vector<std::size_t> current;
    std::vector<std::size_t> best;
    float bestScore = std::numeric_limits<float>::lowest();

    void run(std::size_t depth) {
        if (depth == n) {
            float sum = 0;
            for (std::size_t g = 0; g < n; ++g) sum += score[g * n + current[g]];
            if (sum > bestScore) {
                bestScore = sum;
                best = current;
            }
            return;
        }
        // Starting with i = depth makes the identity the first leaf, which a tie cannot replace as
        // the comparison is strict. The second swap restores current for the next choice. Four
        // slots give 24 leaves.
        for (std::size_t i = depth; i < n; ++i) {
            std::swap(current[depth], current[i]);
            run(depth + 1);
            std::swap(current[depth], current[i]);
        }
    }
};

}  // namespace

std::vector<std::int64_t> SortformerSpeakerStitcher::alignment(std::span<const float> global,
                                                               std::span<const float> window, std::int64_t frames,
                                                               std::int64_t numSpeakers) {
    std::vector<std::int64_t> result(static_cast<std::size_t>(std::max<std::int64_t>(numSpeakers, 0)));
    std::iota(result.begin(), result.end(), 0);
    // The search is n!: more slots than a Sortformer model has are not stitched.
    if (frames < 1 || numSpeakers <= 0 || numSpeakers > 8) return result;
    const auto n = static_cast<std::size_t>(numSpeakers);
    const auto f = static_cast<std::size_t>(frames);
    // f * n must not wrap, or the size check below could pass for short arrays.
    if (f > std::numeric_limits<std::size_t>::max() / n) return result;
    if (global.size() < f * n || window.size() < f * n) return result;

    // One frame with global (0.9, 0.1) and window (0.2, 0.8) gives the identity 0.18 + 0.08 = 0.26
    // and the swap 0.72 + 0.02 = 0.74, so the swap wins.
    std::vector<float> score(n * n, 0.0f);
    for (std::size_t t = 0; t < f; ++t)
        for (std::size_t g = 0; g < n; ++g) {
            const float a = global[t * n + g];
            if (a == 0.0f) continue;
            for (std::size_t q = 0; q < n; ++q) score[g * n + q] += a * window[t * n + q];
        }
    Search search{score, n, std::vector<std::size_t>(n), {}};
    std::iota(search.current.begin(), search.current.end(), 0);
    search.run(0);
    if (search.best.empty()) return result;  // every sum was NaN
    // best maps global to window, the result window to global: best {1, 2, 0} becomes {2, 0, 1}.
    for (std::size_t g = 0; g < n; ++g) result[search.best[g]] = static_cast<std::int64_t>(g);
    return result;
}

}  // namespace zuruduve
