#pragma once
// Locale identifiers from the environment and their language and region.
#include <optional>
#include <string>

namespace lumenhall {

// The current locale's identifier: the first set one of LC_ALL, LC_MESSAGES
// and LANG without its encoding or modifier ("en_US.UTF-8" -> "en_US");
// the C and POSIX locales are "en_US_POSIX".
std::string currentLocaleIdentifier();
// The user's default language: the first entry of LANGUAGE when set,
// otherwise the current locale's identifier.
std::string userDefaultLanguage();

struct LocaleParts {
    std::string language;  // lower case, "en"
    std::string region;    // lower case, "us"; empty when the identifier has none
};

// "en_US", "en-US", "en_US_POSIX", "en-Latn-US", "en_US.UTF-8@euro" and the
// like; nullopt when the identifier does not start with a language code.
std::optional<LocaleParts> parseLocaleIdentifier(const std::string& identifier);

}  // namespace lumenhall
