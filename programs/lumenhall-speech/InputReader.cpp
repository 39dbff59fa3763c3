/*
 * Feeds a stream's lines to one callback, then reports the end through another.
 */
#include "programs/lumenhall-speech/InputReader.hpp"

namespace lumenhall {

void readInputLines(std::istream& input, const std::function<void(const std::string&)>& onLine,
                    const std::function<void()>& onEnd) {
    std::string line;
    while (std::getline(input, line)) {
        // eof() here means the last line had no "\n", so its "\r" is content and stays.
        if (!line.empty() && line.back() == '\r' && !input.eof()) line.pop_back();
        onLine(line);
    }
    onEnd();
}

}  // namespace lumenhall
