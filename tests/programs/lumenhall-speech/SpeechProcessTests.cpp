/*
 * Runs lumenhall-speech as a child process and checks the JSON lines it prints and its exit
 * status. An environment variable points the program at a WAV file in place of a microphone, and
 * for the successful runs espeak-ng first speaks the numbers one to ten into that file. Such a run
 * begins with a ready line and ends with a final line and status 0; the failing runs print a
 * single error line and end with 3 or 1. The environment has to be set before InteractiveProcess
 * is constructed, because a child takes its environment when it starts.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "programs/lumenhall-speech/FileMicrophone.hpp"
#include "tests/support/InteractiveProcess.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/TempDirectory.hpp"

using testsupport::InteractiveProcess;
using testsupport::ScopedEnvironment;

namespace {

std::filesystem::path program() { return testsupport::programPath("lumenhall-speech"); }

// Speech made by espeak-ng's American voice at 150 words a minute, at its
// own rate (22050 Hz mono).
std::filesystem::path spokenWav(const testsupport::TempDirectory& dir, const std::string& text) {
    auto path = dir / "spoken.wav";
    // Path and text each stand between single quotes for the shell, so neither may contain an
    // apostrophe.
    std::string command = "espeak-ng -v en-us -s 150 -w '" + path.string() + "' '" + text + "' >/dev/null 2>&1";
    int rc = std::system(command.c_str());
    // An ASSERT_ macro can't be used in a function that returns a value, so a failed command is
    // recorded and the test goes on.
    EXPECT_EQ(rc, 0) << "espeak-ng is needed: " << command;
    return path;
}

nlohmann::json parse(const std::string& line) {
    // The last argument turns exceptions off: a malformed line gives a discarded value, and the
    // check below can then show the line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    return j;
}

}  // namespace

namespace {

// The words of `text` (lower case, split at blanks) that are among `words`.
std::size_t wordsAmong(const std::string& text, const std::set<std::string>& words) {
    std::istringstream in(text);
    std::size_t n = 0;
    // A set counts 0 or 1, so each occurrence adds one: "one two two" gives 3, while "Two" or
    // "two," gives nothing.
    for (std::string w; in >> w;) n += words.count(w);
    return n;
}

}  // namespace

TEST(SpeechProcess, RecognisesSpokenAudioFromAFileAndEndsWithAFinal) {
    testsupport::TempDirectory dir;
    auto wav = spokenWav(dir, "one two three four five six seven eight nine ten");
    const std::set<std::string> spoken{"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
    ScopedEnvironment env;
    env.set(lumenhall::FileMicrophone::environmentVariable, wav.string());
    InteractiveProcess p(program(), {"en-US"});
    auto first = p.readLine(60);
    ASSERT_TRUE(first) << p.standardError();
    EXPECT_EQ(*first, R"({"type":"ready"})");
    // Standard input stays open: the pause after the last partial ends listening.
    auto rest = p.readRemainingLines(90);
    ASSERT_FALSE(rest.empty()) << p.standardError();
    std::size_t heardInPartials = 0;
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        auto j = parse(rest[i]);
        EXPECT_EQ(j.value("type", ""), "partial") << rest[i];
        ASSERT_TRUE(j["text"].is_string()) << rest[i];
        // Keeps the best single partial, not a sum: three partials with one word each would not
        // pass.
        heardInPartials = std::max(heardInPartials, wordsAmong(j["text"], spoken));
    }
    auto last = parse(rest.back());
    EXPECT_EQ(last.value("type", ""), "final") << rest.back();
    ASSERT_TRUE(last["text"].is_string()) << rest.back();
    // The recogniser is no match for a person, but it hears the counting.
    EXPECT_GE(wordsAmong(last["text"], spoken), 3u) << rest.back();
    EXPECT_GE(heardInPartials, 3u) << "no partial heard the counting";
    EXPECT_EQ(p.wait(30), 0);
}

TEST(SpeechProcess, StopOnStandardInputEndsListening) {
    testsupport::TempDirectory dir;
    auto wav = spokenWav(dir, "one two three four five six seven eight nine ten");
    ScopedEnvironment env;
    env.set(lumenhall::FileMicrophone::environmentVariable, wav.string());
    // No locale is passed as an argument here, so LANG has to decide; the other three variables
    // would outrank it.
    env.unset("LC_ALL").unset("LC_MESSAGES").unset("LANGUAGE").set("LANG", "C.UTF-8");
    InteractiveProcess p(program(), {});
    auto first = p.readLine(60);
    ASSERT_TRUE(first) << p.standardError();
    EXPECT_EQ(*first, R"({"type":"ready"})");
    ASSERT_TRUE(p.write(" \tstop\t\n"));
    auto rest = p.readRemainingLines(60);
    ASSERT_FALSE(rest.empty());
    // How many partials come before the stop depends on timing, so only the last line is checked.
    EXPECT_EQ(parse(rest.back()).value("type", ""), "final") << rest.back();
    EXPECT_EQ(p.wait(30), 0);
}

TEST(SpeechProcess, ALocaleWithoutAnyModelIsExitThree) {
    ScopedEnvironment env;
    env.unset("LC_ALL").unset("LC_MESSAGES").unset("LANGUAGE").set("LANG", "xx_YY.UTF-8");
    InteractiveProcess p(program(), {"xx-YY/Test", "ignored"});
    auto lines = p.readRemainingLines(60);
    // Compared as raw text, since parsing would turn \/ into / and lose the difference. The name
    // comes from the first argument, not from LANG.
    EXPECT_EQ(lines, std::vector<std::string>{
                         R"({"type":"error","message":"Speech recognition isn't available for xx-YY\/Test right now."})"});
    EXPECT_EQ(p.wait(30), 3);
}

TEST(SpeechProcess, AnInputFileThatDoesNotOpenIsExitOne) {
    testsupport::TempDirectory dir;
    ScopedEnvironment env;
    env.set(lumenhall::FileMicrophone::environmentVariable, (dir / "missing.wav").string());
    env.unset("LC_ALL").unset("LC_MESSAGES").unset("LANGUAGE").set("LANG", "C.UTF-8");
    InteractiveProcess p(program(), {});
    auto lines = p.readRemainingLines(60);
    ASSERT_EQ(lines.size(), 1u);
    auto j = parse(lines[0]);
    EXPECT_EQ(j.value("type", ""), "error");
    // A search with rfind from position 0 can only match at the start, so the reason that follows
    // stays open.
    EXPECT_EQ(j.value("message", "").rfind("The microphone could not start: ", 0), 0u) << lines[0];
    EXPECT_EQ(p.wait(30), 1);
}
