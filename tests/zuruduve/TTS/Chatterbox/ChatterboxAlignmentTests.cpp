// The alignment monitor, the align-row readers and the token sampler.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

using namespace zuruduve;
using testsupport::caught;

namespace {

constexpr int kEos = 6562;

std::vector<float> oneHot(std::size_t n, std::size_t at, float v = 1.0f) {
    std::vector<float> r(n, 0.0f);
    if (at < n) r[at] = v;
    return r;
}

}  // namespace

TEST(ChatterboxAlignmentAnalyzer, BarsEndOfSpeechUntilTextIsRead) {
    // Text positions 2..11 (S = 10) in rows of 16.
    ChatterboxAlignmentAnalyzer a(2, 12, kEos);
    std::vector<float> logits(8194, 1.0f);
    a.step(logits, {oneHot(16, 2), oneHot(16, 2)}, 6561);
    EXPECT_EQ(logits[kEos], -32768.0f);
    EXPECT_EQ(a.alignment.size(), 2u);
    EXPECT_EQ(a.alignment[0].size(), 10u);
    // The row zeroes positions after currFramePos + 1: a peak at relative 5 at
    // frame 1 is cut, so p = 0.
    logits.assign(8194, 1.0f);
    a.step(logits, {oneHot(16, 7)}, 5);
    EXPECT_EQ(a.textPosition, 0);
    // A jump of 7 or more is ignored but still bars the end.
    ChatterboxAlignmentAnalyzer far(0, 20, kEos);
    far.currFramePos = 10;
    logits.assign(8194, 1.0f);
    far.step(logits, {oneHot(20, 7)}, 1);
    EXPECT_EQ(far.textPosition, 0);
    EXPECT_EQ(logits[kEos], -32768.0f);
}

TEST(ChatterboxAlignmentAnalyzer, ShortTextsNeverBar) {
    ChatterboxAlignmentAnalyzer a(0, 5, kEos);  // S = 5
    std::vector<float> logits(8194, 1.0f);
    a.step(logits, {std::vector<float>(5, 0.0f)}, 6561);
    EXPECT_EQ(logits[kEos], 1.0f);
}

TEST(ChatterboxAlignmentAnalyzer, TokenRepetitionForcesEnd) {
    ChatterboxAlignmentAnalyzer a(0, 4, kEos);
    std::vector<float> logits(8194, 1.0f);
    for (int t : {6561, 7, 7}) {
        logits.assign(8194, 1.0f);
        a.step(logits, {std::vector<float>(4, 0.0f)}, t);
    }
    EXPECT_EQ(logits[kEos], 32768.0f);
    EXPECT_EQ(logits[0], -32768.0f);
    SplitMix64 rng(3);
    EXPECT_EQ(ChatterboxSynthesizer::sample(logits, {6561, 7, 7}, 0.8f, 2.0f, 0.05f, 1.0f, rng), kEos);
}

namespace {

// S = 10 with nothing zeroed; the peak walks to 6, then to 9 (complete).
ChatterboxAlignmentAnalyzer completedMonitor(std::vector<float>& logits) {
    ChatterboxAlignmentAnalyzer a(0, 10, kEos);
    a.currFramePos = 20;
    int token = 100;
    for (std::size_t peak : {6u, 9u}) {
        logits.assign(8194, 1.0f);
        a.step(logits, {oneHot(10, peak)}, token++);
    }
    return a;
}

}  // namespace

TEST(ChatterboxAlignmentAnalyzer, LongTailCountsRowsAfterCompletion) {
    std::vector<float> logits;
    auto a = completedMonitor(logits);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.textPosition, 9);
    ASSERT_TRUE(a.completedAt.has_value());
    EXPECT_EQ(*a.completedAt, 2);  // the completing step counts no row
    EXPECT_EQ(logits[kEos], 1.0f);
    for (int step = 0; step < 5; ++step) {
        logits.assign(8194, 1.0f);
        a.step(logits, {oneHot(10, 9)}, 200 + step);
        EXPECT_EQ(logits[kEos], step < 4 ? 1.0f : 32768.0f) << step;  // the fifth row makes a tail of 5
    }
}

TEST(ChatterboxAlignmentAnalyzer, AlignmentRepetitionAfterCompletion) {
    std::vector<float> logits;
    auto a = completedMonitor(logits);
    for (int step = 0; step < 6; ++step) {
        logits.assign(8194, 1.0f);
        a.step(logits, {oneHot(10, 2)}, 300 + step);  // back to position 2: a jump of -7, ignored
        EXPECT_EQ(a.textPosition, 9);
        EXPECT_EQ(logits[kEos], step < 5 ? -32768.0f : 32768.0f) << step;  // barred (p < 7), then forced
    }
}

