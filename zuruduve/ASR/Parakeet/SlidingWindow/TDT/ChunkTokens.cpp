/*
 * Turns the parallel arrays of a decoder hypothesis into one list of tokens, and such a list back
 * into columns. Building goes through one aligned conversion, and the throwing variant only adds
 * the error on top.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkTokens.hpp"

#include "zuruduve/ASR/Parakeet/ASRError.hpp"

namespace zuruduve::ChunkTokens {

std::optional<ChunkProcessor::TokenList> alignedFromHypothesis(const TdtHypothesis& h,
                                                               std::int64_t encoderSequenceLength) {
    ChunkProcessor::TokenList out;
    // Tested before the counts, so a hypothesis without tokens gives an empty list even if its
    // other arrays hold something.
    if (h.ySequence.empty() || encoderSequenceLength == 0) return out;
    const std::size_t n = h.ySequence.size();
    if (h.timestamps.size() != n || h.tokenConfidences.size() != n) return std::nullopt;
    // Durations are optional: a count that does not match zeroes them all instead of rejecting the
    // hypothesis.
    const bool durations = h.tokenDurations.size() == n;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], durations ? h.tokenDurations[i] : 0});
    return out;
}

ChunkProcessor::TokenList fromHypothesis(const TdtHypothesis& h, std::int64_t encoderSequenceLength) {
    auto tokens = alignedFromHypothesis(h, encoderSequenceLength);
    if (!tokens) throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    return std::move(*tokens);
}

// Entry i in each column belongs to token i, so the columns always have equal lengths.
Columns columns(const ChunkProcessor::TokenList& tokens) {
    Columns c;
    c.ids.reserve(tokens.size());
    c.timestamps.reserve(tokens.size());
    c.confidences.reserve(tokens.size());
    c.durations.reserve(tokens.size());
    for (const auto& t : tokens) {
        c.ids.push_back(t.token);
        c.timestamps.push_back(t.timestamp);
        c.confidences.push_back(t.confidence);
        c.durations.push_back(t.duration);
    }
    return c;
}

}  // namespace zuruduve::ChunkTokens
