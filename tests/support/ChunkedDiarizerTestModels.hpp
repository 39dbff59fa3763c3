#pragma once
// The chunked diarizer's two models with the real contract (the
// speaker-diarization repository's root, at its pinned revision):
//
//   pyannote_segmentation.mlmodelc  "audio" fp32 [1, 1, 160000] -> "segments" fp32 [1, 589, 7]
//   wespeaker_v2.mlmodelc           "waveform" fp32 [3, 160000], "mask" fp32 [3, 589]
//                                   -> "embedding" fp32 [3, 256]
//
// The tiny recipe: a frame is the mean absolute amplitude m of its 270
// samples. The segmentation picks silence below `quietLevel`, local speaker
// 0 up to `loudLevel` and local speaker 1 above it. The embedding of a row is
// (m_masked - `pivot`) x `scale` along one fixed unit direction, m_masked
// the mask-weighted mean of the row's frames, so a quiet and a loud voice
// point in opposite directions. Stateless.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class FakeHub;

struct ChunkedDiarizerModelSet {
    float quietLevel = 0.02f;
    float loudLevel = 0.2f;
    float pivot = 0.2f;
    float scale = 100.0f;
    unsigned seed = 11;
    // Output names, for models that lack them.
    std::string segmentationOutput = "segments";
    std::string embeddingOutput = "embedding";
    // Random weights of the published sizes (benchmarks): two bidirectional
    // 128-unit LSTMs over strided convs; a ResNet-34-style embedder over an
    // 80-channel strided-conv front end. `embeddingBatch` 1 measures the
    // cost of the model's dead batch rows.
    bool realistic = false;
    int embeddingBatch = 3;

    std::filesystem::path writeSegmentation(const std::filesystem::path& path) const;
    std::filesystem::path writeEmbedding(const std::filesystem::path& path) const;
    // Both bundles into `folder` under their published names.
    void write(const std::filesystem::path& folder) const;
    std::vector<float> direction() const;
};

// Writes the set under `scratch` and serves it from the diarizer repository
// at its pinned revision.
void serveChunkedDiarizerModels(FakeHub& hub, const ChunkedDiarizerModelSet& set, const std::filesystem::path& scratch);

// Planted voices at 16 kHz: a sine of `amplitude` (0 for silence) for each
// (seconds, amplitude) span, in order.
std::vector<float> plantedVoices(const std::vector<std::pair<double, float>>& spans);

}  // namespace testsupport
