#pragma once
// 16-bit mono WAV file images of float samples.
#include <cstdint>
#include <span>
#include <vector>

namespace zuruduve {

namespace AudioWAV {

// The canonical 44-byte header followed by the samples as signed 16-bit
// little-endian values: x < 1 gives trunc(max(x, -1) × 32767), anything else
// 32767; NaN samples are written as 0. With `normalize` and a peak above 0,
// samples are first divided by the peak magnitude. Throws
// std::invalid_argument for a rate (or twice it) outside an unsigned 32-bit
// field, or more samples than a WAV data chunk can hold.
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

}  // namespace AudioWAV

}  // namespace zuruduve
