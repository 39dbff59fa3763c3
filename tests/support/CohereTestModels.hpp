#pragma once
// Tiny Cohere Transcribe models with the real feature names, types and
// shapes, in the folder layout the pipeline reads:
//
//   cohere_encoder.mlmodelc   "input_features" f32 [1, 128, 3500],
//                             "feature_length" i32 [1] -> "hidden_states" f32
//                             [1, frames, 4]: every frame holds the feature
//                             length and the mean of the features.
//   decoder (v2 or v1 file)   "input_id", "position_id" i32 [1, 1],
//                             "encoder_hidden_states", "cross_attention_mask"
//                             [1, 1, 1, frames], "attention_mask" (v2 [1, 1, 1,
//                             108], v1 [1, 1, 1, 1 ... 108]), "k_cache_0 ... 7",
//                             "v_cache_0 ... 7" [1, 8, 108, 128] -> "logits"
//                             [1, 16384] and the sixteen "..._out".
//
// The decoder writes the fed id (and a marker per cache) into every cache at
// "position_id" and reads the ids back: it scores its script's tokens only
// while the caches hold the fed ids of earlier steps, the masks are the
// expected ones (self-attention by step, cross-attention from the encoded
// feature length) and every cache came back from the previous step.
// Otherwise it votes for `wrongToken`.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/ASR/Cohere/CohereAsrConfig.hpp"

namespace testsupport {

struct CohereModelWriter {
    // One decoding step from the last prompt token on: the token to score
    // highest, and optionally a runner-up (for the penalty rules).
    struct Step {
        int token = 3;
        float score = 8.0f;
        int alt = -1;
        float altScore = 0.0f;
        // The id the pipeline should pick (and feed next); the token by default.
        int winner = -1;
    };

    std::vector<Step> script;  // steps 9, 10, ...; EOS after the script
    zuruduve::CohereAsrConfig::Language language = zuruduve::CohereAsrConfig::Language::english;
    bool v1 = false;
    std::string cacheType = "fp16";   // "fp16" or "fp32"
    std::string logitsType = "fp16";  // "fp16" or "fp32"
    int encoderFrames = 438;
    std::string hiddenName = "hidden_states";
    std::string logitsName = "logits";
    std::string cacheOutSuffix = "_out";  // another suffix leaves the updated caches missing
    bool withKCache0 = true;
    static constexpr int wrongToken = 30;

    std::filesystem::path writeEncoder(const std::filesystem::path& folder) const;
    std::filesystem::path writeDecoder(const std::filesystem::path& folder) const;
    // The encoder, the decoder and vocab.json in one folder.
    void writeAll(const std::filesystem::path& folder) const;

    // Special tokens, "▁hello" 20, "▁world" 21, "<0xC3>" 22, "<0xA9>" 23,
    // "▁caf" 24, "<0x41>" 25, "▁a" 26, "b" 27, "<0xc3>" 28, "" 29, "▁WRONG" 30.
    static std::string vocabularyJson();
    static void writeVocabulary(const std::filesystem::path& folder, const std::string& json = vocabularyJson());
};

}  // namespace testsupport
