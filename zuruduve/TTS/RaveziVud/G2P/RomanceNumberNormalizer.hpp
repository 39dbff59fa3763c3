#pragma once
// Writes the cardinal numbers of a Spanish or French text out in words
// (grouping, a decimal part and a percent sign included), so the
// letter-to-sound front ends never see digits. Everything else is copied
// through unchanged. Pure; callable from any thread.
#include <string>
#include <string_view>

namespace zuruduve {

class RomanceNumberNormalizer {
public:
    enum class Language { spanish, french };

    static std::string normalize(std::string_view text, Language language);
};

}  // namespace zuruduve
