/*
 * Turns settled clusters into centroids, compares embeddings with them and lays the outcome out
 * for later use. Centroids come from the VBx result when it is usable and otherwise from plain
 * cluster means, with a map from clustering label to centroid position. Assignment picks the
 * centroid with the highest cosine, and two builders turn the assignments into a table per chunk
 * and a list of labelled records. The functions share no state; positions in their parallel
 * vectors tie the data together.
 */
#include "zuruduve/Diarizer/Offline/Clustering/OfflineClusteringSteps.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace zuruduve::OfflineClusteringSteps {

namespace {

// Adds `scale` times `x` to `sum` over their common length.
void addScaled(std::vector<double>& sum, const std::vector<double>& x, double scale) {
    const std::size_t m = std::min(sum.size(), x.size());
    for (std::size_t i = 0; i < m; ++i) sum[i] += scale * x[i];
}

// The negated test sends both zero-length and NaN sums back unchanged, so a zero vector later
// scores 0 instead of NaN.
std::vector<double> unitOrUnchanged(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    if (!(s > 0)) return v;
    const double inv = 1.0 / std::sqrt(s);
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * inv;
    return out;
}

}  // namespace

// Looks at embedding256 alone. Returned indices are ascending, so they can be used to pick
// matching entries from parallel lists.
std::vector<std::int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::int64_t> picked;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        bool finite = true;
        for (float v : timedEmbeddings[i].embedding256)
            if (!std::isfinite(v)) {
                finite = false;
                break;
            }
        if (finite) picked.push_back(static_cast<std::int64_t>(i));
    }
    if (picked.empty()) {
        picked.resize(timedEmbeddings.size());
        std::iota(picked.begin(), picked.end(), 0);
    }
    return picked;
}

// Tries three sources in order: the centroids VBx already adjusted, means weighted by its gamma
// values, then means of the initial clusters. Empty training data gives an empty result before any
// of them is considered.
Centroids computeCentroids(const std::vector<std::vector<double>>& training, const VBxOutput& vbx,
                           const std::vector<std::int64_t>& initialClusters) {
    if (training.empty()) return {};
    const std::size_t D = training[0].size();
    if (vbx.wasAdjusted && !vbx.centroids.empty()) {
        Centroids r;
        r.centroids = vbx.centroids;
        // Adjusted centroids are used as they stand, so each label maps to its own index.
        for (std::size_t i = 0; i < vbx.centroids.size(); ++i)
            r.mapping[static_cast<std::int64_t>(i)] = static_cast<std::int64_t>(i);
        return r;
    }
    if (!vbx.gamma.empty() && !vbx.pi.empty()) {
        Centroids r;
        const std::size_t rows = std::min(training.size(), vbx.gamma.size());
        for (std::size_t k = 0; k < vbx.pi.size(); ++k) {
            // Skipped speakers take no centroid slot, which is why the mapping is needed: if
            // speaker 1 of three is dropped, speakers 0 and 2 map to centroids 0 and 1. The
            // negated test drops a NaN weight as well.
            if (!(vbx.pi[k] > VBxOutput::activeClusterEpsilon)) continue;
            std::vector<double> sum(D, 0.0);
            double weight = 0;
            for (std::size_t i = 0; i < rows; ++i) {
                if (k >= vbx.gamma[i].size()) continue;
                const double g = vbx.gamma[i][k];
                // Each row counts by its share in speaker k. Gammas 0.9 and 0.3 on values 1.0 and
                // 2.0 give (0.9 + 0.6) / 1.2 = 1.25.
                if (!(g > 0)) continue;
                addScaled(sum, training[i], g);
                weight += g;
            }
            if (weight > 0) {
                for (double& v : sum) v /= weight;
            } else {
                // An active speaker with no positive gamma still takes a slot, with a centroid of
                // zeros that scores 0 against every embedding.
                std::fill(sum.begin(), sum.end(), 0.0);
            }
            r.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(r.centroids.size());
            r.centroids.push_back(std::move(sum));
        }
        // If no speaker was active, control falls through to the initial clusters.
        if (!r.centroids.empty()) return r;
    }
    return computeCentroidsFromClusters(training, initialClusters);
}

Centroids computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                       const std::vector<std::int64_t>& clusters) {
    // Rows and labels are paired by position, so unequal counts give an empty result instead of a
    // partial one.
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    const std::size_t D = embeddings[0].size();
    // The ordered map makes centroid order follow ascending labels, whatever the row order: labels
    // 7, 2, 7 give 2 the centroid 0 and 7 the centroid 1.
    std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto [it, fresh] = sums.try_emplace(clusters[i], std::vector<double>(D, 0.0), 0);
        addScaled(it->second.first, embeddings[i], 1.0);
        ++it->second.second;
    }
    Centroids r;
    for (auto& [label, entry] : sums) {
        for (double& v : entry.first) v /= static_cast<double>(entry.second);
        r.mapping[label] = static_cast<std::int64_t>(r.centroids.size());
        r.centroids.push_back(std::move(entry.first));
    }
    return r;
}

