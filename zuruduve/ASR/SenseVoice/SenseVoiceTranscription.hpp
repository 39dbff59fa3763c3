#pragma once
// A SenseVoice result: the text without tags, the detected language and
// every "<|...|>" tag in order.
#include <optional>
#include <string>
#include <vector>

namespace zuruduve {

struct SenseVoiceTranscription {
    std::string text;
    std::optional<std::string> language;
    std::vector<std::string> tags;

    bool operator==(const SenseVoiceTranscription&) const = default;
};

}  // namespace zuruduve
