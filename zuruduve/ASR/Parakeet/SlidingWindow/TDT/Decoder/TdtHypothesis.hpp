#pragma once
// What one greedy TDT decode found.
#include <cstdint>
#include <optional>
#include <vector>

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

namespace zuruduve {

struct TdtHypothesis {
    float score = 0;  // sum of the emitted tokens' confidences
    std::vector<std::int64_t> ySequence;  // emitted token ids, in decoding order
    // The state the decode worked on: its arrays are the caller's (updated in
    // place); lastToken and timeJump are the caller's on entry.
    std::optional<TdtDecoderState> decState;
    std::vector<std::int64_t> timestamps;      // global encoder frame of each emitted token
    std::vector<std::int64_t> tokenDurations;  // frames advanced after each emitted token
    std::vector<float> tokenConfidences;       // in [0, 1]
    // Tokens decoded before emitTokensAfterGlobalFrame, with their global frames.
    std::vector<std::int64_t> suppressedTokens;
    std::vector<std::int64_t> suppressedTimestamps;
    // The last token fed to the prediction network in this decode.
    std::optional<std::int64_t> lastToken;

    bool isEmpty() const noexcept { return ySequence.empty() && suppressedTokens.empty(); }
};

}  // namespace zuruduve
