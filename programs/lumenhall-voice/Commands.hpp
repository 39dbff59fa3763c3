#pragma once
// The interactive mode's standard-input protocol: one JSON object per line,
// its "cmd" naming the command. A field of the wrong JSON type counts as
// absent.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenhall {

struct Command {
    std::string cmd;
    std::optional<std::string> dir;                  // "prepare"
    std::optional<std::vector<std::string>> voices;  // "prepare": an array of strings only
    std::optional<std::string> text;                 // "say"
    std::optional<std::string> id;
    std::optional<std::string> voice;
    std::optional<double> speed;  // any JSON number

    static Command named(std::string cmd) { return Command{std::move(cmd), {}, {}, {}, {}, {}, {}}; }
};

namespace Commands {

// The command of one line (without its line terminator); nullopt for a
// line that is not JSON, not an object or has no string "cmd".
std::optional<Command> parse(std::string_view line);

// The speaking speed of a "say": 1 without a number, and for one that is
// not finite or not above zero; others kept within 0.25 to 4.
float speed(std::optional<double> requested);

// A fresh random identifier, 36 characters: upper-case hexadecimal in the
// 8-4-4-4-12 form.
std::string newIdentifier();

// Reads `fd` to its end, a line at a time (a line feed, or a carriage return
// and a line feed, ends one), handing each command to `handle`; at the end
// of input hands over "quit". Lines longer than `longestLine` bytes are
// skipped like any unreadable line.
void read(int fd, const std::function<void(const Command&)>& handle, std::size_t longestLine = std::size_t{4} << 20);

}  // namespace Commands

}  // namespace lumenhall
