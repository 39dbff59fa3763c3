#pragma once
// One recognised SSML element: its kind with attribute values and content,
// and the byte range it covers, from the "<" of the opening tag through the
// ">" of the closing tag.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace zuruduve {

struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the attribute is absent
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    // UTF-8 byte offsets into the parsed text; always on character boundaries.
    struct Range {
        std::size_t lowerBound = 0;
        std::size_t upperBound = 0;
        bool operator==(const Range&) const = default;
    };

    TagType type;
    Range range;
    bool operator==(const SSMLParsedTag&) const = default;
};

}  // namespace zuruduve
