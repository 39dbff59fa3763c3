/*
 * Maps each Language value to its two-letter code and script through one constexpr table, using
 * the enum value as the row index. Lookups by value index directly, while parsing a code scans the
 * rows from the top. The two function-local statics are built on first use and then only read, so
 * the references handed out stay valid.
 */
#include "zuruduve/Shared/Language.hpp"

#include <utility>

namespace zuruduve {

namespace {

struct Row {
    const char* code;
    Script script;
};

// Row order must follow Language::Case: russian is 22, so row 22 must be {"ru", cyrillic}. A
// missing row would still compile and leave a null code at the end.
constexpr Row kRows[Language::caseCount] = {
    {"en", Script::latin}, {"es", Script::latin}, {"fr", Script::latin}, {"de", Script::latin},
    {"it", Script::latin}, {"pt", Script::latin}, {"ro", Script::latin}, {"nl", Script::latin},
    {"da", Script::latin}, {"sv", Script::latin}, {"fi", Script::latin}, {"hu", Script::latin},
    {"et", Script::latin}, {"lv", Script::latin}, {"lt", Script::latin}, {"mt", Script::latin},
    {"pl", Script::latin}, {"cs", Script::latin}, {"sk", Script::latin}, {"sl", Script::latin},
    {"hr", Script::latin}, {"bs", Script::latin}, {"ru", Script::cyrillic}, {"uk", Script::cyrillic},
    {"be", Script::cyrillic}, {"bg", Script::cyrillic}, {"sr", Script::cyrillic}, {"el", Script::greek},
};

const std::array<std::string, Language::caseCount>& codes() {
    static const auto table = [] {
        std::array<std::string, Language::caseCount> t;
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = kRows[i].code;
        return t;
    }();
    return table;
}

// Language has no default constructor, so the array cannot be created first and filled later; the
// pack builds every element in place.
template <std::size_t... I>
std::array<Language, sizeof...(I)> makeAll(std::index_sequence<I...>) {
    return {Language(static_cast<Language::Case>(I))...};
}

}  // namespace

const std::string& Language::rawValue() const { return codes()[value_]; }

Script Language::script() const noexcept { return kRows[value_].script; }

std::optional<Language> Language::fromRawValue(std::string_view raw) noexcept {
    for (std::size_t i = 0; i < caseCount; ++i)
        if (raw == kRows[i].code) return Language(static_cast<Case>(i));
    return std::nullopt;
}

const std::array<Language, Language::caseCount>& Language::allCases() {
    static const auto all = makeAll(std::make_index_sequence<caseCount>());
    return all;
}

}  // namespace zuruduve
