#pragma once
// Assignment of each window's local speakers to distinct speakers.
#include <cstdint>
#include <vector>

namespace zuruduve::ConstrainedClusterAssignment {

// Per chunk, a maximum-score matching of its rows to distinct columns; rows
// left over get -2. `scores` and `chunkIndices` must have equal counts
// (std::invalid_argument otherwise).
std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                 const std::vector<std::int64_t>& chunkIndices);

}  // namespace zuruduve::ConstrainedClusterAssignment
