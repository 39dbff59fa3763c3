#pragma once
// Small text helpers shared by the Spanish and French front ends.
#include <string>
#include <string_view>

namespace zuruduve::romancetext {

inline bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

inline bool contains(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

inline void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Without the stress marks ˈ (U+02C8) and ˌ (U+02CC), the UTF-8 sequences CB 88 and CB 8C.
inline std::string stripStressMarks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xCB &&
            (static_cast<unsigned char>(s[i + 1]) == 0x88 || static_cast<unsigned char>(s[i + 1]) == 0x8C)) {
            i += 2;
            continue;
        }
        out += s[i++];
    }
    return out;
}

}  // namespace zuruduve::romancetext
