#pragma once
// One-to-one assignment of rows to columns with the best total: exact
// minimum-cost matching of a square integer matrix, and maximum-score
// matching of a rectangular real matrix built on it. Pure functions.
#include <cstdint>
#include <span>
#include <vector>

namespace zuruduve::HungarianAssignment {

// The O(n^3) shortest-augmenting-path Hungarian method over the row-major
// n x n costs (only the first n x n entries are read). Entry r of the result
// is the column of row r. Ties go to the lowest column first met. Throws
// std::invalid_argument for a negative n, fewer than n x n costs, or a cost
// whose magnitude exceeds 2^58 (the potentials could overflow).
std::vector<int> solve(std::span<const std::int64_t> costSquare, std::int64_t n);

// Maximises the total score; entry r is the column of row r or -1 when the
// row is left without one (more rows than columns). Non-finite scores count
// as worse than every finite one; scores closer than half a millionth may
// tie. Throws std::invalid_argument for ragged rows, more than 4096 rows or
// columns, or a score range too wide for integer costs.
std::vector<int> maxScoreAssignment(const std::vector<std::vector<double>>& scores);

}  // namespace zuruduve::HungarianAssignment
