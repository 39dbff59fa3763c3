/*
 * Checks the program's event loop and its line reader. The first two loop tests use a manual clock
 * and call runDue themselves, so timers fire without real waiting; the third runs the loop on the
 * system clock with another thread posting to it. The reader tests feed a string stream and record
 * each line and the single end notification.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "programs/lumenhall-speech/InputReader.hpp"
#include "programs/lumenhall-speech/RunLoop.hpp"
#include "tests/programs/lumenhall-speech/SpeechFakes.hpp"

using namespace speechtest;

TEST(SpeechRunLoop, RunsPostsInOrderAndTimersAtTheirTimes) {
    FakeClock clock;
    RunLoop loop(clock);
    std::vector<std::string> ran;
    // The later timer is scheduled first, so the order seen below must come from the deadlines and
    // not from the order of scheduling.
    loop.scheduleAfter(2, [&] { ran.push_back("t2"); });
    loop.scheduleAfter(1, [&] { ran.push_back("t1"); });
    loop.post([&] { ran.push_back("p1"); });
    loop.post([&] {
        ran.push_back("p2");
        loop.post([&] { ran.push_back("p3"); });  // due now: runs in the same pass
    });
    // The count includes p3, which was posted while the pass was running. The timers don't count,
    // since the clock hasn't moved.
    EXPECT_EQ(loop.runDue(), 3u);
    EXPECT_EQ(ran, (std::vector<std::string>{"p1", "p2", "p3"}));
    clock.set(clock.now() + secondsToDuration(1));
    loop.runDue();
    EXPECT_EQ(ran.back(), "t1");
    clock.set(clock.now() + secondsToDuration(1));
    loop.runDue();
    EXPECT_EQ(ran.back(), "t2");
    EXPECT_FALSE(loop.nextDeadline());
}

TEST(SpeechRunLoop, CancelledTimersNeverRun) {
    FakeClock clock;
    RunLoop loop(clock);
    int fired = 0;
    auto a = loop.scheduleAfter(1, [&] { fired += 1; });
    loop.scheduleAfter(1, [&] { fired += 10; });
    loop.cancel(a);
    // Cancelling the same timer twice, or an id that was not handed out here, must leave the other
    // timer alone. The differing increments make 10 mean that only the second one ran.
    loop.cancel(a);
    loop.cancel(12345);
    clock.set(clock.now() + secondsToDuration(5));
    loop.runDue();
    EXPECT_EQ(fired, 10);
}

TEST(SpeechRunLoop, RunDrivesWorkPostedFromOtherThreadsUntilQuit) {
    SystemClock clock;
    RunLoop loop(clock);
    std::atomic<int> count{0};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) loop.post([&] { ++count; });
        // Scheduled after the hundred posts, so all of them are queued before the timer that ends
        // run() exists.
        loop.scheduleAfter(0.01, [&] { loop.quit(); });
    });
    loop.run();
    poster.join();
    EXPECT_EQ(count.load(), 100);
}

TEST(SpeechInputReader, GivesEachLineWithoutItsEndingThenTheEnd) {
    std::istringstream in("stop\r\n  stop \nSTOP\n\nlast without newline");
    std::vector<std::string> lines;
    int ends = 0;
    lumenhall::readInputLines(in, [&](const std::string& l) { lines.push_back(l); }, [&] { ++ends; });
    // The carriage return goes with the newline, other spaces stay, a blank line is still a line,
    // and the last one counts without a newline.
    EXPECT_EQ(lines, (std::vector<std::string>{"stop", "  stop ", "STOP", "", "last without newline"}));
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(lumenhall::isStopLine(lines[0]));
    // Surrounding spaces are ignored when looking for "stop", but case matters and an embedded
    // newline is not trimmed.
    EXPECT_TRUE(lumenhall::isStopLine(lines[1]));
    EXPECT_FALSE(lumenhall::isStopLine(lines[2]));
    EXPECT_FALSE(lumenhall::isStopLine("stop\n"));
    EXPECT_FALSE(lumenhall::isStopLine("st\xffop"));
}

TEST(SpeechInputReader, EmptyInputIsOnlyTheEnd) {
    std::istringstream in("");
    int lines = 0, ends = 0;
    lumenhall::readInputLines(in, [&](const std::string&) { ++lines; }, [&] { ++ends; });
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(ends, 1);
}
