/*
 * Runs progress sessions from start to end and compares the complete sequence a stream delivers:
 * an opening 0.0, the reported values in order, then a closing 1.0 or an error. ensureSession()
 * opens the session and hands out its stream, report() feeds it, and finishSession() or
 * failSession() ends it. drain() returns only when the stream has ended, so a test that reads on
 * its own thread must end the session first.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zuruduve/Shared/ProgressEmitter.hpp"

using zuruduve::ProgressEmitter;

namespace {

std::vector<double> drain(ProgressEmitter::Stream& stream) {
    std::vector<double> values;
    for (double v : stream) values.push_back(v);
    return values;
}

}  // namespace

TEST(ProgressEmitter, OpenReportFinish) {
    ProgressEmitter e;
    EXPECT_FALSE(e.isActive());
    auto stream = e.ensureSession();
    EXPECT_TRUE(e.isActive());
    std::vector<double> seen;
    std::thread consumer([&] { seen = drain(*stream); });
    e.report(0.25);
    e.report(0.5);
    e.finishSession();
    // The consumer writes seen, so the join has to come before the comparison; reading it earlier
    // would be a data race.
    consumer.join();
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.25, 0.5, 1.0}));
    EXPECT_FALSE(e.isActive());
}

TEST(ProgressEmitter, ReportsAreClampedButNotForcedUpward) {
    ProgressEmitter e;
    auto stream = e.ensureSession();
    e.report(-0.2);
    e.report(1.7);
    e.report(0.6);
    e.report(0.3);
    e.finishSession();
    // The first 0.0 is the opening value and the second is -0.2 clamped; 1.7 becomes 1.0, while
    // 0.6 followed by 0.3 passes through although it goes down.
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.0, 1.0, 0.6, 0.3, 1.0}));
}

TEST(ProgressEmitter, LateConsumerStillGetsEverything) {
    ProgressEmitter e;
    auto stream = e.ensureSession();
    for (int i = 1; i <= 100; ++i) e.report(i / 100.0);
    e.finishSession();
    auto values = drain(*stream);
    // The opening 0.0, 100 reports and the closing 1.0 make 102, so index 50 holds the report for
    // i = 50, which is 0.5.
    ASSERT_EQ(values.size(), 102u);
    EXPECT_EQ(values.front(), 0.0);
    EXPECT_EQ(values[50], 0.5);
    EXPECT_EQ(values.back(), 1.0);
}

TEST(ProgressEmitter, FailureEndsWithTheErrorAndNoFinalOne) {
    ProgressEmitter e;
    auto stream = e.ensureSession();
    e.report(0.1);
    e.report(0.2);
    e.failSession(std::make_exception_ptr(std::runtime_error("chunk failed")));
    EXPECT_FALSE(e.isActive());
    // Declared outside the try block so that the values read before the throw can still be
    // compared afterwards.
    std::vector<double> values;
    try {
        for (double v : *stream) values.push_back(v);
        FAIL() << "no error";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "chunk failed");
    }
    EXPECT_EQ(values, (std::vector<double>{0.0, 0.1, 0.2}));
}

TEST(ProgressEmitter, IdleEmitterIgnoresEverything) {
    ProgressEmitter e;
    e.report(0.5);
    e.finishSession();
    e.failSession(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_FALSE(e.isActive());
    auto stream = e.ensureSession();
    e.finishSession();
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 1.0}));  // nothing from before
}

TEST(ProgressEmitter, EnsureSessionReturnsTheOpenStream) {
    ProgressEmitter e;
    auto a = e.ensureSession();
    auto b = e.ensureSession();
    EXPECT_EQ(a, b);
    e.finishSession();
    EXPECT_EQ(drain(*a), (std::vector<double>{0.0, 1.0}));  // one 0.0 only
    // A closed stream is replaced by a fresh one that starts at 0.0 again.
    auto c = e.ensureSession();
    EXPECT_NE(c, a);
    e.report(0.7);
    e.finishSession();
    EXPECT_EQ(drain(*c), (std::vector<double>{0.0, 0.7, 1.0}));
    // After the end, more reports reach nobody.
    e.report(0.9);
    EXPECT_TRUE(c->isFinished());
}

TEST(ProgressEmitter, NotANumberIsReportedAsZero) {
    ProgressEmitter e;
    auto stream = e.ensureSession();
    // NaN never equals itself, so if it reached the stream the comparison below would fail.
    e.report(std::numeric_limits<double>::quiet_NaN());
    e.finishSession();
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.0, 1.0}));
}
