/*
 * Decodes a piece's UTF-8 text scalar by scalar, tests each scalar against the ranges of one
 * script, and uses that test to pick a replacement among a recogniser's top-K candidates.
 * filterTopK looks up each id in the vocabulary, passes its text to matches, and keeps the highest
 * logit that fits. It then works out that candidate's softmax share over all K logits, rejected
 * ones included. No state is kept between calls.
 */
#include "zuruduve/Shared/TokenLanguageFilter.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zuruduve::TokenLanguageFilter {

namespace {

constexpr char32_t kWordBoundary = 0x2581;
constexpr char32_t kInvalid = 0xFFFD;

// Decodes one scalar at `i` and advances; malformed bytes give U+FFFD, which
// fits no script.
char32_t nextScalar(std::string_view s, std::size_t& i) {
    // The cast to unsigned matters where char is signed: a byte such as 0xE2 would otherwise turn
    // negative and pass the ASCII test below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra;
    char32_t cp;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        ++i;
        return kInvalid;
    }
    if (i + static_cast<std::size_t>(extra) >= s.size()) {  // truncated sequence
        i = s.size();
        return kInvalid;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char b = byte(i + static_cast<std::size_t>(k));
        // Stops at the byte that broke the sequence without consuming it, so the next call reads
        // it as a possible lead byte.
        if ((b & 0xC0) != 0x80) {
            i += static_cast<std::size_t>(k);
            return kInvalid;
        }
        // Each continuation byte adds six bits: E2 96 81 goes from 0x2 to 0x96 to 0x2581, the word
        // boundary mark.
        cp = (cp << 6) | (b & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool fits(char32_t c, Script script) {
    switch (script) {
        case Script::latin:
            return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
                   (c >= 0x1E00 && c <= 0x1EFF);
        case Script::cyrillic:
            // ASCII digits, spaces and punctuation fit here too, while one ASCII letter is enough
            // to reject the piece.
            return (c >= 0x400 && c <= 0x4FF) || (c >= 0x20 && c <= 0x7F && !isAsciiLetter(c));
        case Script::greek:
            return (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF) ||
                   (c >= 0x20 && c <= 0x7F && !isAsciiLetter(c));
    }
    return false;
}

}  // namespace

bool matches(std::string_view piece, Script script) {
    std::size_t i = 0;
    while (i < piece.size()) {
        char32_t c = nextScalar(piece, i);
        if (c == kWordBoundary) continue;
        if (!fits(c, script)) return false;
    }
    return true;  // nothing but markers fits every script
}

std::optional<Choice> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                 const TokenVocabulary& vocabulary, Script preferredScript) {
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;

    std::optional<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i) {
        auto it = vocabulary.find(topKIds[i]);
        if (it == vocabulary.end()) continue;
        if (!matches(it->second, preferredScript)) continue;
        // The strict comparison lets the earlier candidate win a tie.
        if (!kept || topKLogits[i] > topKLogits[*kept]) kept = i;
    }
    if (!kept) return std::nullopt;

    const int id = topKIds[*kept];
    // The largest logit is subtracted before exponentiating so that large logits can't overflow.
    // Logits 2 and 1 with the second kept give exp(-1) / (1 + exp(-1)), about 0.27.
    float m = topKLogits[0];
    for (std::size_t i = 1; i < n; ++i)
        if (m < topKLogits[i]) m = topKLogits[i];
    if (!std::isfinite(m)) return Choice{id, 0.0f};

    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - m);
    // The largest logit adds exp(0) = 1, so this catches a sum that a NaN logit has spoiled; the
    // id is still returned, with probability 0.
    if (!(sum > 0)) return Choice{id, 0.0f};

    float p = std::exp(topKLogits[*kept] - m) / sum;
    if (p > 1) p = 1;
    if (!(p >= 0)) p = 0;  // negative or not a number
    return Choice{id, p};
}

}  // namespace zuruduve::TokenLanguageFilter
