#pragma once
// The fixed numbers of the NeuTTS engine.
#include <array>
#include <string>

#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace zuruduve {

struct NeuTtsConstants {
    NeuTtsConstants() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int hopLength = 480;        // samples per codec code
    static constexpr int codebookSize = 65536;   // speech token k stands for code k
    static constexpr int prefillLength = 768;    // longest prompt
    static constexpr int maxContext = 2048;
    static constexpr int maxCodecCodes = 2000;
    static constexpr float temperature = 1.0f;
    static constexpr int topK = 50;
    static constexpr int minNewTokens = 50;      // the end token is barred before this many draws
    static const std::array<std::string, 4>& speakers();  // "emily", "paul", "sophie", "steven"
    static const std::array<std::string, 7>& emotions();  // "angry" ... "surprised"
    static constexpr const char* defaultSpeaker = "emily";
    static constexpr const char* defaultEmotion = "neutral";
    static constexpr int layerCount = 28;
    static constexpr int kvHeads = 4;
    static constexpr int headDim = 128;

    // The production dimensions in the shared record: layers, heads, head
    // width, prompt window, context and the codec's code cap (the hidden
    // width and the flow buckets do not apply).
    static ChatterboxConstants::Dims dims() {
        ChatterboxConstants::Dims d;
        d.layerCount = layerCount;
        d.kvHeads = kvHeads;
        d.headDim = headDim;
        d.hiddenSize = 0;
        d.prefillLength = prefillLength;
        d.maxContext = maxContext;
        d.flowTokenBucket = 0;
        d.melFrameBucket = 0;
        d.maxCodecCodes = maxCodecCodes;
        return d;
    }
};

}  // namespace zuruduve
