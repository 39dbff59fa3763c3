/*
 * Supplies each language's code, English name and token id from one table, and builds the decoder
 * prompt from that id. Lookups by value index the table directly, while a lookup by code scans the
 * list of all languages.
 */
#include "zuruduve/ASR/Cohere/CohereAsrConfig.hpp"

namespace zuruduve {

namespace {

struct LanguageEntry {
    std::string code;
    std::string name;
    int tokenId;
};

// The language's numeric value is the row index, so rows must stay in enumerator order; a swapped
// pair would silently give one language the other's code and token.
const std::array<LanguageEntry, CohereAsrConfig::Language::caseCount>& languageTable() {
    static const std::array<LanguageEntry, CohereAsrConfig::Language::caseCount> table = {{
        {"en", "English", 62},    {"fr", "French", 69},    {"de", "German", 76},   {"es", "Spanish", 169},
        {"it", "Italian", 97},    {"pt", "Portuguese", 149}, {"nl", "Dutch", 60},  {"pl", "Polish", 148},
        {"el", "Greek", 77},      {"ar", "Arabic", 28},    {"ja", "Japanese", 98}, {"zh", "Chinese", 50},
        {"vi", "Vietnamese", 194}, {"ko", "Korean", 110},
    }};
    return table;
}

}  // namespace

const std::string& CohereAsrConfig::Language::rawValue() const { return languageTable()[value_].code; }

const std::string& CohereAsrConfig::Language::englishName() const { return languageTable()[value_].name; }

int CohereAsrConfig::Language::tokenId() const noexcept { return languageTable()[value_].tokenId; }

// The language token fills two neighbouring slots, at indexes 4 and 5; for English both hold 62.
// The other eight entries are the same for every language.
std::array<int, CohereAsrConfig::Language::promptLength> CohereAsrConfig::Language::promptSequence() const noexcept {
    using T = SpecialTokens;
    const int language = tokenId();
    return {T::wordBoundary, T::startOfContext, T::startToken, T::emoUndefined, language,
            language,        T::pnc,            T::noitn,      T::notimestamp,  T::nodiarize};
}

// Only the exact lower-case code matches: "fr" gives French, while "FR" or "French" gives nullopt.
std::optional<CohereAsrConfig::Language> CohereAsrConfig::Language::fromRawValue(std::string_view raw) noexcept {
    for (const Language l : allCases())
        if (l.rawValue() == raw) return l;
    return std::nullopt;
}

const std::array<CohereAsrConfig::Language, CohereAsrConfig::Language::caseCount>& CohereAsrConfig::Language::allCases() {
    static const std::array<Language, caseCount> all = {english, french, german,   spanish, italian,
                                                        portuguese, dutch, polish,  greek,   arabic,
                                                        japanese,   chinese, vietnamese, korean};
    return all;
}

}  // namespace zuruduve
