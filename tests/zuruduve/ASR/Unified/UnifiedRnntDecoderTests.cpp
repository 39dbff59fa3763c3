// The greedy decoder on the tiny unified step models: global frames, the
// per-frame cap, state carried over calls and kept on failure.
#include <gtest/gtest.h>

#include <limits>

#include "tests/support/Caught.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/support/UnifiedModels.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

using namespace zuruduve;
using testsupport::UnifiedModels;

namespace {

struct UnifiedDecoderTest : ::testing::Test {
    testsupport::TempDirectory tmp;
    UnifiedConfig config = UnifiedConfig::standard(13, 13);

    UnifiedRnntDecoder make(const UnifiedModels::JointOptions& joint = {}) {
        // The counter gives each decoder a folder of its own, because a test such as the one
        // comparing a whole with a split range holds several at once.
        static int n = 0;
        const auto dir = tmp / ("set" + std::to_string(n++));
        const auto decoder = UnifiedModels::writeDecoder(dir / "parakeet_unified_decoder.mlmodelc");
        const auto jointPath = UnifiedModels::writeJoint(dir / "parakeet_unified_joint_decision_single_step.mlmodelc", joint);
        ml::MLModelConfiguration cpu;
        cpu.computeUnits = ml::MLComputeUnits::cpuOnly;
        return UnifiedRnntDecoder(ml::MLModel::load(decoder, cpu), ml::MLModel::load(jointPath, cpu), config);
    }

    // [1, H, E] with marker t in channel 0 of frame t.
    static ml::MLMultiArray encoded(std::int64_t frames) {
        ml::MLMultiArray a({1, UnifiedModels::encoderHidden, frames}, ml::MLMultiArrayDataType::Float32);
        for (std::int64_t i = 0; i < a.count(); ++i) a.setValue(i, 0.0);
        // The joint answers with the marker as the token id, so frame 3 decodes to token 3 and an
        // expected token can be read straight off the frame index.
        for (std::int64_t t = 0; t < frames; ++t) a.setValue({0, 0, t}, static_cast<double>(t));
        return a;
    }
};

std::vector<std::int64_t> framesOf(const std::vector<UnifiedRnntDecoder::Emission>& e) {
    std::vector<std::int64_t> out;
    for (const auto& x : e) out.push_back(x.frame);
    return out;
}

}  // namespace

TEST_F(UnifiedDecoderTest, AnEmptyRangeRunsOnceAndKeepsTheState) {
    auto d = make();
    // 1024 is the last token as long as nothing has been emitted.
    EXPECT_EQ(d.lastToken(), 1024);
    const auto enc = encoded(96);
    EXPECT_TRUE(d.decode(enc, 5, 5, 0).empty());
    EXPECT_EQ(d.lastToken(), 1024);
    EXPECT_EQ(d.hState().value(0), 0.0);
    // After one token the stored state is the one that went in with it.
    const auto one = d.decode(enc, 3, 4, 0);
    // The frame yields its token once and then ends; with neverBlank the same kind of frame would
    // go on emitting.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].token, 3);
    EXPECT_EQ(d.lastToken(), 3);
    // The fake decoder counts its runs in h: the stored h came out of the one run on the zero state.
    EXPECT_EQ(d.hState().value(0), 1.0);
    EXPECT_TRUE(d.decode(enc, 7, 7, 0).empty());
    EXPECT_EQ(d.lastToken(), 3);
}