TEST(ChatterboxSynthesizerSampling, SettingsAndDraw) {
    // Plain softmax draw: r below the first probability picks index 0.
    std::vector<float> logits{0.0f, 0.0f};
    SplitMix64 rng(0), ref(0);
    const float r = ref.nextUniformFloat();
    const int pick = ChatterboxSynthesizer::sample(logits, {}, 1.0f, 1.0f, 0.0f, 1.0f, rng);
    EXPECT_EQ(pick, r <= 0.5f ? 0 : 1);
    EXPECT_EQ(logits, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(rng.state, ref.state);

    // Repetition penalty 2: 3 -> 1.5 and -3 -> -6 (each generated id once).
    std::vector<float> pen{3.0f, -3.0f, 0.0f};
    SplitMix64 g(1);
    ChatterboxSynthesizer::sample(pen, {0, 1, 1, 0}, 1.0f, 2.0f, 0.0f, 1.0f, g);
    const float e0 = std::exp(1.5f - 1.5f), e1 = std::exp(-6.0f - 1.5f), e2 = std::exp(0.0f - 1.5f);
    EXPECT_FLOAT_EQ(pen[0], e0 / (e0 + e1 + e2));
    EXPECT_FLOAT_EQ(pen[1], e1 / (e0 + e1 + e2));

    // Temperature 0 acts as 1e-6: the largest logit takes everything.
    std::vector<float> cold{1.0f, 1.001f, 0.5f};
    EXPECT_EQ(ChatterboxSynthesizer::sample(cold, {}, 0.0f, 1.0f, 0.0f, 1.0f, g), 1);
    EXPECT_EQ(cold[1], 1.0f);

    // Min-p drops the small ones; top-p keeps the smallest head reaching the mass.
    std::vector<float> mp{std::log(0.5f), std::log(0.3f), std::log(0.2f), std::log(0.01f)};
    ChatterboxSynthesizer::sample(mp, {}, 1.0f, 1.0f, 0.05f, 0.7f, g);
    EXPECT_EQ(mp[3], 0.0f);
    EXPECT_EQ(mp[2], 0.0f);
    EXPECT_NEAR(mp[0], 0.5f / 0.8f, 1e-5f);
    EXPECT_NEAR(mp[1], 0.3f / 0.8f, 1e-5f);

    // Empty logits still advance the generator once.
    std::vector<float> none;
    SplitMix64 e(4), eref(4);
    eref.next();
    EXPECT_EQ(ChatterboxSynthesizer::sample(none, {}, 0.8f, 2.0f, 0.05f, 0.9f, e), 0);
    EXPECT_EQ(e.state, eref.state);
}

TEST(ChatterboxSynthesizerSampling, NaNLogitCannotBreakTopP) {
    std::vector<float> logits(64, 0.0f);
    logits[5] = std::nanf("");
    logits[9] = 4.0f;
    SplitMix64 g(2);
    const int pick = ChatterboxSynthesizer::sample(logits, {}, 1.0f, 1.0f, 0.0f, 0.5f, g);
    EXPECT_GE(pick, 0);
    EXPECT_LT(pick, 64);
}

TEST(ChatterboxSynthesizerAlignRows, ReadByIndexFormula) {
    const int ctx = 4;
    ml::MLMultiArray pre({3, 2, ctx}, ml::MLMultiArrayDataType::Float32);
    std::vector<float> v(24);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    pre.setFloats(v.data(), v.size());
    const auto rows = ChatterboxSynthesizer::prefillAlignRows(pre, 3, ctx);
    ASSERT_EQ(rows.size(), 2u);
    // [h][r][k] at h*8 + r*4 + k.
    EXPECT_EQ(rows[0], (std::vector<float>{(0 + 8 + 16) / 3.0f, (1 + 9 + 17) / 3.0f, (2 + 10 + 18) / 3.0f}));
    EXPECT_EQ(rows[1][0], (4 + 12 + 20) / 3.0f);
    EXPECT_EQ(ChatterboxSynthesizer::decodeAlignRow(std::vector<float>(v.begin(), v.begin() + 12), 2, ctx),
              (std::vector<float>{(0 + 4 + 8) / 3.0f, (1 + 5 + 9) / 3.0f}));
    ml::MLMultiArray small({3, 2, 3}, ml::MLMultiArrayDataType::Float32);
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxSynthesizer::prefillAlignRows(small, 3, ctx); }).detail(),
              "prefill outputs missing");
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxSynthesizer::decodeAlignRow(std::vector<float>(11), 2, ctx); })
                  .detail(),
              "decode outputs missing");
}
