#pragma once
// NeuTTS prompts: a speaker's reference transcript and the text (with an
// optional emotion tag) between the text-prompt markers, then the
// reference recording's codes as speech tokens, ready for the model to
// continue in that voice; and the codes read back from generated ids.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/system/Error.hpp"

namespace zuruduve {

class NeuTtsBpeTokenizer;

struct NeuTtsPrompt {
    NeuTtsPrompt() = delete;

    // A speaker file samples/<speaker>.json: {"codes": [...], "text": "..."}.
    struct SpeakerReference {
        std::vector<std::int64_t> codes;
        std::string text;

        // Both keys are required and other keys ignored; a body that is not
        // such an object throws the JSON library's error (or
        // std::invalid_argument for codes that are not whole numbers).
        static SpeakerReference decode(const std::string& json);
        std::string encode() const;
        bool operator==(const SpeakerReference&) const = default;
    };

    class PromptError : public Error {
    public:
        enum class Kind { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong, invalidReference };
        static PromptError unknownSpeaker(std::string name);
        static PromptError unknownEmotion(std::string name);
        static PromptError missingSpecialToken(std::string token);
        static PromptError promptTooLong(int length, int limit);
        // A speaker file whose codes leave the codebook (or do not decode).
        static PromptError invalidReference(std::string detail);

        Kind kind() const noexcept { return kind_; }
        const std::string& detail() const noexcept { return detail_; }
        int length() const noexcept { return length_; }
        int limit() const noexcept { return limit_; }
        bool operator==(const PromptError& o) const {
            return kind_ == o.kind_ && detail_ == o.detail_ && length_ == o.length_ && limit_ == o.limit_;
        }

    private:
        PromptError(Kind kind, std::string detail, int length, int limit, std::string description)
            : Error(std::move(description)), kind_(kind), detail_(std::move(detail)), length_(length), limit_(limit) {}
        Kind kind_;
        std::string detail_;
        int length_ = 0;
        int limit_ = 0;
    };

    // The prompt ids; fails with unknownEmotion, missingSpecialToken or
    // promptTooLong (more than `prefillLength` ids).
    static std::vector<std::int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, const std::string& text,
                                              const SpeakerReference& reference, const std::string& emotion,
                                              int prefillLength = 768);
    // The codes of the generated speech tokens, other ids dropped.
    static std::vector<std::int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer,
                                                  const std::vector<std::int64_t>& ids);
    // The id of a special token: the added tokens first, then the vocabulary.
    static std::int64_t special(const NeuTtsBpeTokenizer& tokenizer, const std::string& token);
    // Curly quotes straightened, then NFKC.
    static std::string cleanText(const std::string& text);
};

}  // namespace zuruduve
