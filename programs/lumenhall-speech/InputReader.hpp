#pragma once
// Reads standard input line by line until its end.
#include <functional>
#include <istream>
#include <string>

namespace lumenhall {

// Calls `onLine` for each line (without its "\n" or "\r\n") and `onEnd` once
// at the end of input. Blocks the calling thread.
void readInputLines(std::istream& input, const std::function<void(const std::string&)>& onLine,
                    const std::function<void()>& onEnd);

}  // namespace lumenhall
