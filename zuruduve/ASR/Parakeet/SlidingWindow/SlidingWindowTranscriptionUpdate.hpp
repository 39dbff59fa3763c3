#pragma once
// What the sliding-window recogniser reports after each window: that
// window's text (not the whole transcript), whether it was confirmed, and
// the tokens it added.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"

namespace zuruduve {

struct SlidingWindowTranscriptionUpdate {
    // After vocabulary rescoring when a boosting session rescored it.
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<std::int64_t> tokenIds;
    // Seconds from the start of the stream; empty when none could be made.
    std::vector<TokenTiming> tokenTimings;
    // Absent without a boosting session.
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    // Absent without a boosting session or when nothing was replaced.
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // The token texts of tokenTimings, in order.
    std::vector<std::string> tokens() const;
};

}  // namespace zuruduve
