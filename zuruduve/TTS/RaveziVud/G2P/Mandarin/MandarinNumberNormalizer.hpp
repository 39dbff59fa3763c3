#pragma once
// Arabic numerals of a Mandarin text as Han numerals: dates, clock times,
// currency amounts, percentages, fractions, decimals and integers, one
// regular-expression rule each, applied in a fixed order; everything else
// passes through. Pure and reentrant.
//
//     MandarinNumberNormalizer::normalize("2024年10月1号")  // 二零二四年十月一日
#include <cstdint>
#include <string>
#include <string_view>

namespace zuruduve {

class MandarinNumberNormalizer {
public:
    static std::string normalize(std::string_view text);
    // 2024 -> 二千零二十四; 10^16 and above digit by digit.
    static std::string cardinal(std::int64_t n);
    // "3.05" -> 三点零五 (integer part as a cardinal, fraction digit by digit).
    static std::string decimal(std::string_view text);
    // Digits of any script one by one; "-" 负, "." 点, anything else dropped.
    static std::string digitString(std::string_view text);
};

}  // namespace zuruduve
