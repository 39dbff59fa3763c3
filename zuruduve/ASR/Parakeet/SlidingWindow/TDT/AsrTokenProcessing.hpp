#pragma once
// What the recogniser does with decoded tokens: timed pieces, one confidence
// for the result, and removal of the tokens a window repeats from the one
// before. AsrManager calls these with its vocabulary, settings and logger.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve::AsrTokenProcessing {

// 0.1 for an empty transcript; 0.5 (with a warning) when the confidences do
// not match the token count; otherwise their mean, kept in [0.1, 1.0].
float calculateConfidence(std::int64_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences,
                          const AppLogger& logger);

// Timed pieces in frame order (stable for equal frames). A start is the
// frame less the emission delay (TDT_EMISSION_DELAY_FRAMES, default 1, read
// on every call) at 0.08 s a frame, never below 0; an end is the start plus
// the token's duration, or the next token's start, but at least one frame
// (and always at least 1 ms) later. Ids missing from the vocabulary are shown
// as "token_<id>"; every U+2581 becomes a blank. Empty or misaligned token,
// timestamp and confidence lists give no timings.
std::vector<TokenTiming> createTokenTimings(std::span<const std::int64_t> tokenIds,
                                            std::span<const std::int64_t> timestamps,
                                            std::span<const float> confidences,
                                            std::span<const std::int64_t> tokenDurations,
                                            const TokenVocabulary& vocabulary);

struct DeduplicationResult {
    std::vector<std::int64_t> deduped;  // current without its first removedCount tokens
    std::int64_t removedCount = 0;
    bool operator==(const DeduplicationResult&) const = default;
};

// Drops from `current` the tokens that repeat the end of `previous`: first
// a sentence-final mark both windows share at the seam, then the longest
// suffix-prefix overlap (up to maxOverlap), else the longest run found by the
// bounded search (15 tokens back, right starts below boundarySearchFrames).
// Tokens with timestamps on one time line match only within frameTolerance
// frames; timestamps of the wrong length are ignored. A null punctuation set
// means 7883, 7956 and 8020.
DeduplicationResult removeDuplicateTokenSequence(std::span<const std::int64_t> previous,
                                                 std::span<const std::int64_t> current, std::int64_t maxOverlap,
                                                 std::optional<std::span<const std::int64_t>> previousTimestamps,
                                                 std::optional<std::span<const std::int64_t>> currentTimestamps,
                                                 std::int64_t frameTolerance,
                                                 const VocabularyIdSet* punctuationTokens,
                                                 std::int64_t boundarySearchFrames, const AppLogger& logger);

}  // namespace zuruduve::AsrTokenProcessing
