// The standard-input protocol: which lines are commands, how fields of the
// wrong type count, the speed rule, fresh identifiers and line reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "programs/lumenhall-voice/Commands.hpp"

using lumenhall::Command;
namespace Commands = lumenhall::Commands;

// A line is judged as a whole: text after a complete object, or one byte that is not UTF-8, makes
// all of it no command. The answer is then an empty optional and not an exception.
TEST(CommandParse, OnlyObjectsWithAStringCmdAreCommands) {
    struct Case {
        const char* line;
        bool command;
    };
    const Case cases[] = {
        {R"({"cmd":"listen"})", true},
        {R"({"cmd":"anything"})", true},  // ignored later, without a reply
        {R"({"cmd":7})", false},
        {R"({"text":"hi"})", false},
        {R"(["cmd","listen"])", false},
        {R"("listen")", false},
        {"not json", false},
        {"", false},
        {R"({"cmd":"listen"} trailing)", false},
        {"{\"cmd\":\"say\",\"text\":\"\xff\"}", false},  // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(Commands::parse(c.line).has_value(), c.command) << c.line;
}

TEST(CommandParse, FieldsOfTheWrongTypeCountAsAbsent) {
    // Four fields of the wrong type leave the command itself standing; each of them just reads as
    // absent.
    auto say = Commands::parse(R"({"cmd":"say","text":5,"id":true,"voice":["x"],"speed":"fast"})");
    ASSERT_TRUE(say);
    EXPECT_EQ(say->cmd, "say");
    EXPECT_FALSE(say->text);
    EXPECT_FALSE(say->id);
    EXPECT_FALSE(say->voice);
    EXPECT_FALSE(say->speed);

    auto full = Commands::parse(R"({"cmd":"say","text":"Hi / there","id":"x1","voice":"bf_emma","speed":2})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->text, "Hi / there");
    EXPECT_EQ(full->id, "x1");
    EXPECT_EQ(full->voice, "bf_emma");
    // The line has the integer 2, which counts as a number and reads as 2.0.
    EXPECT_EQ(full->speed, 2.0);

    struct Voices {
        const char* line;
        std::optional<std::vector<std::string>> voices;
    };
    // An empty list stays distinct from an absent one. One element that is not a string makes the
    // whole list absent: ["a",3] does not become ["a"].
    const Voices voices[] = {
        {R"({"cmd":"prepare","voices":["a_one","b_two"]})", std::vector<std::string>{"a_one", "b_two"}},
        {R"({"cmd":"prepare","voices":[]})", std::vector<std::string>{}},
        {R"({"cmd":"prepare","voices":["a",3]})", std::nullopt},
        {R"({"cmd":"prepare","voices":"af_heart"})", std::nullopt},
        {R"({"cmd":"prepare"})", std::nullopt},
    };
    for (const auto& v : voices) EXPECT_EQ(Commands::parse(v.line)->voices, v.voices) << v.line;
    // The tilde comes through as written; parsing does not expand it.
    EXPECT_EQ(Commands::parse(R"({"cmd":"prepare","dir":"~/m"})")->dir, "~/m");
    EXPECT_FALSE(Commands::parse(R"({"cmd":"prepare","dir":1})")->dir);
}

// Requests without a usable meaning (absent, zero, negative, not finite) give the normal speed 1,
// while finite positive ones are limited to the range 0.25 to 4. So infinity gives 1 but 1e300
// gives 4, and 0 gives 1 but 1e-30 gives 0.25.
TEST(CommandSpeed, KeepsTheSynthesiserSafe) {
    struct Case {
        std::optional<double> requested;
        float speed;
    };
    const Case cases[] = {
        {std::nullopt, 1.0f},
        {1.0, 1.0f},
        {1.5, 1.5f},
        {0.0, 1.0f},
        {-2.0, 1.0f},
        {-0.0, 1.0f},
        {std::numeric_limits<double>::quiet_NaN(), 1.0f},
        {std::numeric_limits<double>::infinity(), 1.0f},
        {-std::numeric_limits<double>::infinity(), 1.0f},
        {1e-30, 0.25f},
        {0.1, 0.25f},
        {0.25, 0.25f},
        {4.0, 4.0f},
        {9.0, 4.0f},
        {1e300, 4.0f},
    };
    // The expected speeds are exact in binary, so plain equality works. The -99 only marks an
    // absent request in a failure message.
    for (const auto& c : cases) EXPECT_EQ(Commands::speed(c.requested), c.speed) << c.requested.value_or(-99);
}

TEST(CommandIdentifier, IsAFreshUpperCaseUuid) {
    // The fixed 4 is the version digit of a random UUID, and 8, 9, A or B its variant digit.
    static const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    const auto a = Commands::newIdentifier();
    const auto b = Commands::newIdentifier();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

namespace {

// Sends `bytes` through a pipe and notes each command as cmd or cmd=text. Writing needs its own
// thread because a pipe holds a limited amount: a line of 200000 bytes would block a writer that
// nobody reads from. Closing the write end afterwards is what tells the reader that input is over.
std::vector<std::string> readAll(const std::string& bytes, std::size_t longest = std::size_t{4} << 20) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < bytes.size()) {
            auto n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    std::vector<std::string> out;
    Commands::read(fds[0], [&](const Command& c) { out.push_back(c.cmd + (c.text ? "=" + *c.text : "")); }, longest);
    // The writer may be blocked until read() has emptied the pipe, so joining comes after it. The
    // read end closes last, as writing to a pipe without a reader raises SIGPIPE.
    writer.join();
    ::close(fds[0]);
    return out;
}

}  // namespace

TEST(CommandReader, ReadsLinesAndEndsWithQuit) {
    // No line says quit: the reader adds it at the end of input. The last command counts without
    // its line feed, a carriage return before one does no harm, and noise and blank lines yield
    // nothing.
    EXPECT_EQ(readAll("{\"cmd\":\"listen\"}\n{\"cmd\":\"say\",\"text\":\"a\"}\r\nnoise\n\n{\"cmd\":\"pause\"}"),
              (std::vector<std::string>{"listen", "say=a", "pause", "quit"}));
    EXPECT_EQ(readAll(""), (std::vector<std::string>{"quit"}));
    // A line in many pieces, and one much longer than the read buffer.
    const std::string big(200000, 'x');
    EXPECT_EQ(readAll("{\"cmd\":\"say\",\"text\":\"" + big + "\"}\n"),
              (std::vector<std::string>{"say=" + big, "quit"}));
}

TEST(CommandReader, SkipsLinesAboveTheLimit) {
    // The first line has 123 bytes against a limit of 64 and is dropped whole; reading resumes
    // after its line feed with the 14 bytes of hush.
    EXPECT_EQ(readAll("{\"cmd\":\"say\",\"text\":\"" + std::string(100, 'y') + "\"}\n{\"cmd\":\"hush\"}\n", 64),
              (std::vector<std::string>{"hush", "quit"}));
}
