#pragma once
// Reading a program's event output in tests: its lines, and a line without
// its time stamp so the rest can be compared byte for byte.
#include <regex>
#include <string>
#include <vector>

namespace eventlines {

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

inline std::string withoutTime(const std::string& line) {
    static const std::regex t(R"(^(\{"type":"[a-z]+"),"t":[0-9]+(,.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, t)) return "no integer t in second place: " + line;
    return m[1].str() + m[2].str();
}

}  // namespace eventlines
