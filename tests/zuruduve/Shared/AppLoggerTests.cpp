/*
 * Checks how a log message travels from an AppLogger call to its two outputs. The process-wide
 * minimum level decides first whether a message goes on at all; what passes reaches the system
 * log, read here through LogCapture, and from warning upwards also standard error, if the mirror
 * is on. LogConsole writes to standard error directly and heeds neither setting. Because the
 * settings are shared by the whole process, the fixture puts them back after each test. Console
 * lines begin with a time, which the helpers cut off before comparing.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardStreamCapture.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

using zuruduve::AppLogger;
using zuruduve::LogConsole;
using Level = AppLogger::Level;

namespace {

// Every test leaves the process-wide settings as it found them (the defaults).
class AppLoggerTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a raised level or a muted mirror can't leak
    // into the next one. defaultSubsystem is not reset here; the test that changes it must restore
    // it.
    void TearDown() override {
        AppLogger::setMinimumLevel(Level::debug);
        AppLogger::setMirrorsToConsole(true);
    }
};

// getline drops the newline and adds no empty entry after the last one, so "a\nb\n" gives two
// lines and empty text gives none. A blank line in the middle does count.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The time is the one part of a line that a test cannot know in advance.
const std::regex kTime(R"(^\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}\] )");

// A line without a valid time comes back with a tag in front, so the caller's comparison fails and
// shows the whole line.
std::string withoutTime(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, kTime)) return "<no time prefix>" + line;
    return line.substr(static_cast<std::size_t>(m.length(0)));
}

}  // namespace

// Warning and error share one system log type, so a level can't be recovered from its type.
TEST(AppLoggerLevel, RawValuesAndNames) {
    struct Row {
        int raw;
        Level level;
        const char* name;
        AppLogger::SystemLogType type;
    } rows[] = {
        {0, Level::debug, "DEBUG", AppLogger::SystemLogType::debug},
        {1, Level::info, "INFO", AppLogger::SystemLogType::info},
        {2, Level::notice, "NOTICE", AppLogger::SystemLogType::standard},
        {3, Level::warning, "WARN", AppLogger::SystemLogType::error},
        {4, Level::error, "ERROR", AppLogger::SystemLogType::error},
        {5, Level::fault, "FAULT", AppLogger::SystemLogType::fault},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(AppLogger::levelFromRawValue(r.raw), r.level) << r.raw;
        EXPECT_EQ(AppLogger::rawValue(r.level), r.raw);
        EXPECT_STREQ(AppLogger::consoleName(r.level), r.name);
        EXPECT_EQ(AppLogger::systemLogType(r.level), r.type) << r.name;
    }
    // Values outside 0 to 5 give no level; they are not clamped to the nearest one.
    for (int raw : {-1, 6, 7, 100, INT_MIN, INT_MAX}) EXPECT_EQ(AppLogger::levelFromRawValue(raw), std::nullopt) << raw;
}

// Runs through all 36 ordered pairs, equal ones included, so that every operator agrees with the
// raw numbers.
TEST(AppLoggerLevel, OrderedByRawValue) {
    const Level all[] = {Level::debug, Level::info, Level::notice, Level::warning, Level::error, Level::fault};
    for (Level a : all) {
        for (Level b : all) {
            int ra = AppLogger::rawValue(a), rb = AppLogger::rawValue(b);
            EXPECT_EQ(a < b, ra < rb);
            EXPECT_EQ(a <= b, ra <= rb);
            EXPECT_EQ(a > b, ra > rb);
            EXPECT_EQ(a >= b, ra >= rb);
            EXPECT_EQ(a == b, ra == rb);
        }
    }
}

TEST_F(AppLoggerTest, DefaultsAreDebugWithMirror) {
    EXPECT_EQ(AppLogger::minimumLevel(), Level::debug);
    EXPECT_TRUE(AppLogger::mirrorsToConsole());
    AppLogger::Configuration expected{Level::debug, true};
    EXPECT_EQ(AppLogger::configuration(), expected);
    // Each field is changed on its own, which shows that the comparison looks at both.
    EXPECT_NE(AppLogger::configuration(), (AppLogger::Configuration{Level::debug, false}));
    EXPECT_NE(AppLogger::configuration(), (AppLogger::Configuration{Level::info, true}));
}

TEST_F(AppLoggerTest, NoticeGoesToTheSystemLogOnlyAndWarningAlsoToStandardError) {
    testsupport::LogCapture log;
    AppLogger logger("ModelHub");
    testsupport::StandardStreamCapture err;
    logger.notice("listing done");
    logger.warning("rate limited, retrying in 2.0s");
    std::string text = err.text();

    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Level::notice);
    EXPECT_EQ(AppLogger::systemLogType(entries[0].level), AppLogger::SystemLogType::standard);
    EXPECT_EQ(entries[0].category, "ModelHub");
    EXPECT_EQ(entries[0].message, "listing done");
    EXPECT_EQ(entries[1].level, Level::warning);
    EXPECT_EQ(AppLogger::systemLogType(entries[1].level), AppLogger::SystemLogType::error);

    auto ls = lines(text);
    ASSERT_EQ(ls.size(), 1u) << text;
    EXPECT_EQ(withoutTime(ls[0]), "[WARN] [Zuruduve.ModelHub] rate limited, retrying in 2.0s");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

// The console has its own threshold at warning. These three pass the minimum level of debug and
// are logged, yet print nothing.
TEST_F(AppLoggerTest, EveryLevelBelowWarningStaysOffTheConsole) {
    testsupport::LogCapture log;
    AppLogger logger("Quiet");
    testsupport::StandardStreamCapture err;
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    EXPECT_EQ(err.text(), "");
    ASSERT_EQ(log.entries().size(), 3u);
    EXPECT_EQ(log.entries()[0].level, Level::debug);
    EXPECT_EQ(log.entries()[1].level, Level::info);
}

TEST_F(AppLoggerTest, ConsoleLinesForWarningErrorAndFault) {
    AppLogger logger("AsrManager");
    testsupport::StandardStreamCapture err;
    logger.warning("w");
    logger.error("e");
    logger.fault("f");
    auto ls = lines(err.text());
    ASSERT_EQ(ls.size(), 3u);
    EXPECT_EQ(withoutTime(ls[0]), "[WARN] [Zuruduve.AsrManager] w");
    EXPECT_EQ(withoutTime(ls[1]), "[ERROR] [Zuruduve.AsrManager] e");
    EXPECT_EQ(withoutTime(ls[2]), "[FAULT] [Zuruduve.AsrManager] f");
}

// The minimum level is applied ahead of both outputs and is inclusive: error itself still passes,
// while notice and warning reach neither.
TEST_F(AppLoggerTest, MinimumLevelErrorDropsWarningsEverywhere) {
    AppLogger::setMinimumLevel(Level::error);
    EXPECT_EQ(AppLogger::minimumLevel(), Level::error);
    testsupport::LogCapture log;
    AppLogger logger("Gate");
    testsupport::StandardStreamCapture err;
    logger.notice("n");
    logger.warning("w");
    logger.error("e");
    logger.fault("f");
    auto ls = lines(err.text());
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(withoutTime(ls[0]), "[ERROR] [Zuruduve.Gate] e");
    EXPECT_EQ(withoutTime(ls[1]), "[FAULT] [Zuruduve.Gate] f");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "e");
    EXPECT_EQ(entries[1].message, "f");
}

// The mirror affects just the console copy; all four messages, debug included, are still recorded.
TEST_F(AppLoggerTest, MirrorOffSilencesStandardErrorButNotTheSystemLog) {
    AppLogger::setMirrorsToConsole(false);
    EXPECT_FALSE(AppLogger::mirrorsToConsole());
    testsupport::LogCapture log;
    AppLogger logger("Mirror");
    testsupport::StandardStreamCapture err;
    logger.debug("d");
    logger.warning("w");
    logger.error("e");
    logger.fault("f");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(log.entries().size(), 4u);
}

// A logger keeps the subsystem it was built with: changing the default later affects new loggers
// only, and one passed explicitly wins over the default.
TEST_F(AppLoggerTest, SubsystemIsReadWhenTheLoggerIsMade) {
    const std::string original = AppLogger::defaultSubsystem;
    EXPECT_EQ(original, "com.vuzudarad");
    AppLogger before("Before");
    AppLogger::defaultSubsystem = "org.example.test";
    AppLogger after("After");
    AppLogger explicitOne("com.other", "Explicit");
    // Restored before the first ASSERT, since an early return from there would leave the changed
    // default in place for later tests.
    AppLogger::defaultSubsystem = original;

    EXPECT_EQ(before.subsystem(), "com.vuzudarad");
    EXPECT_EQ(after.subsystem(), "org.example.test");
    EXPECT_EQ(explicitOne.subsystem(), "com.other");
    EXPECT_EQ(explicitOne.category(), "Explicit");

    testsupport::LogCapture log;
    testsupport::StandardStreamCapture err;
    before.info("x");
    after.warning("y");
    std::string text = err.text();
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "com.vuzudarad");
    EXPECT_EQ(entries[1].subsystem, "org.example.test");
    // The subsystem never appears in the console line.
    EXPECT_EQ(withoutTime(lines(text).at(0)), "[WARN] [Zuruduve.After] y");
}

TEST_F(AppLoggerTest, EmptyCategoryAndMultiLineMessages) {
    AppLogger empty("");
    AppLogger multi("Multi");
    testsupport::StandardStreamCapture err;
    empty.warning("m");
    // The message is written as it is, with one time prefix for the whole of it. Its own final
    // newline stays and the logger adds another, hence the two at the end. Splitting with lines()
    // would hide that, so the raw text is taken apart by hand.
    multi.error("first\nsecond\n");
    std::string text = err.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kTime));
    std::string rest = text.substr(static_cast<std::size_t>(m.length(0)));
    // Without any newline, npos + 1 wraps to 0 and firstLine is empty, so the next check fails.
    std::string firstLine = rest.substr(0, rest.find('\n') + 1);
    EXPECT_EQ(firstLine, "[WARN] [Zuruduve.] m\n");
    std::string second = rest.substr(firstLine.size());
    ASSERT_TRUE(std::regex_search(second, m, kTime));
    EXPECT_EQ(second.substr(static_cast<std::size_t>(m.length(0))), "[ERROR] [Zuruduve.Multi] first\nsecond\n\n");
}

// consoleLine returns the finished line with its newline, and characters outside ASCII pass
// through unchanged.
TEST_F(AppLoggerTest, ConsoleLineBytes) {
    std::string line = AppLogger::consoleLine(Level::warning, "ModelHub", "héllo ▁ 16000.0");
    EXPECT_EQ(withoutTime(line), "[WARN] [Zuruduve.ModelHub] héllo ▁ 16000.0\n");
    EXPECT_TRUE(std::regex_search(line, kTime));
}

TEST_F(AppLoggerTest, ConsoleTimeIsLocalWallClockWithMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point when{milliseconds(1700000000123LL)};  // 2023-11-14 22:13:20.123 UTC
    {
        // The C library may keep the old zone until tzset is called, so each change of TZ is
        // followed by one. The block must close before the final tzset, so that tz is gone by
        // then.
        testsupport::ScopedEnvironment tz("TZ", "UTC");
        tzset();
        EXPECT_EQ(AppLogger::consoleTime(when), "22:13:20.123");
        EXPECT_EQ(AppLogger::consoleTime(system_clock::time_point{milliseconds(7)}), "00:00:00.007");
        // One millisecond before the epoch must round down to the previous second with 999 left
        // over. Truncating towards zero would give second 0 and a remainder of -1.
        EXPECT_EQ(AppLogger::consoleTime(system_clock::time_point{milliseconds(-1)}), "23:59:59.999");
        // POSIX zone strings count west as positive, so -2 lies east: 22:13 plus two hours is
        // 00:13 on the next day.
        tz.set("TZ", "XYZ-2");  // two hours east of UTC
        tzset();
        EXPECT_EQ(AppLogger::consoleTime(when), "00:13:20.123");
    }
    tzset();  // back to the process's own zone
}

// Both settings are at their strictest here, yet even a debug line is printed.
TEST_F(AppLoggerTest, LogConsoleWritesEveryLevelRegardlessOfSettings) {
    AppLogger::setMirrorsToConsole(false);
    AppLogger::setMinimumLevel(Level::fault);
    LogConsole console;
    testsupport::StandardStreamCapture err;
    console.write(Level::debug, "Console", "hello");
    console.write(Level::notice, "Console", "there");
    auto ls = lines(err.text());
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(withoutTime(ls[0]), "[DEBUG] [Zuruduve.Console] hello");
    EXPECT_EQ(withoutTime(ls[1]), "[NOTICE] [Zuruduve.Console] there");
}

TEST_F(AppLoggerTest, ConcurrentWarningsKeepEachLineWhole) {
    AppLogger logger("Threads");
    testsupport::StandardStreamCapture err;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; logger can be a reference,
        // as it outlives the joins below.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 50; ++i) logger.warning("thread " + std::to_string(t) + " message " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    auto ls = lines(err.text());
    // 8 threads times 50 messages. Two lines run together would lower the count or fail the full
    // match below, which does not depend on the order of the threads.
    ASSERT_EQ(ls.size(), 400u);
    const std::regex whole(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] \[WARN\] \[Zuruduve\.Threads\] thread \d message \d+$)");
    for (const auto& l : ls) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

// Unlike the subsystem, the minimum level is looked up at each call, so a logger made earlier
// follows the change at once.
TEST_F(AppLoggerTest, SettingsChangeForLoggersAlreadyMade) {
    AppLogger logger("Late");
    testsupport::LogCapture log;
    logger.info("one");
    AppLogger::setMinimumLevel(Level::notice);
    logger.info("two");
    logger.notice("three");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "one");
    EXPECT_EQ(entries[1].message, "three");
}

// When standard error can't be written, both writers report the reason on standard output, each in
// its own wording, and the program carries on.
TEST_F(AppLoggerTest, FailedStandardErrorWriteIsReportedOnStandardOutput) {
    AppLogger logger("Broken");
    LogConsole console;
    testsupport::StandardStreamCapture out(1);
    // The copy is the only way back to the real standard error, so it is checked before descriptor
    // 2 is closed.
    int saved = dup(2);
    ASSERT_GE(saved, 0);
    // Writes to 2 now fail with EBADF. Nothing may open a file before dup2 below: it could be
    // given the free number 2, and the writes would then succeed.
    close(2);
    logger.warning("lost");
    console.write(Level::info, "Broken", "lost too");
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(out.text(),
              "Failed to write to stderr: Bad file descriptor\n"
              "Fatal: Failed to write to standard error. Underlying error: Bad file descriptor\n");
}
