/*
 * Checks the diarization error rate by hand-worked cases, by edge cases of empty, clamped and
 * refused input, and by comparison with a plain frame-by-frame scorer. Each call takes reference
 * turns, hypothesis turns, a frame step and a collar, and returns seconds of confusion, miss and
 * false alarm, the scored reference speech, their ratio and the speaker mapping from hypothesis to
 * reference. The comparisons with the plain scorer cover the whole result, so a change to rounding
 * or tie rules has to be made in both scorers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>

#include "tests/support/GridDiarizationDER.hpp"
#include "zuruduve/Diarizer/Core/DiarizationDER.hpp"

using namespace zuruduve;

namespace {
using Turns = std::vector<DERSpeakerSegment>;
const double inf = std::numeric_limits<double>::infinity();
const double dnan = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(DiarizationDER, EmptySides) {
    EXPECT_EQ(DiarizationDER::compute({}, {}, 0.01, 0), DERResult{});

    // With no reference speech the rate would divide by zero, so it is reported as 0 while the 2 s
    // of false alarm stay visible.
    auto noRef = DiarizationDER::compute({}, {{"X", 0, 2}}, 0.5, 0);
    EXPECT_DOUBLE_EQ(noRef.der, 0);
    EXPECT_DOUBLE_EQ(noRef.totalRefSpeech, 0);
    EXPECT_DOUBLE_EQ(noRef.falseAlarm, 2.0);
    EXPECT_TRUE(noRef.mapping.empty());

    auto noHyp = DiarizationDER::compute({{"A", 0, 3}}, {}, 0.5, 0);
    EXPECT_DOUBLE_EQ(noHyp.der, 1.0);
    EXPECT_DOUBLE_EQ(noHyp.miss, noHyp.totalRefSpeech);
    EXPECT_DOUBLE_EQ(noHyp.totalRefSpeech, 3.0);
}

TEST(DiarizationDER, WorkedExamples) {
    struct Case {
        const char* name;
        Turns ref, hyp;
        double collar;
        double confusion, miss, falseAlarm, total, der;
        std::map<std::string, std::string> mapping;
    };
    // In "two turns" X maps to A and Y to B, so X speaking over B from 4 to 5 is 1 s of confusion
    // out of 8. The collar is a full width, half on each side of a reference boundary: a collar of
    // 1.0 blanks 0 to 0.5, 3.5 to 4.5 and 7.5 to 8, which leaves 6 s scored and 0.5 s confused. In
    // "equal overlaps" X shares 4 s with both A and B and takes A; B is then missed from 2 to 4
    // and confused from 4 to 6, so 4 / 8 = 0.5.
    const Case cases[] = {
        {"two turns", {{"A", 0, 4}, {"B", 4, 8}}, {{"X", 0, 5}, {"Y", 5, 8}}, 0, 1.0, 0, 0, 8.0, 0.125,
         {{"X", "A"}, {"Y", "B"}}},
        {"two turns with collar", {{"A", 0, 4}, {"B", 4, 8}}, {{"X", 0, 5}, {"Y", 5, 8}}, 1.0, 0.5, 0, 0, 6.0,
         0.5 / 6.0, {{"X", "A"}, {"Y", "B"}}},
        {"one unmapped twin", {{"A", 0, 4}}, {{"X", 0, 4}, {"Y", 0, 4}}, 0, 0, 0, 4.0, 4.0, 1.0, {{"X", "A"}}},
        {"no shared frame", {{"A", 0, 2}, {"B", 2, 4}}, {{"X", 4, 6}}, 0, 0, 4.0, 2.0, 4.0, 1.5, {}},
        {"equal overlaps map to the first", {{"A", 0, 4}, {"B", 2, 6}}, {{"X", 0, 6}}, 0, 2.0, 2.0, 0, 8.0, 0.5,
         {{"X", "A"}}},
        {"empty turns register speakers only", {{"A", 0, 2}, {"Z", 3, 3}}, {{"X", 0, 2}, {"Q", 5, 1}}, 0, 0, 0, 0,
         2.0, 0, {{"X", "A"}}},
    };
    for (const auto& c : cases) {
        auto r = DiarizationDER::compute(c.ref, c.hyp, 0.5, c.collar);
        EXPECT_DOUBLE_EQ(r.confusion, c.confusion) << c.name;
        EXPECT_DOUBLE_EQ(r.miss, c.miss) << c.name;
        EXPECT_DOUBLE_EQ(r.falseAlarm, c.falseAlarm) << c.name;
        EXPECT_DOUBLE_EQ(r.totalRefSpeech, c.total) << c.name;
        EXPECT_DOUBLE_EQ(r.der, c.der) << c.name;
        EXPECT_EQ(r.mapping, c.mapping) << c.name;
        EXPECT_EQ(testsupport::gridDiarizationDER(c.ref, c.hyp, 0.5, c.collar), r) << c.name;
    }
}

TEST(DiarizationDER, BoundariesAndCollar) {
    // A boundary halfway between frames goes to the lower frame: 0.75 / 0.5
    // = 1.5 -> frame 1, so A covers frames 1 and 2 (of 0.5 s each).
    auto half = DiarizationDER::compute({{"A", 0.75, 1.75}}, {}, 0.5, 0);
    EXPECT_DOUBLE_EQ(half.totalRefSpeech, 1.0);
    // A collar of 0 scores every frame; a wide one can blank everything.
    auto wide = DiarizationDER::compute({{"A", 0, 4}}, {{"X", 0, 1}}, 0.5, 100.0);
    EXPECT_DOUBLE_EQ(wide.totalRefSpeech, 0);
    EXPECT_DOUBLE_EQ(wide.der, 0);
    EXPECT_EQ(wide.mapping.at("X"), "A");  // unscored frames still map
    // Negative times clamp to frame 0.
    auto early = DiarizationDER::compute({{"A", -3, 1}}, {{"X", -1, 1}}, 0.5, 0);
    EXPECT_DOUBLE_EQ(early.der, 0);
    EXPECT_DOUBLE_EQ(early.totalRefSpeech, 1.0);
    // Labels are compared exactly.
    auto caseSensitive = DiarizationDER::compute({{"a", 0, 1}, {"A", 1, 2}}, {{"a", 0, 2}}, 0.5, 0);
    EXPECT_EQ(caseSensitive.mapping.at("a"), "a");
}

TEST(DiarizationDER, RejectsBrokenPreconditionsAndHugeGrids) {
    const Turns ref = {{"A", 0, 1}};
    for (double step : {0.0, -0.01, dnan, inf})
        EXPECT_THROW(DiarizationDER::compute(ref, {}, step, 0), std::invalid_argument) << step;
    for (double collar : {-0.1, dnan})
        EXPECT_THROW(DiarizationDER::compute(ref, {}, 0.01, collar), std::invalid_argument) << collar;
    EXPECT_THROW(DiarizationDER::compute({{"A", 0, inf}}, {}, 0.01, 0), std::invalid_argument);
    EXPECT_THROW(DiarizationDER::compute(ref, {{"X", dnan, 1}}, 0.01, 0), std::invalid_argument);
    // A turn ending at 1e9 s would need 10^11 frames at 10 ms.
    EXPECT_THROW(DiarizationDER::compute({{"A", 0, 1e9}}, {}, 0.01, 0), std::invalid_argument);
    // All 5000 turns are empty and need no frames, so it is the number of distinct speakers that
    // gets this refused.
    Turns many;
    for (int i = 0; i < 5000; ++i) many.push_back({"S" + std::to_string(i), 0, 0});
    EXPECT_THROW(DiarizationDER::compute(many, {}, 0.01, 0), std::invalid_argument);
}

TEST(DiarizationDER, AgreesWithThePlainFrameGrid) {
    // Random turns (overlapping, repeated, empty, starting before zero and on
    // half-frame boundaries) scored both ways must agree exactly.
    std::mt19937 rng(5);
    // Starts and lengths count half steps: 3 at a step of 0.5 starts at 0.75 s, between two
    // frames. A negative length gives a turn that ends before it starts.
    std::uniform_int_distribution<int> count(0, 12), who(0, 4), halfSteps(-6, 80), len(-4, 30);
    const double steps[] = {0.5, 0.25, 0.1, 0.01};
    const double collars[] = {0, 0.25, 1.0, 3.0};
    for (int trial = 0; trial < 300; ++trial) {
        // The step changes with each trial and the collar every fourth one, so 16 trials go
        // through every pairing of the two.
        double step = steps[trial % 4];
        double collar = collars[(trial / 4) % 4];
        auto turns = [&](const char* prefix) {
            Turns out;
            int n = count(rng);
            for (int i = 0; i < n; ++i) {
                double start = halfSteps(rng) * step / 2;
                out.push_back({prefix + std::to_string(who(rng)), start, start + len(rng) * step / 2});
            }
            return out;
        };
        // Both sides draw from one generator, so reordering these calls changes the data of every
        // later trial.
        Turns ref = turns("r"), hyp = turns("h");
        if (trial % 7 == 0) hyp = ref;  // identical labels on both sides
        auto fast = DiarizationDER::compute(ref, hyp, step, collar);
        auto plain = testsupport::gridDiarizationDER(ref, hyp, step, collar);
        ASSERT_EQ(fast, plain) << "trial " << trial;
    }
}
