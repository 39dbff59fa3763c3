/*
 * Turns phoneme text into the integer ids the encoder takes. Four string constants are joined into
 * one table whose positions are the ids, and a reverse map built from it on first use serves the
 * lookups. sequence() does the mapping, and intersperse() then puts the pad id around every
 * symbol.
 */
#include "zuruduve/TTS/Inflect/InflectSymbols.hpp"

#include <unordered_map>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// The pad must come first: intersperse() writes a literal 0 for it. The order of the parts fixes
// the ids: pad 0, punctuation 1 to 16, letters 17 to 68, ipa 69 to 177.
constexpr std::u32string_view pad = U"_";
constexpr std::u32string_view punctuation = U";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
constexpr std::u32string_view letters = U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::u32string_view ipa =
    U"\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7"
    U"\u0257\u0256\u00F0\u02A4\u0259\u0258\u025A\u025B\u025C\u025D"
    U"\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266\u0267\u0127"
    U"\u0265\u029C\u0268\u026A\u029D\u026D\u026C\u026B\u026E\u029F"
    U"\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278"
    U"\u03B8\u0153\u0276\u0298\u0279\u027A\u027E\u027B\u0280\u0281"
    U"\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B\u2C71\u028C"
    U"\u0263\u0264\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294"
    U"\u02A1\u0295\u02A2\u01C0\u01C1\u01C2\u01C3\u02C8\u02CC\u02D0"
    U"\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0\u02E4\u02DE"
    U"\u2193\u2191\u2192\u2197\u2198'\u0329'\u1D7B";

// A symbol added or removed would shift the ids after it and break the fill in symbols(), so the
// sizes are checked at build time. A mere reordering is not caught.
static_assert(pad.size() + punctuation.size() + letters.size() + ipa.size() == InflectSymbols::count);

const std::unordered_map<char32_t, std::int32_t>& scalarToID() {
    static const std::unordered_map<char32_t, std::int32_t> map = [] {
        std::unordered_map<char32_t, std::int32_t> m;
        const auto& s = InflectSymbols::symbols();
        // Later positions overwrite earlier ones.
        for (std::size_t i = 0; i < s.size(); ++i) m[s[i]] = static_cast<std::int32_t>(i);
        return m;
    }();
    return map;
}

}  // namespace

const std::array<char32_t, InflectSymbols::count>& InflectSymbols::symbols() {
    static const std::array<char32_t, count> table = [] {
        std::array<char32_t, count> t{};
        std::size_t i = 0;
        for (std::u32string_view part : {pad, punctuation, letters, ipa})
            for (char32_t c : part) t[i++] = c;
        return t;
    }();
    return table;
}

std::vector<std::int32_t> InflectSymbols::sequence(std::string_view text) {
    const auto& map = scalarToID();
    std::vector<std::int32_t> ids;
    // UTF-8 spends at least one byte per scalar, so the byte count is an upper bound. As an
    // example, "a1B" gives {43, 18}: the table has no digits.
    ids.reserve(text.size());
    for (char32_t c : unicode::scalars(text))
        if (const auto it = map.find(c); it != map.end()) ids.push_back(it->second);
    return ids;
}

std::vector<std::int32_t> InflectSymbols::intersperse(const std::vector<std::int32_t>& ids) {
    // Filled with the pad id, then the odd positions are overwritten: {43, 18} becomes {0, 43, 0,
    // 18, 0}.
    std::vector<std::int32_t> out(ids.size() * 2 + 1, 0);
    for (std::size_t i = 0; i < ids.size(); ++i) out[2 * i + 1] = ids[i];
    return out;
}

}  // namespace zuruduve
