#pragma once
// The three chunk sizes of the end-of-utterance recogniser. The 160 ms and
// 320 ms sizes overlap consecutive chunks (a chunk is about twice the
// shift); the 1280 ms size does not.
#include <cstdint>
#include <string>

#include "zuruduve/Repo.hpp"

namespace zuruduve {

class StreamingChunkSize {
public:
    enum Case : std::uint8_t { ms160, ms320, ms1280 };

    constexpr StreamingChunkSize(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // Samples of 16 kHz audio in one chunk: 2560, 10080, 20480.
    int chunkSamples() const noexcept;
    // Samples the stream advances per chunk: 1280, 5120, 20480.
    int shiftSamples() const noexcept;
    // Mel frames of one chunk: 17, 64, 129.
    int melFrames() const noexcept;
    // Encoder frames of one chunk that are decoded: 2, 4, 16.
    int validOutputLen() const noexcept;
    // chunkSamples / 16: 160, 630, 1280.
    int durationMs() const noexcept;
    // Mel frames of the encoder's pre-cache: 16, 9, 16.
    int preCacheSize() const noexcept;
    // "160ms", "320ms", "1280ms".
    std::string modelSubdirectory() const;
    // round(shift × 1000 / (validOutputLen × 16000)) in 32-bit float, half
    // away from zero: 40, 80, 80.
    int frameDurationMs() const noexcept;
    Repo repo() const noexcept;

private:
    Case value_;
};

}  // namespace zuruduve
