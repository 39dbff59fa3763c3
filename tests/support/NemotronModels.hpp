#pragma once
// Tiny English Nemotron streaming model sets with the real file, feature and
// dtype names and a small metadata.json geometry, for download -> load ->
// predict tests of the Nemotron recognisers.
//
//   encoder/encoder_int8  "mel" Float32 [1, 128, 25] (chunk + 9), "mel_length" Int32 [1],
//                       "cache_channel" [1, 2, 4, 8], "cache_time" [1, 2, 8, 3]
//                       Float32, "cache_len" Int32 [1] -> "encoded" Float32
//                       [1, 8, T] and "cache_channel_out", "cache_time_out",
//                       "cache_len_out" = input + 1. Frame t carries its row
//                       in channel 0: ⌊argmax over the 128 bands of mel column
//                       9 + 8t (clamped to the last) / 8⌋, so a tone planted at
//                       the start of 80 ms slot n of a chunk (eouAudio with the
//                       1280 ms size) marks frame n; channel 7 is 1, so the
//                       output is never all zero. The zero twin outputs zeros.
//   decoder             "token" Int32 [1, 1], "token_length" Int32 [1],
//                       "h_in"/"c_in" [2, 1, 16] -> "decoder_out" [1, 16, 1]
//                       carrying the fed token in channel 0, "h_out" (element
//                       0 counts the runs on that state, element 1 the fed
//                       token), "c_out" = "c_in" + 1.
//   joint               "encoder" [1, 8, 1], "decoder" [1, 16, 1] -> "logits"
//                       Float32 [1, 1, 1, 9]: 1 at the scripted token of
//                       (row, fed token), 0 elsewhere, or a row's own logits.
//   decoder_joint       the union of the inputs -> "logits", "h_out", "c_out",
//                       deciding the same way.
// tokenizer.json holds ids 0 ... 8 ("▁w<id>", 8 "<blank>"); the set also has a
// stand-in preprocessor.mlmodelc, which the recogniser does not load.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/FakeHub.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"

namespace testsupport {

class NemotronModels {
public:
    static constexpr int blankId = 8;
    static constexpr int vocabSize = 8;
    static constexpr int encoderDim = 8;
    static constexpr int decoderHidden = 16;
    static constexpr int chunkMelFrames = 16;
    static constexpr int chunkSamples = chunkMelFrames * 160;
    static constexpr int preEncodeCache = 9;
    static constexpr int totalMelFrames = 25;

    struct Options {
        RnntStepScript script{blankId, 16};
        std::map<int, std::vector<float>> rowLogits;  // 9 logits for every frame of that row
        int encoderFrames = 2;                        // T
        bool zeroEncoder = false;                     // "encoded" all zero (the probe fails)
        bool encodedOutput = true;                    // false: no "encoded"
        bool cacheLenOutput = true;                   // false: no "cache_len_out"
        bool fused = false;                           // also decoder_joint.mlmodelc
        bool metadata = true;                         // write metadata.json
        int chunkMs = 160;                            // "chunk_ms" of metadata.json
        int chunkMelFrames = NemotronModels::chunkMelFrames;  // 224: the 2240 ms framing
        int totalMelFrames() const { return chunkMelFrames + preEncodeCache; }
    };

    // The set in `folder` (created); returns it.
    static std::filesystem::path writeSet(const std::filesystem::path& folder, const Options& options);
    static std::filesystem::path writeEncoder(const std::filesystem::path& file, const Options& options);
    static std::string metadataJson(const Options& options);
    // Every file of `folder` on the hub under the chunk size's repository and subfolder.
    static void publish(FakeHub& hub, zuruduve::NemotronChunkSize chunkSize, const std::filesystem::path& folder);
    // Row `rows[n]` planted in 80 ms slot n, at least `totalSamples` long.
    static std::vector<float> audio(const std::vector<int>& rows, std::int64_t totalSamples = 0);
};

}  // namespace testsupport
