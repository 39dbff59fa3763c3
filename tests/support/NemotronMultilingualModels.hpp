#pragma once
// Tiny multilingual Nemotron model sets with the real file, feature and
// dtype names, at a small geometry (NemotronMultilingualModels::config()):
// 16 mel bins, 16-frame chunks (2560 samples, two encoder frames), a 9-frame
// mel cache, encoder width 8, a 2 x 640 prediction-network state and ids
// 0 ... 9 with blank 10 ("▁w<id>"; 7 "<de>" and 8 "<en>" are language tags).
//
//   encoder             "mel" [1, 16, 25], "mel_length", "cache_len",
//                       "prompt_id" Int32 [1]; "cache_channel" [1, 2, 4, 8]
//                       and "cache_time" [1, 2, 8, 3] as inputs, or as
//                       declared states (stateful form) -> "encoded" [1, 8, 2],
//                       optional "encoder_proj" [1, 2, 640] (fp32 or fp16),
//                       "cache_*_out" (inputs + 1; "cache_len_out" + 2).
//                       Frame t's channel 0 is its row: 0 when the middle of
//                       its 80 ms slot is quiet, else 1 + the frames since the
//                       reset (cache_len - 1 + t), at most rows - 1; channel 1
//                       is the prompt id. "encoder_proj" carries both in
//                       elements 0 and 1 of each frame.
//   decoder             "token" [1, 1], "token_length" [1], "h_in"/"c_in"
//                       [2, 1, 640] -> "decoder_out" [1, 640, 1] (channel 0 the
//                       fed token), "h_out" (element 0 counts the runs on that
//                       state, element 1 the fed token), "c_out" = "c_in" + 1.
//   joint               "encoder" [1, 8, 1], "decoder" [1, 640, 1] -> "logits"
//                       [1, 1, 1, 11], one-hot at the script's token for
//                       (row, fed token).
//   decoder_joint, decoder_joint_argmax ("token_id"), decoder_joint_noencproj
//   ("encoder_proj" [1, 1, 640]) and joint_noencproj_batched ("encoder_proj"
//   [1, K, 640] with K declared in the shape, "decoder" [1, 640, 1] ->
//   "logits" [1, K, 1, 11], fp32 or fp16; row i scored by element 0 of
//   encoder frame i) decide the same way, so every decoder can be compared.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/StreamingAsrModels.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"

namespace testsupport {

class NemotronMultilingualModels {
public:
    static constexpr int melFeatures = 16;
    static constexpr int chunkMelFrames = 16;
    static constexpr int chunkSamples = chunkMelFrames * 160;
    static constexpr int preEncodeCache = 9;
    static constexpr int totalMelFrames = chunkMelFrames + preEncodeCache;
    static constexpr int encoderFrames = 2;
    static constexpr int encoderDim = 8;
    static constexpr int hidden = 640;
    static constexpr int layers = 2;
    static constexpr int vocabSize = 10;
    static constexpr int blankId = 10;
    static constexpr int logitCount = blankId + 1;
    static constexpr int deTag = 7;
    static constexpr int enTag = 8;
    static constexpr int rows = 48;
    static constexpr int slotSamples = 1280;

    struct Options {
        RnntStepScript script{blankId, rows};
        bool encoderProj = true;
        bool encoderProjFp16 = false;
        bool stateful = false;
        int batchedK = 4;
        bool jointBatchedFp16 = false;  // "logits" of joint_noencproj_batched as fp16
        // The models to write besides the encoder and the tokenizer.
        bool decoder = true, joint = true, decoderJoint = false, decoderJointArgmax = false,
             decoderJointNoEncProj = false, jointBatched = false;
    };

    static zuruduve::NemotronMultilingualStreamingConfig config();
    static std::string metadataJson();
    static void writeTokenizer(const std::filesystem::path& file);

    // The prediction-network geometry every step model shares: encoder
    // width 8, decoder width 640, state [2, 1, 640], the real feature names.
    static RnntStepModelSpec stepSpec();

    static std::filesystem::path writeEncoder(const std::filesystem::path& folder, const Options& options);
    static std::filesystem::path writeDecoder(const std::filesystem::path& folder, const Options& options);
    static std::filesystem::path writeJoint(const std::filesystem::path& folder, const Options& options);
    // The fused step models: kind "decoder_joint", "decoder_joint_argmax" or "decoder_joint_noencproj".
    static std::filesystem::path writeFused(const std::filesystem::path& folder, const std::string& kind,
                                            const Options& options);
    static std::filesystem::path writeJointBatched(const std::filesystem::path& folder, const Options& options);
    // An encoder package ("encoder.mlpackage" form) with the encoder's inputs
    // whose "encoded" is the first 8 x 2 corner of "mel"; for load paths.
    static std::filesystem::path writeEncoderPackage(const std::filesystem::path& package);
    // metadata.json, tokenizer.json, encoder.mlmodelc and the chosen step
    // models in the loader's layout, into `folder` (created); returns it.
    static std::filesystem::path writeSet(const std::filesystem::path& folder, const Options& options);

    // Audio in 80 ms slots: slot n holds a tone when loud[n], else silence.
    static std::vector<float> audio(const std::vector<bool>& loud);
};

}  // namespace testsupport
