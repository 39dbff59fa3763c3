/*
 * Turns the bytes of a descriptor into commands: read cuts them into lines, parse makes a Command
 * or nothing of each, and the handler runs on the reading thread before the next line is taken.
 * Lines that do not parse are dropped without a report. The two remaining functions stand apart,
 * one bounding a requested speed and the other making random identifiers.
 */
#include "programs/lumenhall-voice/Commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>

namespace lumenhall::Commands {

namespace {

std::optional<std::string> stringField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<Command> parse(std::string_view line) {
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(line.begin(), line.end());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    auto cmd = stringField(object, "cmd");
    if (!cmd) return std::nullopt;

    Command command = Command::named(std::move(*cmd));
    command.dir = stringField(object, "dir");
    command.text = stringField(object, "text");
    command.id = stringField(object, "id");
    command.voice = stringField(object, "voice");
    if (auto it = object.find("voices"); it != object.end() && it->is_array()) {
        std::vector<std::string> voices;
        // One element of another type makes the whole field absent: ["a", 1] leaves voices unset,
        // while [] sets it to an empty list.
        bool allStrings = true;
        for (const auto& v : *it) {
            if (!v.is_string()) {
                allStrings = false;
                break;
            }
            voices.push_back(v.get<std::string>());
        }
        if (allStrings) command.voices = std::move(voices);
    }
    if (auto it = object.find("speed"); it != object.end() && it->is_number()) command.speed = it->get<double>();
    return command;
}

float speed(std::optional<double> requested) {
    // Anything else would reach the synthesiser as a division by zero or
    // an endless stretch of audio.
    if (!requested || !std::isfinite(*requested) || *requested <= 0) return 1.0f;
    // Clamping before the narrowing keeps huge values in float's range: 1e300 becomes 4 and 0.1
    // becomes 0.25.
    return static_cast<float>(std::clamp(*requested, 0.25, 4.0));
}

std::string newIdentifier() {
    // Each thread seeds its own generator, so concurrent callers need no lock.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::array<std::uint8_t, 16> bytes;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t r = generator();
        for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits and forces the top two to 10, so 0xFF becomes 0xBF and the 17th digit
    // is 8, 9, A or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

void read(int fd, const std::function<void(const Command&)>& handle, std::size_t longestLine) {
    std::string line;
    bool overlong = false;
    std::array<char, 65536> buffer;
    auto finishLine = [&] {
        if (!overlong) {
            std::string_view text = line;
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (auto command = parse(text)) handle(*command);
        }
        line.clear();
        overlong = false;
    };
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* p = buffer.data();
        const char* end = p + n;
        while (p < end) {
            const char* newline = std::find(p, end, '\n');
            if (!overlong) {
                // A line can span several reads, so its pieces collect here. Checking the size
                // after each piece limits the text held to longestLine plus one buffer; once over,
                // the rest is ignored until a line feed lets finishLine clear the flag.
                line.append(p, newline);
                if (line.size() > longestLine) {
                    overlong = true;
                    line.clear();
                }
            }
            if (newline == end) break;
            finishLine();
            p = newline + 1;
        }
    }
    // A last line without its line feed still counts.
    if (!line.empty()) finishLine();
    // A read error other than EINTR also leads here, and so does input that already held a "quit"
    // line, so the handler can see the command twice.
    handle(Command::named("quit"));
}

}  // namespace lumenhall::Commands
