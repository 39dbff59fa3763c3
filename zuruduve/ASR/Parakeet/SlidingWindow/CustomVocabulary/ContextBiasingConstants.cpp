/*
 * Reads tuning values from environment variables and picks a similarity threshold by vocabulary
 * size. Each default getter parses its variable strictly through one of the env helpers, which
 * give nothing for an absent or malformed value, and then applies its built-in value with
 * value_or. Values are not cached, so two calls can differ if the environment changes between
 * them. The size-based choice does not use the environment.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/system/Environment.hpp"

namespace zuruduve {

namespace {

// strtof in the C locale, whatever the process locale is.
locale_t cLocale() {
    // Created once, on the first call, and kept for the life of the process. Under a process
    // locale with a decimal comma, plain strtof would stop at the point in "0.5".
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

std::optional<std::int64_t> ContextBiasingConstants::envInt(const char* name) {
    auto value = platform::system::environmentValue(name);
    if (!value || value->empty()) return std::nullopt;
    const std::string& s = *value;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    // A lone sign has no digits and counts as malformed rather than as 0.
    if (i == s.size()) return std::nullopt;
    // Accumulate negatively so that the most negative value fits.
    std::int64_t acc = 0;
    constexpr std::int64_t minValue = std::numeric_limits<std::int64_t>::min();
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. Division truncates
        // toward zero, so with acc at -922337203685477580 a next digit of 8 passes and lands
        // exactly on the minimum, while 9 is refused.
        if (acc < (minValue + digit) / 10) return std::nullopt;
        acc = acc * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
        if (acc == minValue) return std::nullopt;
        return -acc;
    }
    return acc;
}

std::optional<float> ContextBiasingConstants::envFloat(const char* name) {
    auto value = platform::system::environmentValue(name);
    if (!value || value->empty()) return std::nullopt;
    char first = (*value)[0];
    // strtof skips leading white space by itself, so " 2.0" has to be refused here.
    if (first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r' || first == ' ')
        return std::nullopt;
    const char* begin = value->c_str();
    char* end = nullptr;
    float f = strtof_l(begin, &end, cLocale());
    // The whole value must be consumed: "1.5x" gives nothing, not 1.5.
    if (end != begin + value->size()) return std::nullopt;
    return f;
}

std::optional<bool> ContextBiasingConstants::envBool(const char* name) {
    return platform::system::environmentBool(name);
}

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    return envInt("LIRRA_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("LIRRA_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("LIRRA_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("LIRRA_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
    return envBool("LIRRA_SPOTTER_RESCUE").value_or(true);
}

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(int vocabSize) {
    float minSimilarity = 0.50f;
    // Both limits are exclusive: 10 terms keep 0.50, 11 to 100 get 0.55, and 101 or more get 0.60.
    if (vocabSize > extraLargeVocabThreshold)
        minSimilarity = 0.60f;
    else if (vocabSize > largeVocabThreshold)
        minSimilarity = 0.55f;
    return VocabSizeConfig{minSimilarity, 4.5f};
}

}  // namespace zuruduve
