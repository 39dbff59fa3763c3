#pragma once
// The whole-recording diarizer's four models and PLDA file with the real
// contract ("offline" variant of the speaker-diarization repository):
//
//   Segmentation.mlmodelc  "audio" fp32 [n, 1, 160000], n 1 to 32
//                          -> "segments" fp32 [n, 589, 7]
//   FBank.mlmodelc         "audio" fp32 [1, 1, 160000] -> "fbank_features" fp32 [1, 1, 589]
//   Embedding.mlmodelc     "fbank_features" fp32 [1, 1, 589], "weights" fp32 [1, 589]
//                          -> "embedding" fp32 [1, 256]
//   PldaRho.mlmodelc       "embedding" fp32 [n, 256], n 1 to 32 -> "rho" fp32 [n, 128]
//   plda-parameters.json   {"tensors": {"psi": {"data_base64": ...}}}
//
// The tiny recipe: a frame is the mean of its 272 samples (the window padded
// to 589 x 272). The segmentation's winning class follows the frame mean
// (above +threshold: class 1, below -threshold: class 2, else 0); the FBANK
// features are the frame means; the embedding is a fixed unit direction
// times the weighted mean of the features, so the two signs give opposite
// embeddings; rho is `rhoScale` times the first 128 values.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class FakeHub;
class ModelWriter;
struct MilValue;

// Random-weight stand-ins of the published diarization models' sizes, shared
// with the chunked diarizer's benchmark: strided convs pooled to 589 frames,
// `lstmLayers` bidirectional 128-unit LSTMs and a 7-class head on "audio"
// [n, 1, samples] (n 1 to 32); and a ResNet-34-style trunk (32 base
// channels) over [B, 998, 80] features with statistics pooling weighted by
// [B, weightFrames] weights, to [B, 256].
void writeRealisticPowersetSegmentation(ModelWriter& w, unsigned seed, int samples, const std::string& output,
                                        int lstmLayers);
MilValue writeRealisticEmbeddingTrunk(ModelWriter& w, unsigned seed, int samples, int weightFrames,
                                      const MilValue& features, const MilValue& weights, std::int64_t B,
                                      const std::string& outputName);

inline constexpr const char* kDiarizerRepo = "Vuzudarad/speaker-diarization-coreml";

struct OfflineDiarizerModelSet {
    int samples = 160000;
    int frames = 589;
    float speechThreshold = 0.02f;  // |frame mean| above it is speech
    float rhoScale = 300.0f;
    std::vector<float> psi = std::vector<float>(128, 1.0f);
    // Output name of the segmentation model.
    std::string segmentationOutput = "segments";
    unsigned seed = 5;
    // The published models' sizes with random weights (benchmarks): a
    // strided conv front end (80 filters, kernel 251, stride 10, pooled to
    // 589 frames), four bidirectional 128-unit LSTM layers and a 7-class
    // head; an 80-band FBANK at 25/10 ms ([1, 998, 80]); a ResNet-34-style
    // embedding network (32 base channels) with weighted statistics pooling
    // to 256; a 256 -> 128 PLDA map.
    bool realistic = false;
    static OfflineDiarizerModelSet realisticSize();

    // Writes the four compiled folders and the PLDA file into `folder`.
    void write(const std::filesystem::path& folder) const;
    std::filesystem::path writeSegmentation(const std::filesystem::path& path) const;
    std::filesystem::path writeFbank(const std::filesystem::path& path) const;
    std::filesystem::path writeEmbedding(const std::filesystem::path& path) const;
    std::filesystem::path writePldaRho(const std::filesystem::path& path) const;

    // The unit direction the tiny embedding points along.
    std::vector<float> direction() const;
};

// {"tensors": {"psi": {"data_base64": <little-endian float32 values>}}}.
std::string pldaParametersJson(const std::vector<float>& psi);
std::string base64(const std::string& bytes);

// Every file below `folder` from the diarizer repository at its pinned
// revision, at its path relative to `folder`.
void serveDiarizerFolder(FakeHub& hub, const std::filesystem::path& folder);
// A reproducible random unit vector of `width` values.
std::vector<float> unitDirection(unsigned seed, std::size_t width = 256);

// Writes the set under `scratch` and serves every file of it from the
// diarizer repository at its pinned revision.
void serveOfflineDiarizerModels(FakeHub& hub, const OfflineDiarizerModelSet& set, const std::filesystem::path& scratch);

// Two synthetic speakers taking turns: noise around +offset for one and
// -offset for the other, at 16 kHz. `turns` are the turn lengths in seconds,
// starting with the positive speaker.
std::vector<float> alternatingSpeakers(const std::vector<double>& turns, float offset = 0.1f, float noise = 0.05f,
                                       unsigned seed = 3);

}  // namespace testsupport
