#pragma once
// The fixed numbers of the multilingual Chatterbox model family, and the
// dimension record the synthesizer and the table checks read so that tests
// can run the same code on tiny models.
#include <cstdint>
#include <set>
#include <string>

namespace zuruduve {

struct ChatterboxConstants {
    ChatterboxConstants() = delete;

    // The model sizes the code depends on. Production values come from
    // production() (multilingual) or ChatterboxNanoConstants::dims().
    struct Dims {
        int layerCount = 30;
        int kvHeads = 16;
        int headDim = 64;
        int hiddenSize = 1024;
        int prefillLength = 256;
        int maxContext = 1024;
        int flowTokenBucket = 500;
        int melFrameBucket = 1000;
        // Codes the NeuTTS codec takes in one call (unused by Chatterbox).
        int maxCodecCodes = 2000;

        // Half-precision values of one layer's key (or value) cache with
        // `rows` guidance rows.
        std::int64_t layerElements(int rows) const {
            return static_cast<std::int64_t>(rows) * kvHeads * maxContext * headDim;
        }
        bool operator==(const Dims&) const = default;
    };
    static Dims production() { return Dims{}; }

    static constexpr int sampleRate = 24000;
    static constexpr int samplesPerMelFrame = 480;
    static constexpr int prefillLength = 256;
    static constexpr int maxContext = 1024;
    static constexpr int hiddenSize = 1024;
    static constexpr int layerCount = 30;
    static constexpr int kvHeads = 16;
    static constexpr int headDim = 64;
    static constexpr int condLength = 34;
    static constexpr int textVocabSize = 2454;
    static constexpr int startTextToken = 255;
    static constexpr int stopTextToken = 0;
    static constexpr int startSpeechToken = 6561;
    static constexpr int stopSpeechToken = 6562;
    static constexpr int speechVocabSize = 6561;
    static constexpr int outputVocabSize = 8194;
    static constexpr int flowTokenBucket = 500;
    static constexpr int melFrameBucket = 1000;
    static constexpr int hiftHarmonics = 9;
    static constexpr int melChannels = 80;
    static constexpr int speakerEmbeddingSize = 192;
    static constexpr float cfgWeight = 0.5f;
    static constexpr float temperature = 0.8f;
    static constexpr float repetitionPenalty = 2.0f;
    static constexpr float minP = 0.05f;
    static constexpr float topP = 1.0f;
    static constexpr int maxNewTokens = 1000;
    static const std::set<std::string>& supportedLanguages();
    static const std::set<std::string>& unsupportedLanguages();
    static constexpr const char* defaultLanguage = "en";
    static constexpr const char* defaultVoice = "default";
};

}  // namespace zuruduve
