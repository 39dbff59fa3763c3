#pragma once
// The LuxTTS token table of "tokens.txt": phoneme symbols to the ids the text
// encoder takes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class LuxTtsTokenizer {
public:
    explicit LuxTtsTokenizer(const std::filesystem::path& tokensFileURL);
    // Parses the file's text (lines "token<TAB>id").
    static LuxTtsTokenizer parse(const std::string& text);

    // One lookup per Unicode scalar; unlisted scalars are skipped and named in
    // one warning.
    std::vector<std::int32_t> tokenIds(const std::string& phonemes) const;
    // Each element looked up whole; unlisted ones dropped silently.
    std::vector<std::int32_t> tokenIds(const std::vector<std::string>& tokens) const;

    const platform::system::KeyedStringMap<std::int32_t>& tokenToId() const noexcept { return tokenToId_; }
    std::int32_t padId() const noexcept { return padId_; }
    int vocabSize() const noexcept { return static_cast<int>(tokenToId_.size()); }

private:
    LuxTtsTokenizer() = default;
    platform::system::KeyedStringMap<std::int32_t> tokenToId_;
    std::int32_t padId_ = 0;
};

}  // namespace zuruduve
