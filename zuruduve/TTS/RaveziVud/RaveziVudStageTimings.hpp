#pragma once
// Wall-clock milliseconds of each stage's prediction in one synthesis.
namespace zuruduve {

struct RaveziVudStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    // Added in field order.
    double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    bool operator==(const RaveziVudStageTimings&) const = default;
};

}  // namespace zuruduve
