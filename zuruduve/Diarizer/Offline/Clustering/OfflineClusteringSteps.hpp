#pragma once
// The clustering driver's steps between the settled clusters and the
// reconstruction: centroids, scores, assignments and per-window tables.
#include <cstdint>
#include <map>
#include <vector>

#include "zuruduve/Diarizer/Core/ChunkEmbedding.hpp"
#include "zuruduve/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "zuruduve/Diarizer/Offline/Core/TimedEmbedding.hpp"
#include "zuruduve/Diarizer/Offline/Core/VBxOutput.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve::OfflineClusteringSteps {

struct Centroids {
    std::vector<std::vector<double>> centroids;
    std::map<std::int64_t, std::int64_t> mapping;  // clustering speaker -> centroid index
};

// Indices of the embeddings with all-finite values (all of them when none is).
std::vector<std::int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
Centroids computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
                           const std::vector<std::int64_t>& initialClusters);
Centroids computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                       const std::vector<std::int64_t>& clusters);
std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& rows);
// Cosine of every embedding against every centroid.
std::vector<std::vector<double>> centroidScores(const std::vector<std::vector<double>>& embeddingFeatures,
                                                const std::vector<std::vector<double>>& centroids);
std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                           const std::vector<std::vector<double>>& centroids);
// Window x local speaker table of speakers, -2 where none.
std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timedEmbeddings,
                                                             const std::vector<std::int64_t>& assignments,
                                                             std::int64_t clusterCount);
std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments,
                                                       const AppLogger& logger);

}  // namespace zuruduve::OfflineClusteringSteps
