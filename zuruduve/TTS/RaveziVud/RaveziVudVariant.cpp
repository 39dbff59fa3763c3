/*
 * Answers every question about a language variant from one static table, indexed by the variant's
 * enum value. Parsing a raw value searches the same table the other way round, so the text names
 * and the enum cannot drift apart.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudVariant.hpp"

#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"

namespace zuruduve {

namespace {

struct Row {
    std::string rawValue;
    Repo repo;
    bool useVoicesSubdir;
    std::string defaultVoice;
    const std::vector<std::string>& (*knownVoices)();
};

// Row order must follow the Case enum, because value_ is used directly as the index; swapping two
// rows would hand one language the other's repository and voices. The table is built on the first
// call, which the language makes thread-safe.
const std::array<Row, RaveziVudVariant::caseCount>& rows() {
    using C = RaveziVudConstants;
    static const std::array<Row, RaveziVudVariant::caseCount> table{{
        {"english", Repo::raveziVud, false, C::defaultVoice, &C::englishVoices},
        {"mandarin", Repo::raveziVudZh, true, C::defaultVoiceMandarin, &C::mandarinVoices},
        {"japanese", Repo::raveziVudJa, true, C::defaultVoiceJapanese, &C::japaneseVoices},
        {"spanish", Repo::raveziVud, false, C::defaultVoiceSpanish, &C::spanishVoices},
        {"french", Repo::raveziVud, false, C::defaultVoiceFrench, &C::frenchVoices},
    }};
    return table;
}

}  // namespace

const std::string& RaveziVudVariant::rawValue() const { return rows()[value_].rawValue; }

// The position of the matching row is the enum value: "japanese" matches at index 2, which casts
// to Case japanese.
std::optional<RaveziVudVariant> RaveziVudVariant::fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < caseCount; ++i)
        if (rows()[i].rawValue == raw) return RaveziVudVariant(static_cast<Case>(i));
    return std::nullopt;
}

const std::array<RaveziVudVariant, RaveziVudVariant::caseCount>& RaveziVudVariant::allCases() {
    static const std::array<RaveziVudVariant, caseCount> all{english, mandarin, japanese, spanish, french};
    return all;
}

Repo RaveziVudVariant::repo() const { return rows()[value_].repo; }
bool RaveziVudVariant::useVoicesSubdir() const { return rows()[value_].useVoicesSubdir; }
const std::vector<std::string>& RaveziVudVariant::knownVoices() const { return rows()[value_].knownVoices(); }
const std::string& RaveziVudVariant::defaultVoice() const { return rows()[value_].defaultVoice; }

}  // namespace zuruduve
