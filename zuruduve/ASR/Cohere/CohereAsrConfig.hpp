/*
 * Holds compile-time constants that the mel front end, the encoder call and the decoder loop have
 * to agree on, plus the language type that supplies the decoder's opening tokens. Several values
 * are derived from others but written out as literals, so changing one means recomputing its
 * partners by hand. Nothing here has mutable state.
 */
#pragma once
// Fixed dimensions, token ids and languages of the Cohere Transcribe models.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

struct CohereAsrConfig {
    static constexpr int sampleRate = 16000;
    static constexpr float maxAudioSeconds = 35.0f;
    // 35 s at 16000 Hz is 35 * 16000 = 560000; longer audio is split into windows of this size.
    static constexpr int maxSamples = 560000;
    static constexpr float chunkOverlapSeconds = 5.0f;
    // Window length minus overlap: 35 - 5 = 30.
    static constexpr float chunkHopSeconds = 30.0f;
    static constexpr int vocabSize = 16384;
    static constexpr int encoderHiddenSize = 1280;
    static constexpr int decoderHiddenSize = 1024;
    static constexpr int numEncoderLayers = 48;
    static constexpr int numDecoderLayers = 8;
    static constexpr int numDecoderHeads = 8;
    // Times the 8 decoder heads this gives 8 * 128 = 1024, the decoder hidden size.
    static constexpr int headDim = 128;
    // Position count of the decoder caches, and so the upper bound on decoding steps, prompt
    // included.
    static constexpr int maxSeqLen = 108;
    static constexpr int numMelBins = 128;

    // Reference settings of the mel front end.
    struct MelSpec {
        static constexpr int nFFT = 512;
        static constexpr int hopLength = 160;
        static constexpr int nMels = 128;
        static constexpr float fMin = 0.0f;
        static constexpr float fMax = 8000.0f;
        static constexpr float preemphasis = 0.97f;
    };

    struct SpecialTokens {
        static constexpr int unkToken = 0;
        static constexpr int noSpeechToken = 1;
        static constexpr int padToken = 2;
        static constexpr int eosToken = 3;
        // Text conversion drops ids as one range from unkToken to this one, so the five ids 0 to 4
        // must stay contiguous.
        static constexpr int startToken = 4;
        static constexpr int pnc = 5;
        static constexpr int startOfContext = 7;
        static constexpr int noitn = 9;
        static constexpr int notimestamp = 11;
        static constexpr int nodiarize = 13;
        static constexpr int emoUndefined = 16;
        static constexpr int wordBoundary = 13764;
    };

    class Language {
    public:
        // Values run from 0 without gaps; caseCount must follow when a language is added.
        enum Case : std::uint8_t {
            english, french, german, spanish, italian, portuguese, dutch,
            polish, greek, arabic, japanese, chinese, vietnamese, korean,
        };
        static constexpr std::size_t caseCount = 14;
        static constexpr std::size_t promptLength = 10;

        constexpr Language(Case c) noexcept : value_(c) {}
        constexpr operator Case() const noexcept { return value_; }

        // "en", "fr", ...
        const std::string& rawValue() const;
        // "English", "French", ...
        const std::string& englishName() const;
        int tokenId() const noexcept;
        // The decoder prompt: word boundary, start of context, start, emotion
        // undefined, the language twice, punctuation, no ITN, no timestamps,
        // no diarization.
        std::array<int, promptLength> promptSequence() const noexcept;

        // Exactly one of the 14 codes, case-sensitive.
        static std::optional<Language> fromRawValue(std::string_view raw) noexcept;
        static const std::array<Language, caseCount>& allCases();

    private:
        Case value_;
    };
};

}  // namespace zuruduve
