/*
 * Turns one pinyin syllable without its tone, a tone number and an erhua flag into the notation
 * the Mandarin front end emits. encode() drives the rest: the spelling is normalised, split into
 * an initial and a final, the final is brought to the spelling used as a table key, and the two
 * symbols are looked up and joined. The tables are function-local statics, built on first use and
 * never changed, so the returned references stay valid and can be read from several threads.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <unordered_map>

namespace zuruduve {

const std::vector<std::string>& MandarinBopomofoMap::initials() {
    static const std::vector<std::string> list = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                  "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
    return list;
}

const std::map<std::string, std::string>& MandarinBopomofoMap::initialMap() {
    static const std::map<std::string, std::string> map = {
        {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"}, {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"},  {"n", "ㄋ"},
        {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"}, {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"},  {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return map;
}

const std::map<std::string, std::string>& MandarinBopomofoMap::finalMap() {
    // Keys are full spellings such as "uei", "uen" and "iou", so encode() must expand the short
    // forms "ui", "un" and "iu" before it looks here.
    static const std::map<std::string, std::string> map = {
        {"a", "ㄚ"},    {"o", "ㄛ"},    {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},
        {"ao", "ㄠ"},   {"ou", "ㄡ"},   {"an", "ㄢ"},   {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},
        {"er", "ㄦ"},   {"i", "ㄧ"},    {"u", "ㄨ"},    {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},
        {"ve", "月"},   {"ia", "压"},   {"ian", "言"},  {"iang", "阳"}, {"iao", "要"},  {"uen", "文"},
        {"uo", "我"},   {"vn", "云"},   {"in", "阴"},   {"ing", "应"},  {"iong", "用"}, {"iou", "又"},
        {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},  {"uan", "万"},  {"uang", "王"}, {"uei", "为"},
        {"ueng", "瓮"}, {"van", "元"},
    };
    return map;
}

const std::set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::set<std::string> set = {";", ":", ",", ".", "!", "?", "/", "\u2014",
                                              "\u2026", "\"", "(", ")", "\u201c", "\u201d", " "};
    return set;
}

std::string MandarinBopomofoMap::normalizePinyinForLookup(std::string_view syllable) {
    static const std::unordered_map<std::string_view, std::string_view> rewrites = {
        {"yi", "i"},     {"ya", "ia"},   {"ye", "ie"},     {"yao", "iao"},  {"you", "iou"},  {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},   {"wa", "ua"},
        {"wo", "uo"},    {"wai", "uai"}, {"wei", "uei"},   {"wan", "uan"},  {"wen", "uen"},  {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},   {"yue", "ve"},    {"yuan", "van"}, {"yun", "vn"},
    };
    const auto it = rewrites.find(syllable);
    // The view is copied into a new string, so the result does not depend on the caller's buffer;
    // a syllable without a rewrite comes back unchanged.
    return std::string(it == rewrites.end() ? syllable : it->second);
}

void MandarinBopomofoMap::sibilantIFix(std::string_view initial, std::string& final) {
    if (final != "i") return;
    if (initial == "z" || initial == "c" || initial == "s") final = "ii";
    else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") final = "iii";
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const std::string text = normalizePinyinForLookup(syllable);
    std::string initial;
    for (const auto& candidate : initials())
        if (text.compare(0, candidate.size(), candidate) == 0) {
            initial = candidate;
            break;
        }
    std::string final = text.substr(initial.size());
    sibilantIFix(initial, final);
    // Must run before the expansion below: "jun" splits into j + "un" and becomes "vn" (云).
    // Expanded first, it would turn into "uen" and then "ven", which is no key.
    if ((initial == "j" || initial == "q" || initial == "x") && !final.empty() && final[0] == 'u') final[0] = 'v';
    std::string out;
    if (!initial.empty()) {
        if (final == "ui") final = "uei";
        else if (final == "un") final = "uen";
        else if (final == "iu") final = "iou";
        out += initialMap().at(initial);
    }
    // A bare initial such as "m" skips this step and encodes as its letter alone; an unknown final
    // rejects the whole syllable.
    if (!final.empty()) {
        const auto it = finalMap().find(final);
        if (it == finalMap().end()) return std::nullopt;
        out += it->second;
    }
    // Erhua goes before the tone digit: ("hua", 1, true) gives ㄏ穵ㄦ1. A tone outside 1 to 5 adds no
    // digit.
    if (erhua) out += "ㄦ";
    if (tone >= 1 && tone <= 5) out.push_back(static_cast<char>('0' + tone));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace zuruduve
