#pragma once
// One change of the punctuation commit layer's display text.
#include <chrono>
#include <optional>
#include <string>

#include "zuruduve/ASR/Shared/CommitReason.hpp"

namespace zuruduve {

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    // Committed then ghost text, joined with nothing between them.
    std::string totalText;
    // Why text was committed in this step; none when nothing was.
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

}  // namespace zuruduve
