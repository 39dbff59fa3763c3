#pragma once
// The constants of one language pack.
#include <optional>
#include <vector>

#include "zuruduve/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace zuruduve {

struct PocketTtsConstantsBundle {
    // The 32-value latent BOS vector.
    std::vector<float> bosEmbedding;
    // Rows of 1024 floats; token t starts at t * 1024.
    std::vector<float> textEmbedTable;
    SentencePieceTokenizer tokenizer;
    // 1024 values placed before a cloned voice's frames, when the pack has them.
    std::optional<std::vector<float>> bosBeforeVoice;
};

}  // namespace zuruduve
