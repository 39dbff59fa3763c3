/*
 * Matches rows to columns at the lowest total cost, in exact integer arithmetic. Real scores are
 * first turned into non-negative integer costs on a padded square, which solve then works on, and
 * columns that exist only as padding come back as -1. Inside solve rows and columns count from 1,
 * so that 0 can mean both "no row" and the virtual column where each search starts. No state
 * outlives a call.
 */
#include "zuruduve/Diarizer/Clustering/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace zuruduve::HungarianAssignment {

namespace {
// Has to exceed every reduced cost met in a scan; otherwise no column would be picked and j1 would
// stay 0.
constexpr std::int64_t sentinel = std::numeric_limits<std::int64_t>::max() / 4;  // 2^61 - 1
constexpr std::int64_t costLimit = std::int64_t{1} << 58;
// The padded square grows as the square of its side and the work as the cube.
constexpr std::size_t maxSide = 4096;
}  // namespace

std::vector<int> solve(std::span<const std::int64_t> costSquare, std::int64_t n) {
    if (n < 0) throw std::invalid_argument("Hungarian assignment: negative size " + std::to_string(n));
    if (n == 0) return {};
    // n x n without overflow: n may not exceed the square root of the count.
    auto count = static_cast<std::uint64_t>(costSquare.size());
    auto side = static_cast<std::uint64_t>(n);
    // Dividing first avoids the product for huge sides: 8 costs with side 3 give 8 / 3 = 2, which
    // is below 3, so it throws.
    if (side > count / side || side * side > count)
        throw std::invalid_argument("Hungarian assignment: " + std::to_string(costSquare.size()) +
                                    " costs for a " + std::to_string(n) + " x " + std::to_string(n) + " matrix");
    const std::size_t m = static_cast<std::size_t>(n);
    const std::int64_t* cost = costSquare.data();
    for (std::size_t k = 0; k < m * m; ++k)
        if (cost[k] > costLimit || cost[k] < -costLimit)
            throw std::invalid_argument("Hungarian assignment: cost " + std::to_string(cost[k]) + " out of range");

    // u and v are the row and column potentials. For rows already added, u[i] + v[j] never exceeds
    // the cost and equals it for matched pairs. minv[j] is the smallest reduced cost seen for
    // column j in the current search.
    std::vector<std::int64_t> u(m + 1, 0), v(m + 1, 0), minv(m + 1);
    // p[j] is the row that column j holds, 0 while it is free; way[j] is the column before j on
    // the search path.
    std::vector<std::size_t> p(m + 1, 0), way(m + 1, 0);
    std::vector<char> used(m + 1);
    // Adds one row at a time. For costs {1, 2} and {1, 3}, row 1 first takes column 1; row 2 wants
    // it too, and moving row 1 to column 2 gives a total of 3 instead of 4.
    for (std::size_t i = 1; i <= m; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), sentinel);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            std::size_t i0 = p[j0];
            std::int64_t delta = sentinel;
            std::size_t j1 = 0;
            const std::int64_t* row = cost + (i0 - 1) * m;
            for (std::size_t j = 1; j <= m; ++j) {
                if (used[j]) continue;
                std::int64_t cur = row[j - 1] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting by delta keeps matched pairs at reduced cost zero and brings column j1 to
            // zero as well. Lowering minv by the same amount spares a new scan of the earlier
            // rows.
            for (std::size_t j = 0; j <= m; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    // The virtual column's potential is never read, and summing
                    // every delta into it can overflow on large costs.
                    if (j != 0) v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            // The search ends at a free column. One exists, because only i - 1 of the m columns
            // are taken so far.
            j0 = j1;
        } while (p[j0] != 0);
        // Walks the path backwards, each column taking over the row of the one before it; the new
        // row, parked in column 0, is placed last.
        do {
            std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int> result(m, -1);
    // Turns the row held by each column into the column of each row, counting from 0 again.
    for (std::size_t j = 1; j <= m; ++j)
        if (p[j] != 0) result[p[j] - 1] = static_cast<int>(j - 1);
    return result;
}

std::vector<int> maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    const std::size_t rows = scores.size();
    if (rows == 0) return {};
    const std::size_t cols = scores.front().size();
    for (std::size_t r = 1; r < rows; ++r)
        if (scores[r].size() != cols)
            throw std::invalid_argument("Hungarian assignment: row " + std::to_string(r) + " has " +
                                        std::to_string(scores[r].size()) + " scores, the first row " +
                                        std::to_string(cols));
    if (cols == 0) return std::vector<int>(rows, -1);

    bool anyFinite = false;
    double top = 0, low = 0;
    for (const auto& row : scores) {
        for (double s : row) {
            if (!std::isfinite(s)) continue;
            if (!anyFinite) {
                top = low = s;
                anyFinite = true;
            } else {
                top = std::max(top, s);
                low = std::min(low, s);
            }
        }
    }
    if (!anyFinite) top = 0;
    // One below the worst finite score. With 0.9, 0.2 and a NaN, the NaN counts as -0.8 and costs
    // 1,700,000. It is a high cost and not a ban, so such a pair can still be assigned.
    const double fill = anyFinite ? low - 1.0 : -1.0;

    const std::size_t m = std::max(rows, cols);
    // Checked before the square is allocated.
    if (m > maxSide)
        throw std::invalid_argument("Hungarian assignment: " + std::to_string(rows) + " x " + std::to_string(cols) +
                                    " scores exceed " + std::to_string(maxSide) + " rows or columns");
    // Padding cells cost 0. Every complete matching uses the same number of them, so they do not
    // sway the choice among real pairs.
    std::vector<std::int64_t> cost(m * m, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            double s = std::isfinite(scores[r][c]) ? scores[r][c] : fill;
            double scaled = (top - s) * 1'000'000.0;
            // Must precede llround, whose result is unspecified when out of range. The negated
            // form also refuses a NaN, and the bound is the one solve enforces.
            if (!(scaled <= static_cast<double>(costLimit)))
                throw std::invalid_argument("Hungarian assignment: scores span too wide a range");
            cost[r * m + c] = static_cast<std::int64_t>(std::llround(scaled));
        }
    }
    std::vector<int> solved = solve(cost, static_cast<std::int64_t>(m));
    std::vector<int> out(rows);
    // Only real rows are read back; a column at or beyond cols is padding.
    for (std::size_t r = 0; r < rows; ++r)
        out[r] = solved[r] >= 0 && static_cast<std::size_t>(solved[r]) < cols ? solved[r] : -1;
    return out;
}

}  // namespace zuruduve::HungarianAssignment
