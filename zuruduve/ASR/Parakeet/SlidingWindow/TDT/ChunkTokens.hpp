#pragma once
// Chunk token lists: built from a decoder hypothesis, and split back into
// the columns the result is made of.
#include <cstdint>
#include <optional>
#include <vector>

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"

namespace zuruduve::ChunkTokens {

// The hypothesis's tokens with their timestamps, confidences and durations
// (zeros when the duration list does not fit); empty when it holds no token
// or the encoder produced no frame. Throws ASRError::processingFailed when
// tokens, timestamps and confidences differ in count.
ChunkProcessor::TokenList fromHypothesis(const TdtHypothesis& hypothesis, std::int64_t encoderSequenceLength);
// The same, but absent instead of the error.
std::optional<ChunkProcessor::TokenList> alignedFromHypothesis(const TdtHypothesis& hypothesis,
                                                               std::int64_t encoderSequenceLength);

struct Columns {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<std::int64_t> durations;
};
Columns columns(const ChunkProcessor::TokenList& tokens);

}  // namespace zuruduve::ChunkTokens
