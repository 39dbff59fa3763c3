/*
 * Rewrites digits in text as Chinese words, so that dates, times, prices, percentages, fractions
 * and plain numbers can be read aloud. normalize passes the text through an ordered list of regex
 * rules, where the output of one is the input of the next; specific patterns come first because
 * the general ones would consume their digits. The transforms build their text from cardinal for
 * quantities, decimal for numbers with a point and digitString for digits read one by one. The
 * rule list is built on first use and shared by later calls.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

const std::array<const char*, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
const std::array<const char*, 4> groupUnits = {"", "万", "亿", "兆"};

// A signed 64-bit value spelled with ASCII digits and an optional sign.
std::optional<std::int64_t> parseInt64(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative range reaches one further, to 2^63.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(s[i] - '0');
        // Tests before multiplying, so magnitude cannot pass limit. With the positive limit and d
        // = 8 the bound is 922337203685477579, so 922337203685477580 followed by 8 is refused.
        if (magnitude > (limit - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
}

// Spells one group of four digits, 0 to 9999, without its group unit; zero gives an empty string.
// isHighest tells that nothing was written before it.
std::string fourDigitChunk(int v, bool isHighest) {
    if (v == 0) return {};
    const int t = v / 1000, h = v / 100 % 10, g = v / 10 % 10, f = v % 10;
    std::string out;
    if (t > 0) (out += digits[static_cast<std::size_t>(t)]) += "千";
    if (h > 0) (out += digits[static_cast<std::size_t>(h)]) += "百";
    if (g > 0) {
        // A gap between thousands and tens is voiced once: 1050 gives 一千零五十.
        if (t > 0 && h == 0) out += "零";
        // A leading ten drops its 一: 12 is 十二, but 112 is 一百一十二, and the 12 in 10012 is 一十二.
        if (t == 0 && h == 0 && g == 1 && isHighest) out += "十";
        else (out += digits[static_cast<std::size_t>(g)]) += "十";
    }
    if (f > 0) {
        // Covers a zero tens digit, as in 105, 一百零五. With 1005 the branch for tens is not entered,
        // so 零 still appears once.
        if (g == 0 && (t > 0 || h > 0)) out += "零";
        out += digits[static_cast<std::size_t>(f)];
    }
    return out;
}

// Leading zeros vanish in parsing, so 05 reads 五. A number too large for int64 is returned with
// its digits unchanged.
std::string intToHanzi(std::string_view s) {
    const auto value = parseInt64(s);
    return value ? MandarinNumberNormalizer::cardinal(*value) : std::string(s);
}

using Captures = std::vector<std::string>;
struct Rule {
    unicode::Regex pattern;
    std::function<std::string(const Captures&)> transform;
};

// The patterns are constants of this code, so one that does not compile is a programming error and
// ends the process.
Rule rule(const char* pattern, std::function<std::string(const Captures&)> transform) {
    try {
        return Rule{unicode::Regex(pattern), std::move(transform)};
    } catch (const std::exception&) {
        std::fprintf(stderr, "MandarinNumberNormalizer: invalid regex %s\n", pattern);
        std::abort();
    }
}

const std::vector<Rule>& pipeline() {
    using N = MandarinNumberNormalizer;
    const auto D = [](const std::string& s) { return N::digitString(s); };
    const auto I = [](const std::string& s) { return intToHanzi(s); };
    const auto Dec = [](const std::string& s) { return N::decimal(s); };
    static const std::vector<Rule> rules = [&] {
        std::vector<Rule> r;
        // The full date precedes its shorter forms. 2024年5月3日 becomes 二零二四年五月三日; if the bare year
        // rule ran first, the four digits this pattern needs would be gone.
        r.push_back(rule(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])",
                         [=](const Captures& g) { return D(g[1]) + "年" + I(g[2]) + "月" + I(g[3]) + "日"; }));
        r.push_back(rule(R"((\d{4})年(\d{1,2})月)", [=](const Captures& g) { return D(g[1]) + "年" + I(g[2]) + "月"; }));
        r.push_back(rule(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)",
                         [=](const Captures& g) { return D(g[1]) + "年" + I(g[2]) + "月" + I(g[3]) + "日"; }));
        r.push_back(rule(R"((\d{4})年)", [=](const Captures& g) { return D(g[1]) + "年"; }));
        // Seconds before the shorter form, which would turn 12:30:15 into 十二点三十分:15.
        r.push_back(rule(R"((\d{1,2}):(\d{2}):(\d{2}))",
                         [=](const Captures& g) { return I(g[1]) + "点" + I(g[2]) + "分" + I(g[3]) + "秒"; }));
        r.push_back(rule(R"((\d{1,2}):(\d{2}))", [=](const Captures& g) { return I(g[1]) + "点" + I(g[2]) + "分"; }));
        // Currency signs stand before the number but the unit is spoken after it: ¥12.50 gives
        // 十二点五元.
        r.push_back(rule(R"([¥￥](\d+(?:\.\d+)?))", [=](const Captures& g) { return Dec(g[1]) + "元"; }));
        r.push_back(rule(R"(\$(\d+(?:\.\d+)?))", [=](const Captures& g) { return Dec(g[1]) + "美元"; }));
        r.push_back(rule(R"(€(\d+(?:\.\d+)?))", [=](const Captures& g) { return Dec(g[1]) + "欧元"; }));
        r.push_back(rule(R"(£(\d+(?:\.\d+)?))", [=](const Captures& g) { return Dec(g[1]) + "英镑"; }));
        r.push_back(rule(R"((\d+(?:\.\d+)?)%)", [=](const Captures& g) { return "百分之" + Dec(g[1]); }));
        // The denominator is spoken first, so 3/4 gives 四分之三. Dates with slashes must have been
        // taken by then.
        r.push_back(rule(R"((\d+)/(\d+))", [=](const Captures& g) { return I(g[2]) + "分之" + I(g[1]); }));
        // Must precede the integer rule, which would read 3.14 as two numbers around a point.
        r.push_back(rule(R"(\d+\.\d+)", [=](const Captures& g) { return Dec(g[0]); }));
        r.push_back(rule(R"(\d+)", [=](const Captures& g) { return I(g[0]); }));
        return r;
    }();
    return rules;
}

std::string applyRule(const Rule& r, const std::string& text) {
    const auto matches = r.pattern.allMatches(text);
    if (matches.empty()) return text;
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t at = 0;
    Captures captures;
    for (const auto& m : matches) {
        // Copies the text between matches; the offsets refer to the input, which stays unchanged
        // while out grows.
        out.append(text, at, m.begin - at);
        // Index 0 holds the whole match, so g[1] is the first group. A group that took no part
        // becomes an empty string, which keeps the later ones at their numbers.
        captures.assign(1, m.text);
        for (const auto& g : m.groups)
            captures.push_back(g ? text.substr(g->first, g->second - g->first) : std::string());
        out += r.transform(captures);
        at = m.end;
    }
    out.append(text, at, std::string::npos);
    return out;
}

bool hasDigit(std::string_view text) {
    for (char32_t c : unicode::scalars(text))
        if (unicode::isDecimalDigit(c)) return true;
    return false;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    std::string out(text);
    if (!hasDigit(out)) return out;  // every rule needs a digit
    for (const auto& r : pipeline()) out = applyRule(r, out);
    return out;
}

std::string MandarinNumberNormalizer::cardinal(std::int64_t n) {
    if (n == 0) return "零";
    // Handled before the negation below, which would overflow for this value.
    if (n == std::numeric_limits<std::int64_t>::min()) return "负" + digitString("9223372036854775808");
    if (n < 0) return "负" + cardinal(-n);
    // Four groups of four digits end below 10^16; larger values are read digit by digit.
    if (n >= 10'000'000'000'000'000) return digitString(std::to_string(n));
    std::array<int, 4> groups{};
    for (std::size_t g = 0; g < 4; ++g) {
        groups[g] = static_cast<int>(n % 10000);
        n /= 10000;
    }
    std::string out;
    bool skipped = false;  // a zero group since the last written one
    for (std::size_t g = 4; g-- > 0;) {
        if (groups[g] == 0) {
            // Zero groups above the first written one need no 零, so they do not count as skipped.
            // For 100000005 the empty 万 group does, giving 一亿零五.
            skipped = !out.empty();
            continue;
        }
        // One 零 for leading zeros of this group or for the zero groups before it.
        if (!out.empty() && (skipped || groups[g] < 1000)) out += "零";
        skipped = false;
        // Read before the group is appended, since afterwards out is no longer empty.
        const bool isHighest = out.empty();
        out += fourDigitChunk(groups[g], isHighest);
        out += groupUnits[g];
    }
    return out;
}

std::string MandarinNumberNormalizer::decimal(std::string_view s) {
    const std::size_t dot = s.find('.');
    // Without a point, dot is npos and this takes the whole string.
    const std::string_view integer = s.substr(0, dot);
    const auto value = parseInt64(integer);
    std::string out = value ? cardinal(*value) : digitString(integer);
    if (dot == std::string_view::npos) return out;
    std::string_view fraction = s.substr(dot + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    // A fraction of zeros is not spoken: 2.00 shrinks to a single 0 and gives 二, while 3.140 gives
    // 三点一四.
    if (fraction.empty() || fraction == "0") return out;
    return out + "点" + digitString(fraction);
}

// Reads digits one by one, so 2024 gives 二零二四 with its zero kept. Characters other than digits,
// minus and point are dropped.
std::string MandarinNumberNormalizer::digitString(std::string_view text) {
    std::string out;
    for (const auto& ch : unicode::graphemes(text)) {
        if (ch == "-") {
            out += "负";
            continue;
        }
        if (ch == ".") {
            out += "点";
            continue;
        }
        const auto scalars = unicode::scalars(ch);
        if (scalars.size() != 1) continue;
        const int value = unicode::decimalDigitValue(scalars[0]);
        if (value >= 0 && value <= 9) out += digits[static_cast<std::size_t>(value)];
    }
    return out;
}

}  // namespace zuruduve
