// Where the windows of a stream fall under the default geometry.
#include <gtest/gtest.h>

#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.hpp"

using zuruduve::SlidingWindowAsrConfig;
using zuruduve::SlidingWindowSchedule;
using Window = SlidingWindowSchedule::Window;

namespace {

SlidingWindowSchedule defaultSchedule() {
    const SlidingWindowAsrConfig& c = SlidingWindowAsrConfig::defaultConfig();
    return {c.chunkSamples(), c.leftContextSamples(), c.rightContextSamples()};
}

struct Span {
    std::int64_t start, end;
    bool last;
    bool operator==(const Span&) const = default;
};

std::vector<Span> spans(std::int64_t total) {
    std::vector<Span> out;
    for (const Window& w : defaultSchedule().windows(total)) out.push_back({w.start, w.end, w.isLastChunk});
    return out;
}

}  // namespace

TEST(SlidingWindowSchedule, StreamsOfTheWorkedExamples) {
    const struct {
        std::int64_t total;
        std::vector<Span> expected;
    } cases[] = {
        {0, {}},
        {1, {{0, 1, true}}},
        // 12.9 s: nothing while streaming; the flush decodes a centre, then the rest.
        {206400, {{0, 176000, false}, {0, 206400, true}}},
        // 13 s: one streamed window, then the last 2 s as a final centre.
        {208000, {{0, 208000, false}, {0, 208000, true}}},
        // 30 s: two streamed windows and one final window reaching back C + L.
        {480000, {{0, 208000, false}, {144000, 384000, false}, {272000, 480000, true}}},
        // 24 s ends right at the second window's end: its centre covers to 22 s.
        {384000, {{0, 208000, false}, {144000, 384000, false}, {176000, 384000, true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(spans(c.total), c.expected) << c.total;
}

TEST(SlidingWindowSchedule, TheKthStreamedWindow) {
    const auto windows = defaultSchedule().windows(16000 * 120);
    ASSERT_GE(windows.size(), 6u);
    EXPECT_EQ(windows[0], (Window{0, 208000, false, 176000, 0}));
    for (std::int64_t k = 2; k <= 6; ++k) {
        const Window& w = windows[static_cast<std::size_t>(k - 1)];
        EXPECT_EQ(w.start, 176000 * (k - 1) - 32000) << k;
        EXPECT_EQ(w.end, 176000 * k + 32000) << k;
        EXPECT_FALSE(w.isLastChunk);
        EXPECT_EQ(w.trimTo, w.start);
        EXPECT_EQ(w.nextCenterStart, 176000 * k);
    }
    EXPECT_TRUE(windows.back().isLastChunk);
    EXPECT_EQ(windows.back().end, 16000 * 120);
}

TEST(SlidingWindowSchedule, StreamingWaitsForTheRightContext) {
    const SlidingWindowSchedule s = defaultSchedule();
    EXPECT_FALSE(s.streamingWindow(0, 207999));
    EXPECT_EQ(s.streamingWindow(0, 208000), (Window{0, 208000, false, 176000, 0}));
    EXPECT_FALSE(s.streamingWindow(176000, 383999));
    EXPECT_FALSE(s.flushWindow(480000, 480000));
    // A flushed centre that is not the last keeps the left context and trims C + L behind its end.
    EXPECT_EQ(s.flushWindow(352000, 600000), (Window{320000, 528000, false, 528000, 320000}));
}

TEST(SlidingWindowSchedule, OneSampleCentresWithoutContextStillAdvance) {
    const SlidingWindowSchedule s(1, 0, 0);
    const auto windows = s.windows(5);
    ASSERT_EQ(windows.size(), 5u);
    for (std::int64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(windows[static_cast<std::size_t>(i)].start, i);
        EXPECT_EQ(windows[static_cast<std::size_t>(i)].end, i + 1);
    }
}
