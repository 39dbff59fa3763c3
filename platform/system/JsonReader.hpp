#pragma once
// The one way to read a JSON document that came from outside the program (a
// download, a file in a model folder, a hub reply). Nesting is bounded while
// the text is parsed, so no later walk over the value (a copy, a comparison,
// a dump) can run out of stack on a hostile file, and the value is built by
// moving, never by copying a member.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::system {

class JsonReader {
public:
    // Arrays and objects nested deeper than this fail as a syntax error; real
    // files stay below a dozen levels.
    static constexpr std::size_t maxDepth = 256;

    // As nlohmann::json::parse(text): a syntax error, trailing content or too
    // deep a nesting throws nlohmann::json::parse_error; with
    // `allowExceptions` false the result is a discarded value instead.
    static nlohmann::json parse(std::string_view text, bool allowExceptions = true);

    // The members of a top-level object in file order, each key once: a
    // repeated key keeps its first place and takes the later value (the rule
    // of nlohmann::ordered_json, found here by a keyed hash instead of a
    // linear search per key). Nothing when the document is valid JSON but not an
    // object; errors as parse().
    using Member = std::pair<std::string, nlohmann::json>;
    static std::optional<std::vector<Member>> parseObjectMembers(std::string_view text);
};

}  // namespace platform::system
