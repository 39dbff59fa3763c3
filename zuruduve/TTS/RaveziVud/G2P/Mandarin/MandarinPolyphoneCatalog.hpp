#pragma once
// The g2pW reading inventory from POLYPHONIC_CHARS.txt ("<hanzi><tab or
// space><bopomofo label>" lines): the polyphonic characters, every label in
// code-point order (the model's output order), each character's candidate
// label indexes, and the tone-digit form of a label.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/system/Error.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class MandarinPolyphoneCatalog {
public:
    class LoadError : public Error {
    public:
        enum class Kind { malformed };
        static LoadError malformed(std::string detail) { return LoadError(std::move(detail)); }
        Kind kind() const noexcept { return Kind::malformed; }
        const std::string& detail() const noexcept { return detail_; }

    private:
        explicit LoadError(std::string detail)
            : Error("POLYPHONIC_CHARS.txt parse error: " + detail), detail_(std::move(detail)) {}
        std::string detail_;
    };

    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);
    explicit MandarinPolyphoneCatalog(std::string_view text);

    const std::vector<std::string>& chars() const noexcept { return chars_; }
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    // Keys in NFC.
    const platform::system::KeyedStringMap<std::vector<std::size_t>>& candidatesByChar() const noexcept {
        return candidatesByChar_;
    }
    const platform::system::KeyedStringMap<std::size_t>& charIndex() const noexcept { return charIndex_; }

    // Null for a character without lines.
    const std::vector<std::size_t>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(std::int64_t labelIndex) const;
    std::optional<std::string> bopomofoDigitForm(std::int64_t labelIndex) const;
    // ㄓㄤˇ -> ㄓㄤ3, ㄌㄜ˙ -> ㄌㄜ5, ㄓㄨㄥ -> ㄓㄨㄥ1; only the last character is looked at.
    static std::string toneDigitForm(std::string_view label);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    platform::system::KeyedStringMap<std::vector<std::size_t>> candidatesByChar_;
    platform::system::KeyedStringMap<std::size_t> charIndex_;
};

}  // namespace zuruduve
