#pragma once
// The Chatterbox embedding tables and conditioning voice, read from the
// bundle's safetensors files, and the dimension checks a bundle must pass.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace zuruduve {

struct ChatterboxTables {
    // A rank-2 view of a tensor: the last dimension is `cols`, the others
    // multiplied are `rows`.
    struct Table {
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::vector<float> values;  // row-major
        const float* row(std::int64_t r) const { return values.data() + r * cols; }
    };

    // The Nano family's tables (no position tables).
    struct Nano {
        Table textEmb;
        Table speechEmb;
    };

    struct Voice {
        Table condEmb;                          // "t3_cond_emb"
        std::vector<std::int32_t> promptTokens;  // "prompt_token"
        Table promptFeat;                       // "prompt_feat", 80 values per frame
        std::vector<float> embedding;           // "embedding", 192 values
    };

    Table textEmb;    // "text_emb"
    Table speechEmb;  // "speech_emb"
    Table textPos;    // "text_pos_emb"
    Table speechPos;  // "speech_pos_emb"

    static ChatterboxTables load(const std::filesystem::path& tablesURL);
    static Voice loadVoice(const std::filesystem::path& voiceURL);
    // The multilingual check: "tables dimensions mismatch" first, then
    // "voice dimensions mismatch". Widths and position minima follow `dims`.
    static void validate(const ChatterboxTables& tables, const Voice& voice,
                         const ChatterboxConstants::Dims& dims = ChatterboxConstants::production());
    // The voice check of both families: `hiddenSize` columns of conditioning,
    // 80-wide prompt features of at most `maxPromptFrames` rows, two frames
    // per prompt token, a 192-value embedding.
    static void validateVoice(const Voice& voice, std::int64_t hiddenSize, std::int64_t maxPromptFrames);
};

}  // namespace zuruduve
