#pragma once
// The byte-level BPE tokenizer of NeuTTS, read from one tokenizer.json. The
// split pattern comes from the file's pre_tokenizer (or the built-in one)
// and runs under a time and stack limit, since it comes from a download.
// Special tokens are left to the prompt builder: encode never cuts them out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/system/Error.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Shared/ByteLevelBpe.hpp"

namespace zuruduve {

class NeuTtsBpeTokenizer {
public:
    class TokenizerError : public Error {
    public:
        enum class Kind { malformedTokenizerJson };
        static TokenizerError malformedTokenizerJson(std::string detail) {
            return TokenizerError(std::move(detail));
        }
        Kind kind() const noexcept { return Kind::malformedTokenizerJson; }
        const std::string& detail() const noexcept { return detail_; }
        bool operator==(const TokenizerError& o) const { return detail_ == o.detail_; }

    private:
        explicit TokenizerError(std::string detail)
            : Error("Malformed tokenizer.json: " + detail), detail_(std::move(detail)) {}
        std::string detail_;
    };

    // Read and JSON errors pass through; structural faults throw
    // TokenizerError; a pattern that does not compile throws
    // std::invalid_argument.
    // `splitLimits` bound every match of the split pattern.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL,
                                platform::system::unicode::Regex::Limits splitLimits = defaultSplitLimits());
    // Generous for text of any sane length, yet a catastrophic pattern stops.
    static platform::system::unicode::Regex::Limits defaultSplitLimits() { return {1000, 8 << 20}; }

    // A split that runs past its limit throws
    // malformedTokenizerJson("split pattern exceeded its time limit").
    std::vector<std::int64_t> encode(const std::string& text) const;

    const ByteLevelBpe::Map& vocab() const noexcept { return core_->vocab(); }
    const ByteLevelBpe::Map& addedTokens() const noexcept { return addedTokens_; }
    const ByteLevelBpe::Map& mergeRank() const noexcept { return core_->mergeRank(); }

    // The Split regex of a pre_tokenizer (itself or the first member of its
    // Sequence that is one), if any.
    static std::optional<std::string> extractSplitPattern(const nlohmann::json& preTokenizer);

    static constexpr const char* defaultSplitPattern =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
        "\\s+(?!\\S)|\\s+";

private:
    ByteLevelBpe::Map addedTokens_;
    std::unique_ptr<ByteLevelBpe> core_;
};

}  // namespace zuruduve
