/*
 * Checks the two ways performance metrics leave the program, as a readable summary and as JSON,
 * and the way they are read back. The tests start from the values in sample() or from a parsed
 * object, then vary one field at a time. The GPU load is the one optional field: its absence shows
 * as N/A in the summary and as a left-out key in the JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zuruduve/Shared/ASRPerformanceMetrics.hpp"

using zuruduve::ASRPerformanceMetrics;

namespace {
ASRPerformanceMetrics sample() {
    ASRPerformanceMetrics m;
    m.preprocessorTime = 0.0125;
    m.encoderTime = 0.2;
    m.decoderTime = 0.04449;
    m.totalProcessingTime = 1.23456;
    m.rtfx = 42.04f;
    m.peakMemoryMB = 512.25f;
    return m;
}
}  // namespace

// Times get three decimals, the other numbers one. 512.25 is exact in binary, so it is a true tie
// and goes to the even digit, 512.2.
TEST(ASRPerformanceMetrics, SummaryWithoutGpuLoad) {
    EXPECT_EQ(sample().summary(),
              "Performance Metrics:\n"
              "- Preprocessor: 0.013s\n"  // 0.0125 is just above in binary
              "- Encoder: 0.200s\n"
              "- Decoder: 0.044s\n"
              "- Total: 1.235s\n"
              "- RTFx: 42.0x real-time\n"
              "- Peak Memory: 512.2 MB\n"
              "- GPU Utilization: N/A");
}

TEST(ASRPerformanceMetrics, SummaryWithGpuLoadEndsInPercent) {
    auto m = sample();
    m.gpuUtilization = 37.5f;
    std::string s = m.summary();
    const std::string last = "\n- GPU Utilization: 37.5%";
    ASSERT_GE(s.size(), last.size());
    EXPECT_EQ(s.substr(s.size() - last.size()), last);
    // A heading and seven metric lines make seven breaks, so the text has no newline at its end.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 7);
}

TEST(ASRPerformanceMetrics, EncodesSixKeysWithoutGpuLoad) {
    nlohmann::json j = sample();
    EXPECT_EQ(j.size(), 6u);
    EXPECT_FALSE(j.contains("gpuUtilization"));
    // Keys come out in alphabetical order, the library's default. rtfx is a float, and simply
    // widening 42.04f to double would print extra digits, so the encoder has to keep the short
    // decimal form. Reading 42.04 back still gives the same float.
    EXPECT_EQ(j.dump(),
              R"({"decoderTime":0.04449,"encoderTime":0.2,"peakMemoryMB":512.25,"preprocessorTime":0.0125,)"
              R"("rtfx":42.04,"totalProcessingTime":1.23456})");
    auto back = j.get<ASRPerformanceMetrics>();
    EXPECT_EQ(back, sample());
    EXPECT_FALSE(back.gpuUtilization);
}

TEST(ASRPerformanceMetrics, RoundTripsWithGpuLoad) {
    auto m = sample();
    m.gpuUtilization = 12.3f;
    nlohmann::json j = m;
    EXPECT_EQ(j.size(), 7u);
    EXPECT_EQ(j["gpuUtilization"].dump(), "12.3");
    EXPECT_EQ(nlohmann::json::parse(j.dump()).get<ASRPerformanceMetrics>(), m);
}

TEST(ASRPerformanceMetrics, DecodingRules) {
    auto base = nlohmann::json::parse(
        R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":4,"rtfx":5,"peakMemoryMB":6,
            "extra":"ignored"})");
    auto m = base.get<ASRPerformanceMetrics>();
    EXPECT_EQ(m.totalProcessingTime, 4.0);
    EXPECT_EQ(m.peakMemoryMB, 6.0f);
    EXPECT_FALSE(m.gpuUtilization);

    // An explicit null reads the same as a missing key.
    auto withNull = base;
    withNull["gpuUtilization"] = nullptr;
    EXPECT_FALSE(withNull.get<ASRPerformanceMetrics>().gpuUtilization);

    // Each required key is tried missing, as text and as a boolean, always on a fresh copy so that
    // one bad key is the sole cause. The boolean case matters because the library's own conversion
    // to float accepts true as 1.
    for (const char* key : {"preprocessorTime", "encoderTime", "decoderTime", "totalProcessingTime", "rtfx",
                            "peakMemoryMB"}) {
        auto missing = base;
        missing.erase(key);
        EXPECT_THROW(missing.get<ASRPerformanceMetrics>(), nlohmann::json::exception) << key;
        auto text = base;
        text[key] = "1.0";
        EXPECT_THROW(text.get<ASRPerformanceMetrics>(), nlohmann::json::exception) << key;
        auto flag = base;
        flag[key] = true;
        EXPECT_THROW(flag.get<ASRPerformanceMetrics>(), nlohmann::json::exception) << key;
    }
    // Optional covers absence and null only; a value of the wrong type still throws.
    auto badGpu = base;
    badGpu["gpuUtilization"] = "high";
    EXPECT_THROW(badGpu.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json::array().get<ASRPerformanceMetrics>(), nlohmann::json::exception);
}
