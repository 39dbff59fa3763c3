#pragma once
// Nemotron 3 diarization models with the real contract, and their hub layout.
//
// Monolithic ("fast": 104 mel frames, 13 encoder frames):
//   "chunk" fp32 [1, 104, 128], "chunk_lengths" int32 [1],
//   "spkcache" fp32 [1, 264, 512], "spkcache_lengths" int32 [1],
//   "fifo" fp32 [1, 40, 512], "fifo_lengths" int32 [1]
//   -> "speaker_preds" [1, 317, 8], "speaker_preds_10ms" [1, 2536, 8],
//      "chunk_pre_encode_embs" [1, 13, 512]
// The chunk goes 8 mel frames at a time through a linear pre-encoder; the
// valid cache rows, the valid FIFO rows and the chunk rows are packed in
// that order (by indices computed from the lengths), each row gets the mean
// of all packed rows scaled by chunk_lengths / 104 added, and a sigmoid head
// gives the predictions; the 10 ms rows repeat each row's logits 8 times
// with a small ramp. So every prediction depends on the chunk and on the
// valid state rows.
//
// Split ("fast32-split": 340 packed frames):
//   "packed" fp32 [1, 340, 512], "attn_bias" fp32 [1, 1, 1, 340],
//   "output_mask" fp32 [1, 340, 1] -> "speaker_preds" [1, 340, 8],
//   "speaker_preds_10ms" [1, 2720, 8]
// with the mean taken over the rows the mask keeps, plus a trace of the bias.
//
// With layers (the benchmark recipe) the packed rows go through a
// Sortformer-class encoder: 17 conformer-style layers at 512, a projection
// to 192 and 18 transformer layers (about 117 M parameters), random weights.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class FakeHub;

inline constexpr const char* kNemotron3Repo = "Vuzudarad/nemotron-3-diarization-coreml";

struct Nemotron3ModelWriter {
    bool split = false;
    int chunkEncFrames = 13;  // chunkLen + contexts of the preset
    int spkcacheLen = 264;
    int fifoLen = 40;
    bool float16Outputs = false;  // the prediction outputs declared Float16
    bool oversizedOutputs = false;  // one row more than the contract: backings are rejected
    // Monolithic: a chunk shorter than the window gets a single 10 ms row,
    // too few for any state update, so the last chunk of a stream fails.
    bool failPartialChunks = false;
    int conformerLayers = 0;
    int transformerLayers = 0;
    unsigned seed = 5;

    static Nemotron3ModelWriter fast();         // "fast" (monolithic, 13 encoder frames)
    static Nemotron3ModelWriter fast32Split();  // "fast32-split" (36 encoder frames)
    // The same contract at the size of the published models.
    Nemotron3ModelWriter realisticSize() const;

    // Writes the compiled folder `folder` / `name`; returns its path.
    std::filesystem::path write(const std::filesystem::path& folder, const std::string& name) const;
};

// The two float tables, as the hub publishes them (raw little-endian float32).
std::vector<float> nemotron3SilenceEmbedding();  // 512 values
std::vector<float> nemotron3Projection();        // 1024 x 512 values
std::string nemotron3TableBytes(const std::vector<float>& values);

// Publishes the model under `subPath` ("monolithic/v2/<name>" or
// "split/<name>") and both tables at the repository root.
void serveNemotron3Model(FakeHub& hub, const Nemotron3ModelWriter& writer, const std::filesystem::path& scratch,
                         const std::string& subPath);

}  // namespace testsupport
