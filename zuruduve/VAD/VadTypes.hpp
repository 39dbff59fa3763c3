#pragma once
// Value types flowing into and out of the recurrent voice-activity detector.
// 16 kHz mono; sample positions at 16 kHz; times in seconds.
#include <cstdint>
#include <optional>
#include <vector>

namespace zuruduve {

// Recurrent model state carried from one chunk to the next.
struct VadState {
    static constexpr int contextLength = 64;
    std::vector<float> hiddenState;  // 128 values
    std::vector<float> cellState;    // 128 values
    std::vector<float> context;      // last 64 samples of the previous chunk

    static VadState initial() {
        return VadState{std::vector<float>(128, 0.0f), std::vector<float>(128, 0.0f),
                        std::vector<float>(contextLength, 0.0f)};
    }
};

struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;
    double processingTime = 0;
    VadState outputState;
};

// One offline speech segment.
struct VadSegment {
    VadSegment(double startTime, double endTime) : startTime(startTime), endTime(endTime) {}
    double startTime;
    double endTime;
    double duration() const noexcept { return endTime - startTime; }
    // Truncated toward zero; throws std::out_of_range for a time with no integer value.
    std::int64_t startSample(int sampleRate) const;
    std::int64_t endSample(int sampleRate) const;
    std::int64_t sampleCount(int sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }
};

// Caller-owned state of the streaming hysteresis.
struct VadStreamState {
    VadState modelState;
    bool triggered = false;
    std::optional<std::int64_t> tempEndSample;
    std::int64_t processedSamples = 0;

    static VadStreamState initial() { return VadStreamState{VadState::initial(), false, std::nullopt, 0}; }
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    VadStreamEvent(Kind kind, std::int64_t sampleIndex, std::optional<double> time = std::nullopt)
        : kind(kind), sampleIndex(sampleIndex), time(time) {}
    Kind kind;
    std::int64_t sampleIndex;
    std::optional<double> time;
    bool isStart() const noexcept { return kind == Kind::speechStart; }
    bool isEnd() const noexcept { return kind == Kind::speechEnd; }
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace zuruduve