TEST_F(UnifiedDecoderTest, ANeverBlankFrameYieldsTheCap) {
    auto d = make({.tokenProb = true, .neverBlank = true, .failAt = std::nullopt});
    const auto e = d.decode(encoded(96), 4, 6, 100);
    // Two frames, 4 and 5, each stop at ten tokens. The reported frame is the index plus the last
    // argument, 4 + 100 = 104, and the probability is the token id over 1000, here 0.004.
    ASSERT_EQ(e.size(), 20u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(e[i], (UnifiedRnntDecoder::Emission{4, 104, 0.004f}));
    for (std::size_t i = 10; i < 20; ++i) EXPECT_EQ(e[i].frame, 105);
}

TEST_F(UnifiedDecoderTest, FramesAreGlobalAndSplitRangesEqualOne) {
    auto d = make();
    const auto enc = encoded(96);
    // Indices 70 to 82 with offset 130 give frames 200 to 212; the end 83 is exclusive.
    const auto e = d.decode(enc, 70, 83, 130);
    std::vector<std::int64_t> want;
    for (std::int64_t f = 200; f <= 212; ++f) want.push_back(f);
    EXPECT_EQ(framesOf(e), want);
    for (const auto& x : e) EXPECT_EQ(x.token, x.frame - 130);

    auto whole = make();
    auto split = make();
    const auto all = whole.decode(enc, 10, 40, 0);
    auto first = split.decode(enc, 10, 25, 0);
    // The second half can only match if the decoder state and the last token of the first call
    // enter it.
    const auto second = split.decode(enc, 25, 40, 0);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(all, first);
    EXPECT_EQ(whole.lastToken(), split.lastToken());
}

TEST_F(UnifiedDecoderTest, AJointWithoutProbabilityGivesZero) {
    auto d = make({.tokenProb = false, .neverBlank = false, .failAt = std::nullopt});
    const auto e = d.decode(encoded(96), 9, 10, 0);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].prob, 0.0f);
}

TEST_F(UnifiedDecoderTest, AFailureOnTheLastFrameLeavesTheState) {
    auto d = make({.tokenProb = true, .neverBlank = false, .failAt = 12});
    const auto enc = encoded(96);
    // Frames 0 to 4 succeed and leave token 4 and their h as the state that must survive the
    // failure below.
    ASSERT_EQ(d.decode(enc, 0, 5, 0).size(), 5u);
    const auto h = d.hState().toFloats();
    // Frames 5 to 11 decode before the joint throws at 12, so the state has to be stored at the
    // end of a range, not frame by frame.
    EXPECT_ANY_THROW(d.decode(enc, 5, 13, 0));
    EXPECT_EQ(d.lastToken(), 4);
    EXPECT_EQ(d.hState().toFloats(), h);
    // A retry of a range before the failing frame continues as if nothing happened.
    const auto e = d.decode(enc, 5, 12, 0);
    ASSERT_EQ(e.size(), 7u);
    EXPECT_EQ(e.front().token, 5);
}

TEST_F(UnifiedDecoderTest, BadRangesAreRejected) {
    auto d = make();
    const auto enc = encoded(20);
    // A reversed range, a negative start, and an end one past the 20 frames.
    for (auto [lo, hi] : {std::pair{5, 4}, std::pair{-1, 3}, std::pair{0, 21}}) {
        const auto e = testsupport::caught<ASRError>([&] { d.decode(enc, lo, hi, 0); });
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    }
    EXPECT_EQ(d.lastToken(), 1024);
}

TEST_F(UnifiedDecoderTest, AFloatTokenIdThatIsNoInt32IsAProcessingError) {
    auto d = make({.tokenProb = true, .neverBlank = true, .failAt = std::nullopt, .floatTokenId = true});
    auto enc = encoded(4);
    // A whole float id decodes like an integer one.
    const auto fine = d.decode(enc, 2, 3, 0);
    ASSERT_FALSE(fine.empty());
    EXPECT_EQ(fine.front().token, 2);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Converting a NaN or a float beyond the int32 range, whose top is 2147483647, is undefined in
    // C++, so the id must be checked before the cast.
    for (const double bad : {nan, inf, -inf, 3.0e9, -3.0e9}) {
        const std::int32_t before = d.lastToken();
        // The marker becomes the id that the joint returns for frame 3.
        enc.setValue({0, 0, 3}, bad);
        const auto e = testsupport::caught<ASRError>([&] { d.decode(enc, 3, 4, 0); });
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << bad;
        EXPECT_EQ(d.lastToken(), before) << bad;
    }
}
