#pragma once
// Tiny Canary models with the real feature names, dtypes and shapes:
//
//   Preprocessor  "audio_signal" f32 [1, 240000], "audio_length" i32 [1]
//                 -> "processed" f32 [1, 128, 1501]: the first 192128
//                    samples, row by row; "processed_length" = audio_length.
//   Encoder*      "features" [1, 128, 1501], "features_length" i32 [1]
//                 -> "encoder" [1, 1024, 188] (f32, or f16): channel c,
//                    frame t is processed[0, c % 128, t], so frame t of
//                    channel 0 is window sample t; "encoder_length"
//                    ceil(features_length / 1280) (or a constant, or none).
//   Decoder*      "input_ids" i32 [1, L], "decoder_mask" f32 [1, L],
//                 "encoder_embeddings" f32 [1, 188, 1024], "encoder_mask"
//                 f32 [1, 188] -> "decoder" f32 [1, L, 1024]: position i
//                 holds (input_ids[i] x decoder_mask[i], m, 0, ...), with the
//                 window marker m = sum over valid frames t of sample t.
//   Projection    "hidden" f32 [1, 1024] -> "logits" f32 [1, 16384]: the
//                 token next[(m, hidden[0])] wins (EOS 3 when unset), with
//                 m = hidden[1] read as an integer 0 ... 3, or any fraction
//                 of 1/16384 added to the token key.
//
// So a window whose first sample is m (and whose samples 1 ... 187 are zero)
// decodes to the chain written for m, starting after the prompt's last id.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct CanaryModelWriter {
    static constexpr int vocab = 16384;
    static constexpr int markers = 4;
    static constexpr int promptEnd = 13;  // last id of the English prompt

    // Decoder sequence length and output size.
    int decoderLength = 128;
    int decoderOutputPositions = -1;  // -1: decoderLength
    int decoderOutputWidth = 1024;
    bool encoderFp16 = false;
    int encoderOutputWidth = 1024;
    int encoderOutputFrames = 188;
    bool encoderLengthOutput = true;
    std::optional<int> encoderLengthConstant;
    bool emptyProcessedLength = false;
    std::string logitsName = "logits";
    // (marker, token) -> next token.
    std::map<std::pair<int, int>, int> next;

    // The chain `tokens` for windows of marker m, after the prompt (then EOS).
    void chain(int marker, const std::vector<int>& tokens, int from = promptEnd);

    std::filesystem::path writePreprocessor(const std::filesystem::path& folder) const;
    std::filesystem::path writeEncoder(const std::filesystem::path& folder, const std::string& name) const;
    // The encoder as a model package ("<name>.mlpackage", f32).
    std::filesystem::path writeEncoderPackage(const std::filesystem::path& folder, const std::string& name) const;
    std::filesystem::path writeDecoder(const std::filesystem::path& folder, const std::string& name) const;
    std::filesystem::path writeProjection(const std::filesystem::path& folder) const;
    // The four models of a precision ("int4", "fp16", "int8") and vocab.json.
    void writeAll(const std::filesystem::path& folder, const std::string& precision = "int4") const;

    static std::string encoderName(const std::string& precision);
    static std::string decoderName(const std::string& precision);
    // Id k (0 <= k < 1024) is "▁t<k>", except 3 "<|endoftext|>" and 7
    // "<|en|>"; so tokens 100, 101 read "t100 t101".
    static std::string vocabularyJson();
};

}  // namespace testsupport
