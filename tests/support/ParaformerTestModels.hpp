#pragma once
// Tiny Paraformer models with the real feature names, dtypes and shapes:
//
//   ParaformerPreprocessor  "waveform" f32 [1, N] -> "features" [1, N / 560,
//                           560]: frame t is samples 560t ... 560t + 559
//                           (the input comes scaled by 32768).
//   ParaformerEncoder       "speech" f32 [1, B, 560] (B one of 128 ... 1800),
//                           "speech_lengths" i32 [1] -> "enc_out" [1, B, 512]
//                           (f32, or f16 with `encoderFp16`): the first 512
//                           values of every frame.
//   ParaformerCifAlphas     "enc_out" [1, B, 512] -> "alphas" f32 [1, B]:
//                           value 0 of every row.
//   ParaformerDecoder       "enc" f32 [1, 512, 512], "elen" i32 [1], "ac" f32
//                           [1, 128, 512], "tn" i32 [1] -> "logits" f32
//                           [1, 128, classes]: class k scores value 1 + k of
//                           the embedding.
//
// So a frame's sample 0 is its CIF weight and a sample at 1 + id votes for
// the token id; samples from 100 on are free for loudness (see plantedAudio).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ParaformerModelWriter {
    int classes = 16;
    bool encoderFp16 = false;
    std::string encoderOutputName = "enc_out";
    std::string alphasName = "alphas";
    std::string logitsName = "logits";

    std::filesystem::path writeEncoder(const std::filesystem::path& folder,
                                       const std::string& bundle = "ParaformerEncoder.mlmodelc") const;
    std::filesystem::path writeCifAlphas(const std::filesystem::path& folder) const;
    std::filesystem::path writeDecoder(const std::filesystem::path& folder,
                                       const std::string& bundle = "ParaformerDecoder.mlmodelc") const;
    // The decoder as a model package ("ParaformerDecoder.mlpackage").
    std::filesystem::path writeDecoderPackage(const std::filesystem::path& folder) const;
    // The four fp16-set models and vocab.json.
    void writeAll(const std::filesystem::path& folder) const;

    // 3 "你", 4 "▁ok", 5 "好", 6 "hel@@", 7 "lo", 8 "▁world", 9 "" (and the
    // three special tokens).
    static std::string vocabularyJson();
    struct Frame {
        float alpha = 0;
        int id = 0;  // 0: no vote
    };
    // One frame of 560 samples per entry.
    static std::vector<float> plantedAudio(const std::vector<Frame>& frames);
};

}  // namespace testsupport
