#pragma once
// The decision logic over per-chunk speech probabilities, apart from the
// model, so it can be driven by any probability source.
#include <cstdint>
#include <utility>
#include <vector>

#include "zuruduve/VAD/VadSegmentationConfig.hpp"
#include "zuruduve/VAD/VadTypes.hpp"

namespace zuruduve::VadHysteresis {

inline constexpr int sampleRate = 16000;
inline constexpr int chunkSize = 4096;

// One streaming step: `probability` of a chunk of `chunkLength` samples fed
// after `state`; `nextModelState` is the model's state after the chunk.
VadStreamResult streamingStep(float probability, std::int64_t chunkLength, const VadStreamState& state,
                              VadState nextModelState, const VadSegmentationConfig& config, float baseThreshold,
                              bool returnSeconds, int timeResolution);

// Speech ranges [start, end) in samples over per-chunk probabilities
// (chunk i starts at i * 4096), padded and clamped into [0, audioLengthSamples].
std::vector<std::pair<std::int64_t, std::int64_t>> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                            std::int64_t audioLengthSamples,
                                                                            float threshold,
                                                                            const VadSegmentationConfig& config);

// The padding pass over ranges in order: `pad` before the first and after
// the last; neighbours closer than 2 * pad split their gap evenly. Clamped
// into [0, audioLengthSamples]; empty ranges dropped.
std::vector<std::pair<std::int64_t, std::int64_t>> padRanges(std::vector<std::pair<std::int64_t, std::int64_t>> ranges,
                                                             std::int64_t audioLengthSamples, std::int64_t pad);

// Segments in seconds for per-chunk results over a signal of totalSamples.
std::vector<VadSegment> segments(const std::vector<float>& probabilities, std::int64_t totalSamples,
                                 const VadSegmentationConfig& config, float baseThreshold);

}  // namespace zuruduve::VadHysteresis
