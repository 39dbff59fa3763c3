/*
 * Covers the one-line host summary, its chip name and memory formatting, the resident memory
 * readings and the once-only logging of that line. The formatting tests feed in fixed facts and so
 * do not depend on the machine, while ThisHost expects to run on Linux. The logging test relies on
 * state in the shared reporter that outlasts the test.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/SystemInfo.hpp"
#include "zuruduve/Shared/SystemInfoReporter.hpp"

namespace S = zuruduve::SystemInfo;

TEST(SystemInfo, ChipFallsBackFromBrandToModelToUnknown) {
    EXPECT_EQ(S::chipName(std::string("AMD EPYC 7B13"), std::string("Board")), "AMD EPYC 7B13");
    EXPECT_EQ(S::chipName(std::nullopt, std::string("Raspberry Pi 4 Model B Rev 1.4")),
              "Raspberry Pi 4 Model B Rev 1.4");
    // An empty brand string counts as missing, so the model name is used.
    EXPECT_EQ(S::chipName(std::string(""), std::string("Model")), "Model");
    EXPECT_EQ(S::chipName(std::nullopt, std::nullopt), "UnknownChip");
}

TEST(SystemInfo, SummaryLineFormat) {
    S::HostFacts f;
    f.osVersion = "6.1.0-18-amd64";
    f.architecture = "x86_64";
    f.brandString = "Intel(R) Xeon(R) CPU @ 2.20GHz";
    // Active processors come before the total, so these two values print as cores=8/10.
    f.activeProcessors = 8;
    f.processors = 10;
    f.physicalMemory = 17179869184ULL;
    EXPECT_EQ(S::summary(f),
              "Linux 6.1.0-18-amd64, arch=x86_64, chip=Intel(R) Xeon(R) CPU @ 2.20GHz, cores=8/10, mem=16 GB, "
              "rosetta=false");
    f.brandString.reset();
    f.modelName.reset();
    f.translated = true;
    EXPECT_EQ(S::summary(f),
              "Linux 6.1.0-18-amd64, arch=x86_64, chip=UnknownChip, cores=8/10, mem=16 GB, rosetta=true");
}

TEST(SystemInfo, MemoryCountsAreWrittenBinary) {
    struct Row {
        std::uint64_t bytes;
        const char* text;
    } rows[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {512, "512 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1048576, "1 MB"},
        {1572864, "1.5 MB"},
        {8589934592ULL, "8 GB"},
        {17179869184ULL, "16 GB"},
        {16777216000ULL, "15.63 GB"},
        {1073741823ULL, "1 GB"},
        {1099511627776ULL, "1 TB"},
    };
    // Units step by 1024 and the decimals depend on the unit: 1536 bytes is 1.5 KB and prints as 2
    // KB, while 16777216000 bytes is 15.625 GB and prints as 15.63 GB. One byte short of 1 GB must
    // print as 1 GB, not as 1024 MB.
    for (const auto& r : rows) EXPECT_EQ(S::formatMemoryBytes(r.bytes), r.text) << r.bytes;
}

TEST(SystemInfo, ThisHost) {
    EXPECT_FALSE(S::isAppleSilicon());
    EXPECT_FALSE(S::isIntelMac());
    std::string s = S::summary();
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(Linux .+, arch=.+, chip=.+, cores=\d+/\d+, mem=.+, rosetta=false)")))
        << s;
    auto current = S::currentResidentMemoryBytes();
    auto peak = S::peakResidentMemoryBytes();
    ASSERT_TRUE(current);
    ASSERT_TRUE(peak);
    EXPECT_GT(*current, 0u);
    EXPECT_GE(*peak, *current / 2);  // the peak is sampled separately; it cannot be far below
}

// The shared reporter remembers that it has logged, so the first logOnce() of the process has to
// happen while this capture is active; an earlier one would leave no line to count.
TEST(SystemInfoReporter, ConcurrentFirstCallsLogOnce) {
    testsupport::LogCapture log;
    zuruduve::AppLogger a("ModelHub");
    zuruduve::AppLogger b("AsrModels");
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { S::logOnce(i % 2 ? a : b); });
    for (auto& t : threads) t.join();
    S::logOnce(a);
    int lines = 0;
    for (const auto& e : log.entries()) {
        if (e.message.rfind("Host environment: ", 0) == 0) {
            ++lines;
            EXPECT_EQ(e.level, zuruduve::AppLogger::Level::info);
            // The threads race, so either logger may be the one that writes the line.
            EXPECT_TRUE(e.category == "ModelHub" || e.category == "AsrModels");
            EXPECT_EQ(e.message, "Host environment: " + S::summary());
        }
    }
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(zuruduve::SystemInfoReporter::shared().didLog());
}