// Treats all rows as one speaker: the single mean is wrapped in a list so that it fits the
// functions taking centroids.
std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& rows) {
    if (rows.empty()) return {};
    std::vector<double> mean(rows[0].size(), 0.0);
    for (const auto& row : rows) addScaled(mean, row, 1.0);
    for (double& v : mean) v /= static_cast<double>(rows.size());
    return {std::move(mean)};
}

// Once both sides have unit length the dot product is the cosine. Centroids are scaled once up
// front instead of once per embedding.
std::vector<std::vector<double>> centroidScores(const std::vector<std::vector<double>>& embeddingFeatures,
                                                const std::vector<std::vector<double>>& centroids) {
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    for (const auto& c : centroids) units.push_back(unitOrUnchanged(c));
    std::vector<std::vector<double>> scores(embeddingFeatures.size());
    for (std::size_t i = 0; i < embeddingFeatures.size(); ++i) {
        const auto e = unitOrUnchanged(embeddingFeatures[i]);
        auto& row = scores[i];
        row.resize(units.size(), 0.0);
        if (e.empty()) continue;
        for (std::size_t c = 0; c < units.size(); ++c) {
            // A centroid of another length keeps the score 0 from the resize, since the dot
            // product would otherwise read past the shorter vector.
            if (units[c].size() != e.size()) continue;
            double dot = 0;
            for (std::size_t k = 0; k < e.size(); ++k) dot += e[k] * units[c][k];
            row[c] = dot;
        }
    }
    return scores;
}

std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                           const std::vector<std::vector<double>>& centroids) {
    if (embeddingFeatures.empty()) return {};
    // Without centroids every embedding goes to speaker 0, not to the unassigned marker -2.
    if (centroids.empty()) return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    const auto scores = centroidScores(embeddingFeatures, centroids);
    std::vector<std::int64_t> out(scores.size(), 0);
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // Starting from minus infinity lets negative cosines win: scores -0.3 and -0.1 pick
        // centroid 1. Ties keep the lower index.
        double best = -std::numeric_limits<double>::infinity();
        std::size_t bestC = 0;
        for (std::size_t c = 0; c < scores[i].size(); ++c)
            if (scores[i][c] > best) {
                best = scores[i][c];
                bestC = c;
            }
        out[i] = static_cast<std::int64_t>(bestC);
    }
    return out;
}

std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timedEmbeddings,
                                                             const std::vector<std::int64_t>& assignments,
                                                             std::int64_t clusterCount) {
    // Negative counts are raised to 0 because the cast to std::size_t would turn them into
    // enormous table sizes.
    const std::int64_t chunks = std::max<std::int64_t>(segmentation.numChunks, 0);
    const std::int64_t speakers = std::max<std::int64_t>(segmentation.numSpeakers, 0);
    std::vector<std::vector<std::int64_t>> table(static_cast<std::size_t>(chunks),
                                                 std::vector<std::int64_t>(static_cast<std::size_t>(speakers), -2));
    const std::size_t n = std::min(timedEmbeddings.size(), assignments.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = timedEmbeddings[i];
        const std::int64_t a = assignments[i];
        // Entries outside the table or the cluster range are skipped, so an embedding marked -2
        // leaves its cell at -2.
        if (e.chunkIndex < 0 || e.chunkIndex >= chunks || e.speakerIndex < 0 || e.speakerIndex >= speakers ||
            a < 0 || a >= clusterCount)
            continue;
        // If two embeddings share a chunk and local speaker, the later one in the list wins.
        table[static_cast<std::size_t>(e.chunkIndex)][static_cast<std::size_t>(e.speakerIndex)] = a;
    }
    return table;
}

std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments,
                                                       const AppLogger& logger) {
    // Labels are matched by position, so with unequal counts an empty list is returned rather than
    // records with doubtful speakers.
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") != assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> out;
    out.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& e = timedEmbeddings[i];
        // Public speaker names count from one: assignment 0 becomes S1.
        out.push_back({"S" + std::to_string(assignments[i] + 1), e.chunkIndex, e.speakerIndex, e.startTime, e.endTime,
                       e.embedding256, e.rho128});
    }
    return out;
}

}  // namespace zuruduve::OfflineClusteringSteps
