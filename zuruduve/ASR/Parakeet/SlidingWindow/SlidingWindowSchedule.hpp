#pragma once
// Where the sliding-window recogniser cuts its windows, in absolute 16 kHz
// sample indices. While streaming, a window [max(0, S - L), S + C + R) is cut
// once its right context has arrived; after the input has ended the rest is
// covered by centres of at most C samples without right context, the final
// one reaching back up to C + L samples from the end of the stream.
#include <cstdint>
#include <optional>
#include <vector>

namespace zuruduve {

class SlidingWindowSchedule {
public:
    struct Window {
        std::int64_t start = 0;  // absolute index of the window's first sample
        std::int64_t end = 0;    // one past its last sample
        bool isLastChunk = false;
        std::int64_t nextCenterStart = 0;  // where the following centre begins
        // Samples before this index are no longer needed.
        std::int64_t trimTo = 0;
        bool operator==(const Window&) const = default;
    };

    // Centre, left and right context in samples (C >= 1, L and R >= 0).
    SlidingWindowSchedule(std::int64_t centre, std::int64_t left, std::int64_t right) noexcept
        : centre_(centre), left_(left), right_(right) {}

    // The next window while the stream goes on, or none until E reaches S + C + R.
    std::optional<Window> streamingWindow(std::int64_t centreStart, std::int64_t streamEnd) const noexcept;
    // The next window once the input has ended, or none when S >= E.
    std::optional<Window> flushWindow(std::int64_t centreStart, std::int64_t streamEnd) const noexcept;
    // Every window of a stream of `totalSamples` samples, streamed then flushed.
    std::vector<Window> windows(std::int64_t totalSamples) const;

private:
    std::int64_t centre_, left_, right_;
};

}  // namespace zuruduve
