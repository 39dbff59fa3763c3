#pragma once
// Token times of a Paraformer transcript: a lighter integrate-and-fire over
// the CIF weights at three times their rate gives fire times, which are then
// moved onto loud stretches of a 10 ms energy envelope of the audio.
#include <span>
#include <string>
#include <vector>

#include "zuruduve/ASR/Paraformer/TimestampedSegment.hpp"

namespace zuruduve::ParaformerTimestamps {

// Indices at which a running sum reaches `threshold` (1.0 is taken off each time).
std::vector<int> cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold);
// RMS of every whole block of sampleRate x hopSec samples; empty when the
// audio is no longer than one block.
std::vector<float> energyEnvelope(std::span<const float> audio, int sampleRate, double hopSec);
// Centred moving mean over window / 2 values each side.
std::vector<float> smooth(const std::vector<float>& values, int window);
// The element at index q x (count - 1) of the sorted values; 0 for none.
float percentile(std::vector<float> values, float q);

// Segments of the decoded pieces (ids 0, 1, 2, unknown and empty pieces
// already left out) from the T CIF weights and the samples; "@@" pieces
// are joined with the next.
std::vector<TimestampedSegment> segments(const std::vector<std::string>& pieces, const std::vector<float>& alphas,
                                         std::span<const float> audio);

}  // namespace zuruduve::ParaformerTimestamps
