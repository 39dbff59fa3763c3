#pragma once
// Fixed dimensions, token ids and the prompt of the Canary 1B v2 recogniser.
#include <array>
#include <cstdint>

namespace zuruduve {

struct CanaryConfig {
    static constexpr int sampleRate = 16000;
    // One window (15 s): the preprocessor's fixed input length.
    static constexpr int maxSamples = 240000;
    static constexpr double chunkOverlapSeconds = 3.0;
    static constexpr int chunkOverlapSamples = 48000;
    static constexpr int melDim = 128;
    static constexpr int melFrames = 1501;
    // Width of an encoder frame and of the decoder's hidden state.
    static constexpr int encoderHidden = 1024;
    static constexpr int encoderFrames = 188;
    // Decoder sequence length when the decoder model declares none.
    static constexpr int maxDecoderSteps = 128;
    // The longest decoder sequence a model may declare; a longer one (a
    // broken download) counts as none.
    static constexpr int maxDecoderSequenceLength = 4096;
    static constexpr int vocabSize = 16384;
    static constexpr int eosId = 3;
    static constexpr int padId = 2;
    static constexpr int bosId = 4;
    // English transcription with punctuation and capitalisation.
    static constexpr std::array<std::int32_t, 10> promptEnTranscribePnc = {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
};

}  // namespace zuruduve
