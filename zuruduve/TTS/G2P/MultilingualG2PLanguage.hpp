#pragma once
// The nine languages of the byte-level multilingual G2P model, with the tag
// that prefixes a word and the mapping from Kokoro voice names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuruduve {

enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

namespace multilingualg2planguage {

// In declaration order.
const std::vector<MultilingualG2PLanguage>& allCases();
// The language code: "eng-us", "fra", ...
const std::string& rawValue(MultilingualG2PLanguage language);
inline const std::string& charsiuCode(MultilingualG2PLanguage language) { return rawValue(language); }
// "<code>: " as it precedes the word in the model's prompt.
std::string prefix(MultilingualG2PLanguage language);
// Exactly the nine codes, case-sensitively.
std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view code);
// The language of a voice name's first two characters ("ff_siwis" -> french).
std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

}  // namespace multilingualg2planguage

}  // namespace zuruduve
