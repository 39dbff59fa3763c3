#include "platform/system/SplitBackoff.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using platform::system::SplitBackoff;
using Clock = SplitBackoff::Clock;
using std::chrono::milliseconds;
using std::chrono::microseconds;

// Records `outcomes` ('L' lost, 'W' won) one microsecond apart from `t`;
// returns the time after the last.
Clock::time_point play(SplitBackoff& b, const char* outcomes, Clock::time_point t) {
    for (const char* c = outcomes; *c; ++c, t += microseconds(1)) b.record(*c == 'L', t);
    return t;
}

TEST(SplitBackoff, StaysWithTheHelpersUntilHalfTheRecentSplitsLost) {
    struct Case {
        const char* outcomes;
        bool solo;
    };
    const Case cases[] = {
        {"", false},
        {"L", false},                     // one stalled split
        {"LWWWWWWWLWWWWWWWLWWWWWWW", false},  // a stall now and then
        {"LLLLLLL", false},               // seven of the last sixteen
        {"LLLLLLLL", true},               // eight
        {"LWLWLWLWLWLWLWL", true},        // every other split
        {"LLLLWWWWWWWWWWWWWLLLL", false},  // the first four have left the history
    };
    for (const Case& c : cases) {
        SplitBackoff b;
        const auto t0 = Clock::now();
        const auto end = play(b, c.outcomes, t0);
        // A record that sends the pool solo does it from its own time; the
        // last one below is at end - 1 us.
        EXPECT_EQ(b.solo(end), c.solo) << c.outcomes;
    }
    // Once a stay is over, wins push its losses out of the history: one
    // more loss is a lone stall again.
    SplitBackoff b;
    auto t = play(b, "LLLLLLLL", Clock::now()) + SplitBackoff::kMinSolo;
    t = play(b, "WWWWWWWWWL", t);
    EXPECT_FALSE(b.solo(t));
}

// A split that woke sleeping workers is forgiven their wake-up, no more: a
// wide pool on a busy machine nearly always has a sleeper, and forgiving
// every such split kept it splitting while each split lost by milliseconds.
TEST(SplitBackoff, AWakeUpExcusesALossOfAWakeUpOnly) {
    struct Case {
        microseconds took, alone;
        bool woke;
        std::optional<bool> lost;
    };
    const Case cases[] = {
        {microseconds(10), microseconds(40), false, false},
        {microseconds(10), microseconds(40), true, false},
        {microseconds(50), microseconds(40), false, true},
        {microseconds(50), microseconds(40), true, std::nullopt},  // the wake-up
        {microseconds(140), microseconds(40), true, std::nullopt},
        {microseconds(141), microseconds(40), true, true},
        {microseconds(3000), microseconds(40), true, true},  // helpers without a CPU
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitBackoff::verdict(c.took, c.alone, c.woke), c.lost) << c.took.count() << " us against " << c.alone.count() << (c.woke ? " woke" : "");
}

TEST(SplitBackoff, AStayLastsLongerWhileSplitsKeepLosingAndShrinksWhileTheyWin) {
    SplitBackoff b;
    auto t = play(b, "LLLLLLLL", Clock::now());
    const auto first = t - microseconds(1);
    EXPECT_TRUE(b.solo(first + SplitBackoff::kMinSolo - microseconds(1)));
    EXPECT_FALSE(b.solo(first + SplitBackoff::kMinSolo));
    // The next split after the stay loses too: twice as long.
    t = first + SplitBackoff::kMinSolo;
    b.record(true, t);
    EXPECT_TRUE(b.solo(t + 2 * SplitBackoff::kMinSolo - microseconds(1)));
    EXPECT_FALSE(b.solo(t + 2 * SplitBackoff::kMinSolo));
    // Losing on and on: the stay stops growing at its maximum.
    for (int i = 0; i < 20; ++i) {
        t += SplitBackoff::kMaxSolo;
        b.record(true, t);
    }
    EXPECT_TRUE(b.solo(t + SplitBackoff::kMaxSolo - microseconds(1)));
    EXPECT_FALSE(b.solo(t + SplitBackoff::kMaxSolo));
    // Long enough winning: the history clears and the stay shrinks back to
    // its minimum (one halving per win spaced past four stays).
    for (int i = 0; i < 16; ++i) {
        t += 4 * SplitBackoff::kMaxSolo + milliseconds(1);
        b.record(false, t);
    }
    t = play(b, "LLLLLLLL", t + milliseconds(1));
    EXPECT_TRUE(b.solo(t));
    EXPECT_FALSE(b.solo(t - microseconds(1) + SplitBackoff::kMinSolo));
}

// Every split is judged while a recent one lost, a sample of them otherwise.
TEST(SplitBackoff, WaryWhileALossIsInTheHistory) {
    struct Case {
        const char* outcomes;
        bool wary;
    };
    const Case cases[] = {
        {"", false},
        {"WWWW", false},
        {"L", true},
        {"WWWWWWWWLWWWWWWW", true},   // fifteen wins after it: still remembered
        {"LWWWWWWWWWWWWWWWW", false},  // sixteen: forgotten
        {"LLLLLLLL", true},
    };
    for (const Case& c : cases) {
        SplitBackoff b;
        play(b, c.outcomes, Clock::now());
        EXPECT_EQ(b.wary(), c.wary) << c.outcomes;
    }
}

}  // namespace
