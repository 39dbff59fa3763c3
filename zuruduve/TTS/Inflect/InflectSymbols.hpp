#pragma once
// The Inflect symbol table: IPA text to the encoder's token ids. A symbol's
// id is its position among 178 Unicode scalars: the pad "_", punctuation and
// space, ASCII letters, then IPA letters, modifiers and intonation arrows.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zuruduve {

struct InflectSymbols {
    InflectSymbols() = delete;

    static constexpr std::size_t count = 178;
    // Every symbol in id order. The apostrophe stands at 174 and 176; the
    // later position wins, so 174 is never produced.
    static const std::array<char32_t, count>& symbols();

    // The id of every scalar of the text found in the table, in order; other
    // scalars are dropped.
    static std::vector<std::int32_t> sequence(std::string_view text);
    // 0, x0, 0, x1, ..., 0, x(n-1), 0; the empty array gives {0}.
    static std::vector<std::int32_t> intersperse(const std::vector<std::int32_t>& ids);
};

}  // namespace zuruduve
