/*
 * Maps languages to their codes and to two-letter voice prefixes, all from one static table.
 * Lookups by code or voice scan the table and give none on no match, while lookups by language
 * index straight into it.
 */
#include "zuruduve/TTS/G2P/MultilingualG2PLanguage.hpp"

#include <array>

#include "platform/system/Unicode.hpp"

namespace zuruduve::multilingualg2planguage {

namespace {

struct Entry {
    MultilingualG2PLanguage language;
    // A std::string, since rawValue() hands out a reference to it.
    std::string code;
    const char* female;
    const char* male;
};

// Row order must equal the enum's declaration order, because rawValue() uses the enum value as the
// index; a row out of place would give wrong codes without an error.
const std::array<Entry, 9>& table() {
    static const std::array<Entry, 9> entries{{
        {MultilingualG2PLanguage::americanEnglish, "eng-us", "af", "am"},
        {MultilingualG2PLanguage::britishEnglish, "eng-uk", "bf", "bm"},
        {MultilingualG2PLanguage::spanish, "spa", "ef", "em"},
        {MultilingualG2PLanguage::french, "fra", "ff", "fm"},
        {MultilingualG2PLanguage::hindi, "hin", "hf", "hm"},
        {MultilingualG2PLanguage::italian, "ita", "if", "im"},
        {MultilingualG2PLanguage::japanese, "jpn", "jf", "jm"},
        {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", "pf", "pm"},
        {MultilingualG2PLanguage::mandarinChinese, "cmn", "zf", "zm"},
    }};
    return entries;
}

}  // namespace

const std::vector<MultilingualG2PLanguage>& allCases() {
    static const std::vector<MultilingualG2PLanguage> cases = [] {
        std::vector<MultilingualG2PLanguage> out;
        for (const auto& e : table()) out.push_back(e.language);
        return out;
    }();
    return cases;
}

const std::string& rawValue(MultilingualG2PLanguage language) {
    return table()[static_cast<std::size_t>(language)].code;
}

// For french this gives "<fra>: ", with the trailing space.
std::string prefix(MultilingualG2PLanguage language) { return "<" + rawValue(language) + ">: "; }

std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view code) {
    for (const auto& e : table())
        if (e.code == code) return e.language;
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice) {
    const auto characters = platform::system::unicode::graphemes(voice);
    // The pair is compared as a whole, so "ff_siwis" gives "ff" and french, while "f" alone gives
    // none; case matters.
    if (characters.size() < 2) return std::nullopt;
    const std::string pair = characters[0] + characters[1];
    for (const auto& e : table())
        if (pair == e.female || pair == e.male) return e.language;
    return std::nullopt;
}

}  // namespace zuruduve::multilingualg2planguage
