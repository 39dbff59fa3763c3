/*
 * Plans which samples of a stream each recognition window covers. The caller carries the centre
 * position forward: it passes each window's nextCenterStart as the next centreStart, using
 * streamingWindow() while samples still arrive and flushWindow() once the input has ended.
 * windows() runs the same two phases in that order for a known length.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.hpp"

#include <algorithm>

namespace zuruduve {

std::optional<SlidingWindowSchedule::Window> SlidingWindowSchedule::streamingWindow(std::int64_t centreStart,
                                                                                    std::int64_t streamEnd) const noexcept {
    const std::int64_t end = centreStart + centre_ + right_;
    if (streamEnd < end) return std::nullopt;
    const std::int64_t start = std::max<std::int64_t>(0, centreStart - left_);
    // trimTo stays at this window's start, because a short final centre reaches back past its
    // normal left context. With C=10, L=4 and S=20, samples from 16 are kept; a final centre [30,
    // 33) then starts at 33-10-4=19.
    return Window{start, end, false, centreStart + centre_, start};
}

std::optional<SlidingWindowSchedule::Window> SlidingWindowSchedule::flushWindow(std::int64_t centreStart,
                                                                                std::int64_t streamEnd) const noexcept {
    if (centreStart >= streamEnd) return std::nullopt;
    const std::int64_t k = std::min(streamEnd - centreStart, centre_);
    const std::int64_t end = centreStart + k;
    const std::int64_t leftStart = std::max<std::int64_t>(0, centreStart - left_);
    const bool last = end >= streamEnd;
    // A short last centre borrows earlier samples to fill C + L: with C=10, L=4, S=20, E=23,
    // leftStart is 16 but the window starts at 9.
    const std::int64_t start =
        last ? std::min(leftStart, std::max<std::int64_t>(0, end - centre_ - left_)) : leftStart;
    return Window{start, end, last, end, std::max<std::int64_t>(0, end - left_ - centre_)};
}

std::vector<SlidingWindowSchedule::Window> SlidingWindowSchedule::windows(std::int64_t totalSamples) const {
    std::vector<Window> out;
    std::int64_t s = 0;
    while (const auto w = streamingWindow(s, totalSamples)) {
        out.push_back(*w);
        s = w->nextCenterStart;
    }
    // Continues from the centre the streaming loop stopped at. Each pass advances by at least one
    // sample, so the loop ends; a total of zero yields no windows.
    while (const auto w = flushWindow(s, totalSamples)) {
        out.push_back(*w);
        s = w->nextCenterStart;
    }
    return out;
}

}  // namespace zuruduve
