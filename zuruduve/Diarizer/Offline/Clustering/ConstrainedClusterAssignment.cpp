/*
 * Matches embeddings to speakers one chunk at a time. Row numbers are grouped by chunk, each
 * group's score rows form a small matrix, and the matching found for it is written back to the
 * original positions. Chunks do not influence one another.
 */
#include "zuruduve/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"

#include <map>
#include <stdexcept>

#include "zuruduve/Diarizer/Clustering/HungarianAssignment.hpp"

namespace zuruduve::ConstrainedClusterAssignment {

std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                 const std::vector<std::int64_t>& chunkIndices) {
    if (scores.size() != chunkIndices.size())
        throw std::invalid_argument("scores and chunk indices must have one entry per embedding");
    std::vector<std::int64_t> result(scores.size(), -2);
    std::map<std::int64_t, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < chunkIndices.size(); ++i) groups[chunkIndices[i]].push_back(i);
    std::vector<std::vector<double>> matrix;
    for (const auto& [chunk, rows] : groups) {
        matrix.clear();
        for (std::size_t r : rows) matrix.push_back(scores[r]);
        const std::vector<int> columns = HungarianAssignment::maxScoreAssignment(matrix);
        // Matrix row j came from embedding rows[j]; a negative column means unmatched, so that
        // entry keeps its initial -2.
        for (std::size_t j = 0; j < rows.size() && j < columns.size(); ++j)
            if (columns[j] >= 0) result[rows[j]] = columns[j];
    }
    return result;
}

}  // namespace zuruduve::ConstrainedClusterAssignment
