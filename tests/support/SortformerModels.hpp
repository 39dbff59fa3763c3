#pragma once
// Streaming Sortformer models with the real contract:
//
//   "chunk" fp32 [1, 112, 128], "chunk_lengths" int32 [1],
//   "spkcache" fp32 [1, 188, 512], "spkcache_lengths" int32 [1],
//   "fifo" fp32 [1, 40, 512], "fifo_lengths" int32 [1]
//   -> "chunk_pre_encoder_embs" fp32 [1, 14, 512]: the chunk as 14 x 1024
//      through a linear map (a kernel-8, stride-8 pre-encoder),
//      "chunk_pre_encoder_lengths" int32 [1]: ceil(chunk_lengths / 8),
//      "speaker_preds" fp32 [1, 242, 4]: the valid cache rows, the valid FIFO
//      rows and then the chunk rows, packed by indices computed from the
//      lengths, through `conformerLayers` layers at 512, a projection to 192,
//      `transformerLayers` layers at 192 and a sigmoid head.
//
// The tiny recipe (no layers) is a linear map of the packed rows; the
// benchmark recipe has the size of the published model (about 117 M
// parameters). Metadata: chunk_len "6", chunk_left_context "1",
// chunk_right_context "7", fifo_len "40", spkcache_len "188" unless changed.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SortformerModelWriter {
    int chunkFrames = 112;
    int melFeatures = 128;
    int spkcacheLen = 188;
    int fifoLen = 40;
    int dims = 512;
    int numSpeakers = 4;
    int conformerLayers = 0;
    int transformerLayers = 0;
    int transformerDims = 192;
    unsigned seed = 7;
    float headScale = 0.05f;  // weight range of the tiny head
    // The "_out" output names, and the embeddings as Float16.
    bool outNames = false;
    bool float16Embeddings = false;
    bool float16Predictions = false;  // "speaker_preds" declared Float16
    // Full-length chunks report 2 pre-encoder frames, too few for any
    // context: the diarizer's second chunk fails.
    bool failFullChunks = false;
    // Entries written to the metadata; a key mapped to nullopt is left out.
    std::map<std::string, std::optional<std::string>> metadata = {
        {"chunk_len", "6"}, {"chunk_left_context", "1"}, {"chunk_right_context", "7"},
        {"fifo_len", "40"}, {"spkcache_len", "188"}};

    // Writes the compiled folder `folder` / `bundle`; returns its path.
    std::filesystem::path write(const std::filesystem::path& folder,
                                const std::string& bundle = "Sortformer_v2.1.mlmodelc") const;

    // The published model's size: 17 conformer-style layers at 512, 18 at 192.
    static SortformerModelWriter realisticSize();
};

// The hub repository and bundle the default configuration downloads.
inline constexpr const char* kSortformerRepo = "Vuzudarad/diar-streaming-sortformer-coreml";
inline constexpr const char* kSortformerBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";

// 16 kHz audio with voiced stretches (a gliding tone, switched on and off
// about every 0.7 s) over weak noise; the same seed gives the same samples.
std::vector<float> sortformerTestAudio(std::size_t samples, unsigned seed);

class FakeHub;
// Writes the model and adds every file of it to the hub under `bundle`.
void serveSortformerModel(FakeHub& hub, const SortformerModelWriter& writer, const std::filesystem::path& scratch,
                          const std::string& bundle = kSortformerBundle);

// The whole-file Sortformer model with the real contract:
//
//   "mel" fp32 [1, 128, 3072], "mel_length" int32 [1]
//   -> "speaker_preds" fp32 [1, 384, 4]
//
// Slot s is the sigmoid of the loudest band of mel bands 32s to 32s + 31,
// averaged over each output frame's mel frames: a slot is active where its
// band group carries energy (log-mel above 0) and silent at the log floor.
//
// With layers (the benchmark recipe) the window instead goes through a
// kernel-8 pre-encoder to 512, `conformerLayers` layers at 512, a projection
// to 192, `transformerLayers` layers at 192 and a sigmoid head, with random
// weights.
struct OfflineSortformerModelWriter {
    int outputFrames = 384;  // fewer give a short "speaker_preds"; must divide 3072
    bool float16Predictions = false;  // the tiny recipe's "speaker_preds" declared Float16
    int conformerLayers = 0;
    int transformerLayers = 0;
    unsigned seed = 11;
    // The published model's size (about 117 M parameters).
    static OfflineSortformerModelWriter realisticSize();
    std::filesystem::path write(const std::filesystem::path& folder,
                                const std::string& bundle = "SortformerOffline_v2.1.mlmodelc") const;
};

inline constexpr const char* kOfflineSortformerBundle = "v3/fp16/SortformerOffline_v2.1.mlmodelc";

void serveOfflineSortformerModel(FakeHub& hub, const OfflineSortformerModelWriter& writer,
                                 const std::filesystem::path& scratch,
                                 const std::string& bundle = kOfflineSortformerBundle);

}  // namespace testsupport
