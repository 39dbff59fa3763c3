/*
 * Finds the user's locale in the environment and splits identifiers into language and region. The
 * two lookup functions return raw identifiers, and parseLocaleIdentifier() does the validation and
 * lower-casing, so callers can pass either result straight to it.
 */
#include "programs/lumenhall-speech/LocaleIdentifier.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/system/Environment.hpp"

namespace lumenhall {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool allOf(const std::string& s, int (*pred)(int)) {
    // An empty string fails, although std::all_of alone would accept it. The unsigned char
    // parameter matters because the ctype functions are undefined for negative values.
    return !s.empty() && std::all_of(s.begin(), s.end(), [pred](unsigned char c) { return pred(c) != 0; });
}

// "en_US.UTF-8@euro" -> "en_US"
std::string withoutEncodingAndModifier(const std::string& value) {
    return value.substr(0, value.find_first_of(".@"));
}

std::optional<std::string> firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto value = platform::system::environmentValue(name);
        // A variable set to the empty string counts as unset, so the search moves on to the next
        // name.
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

}  // namespace

std::string currentLocaleIdentifier() {
    auto value = firstSet({"LC_ALL", "LC_MESSAGES", "LANG"});
    std::string identifier = value ? withoutEncodingAndModifier(*value) : "";
    if (identifier.empty() || identifier == "C" || identifier == "POSIX") return "en_US_POSIX";
    return identifier;
}

std::string userDefaultLanguage() {
    if (auto languages = platform::system::environmentValue("LANGUAGE")) {
        // "de:en" gives "de"; an empty first entry, as in ":en", falls through to the current
        // locale.
        std::string first = languages->substr(0, languages->find(':'));
        if (!first.empty()) return first;
    }
    return currentLocaleIdentifier();
}

std::optional<LocaleParts> parseLocaleIdentifier(const std::string& identifier) {
    std::vector<std::string> pieces;
    std::string rest = withoutEncodingAndModifier(identifier);
    std::size_t start = 0;
    // Yields at least one piece, even for empty input, so pieces[0] below exists. "en-Latn-US"
    // becomes "en", "Latn" and "US".
    for (;;) {
        std::size_t sep = rest.find_first_of("_-", start);
        pieces.push_back(rest.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    const std::string& language = pieces[0];
    if (language.size() < 2 || language.size() > 3 || !allOf(language, std::isalpha)) return std::nullopt;
    LocaleParts parts{lower(language), ""};
    std::size_t i = 1;
    if (i < pieces.size() && pieces[i].size() == 4 && allOf(pieces[i], std::isalpha)) ++i;  // script
    if (i < pieces.size()) {
        const std::string& region = pieces[i];
        // Accepts two letters or three digits, as in "US" or "419". Anything else, such as the
        // "POSIX" of "en_POSIX", leaves the region empty without failing the parse.
        if ((region.size() == 2 && allOf(region, std::isalpha)) || (region.size() == 3 && allOf(region, std::isdigit)))
            parts.region = lower(region);
    }
    return parts;
}

}  // namespace lumenhall
