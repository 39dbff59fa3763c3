#pragma once
// PocketTTS synthesis as static operations. Text preparation: the per-chunk
// normaliser, the chunk budget the voice leaves, the cache estimates, the
// sentence, clause and word splitters, the chunker, the token-embedding
// lookup and the BOS latent input.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "zuruduve/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace zuruduve {

struct PocketTtsSynthesizer {
    PocketTtsSynthesizer() = delete;

    struct TextChunk {
        // Cleaned, not normalised.
        std::string text;
        // The chunk continues a sentence an earlier chunk began.
        bool isMidSentence = false;
        bool operator==(const TextChunk&) const = default;
    };

    struct NormalizedText {
        std::string text;
        // Frames kept after end of speech, before the fixed extra frames.
        int framesAfterEos = 0;
        bool operator==(const NormalizedText&) const = default;
    };

    // Lower-case abbreviations whose period does not end a sentence.
    static const std::set<std::string>& abbreviations();        // 35, English
    static const std::set<std::string>& frenchAbbreviations();  // 37, for french24L

    static NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);
    // Throws PocketTTSError::processingFailed.
    static int effectiveMaxTokensPerChunk(int requested, std::int64_t voiceCachePosition);
    static std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice);
    static int estimateRequiredCacheFrames(std::string_view text);
    static int estimateMaxFrames(std::string_view text);

    static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                           const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                           std::optional<std::int64_t> voiceCachePosition,
                                                           PocketTtsLanguage language);
    static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                          int maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                                          PocketTtsLanguage language);
    // Never empty: an empty text gives one chunk with empty text.
    static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens, std::optional<int> preferredMaxTokens,
                                                        std::optional<std::int64_t> voiceCachePosition,
                                                        PocketTtsLanguage language);

    // One 1024-value row per id; ids outside the table are clamped with a warning.
    static std::vector<std::vector<float>> embedTokens(const std::vector<int>& tokens,
                                                       const PocketTtsConstantsBundle& constants);
    // A float32 [32] array of the first 32 values.
    static ml::MLMultiArray createBosEmbedding(const std::vector<float>& bosEmbedding);
};

}  // namespace zuruduve
