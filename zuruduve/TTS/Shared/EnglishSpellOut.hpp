#pragma once
// English cardinal words for every signed 64-bit integer, in the CLDR
// "spellout-numbering" style: "forty-two", "one hundred one" (no "and"),
// "minus five", short-scale group names up to quintillion.
#include <cstdint>
#include <string>

namespace zuruduve {

struct EnglishSpellOut {
    static std::string cardinal(std::int64_t value);
};

}  // namespace zuruduve
