#pragma once
// A pronunciation prescribed by a phoneme element, keyed by the index of the
// word of the processed text it belongs to.
#include <string>
#include <vector>

namespace zuruduve {

struct TtsPhoneticOverride {
    int wordIndex = 0;
    std::vector<std::string> tokens;        // the ph value split at spaces
    std::vector<std::string> scalarTokens;  // one entry per code point of the ph value
    std::string raw;                        // the ph value as written
    std::string word;                       // the element's content, trimmed
    bool operator==(const TtsPhoneticOverride&) const = default;
};

}  // namespace zuruduve
