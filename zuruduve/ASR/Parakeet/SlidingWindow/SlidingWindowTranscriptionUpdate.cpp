/*
 * Derives the token texts on demand from the timings, so an update without timings gives an empty
 * list.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

namespace zuruduve {

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const auto& t : tokenTimings) out.push_back(t.token);
    return out;
}

}  // namespace zuruduve
