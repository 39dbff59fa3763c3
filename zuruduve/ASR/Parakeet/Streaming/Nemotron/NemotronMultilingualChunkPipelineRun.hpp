#pragma once
// The working data of one chunk of the multilingual chunk engine (private
// to its sources).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"

namespace zuruduve {

struct NemotronMultilingualChunkPipeline::ChunkRun {
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    std::optional<ml::MLMultiArray> encoded, encoderProj;
    std::int64_t frames = 0;
    // The decode state, written back to the stream state at the chunk's exit.
    ml::MLMultiArray currentH, currentC;
    std::int32_t currentToken = 0;
    std::vector<std::int64_t> newTokens;
    // Inputs and results reused by every symbol step of the chunk.
    ml::MLDictionaryFeatureProvider stepInput, jointInput;
    ml::MLDictionaryFeatureProvider fusedResult, decoderResult, jointResult;
};

}  // namespace zuruduve
