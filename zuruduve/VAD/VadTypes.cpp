/*
 * Turns segment times in seconds into whole sample positions at the caller's rate.
 */
#include "zuruduve/VAD/VadTypes.hpp"

#include <cmath>
#include <stdexcept>

namespace zuruduve {
namespace {

std::int64_t truncated(double seconds, int sampleRate) {
    double v = std::trunc(seconds * sampleRate);
    // Must precede the cast: converting NaN or a value outside the int64 range is undefined
    // behaviour.
    if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) throw std::out_of_range("VadSegment: time has no sample position");
    return static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t VadSegment::startSample(int sampleRate) const { return truncated(startTime, sampleRate); }
std::int64_t VadSegment::endSample(int sampleRate) const { return truncated(endTime, sampleRate); }

}  // namespace zuruduve
