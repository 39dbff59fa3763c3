/*
 * Compile-time shapes, token ids and sampling defaults that loading, checking and synthesis read,
 * so the stages agree on one set of numbers. No object is ever made: the members are static and
 * the constructor is deleted. dims joins the fixed shapes with the two buckets that depend on the
 * output capacity.
 */
#pragma once
// The fixed numbers of the English Chatterbox Nano model family.
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"

namespace zuruduve {

struct ChatterboxNanoConstants {
    ChatterboxNanoConstants() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int samplesPerMelFrame = 480;
    static constexpr int prefillLength = 512;
    static constexpr int maxContext = 1536;
    static constexpr int hiddenSize = 768;
    static constexpr int layerCount = 12;
    static constexpr int kvHeads = 12;
    static constexpr int headDim = 64;
    static constexpr int textVocabSize = 50276;
    static constexpr int startSpeechToken = 6561;
    static constexpr int stopSpeechToken = 6562;
    static constexpr int speechVocabSize = 6561;
    // Speech ids 0 to 6560 plus the start id 6561 and the stop id 6562: 6561 + 2 = 6563 scores.
    static constexpr int outputVocabSize = 6563;
    static constexpr int silenceToken = 4299;
    static constexpr int silenceTokenCount = 3;
    static constexpr int flowTokenBucket = 500;
    static constexpr int melFrameBucket = 1000;
    static constexpr int hiftHarmonics = 9;
    static constexpr float temperature = 0.8f;
    static constexpr int topK = 1000;
    static constexpr float topP = 0.95f;
    static constexpr float repetitionPenalty = 1.2f;
    static constexpr int maxNewTokens = 1000;
    static constexpr const char* defaultVoice = "default";

    // The production dimensions of a Nano bundle loaded for `capacity`.
    static ChatterboxConstants::Dims dims(ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard) {
        // Positional initialisation, so the order must follow the fields of Dims. The extended
        // capacity puts 1000 and 2000 in the last two places instead of 500 and 1000.
        return {layerCount, kvHeads, headDim, hiddenSize, prefillLength, maxContext, capacity.flowTokenBucket(),
                capacity.melFrameBucket()};
    }
};

}  // namespace zuruduve
