#pragma once
// The fixed numbers of the Inflect engine.
#include <array>

#include "zuruduve/TTS/Inflect/InflectVariant.hpp"

namespace zuruduve::InflectConstants {

inline constexpr int sampleRate = 24000;
// Audio samples per acoustic frame.
inline constexpr int hopLength = 256;
// Fixed length of the encoder's token axis.
inline constexpr int encoderTokens = 512;
// Most frames one chunk may produce.
inline constexpr int maxFrames = 2048;
// Frame buckets of the Inflect synthesizer models, smallest first.
inline constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
// Longest IPA chunk, in characters, of one synthesis.
inline constexpr int maxPhonemeChunkChars = 240;
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
// Linear fade at each end of a chunk's audio (120 samples at 24 kHz).
inline constexpr double edgeFadeMs = 5.0;

// Prior channels: 192 for micro, 128 for nano.
constexpr int interChannels(InflectVariant variant) noexcept { return variant == InflectVariant::nano ? 128 : 192; }

}  // namespace zuruduve::InflectConstants
