#pragma once
// The flow and vocoder stages both Chatterbox synthesizers run after
// decoding: the voice's prompt tokens plus the speech tokens become mel
// frames, and the generated part of the mel becomes audio, trimmed to the
// tokens and faded in. The buckets are the bundle's (multilingual 500/1000,
// Nano by capacity).
#include <cstdint>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

namespace zuruduve {

struct SplitMix64;

struct ChatterboxStages {
    ChatterboxStages() = delete;

    // "tokens" [1, tokenBucket], "token_len", "prompt_len", "prompt_feat"
    // [1, melFrames, 80], "embedding" [1, 192] and the flow noise "z"
    // [1, 80, melFrames]; returns "mel" (missing: "flow output missing").
    static ml::MLMultiArray runFlow(const ml::MLModel& flow, const ChatterboxTables::Voice& voice,
                                    const std::vector<int>& speechTokens, std::int64_t tokenBucket,
                                    std::int64_t melFrames, SplitMix64& rng);

    // Frames 2P ..< 2P + frames of the flow's mel go to the vocoder with its
    // phases and noise; the audio is cut to 480 samples per frame, its
    // first 480 samples zeroed and the next 480 faded in.
    static std::vector<float> runVocoder(const ml::MLModel& vocoder, const ChatterboxTables::Voice& voice,
                                         const ml::MLMultiArray& flowMel, int frames, std::int64_t melFrames,
                                         SplitMix64& rng);
};

}  // namespace zuruduve
