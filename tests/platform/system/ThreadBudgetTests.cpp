// Sizing of the worker pool from the CPUs the process is given.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/system/ThreadBudget.hpp"
#include "tests/support/ScopedEnvironment.hpp"

using namespace platform::system;

// The text holds a quota and a period, and the result is their quotient in CPUs: 150000 / 100000
// gives 1.5. "max" means no limit and gives the same empty result as malformed text, so callers
// cannot tell the two apart.
TEST(ThreadBudget, ParsesCgroupV2CpuMax) {
    const struct {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2.0},
        {"150000 100000", 1.5},
        {"50000 100000\n", 0.5},
        {"100000", std::nullopt},          // no period
        {"", std::nullopt},
        {"abc 100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"-1 100000", std::nullopt},
        {"100000 100000 7", std::nullopt},  // trailing field
    };
    for (const auto& c : cases) EXPECT_EQ(parseCgroupCpuMax(c.text), c.want) << '"' << c.text << '"';
}

// Version 1 keeps quota and period in separate files, hence two arguments. A quota of -1 means
// unlimited. Fractions such as 0.25 are kept here and rounded later by threadBudget.
TEST(ThreadBudget, ParsesCgroupV1Quota) {
    EXPECT_EQ(parseCgroupCfsQuota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(parseCgroupCfsQuota("300000\n", "100000\n"), 3.0);
    EXPECT_EQ(parseCgroupCfsQuota("25000", "100000"), 0.25);
    EXPECT_EQ(parseCgroupCfsQuota("x", "100000"), std::nullopt);
    EXPECT_EQ(parseCgroupCfsQuota("100000", ""), std::nullopt);
}

// The whole text must be decimal digits, with no sign, space or suffix. Leading zeros do not mean
// octal, so "064" is 64. Zero is refused, as is a number too large for 64 bits.
TEST(ThreadBudget, ParsesTheThreadSetting) {
    const struct {
        const char* text;
        std::optional<std::size_t> want;
    } cases[] = {
        {"4", 4}, {"1", 1}, {"064", 64}, {"0", std::nullopt}, {"-2", std::nullopt}, {"", std::nullopt},
        {"4x", std::nullopt}, {" 4", std::nullopt}, {"+4", std::nullopt}, {"2.5", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseThreadSetting(c.text), c.want) << '"' << c.text << '"';
}

TEST(ThreadBudget, FindsTheCgroupOfEachVersion) {
    const auto v2 = parseProcCgroup("0::/user.slice/user-1000.slice/session-3.scope\n");
    EXPECT_EQ(v2.unified, "/user.slice/user-1000.slice/session-3.scope");
    EXPECT_EQ(v2.cpu, std::nullopt);
    // A version 1 line is chosen by its controller list, where "cpu" must be a whole entry:
    // "cpu,cpuacct" counts, "cpuset" below does not. Version 2 has an empty list.
    const auto v1 = parseProcCgroup("12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n");
    EXPECT_EQ(v1.unified, std::nullopt);
    EXPECT_EQ(v1.cpu, "/docker/abc");
    const auto none = parseProcCgroup("garbage\n3:cpuset:/x\n");
    EXPECT_EQ(none.unified, std::nullopt);
    EXPECT_EQ(none.cpu, std::nullopt);
}

// The result is the smallest limit present, with the quota rounded up first and a floor of one:
// 1.5 gives 2, 0.25 gives 1, and an empty mask still gives 1.
TEST(ThreadBudget, TakesTheTightestLimit) {
    const struct {
        std::size_t affinity;
        std::optional<double> quota;
        std::optional<std::size_t> setting;
        std::size_t want;
    } cases[] = {
        {8, std::nullopt, std::nullopt, 8},
        {1, std::nullopt, std::nullopt, 1},   // taskset -c 0
        {8, 2.0, std::nullopt, 2},            // container with 2 CPUs
        {8, 1.5, std::nullopt, 2},            // partial CPU rounds up
        {8, 0.25, std::nullopt, 1},
        {4, 16.0, std::nullopt, 4},           // quota above the mask
        {8, std::nullopt, 3, 3},              // setting caps
        {2, std::nullopt, 16, 2},             // setting never raises
        {8, 4.0, 6, 4},
        {0, std::nullopt, std::nullopt, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(threadBudget(c.affinity, c.quota, c.setting), c.want) << c.affinity << " cpus, setting " << c.setting.value_or(0);
}

TEST(ThreadBudget, CountsTheAffinityMaskOfTheCaller) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(affinityCpuCount(), static_cast<std::size_t>(CPU_COUNT(&all)));
    // Starts from a CPU the mask already allows, since pinning to one outside it could fail.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    std::size_t pinned = 0;
    // Linux keeps affinity per thread, so pinning a short-lived thread leaves the test's own mask
    // alone. If pinning fails, pinned stays 0 and the check after the join reports it.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = affinityCpuCount();
    }).join();
    EXPECT_EQ(pinned, 1u);
}

TEST(ThreadBudget, TheSettingCapsTheProcessBudgetAndMalformedValuesFallBack) {
    // The budget without a setting is worked out first, as the value that a too large, malformed
    // or absent setting must fall back to.
    const std::size_t machine = threadBudget(affinityCpuCount(), cgroupCpuQuota(), std::nullopt);
    testsupport::ScopedEnvironment env("ZURUDUVE_THREADS", "1");
    EXPECT_EQ(processThreadBudget(), 1u);
    // The variable changes between calls, so processThreadBudget must read it afresh rather than
    // keep its first answer.
    env.set("ZURUDUVE_THREADS", "100000");
    EXPECT_EQ(processThreadBudget(), machine);
    for (const char* bad : {"", "zero", "0", "-3", "2 cores"}) {
        env.set("ZURUDUVE_THREADS", bad);
        EXPECT_EQ(processThreadBudget(), machine) << '"' << bad << '"';
    }
    env.unset("ZURUDUVE_THREADS");
    EXPECT_EQ(processThreadBudget(), machine);
}
