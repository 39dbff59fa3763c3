/*
 * Checks how byte and file counts become progress reports, first for one file at a time and then
 * for several files downloaded in parallel. Most tests hand a recording handler to a reporter,
 * feed it counts, and compare the collected fractions and phases with values worked out by hand.
 * ConcurrentProgress wraps a ProgressReporter and adds the counts that parallel files share, so
 * its tests also cover the order of reports. The threaded tests join their threads before reading
 * the results, and the re-entrant ones call back into the reporter from inside its own handler.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/BoundedWait.hpp"
#include "zuruduve/Shared/Download/ConcurrentProgress.hpp"
#include "zuruduve/Shared/Download/ProgressReporter.hpp"

using namespace zuruduve;

namespace {

// The handler captures this, so a Recorder must outlive the reporters and callbacks built from it;
// the tests declare it first, which makes it the last to be destroyed. The mutex guards the
// append, while the tests read reports directly once the calls have returned.
struct Recorder {
    std::mutex mutex;
    std::vector<DownloadProgress> reports;
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
    }
};

}  // namespace

// The cases fix the precedence: zero files gives 1.0 whatever the bytes say, a zero byte total
// falls back to files (1/4 = 0.25, the 999 bytes ignored), and a known total uses bytes even when
// no file is done (250/1000 = 0.25). Both ratios stop at 1.0, as 1500/1000 and 5/4 show.
TEST(ProgressReporter, FractionRule) {
    struct Case {
        int c, n;
        std::int64_t b, t;
        double expected;
    } cases[] = {
        {0, 0, 0, 0, 1.0},       // no files
        {3, 0, 5, 10, 1.0},      // no files, whatever else
        {1, 4, 0, 0, 0.25},      // sizes not published: files
        {1, 4, 999, 0, 0.25},
        {0, 4, 250, 1000, 0.25}, // bytes
        {4, 4, 1500, 1000, 1.0}, // capped
        {5, 4, 0, 0, 1.0},
    };
    for (const auto& k : cases)
        EXPECT_DOUBLE_EQ(ProgressReporter::fraction(k.c, k.n, k.b, k.t), k.expected) << k.c << "/" << k.n;
}

// The weight scales the fraction: 400/1000 * 0.5 = 0.2, and a finished set gives 0.5. The last
// report has no byte total, so it is 1/2 * 0.5 = 0.25; it also shows that the plain reporter lets
// a fraction go down, which is what monotone() is for.
TEST(ProgressReporter, ReportIsWeightedWithDownloadingPhase) {
    Recorder rec;
    ProgressReporter reporter{rec.handler(), 0.5};
    reporter.reportFileProgress(2, 3, 400, 1000);
    reporter.reportFileProgress(3, 3, 1000, 1000);
    reporter.reportFileProgress(1, 2, 0, 0);
    ASSERT_EQ(rec.reports.size(), 3u);
    EXPECT_DOUBLE_EQ(rec.reports[0].fractionCompleted, 0.2);
    EXPECT_EQ(rec.reports[0].phase, DownloadPhase::downloading(2, 3));
    EXPECT_DOUBLE_EQ(rec.reports[1].fractionCompleted, 0.5);
    EXPECT_EQ(rec.reports[1].phase, DownloadPhase::downloading(3, 3));
    EXPECT_DOUBLE_EQ(rec.reports[2].fractionCompleted, 0.25);
}

// The callback's first argument is the count for the current file, added to the base: (100 + 150)
// / 1000 * 0.5 = 0.125, then (100 + 300) / 1000 * 0.5 = 0.2. The second argument, unknown (-1) or
// 300, has no effect on the fraction.
TEST(ProgressReporter, LiveBytesAddBaseAndNameTheFileIndex) {
    Recorder rec;
    ProgressReporter reporter{rec.handler(), 0.5};
    auto cb = reporter.liveBytesCallback(100, 1000, 1, 3);
    ASSERT_TRUE(cb);
    cb(150, -1);
    cb(300, 300);
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.reports[0].fractionCompleted, 0.125);
    EXPECT_EQ(rec.reports[0].phase, DownloadPhase::downloading(1, 3));
    EXPECT_DOUBLE_EQ(rec.reports[1].fractionCompleted, 0.2);
}

// Two kinds of silence differ here. With a handler but no byte total the callback exists and
// reports nothing, as live bytes have nothing to be measured against. With no handler the callback
// itself is empty, so a caller can test it and skip the byte reports.
TEST(ProgressReporter, LiveBytesSilentWithoutTotalsAndAbsentWithoutHandler) {
    Recorder rec;
    ProgressReporter reporter{rec.handler(), 1.0};
    auto cb = reporter.liveBytesCallback(0, 0, 0, 2);
    cb(50, 50);
    EXPECT_TRUE(rec.reports.empty());
    ProgressReporter none{nullptr, 1.0};
    EXPECT_FALSE(none.liveBytesCallback(0, 100, 0, 1));
    none.reportFileProgress(1, 1, 1, 1);  // nothing to call
}

// The cap applies before the weight: (900 + 500) / 1000 is cut to 1.0 and then halved to 0.5.
// Capping after weighting would give 0.7, more than the share this download was granted.
TEST(ProgressReporter, LiveBytesCapAtTheWeight) {
    Recorder rec;
    ProgressReporter reporter{rec.handler(), 0.5};
    reporter.liveBytesCallback(900, 1000, 2, 3)(500, -1);
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_DOUBLE_EQ(rec.reports[0].fractionCompleted, 0.5);
}

// Fraction and phase are treated separately: a lower fraction is raised to the highest so far,
// while its phase goes through unchanged. No report is dropped, so four calls give four reports.
// Wrapping a null handler gives an empty one, not a wrapper around nothing.
TEST(ProgressReporter, MonotoneHoldsTheHighestFractionAndPassesThePhase) {
    Recorder rec;
    auto handler = ProgressReporter::monotone(rec.handler());
    handler({0.3, DownloadPhase::downloading(1, 3)});
    handler({0.1, DownloadPhase::downloading(1, 3)});  // a restarted file
    handler({0.0, DownloadPhase::listing()});          // a second pass
    handler({0.6, DownloadPhase::downloading(2, 3)});
    ASSERT_EQ(rec.reports.size(), 4u);
    EXPECT_DOUBLE_EQ(rec.reports[1].fractionCompleted, 0.3);
    EXPECT_EQ(rec.reports[2].phase, DownloadPhase::listing());
    EXPECT_DOUBLE_EQ(rec.reports[2].fractionCompleted, 0.3);
    EXPECT_DOUBLE_EQ(rec.reports[3].fractionCompleted, 0.6);
    EXPECT_FALSE(ProgressReporter::monotone(nullptr));
}

// Signed overflow is undefined in C++, so the sum has to be limited before it is formed. A
// negative operand counts as zero: -5 and 7 give 7, not 2.
TEST(ProgressReporter, SaturatingAddNeverOverflows) {
    constexpr auto maxValue = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(saturatingAdd(maxValue - 1, 5), maxValue);
    EXPECT_EQ(saturatingAdd(maxValue, maxValue), maxValue);
    EXPECT_EQ(saturatingAdd(-5, 7), 7);
    EXPECT_EQ(saturatingAdd(2, 3), 5);
}

// Live bytes of both files add up: (50 + 50) / 400 = 0.25 with no file finished yet. Completing
// file 0 replaces its 50 live bytes with its size 100, so the sum is 150 and the fraction 0.375;
// adding the 100 to the 50 would count bytes twice.
TEST(ConcurrentProgress, TwoFilesInFlightThenOneCompletes) {
    Recorder rec;
    ConcurrentProgress progress(ProgressReporter{rec.handler(), 1.0}, 400, 2);
    auto a = progress.liveBytesCallback(0);
    auto b = progress.liveBytesCallback(1);
    a(50, 100);
    b(50, 300);
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.reports[1].fractionCompleted, 0.25);
    EXPECT_EQ(rec.reports[1].phase, DownloadPhase::downloading(0, 2));
    EXPECT_EQ(progress.fileCompleted(0, 100), 1);
    EXPECT_DOUBLE_EQ(rec.reports.back().fractionCompleted, 0.375);
    EXPECT_EQ(rec.reports.back().phase, DownloadPhase::downloading(1, 2));
    EXPECT_EQ(progress.fileCompleted(1, 300), 2);
    EXPECT_DOUBLE_EQ(rec.reports.back().fractionCompleted, 1.0);
    EXPECT_EQ(rec.reports.back().phase, DownloadPhase::downloading(2, 2));
}

// After 180/200 = 0.9 the completion lowers the sum to 100, yet the report still goes out, with
// the fraction held at the peak. maxFraction() returns that held value, not the current quotient.
TEST(ConcurrentProgress, OverdeliveringFileDoesNotPullTheFractionBack) {
    Recorder rec;
    ConcurrentProgress progress(ProgressReporter{rec.handler(), 1.0}, 200, 2);
    progress.liveBytesCallback(0)(180, -1);  // listed 100, delivers 180
    const double peak = rec.reports.back().fractionCompleted;
    EXPECT_DOUBLE_EQ(peak, 0.9);
    progress.fileCompleted(0, 100);  // its listed size replaces its bytes: 0.5
    EXPECT_DOUBLE_EQ(rec.reports.back().fractionCompleted, peak);
    EXPECT_DOUBLE_EQ(progress.maxFraction(), peak);
}

// With a total of 0 only completions report, as 1/4 and 2/4. A completed size of -1 is accepted
// and still counts as a finished file.
TEST(ConcurrentProgress, ZeroSizesReportFileCountsOnly) {
    Recorder rec;
    ConcurrentProgress progress(ProgressReporter{rec.handler(), 1.0}, 0, 4);
    progress.liveBytesCallback(0)(10, 10);
    EXPECT_TRUE(rec.reports.empty());
    progress.fileCompleted(0, 0);
    progress.fileCompleted(1, -1);
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.reports[0].fractionCompleted, 0.25);
    EXPECT_DOUBLE_EQ(rec.reports[1].fractionCompleted, 0.5);
}

// Counting does not depend on the handler: fileCompleted still returns 1, so a caller that acts on
// the count works without progress output.
TEST(ConcurrentProgress, NoHandlerNoCallbacks) {
    ConcurrentProgress progress(ProgressReporter{nullptr, 1.0}, 100, 1);
    EXPECT_FALSE(progress.liveBytesCallback(0));
    EXPECT_EQ(progress.fileCompleted(0, 100), 1);
}

// Each file delivers 1200 bytes against a listed 1000, so its completion lowers the raw sum by 200
// and the held maximum has to hide that. Reports must also be delivered in the order they were
// computed, or a smaller fraction could arrive late. The last completion makes the sum 8 * 1000 =
// 8000, hence 1.0 at the end.
TEST(ConcurrentProgress, ReportsFromManyThreadsNeverDecrease) {
    std::vector<double> seen;
    std::mutex m;
    ConcurrentProgress progress(ProgressReporter{[&](const DownloadProgress& p) {
                                                     std::lock_guard lock(m);
                                                     seen.push_back(p.fractionCompleted);
                                                 },
                                                 1.0},
                                8 * 1000, 8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&progress, i] {
            auto cb = progress.liveBytesCallback(i);
            for (int b = 0; b <= 1200; b += 100) cb(b, 1000);  // more than listed
            progress.fileCompleted(i, 1000);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << "report " << i;
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
}

// What a finished file's caller does with its count (a log line) runs under
// the counters' lock, so it sees the counts in order whichever thread gets
// there first, even while a slow handler delivers on another thread.
TEST(ConcurrentProgress, WhatACountDoesComesInCountOrder) {
    ConcurrentProgress progress(ProgressReporter{[](const DownloadProgress&) {
                                                     std::this_thread::sleep_for(std::chrono::microseconds(50));
                                                 },
                                                 1.0},
                                64 * 10, 64);
    std::vector<int> counts;  // written only under the counters' lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&progress, &counts, t] {
            // Each thread takes every eighth index, thread 3 for example 3, 11, up to 59, so the
            // 64 files are completed once each and the counts run from 1 to 64 without gaps.
            for (int i = t; i < 64; i += 8) progress.fileCompleted(i, 10, [&counts](int c) { counts.push_back(c); });
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(counts.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(counts[static_cast<std::size_t>(i)], i + 1);
}

// No lock of the reporters is held while the handler runs: a handler that
// reports again (on its own thread, or by waiting for another thread that
// does) finishes, and every report reaches it in the order it was made, with
// a fraction that never goes down.
TEST(ConcurrentProgress, AHandlerMayReportAgainOrWaitForAThreadThatDoes) {
    for (const bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "another thread" : "the handler's thread");
        std::vector<DownloadProgress> seen;
        // Declared before progress because the handler refers to it, and assigned after because it
        // refers to progress. It must be set before the first report, which calls it.
        std::function<void()> reportAgain;
        ConcurrentProgress progress(ProgressReporter{[&](const DownloadProgress& p) {
                                                         seen.push_back(p);
                                                         // Only the first delivery reports again; without
                                                         // this guard each nested report would start another.
                                                         if (seen.size() != 1) return;
                                                         if (otherThread)
                                                             std::thread(reportAgain).join();
                                                         else
                                                             reportAgain();
                                                     },
                                                     1.0},
                                    400, 2);
        reportAgain = [&] { progress.fileCompleted(1, 300); };
        // If a lock were held across the handler, this would never return: the handler would wait
        // for a thread that waits for that lock, or lock it twice on one thread.
        testsupport::finishesWithin("a re-entrant ConcurrentProgress report", [&] {
            progress.liveBytesCallback(0)(50, 100);
            progress.fileCompleted(0, 100);
        });
        // Traced through: 50/400 = 0.125, then file 1 completes while file 0 still counts its 50
        // live bytes, (50 + 300) / 400 = 0.875, and finally (100 + 300) / 400 = 1.0.
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], (DownloadProgress{0.125, DownloadPhase::downloading(0, 2)}));
        EXPECT_EQ(seen[1], (DownloadProgress{0.875, DownloadPhase::downloading(1, 2)}));
        EXPECT_EQ(seen[2], (DownloadProgress{1.0, DownloadPhase::downloading(2, 2)}));
    }
}

TEST(ProgressReporter, AMonotoneHandlerMayReportAgainOrWaitForAThreadThatDoes) {
    for (const bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "another thread" : "the handler's thread");
        std::vector<DownloadProgress> seen;
        // Declared apart from its assignment because the lambda calls the wrapped handler by
        // reference, so the nested report passes through the same held maximum: its 0.2 comes out
        // as 0.5.
        DownloadProgressHandler handler;
        handler = ProgressReporter::monotone([&](const DownloadProgress& p) {
            seen.push_back(p);
            if (seen.size() != 1) return;
            const auto again = [&] { handler({0.2, DownloadPhase::downloading(0, 1)}); };
            if (otherThread)
                std::thread(again).join();
            else
                again();
        });
        testsupport::finishesWithin("a re-entrant monotone report", [&] {
            handler({0.5, DownloadPhase::listing()});
            handler({0.7, DownloadPhase::downloading(1, 1)});
        });
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], (DownloadProgress{0.5, DownloadPhase::listing()}));
        EXPECT_EQ(seen[1], (DownloadProgress{0.5, DownloadPhase::downloading(0, 1)}));  // held at the highest
        EXPECT_EQ(seen[2], (DownloadProgress{0.7, DownloadPhase::downloading(1, 1)}));
    }
}
