#pragma once
// Renders the content of a say-as element as English words: numbers,
// ordinals, years, digit strings, dates, clock times, durations, telephone
// numbers, fractions and character-by-character reading. Never fails: what it
// cannot render comes back as text with its digits in place.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

struct SayAsInterpreter {
    // `interpretAs` is matched after lower-casing and trimming; `format` is
    // read by "date" only ("mdy" when absent).
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 std::optional<std::string_view> format = std::nullopt);

    // Ordinal words of 1 to 19 (index 0 is empty).
    static const std::array<std::string_view, 20>& ordinalWords();
    // Index 0 is empty, 1 to 12 are the capitalised month names.
    static const std::array<std::string_view, 13>& monthNames();

    static constexpr std::string_view digitPattern = "\\d+";
    static constexpr std::string_view minutePattern = "(\\d+)'";
    static constexpr std::string_view secondPattern = "(\\d+)\"";
};

}  // namespace zuruduve
