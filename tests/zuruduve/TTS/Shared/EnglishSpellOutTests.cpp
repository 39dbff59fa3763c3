/*
 * Compares EnglishSpellOut::cardinal with hand-written words and with ICU's own spell-out rules.
 * The fixed table covers values at and beyond 10^18, where ICU can't serve as the reference,
 * including both ends of the 64-bit range. Below that bound a dense range, round numbers with
 * their neighbours and random values are compared with ICU for both signs.
 */
#include <gtest/gtest.h>

#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>
#include <random>

#include "zuruduve/TTS/Shared/EnglishSpellOut.hpp"

using zuruduve::EnglishSpellOut;

namespace {

// ICU's English spell-out, the reference below 10^18 where its rules end.
class IcuSpellOut {
public:
    IcuSpellOut() : format_(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status_) {}
    // U_SUCCESS also accepts ICU's warning codes, so a locale fallback doesn't count as a failure.
    bool ok() const { return U_SUCCESS(status_); }
    std::string operator()(std::int64_t value) {
        icu::UnicodeString s;
        format_.format(static_cast<int64_t>(value), s);
        std::string out;
        s.toUTF8String(out);
        return out;
    }

private:
    // Must stay declared before format_: members are initialised in declaration order, and the
    // constructor of format_ reports through this status.
    UErrorCode status_ = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat format_;
};

constexpr std::int64_t kIcuBound = 1'000'000'000'000'000'000;

}  // namespace

TEST(EnglishSpellOut, GivesTheCldrForms) {
    struct Case {
        std::int64_t value;
        const char* words;
    } cases[] = {
        {0, "zero"},
        {7, "seven"},
        {13, "thirteen"},
        {42, "forty-two"},
        {100, "one hundred"},
        {101, "one hundred one"},
        {999, "nine hundred ninety-nine"},
        {1234, "one thousand two hundred thirty-four"},
        {1'000'000, "one million"},
        {-5, "minus five"},
        {1'000'000'001, "one billion one"},
        {kIcuBound, "one quintillion"},
        {std::numeric_limits<std::int64_t>::max(),
         "nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion thirty-six "
         "billion eight hundred fifty-four million seven hundred seventy-five thousand eight hundred seven"},
        {std::numeric_limits<std::int64_t>::min(),
         "minus nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion thirty-six "
         "billion eight hundred fifty-four million seven hundred seventy-five thousand eight hundred eight"},
        {-kIcuBound - 20, "minus one quintillion twenty"},
    };
    // The minimum has a magnitude of 2^63, one more than the maximum, so it can't be negated in 64
    // bits. That is why its words end in eight rather than seven.
    for (const auto& c : cases) EXPECT_EQ(EnglishSpellOut::cardinal(c.value), c.words) << c.value;
}

TEST(EnglishSpellOut, AgreesWithIcuBelowItsBound) {
    IcuSpellOut icu;
    ASSERT_TRUE(icu.ok());
    for (std::int64_t v = -1000; v <= 20000; ++v) ASSERT_EQ(EnglishSpellOut::cardinal(v), icu(v)) << v;
    // Every magnitude up to the bound, with round numbers and their neighbours.
    for (std::int64_t p = 1; p < kIcuBound; p *= 10) {
        // For p = 1000 this gives 1000, 999, 1001, 2000, 11000, 21000, 1010 and 9009. The largest
        // p is 10^17, so even 21 * p fits in 64 bits.
        for (std::int64_t v : {p, p - 1, p + 1, 2 * p, 11 * p, 21 * p, p + p / 100, p * 9 + 9}) {
            if (v >= kIcuBound) continue;
            ASSERT_EQ(EnglishSpellOut::cardinal(v), icu(v)) << v;
            ASSERT_EQ(EnglishSpellOut::cardinal(-v), icu(-v)) << -v;
        }
    }
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 200000; ++i) {
        // Log-uniform magnitudes, so that small groups and zeros inside are common.
        int digits = 1 + static_cast<int>(rng() % 18);
        std::int64_t modulus = 1;
        for (int d = 0; d < digits; ++d) modulus *= 10;
        // The modulus is at most 10^18, which keeps v below ICU's bound.
        auto v = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(modulus));
        // 1234567 becomes 1234000, and a value below 1000 becomes 0.
        if (rng() % 3 == 0) v -= v % 1000;  // empty low groups
        if (rng() % 2 == 0) v = -v;
        ASSERT_EQ(EnglishSpellOut::cardinal(v), icu(v)) << v;
    }
}
