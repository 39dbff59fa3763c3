/*
 * Checks the per-frame search for the highest score in a [1, frames, vocab] array, which gives one
 * index for each frame read. The cases cover ties, values that are not finite, both supported
 * float types, frame limits, and layouts where frames or scores are not adjacent in memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/accel/Half.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Shared/LogitsArgmax.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

// Builds a dense array from scores listed frame by frame. The list must hold frames * vocab
// values; they are converted when the type is Float16.
MLMultiArray logitsOf(std::int64_t frames, std::int64_t vocab, const std::vector<float>& values,
                      MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    MLMultiArray a({1, frames, vocab}, type);
    a.setFloats(values.data(), values.size());
    return a;
}

}  // namespace

TEST(LogitsArgmax, HighestScoreWinsAndTiesGoToTheLowestIndex) {
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logitsOf(1, 3, {0.1f, 0.9f, 0.9f}), 1), (std::vector<int>{1}));
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logitsOf(1, 4, {2, 2, 2, 2}), 1), (std::vector<int>{0}));
    // In the second frame, 3, 7, 7, the maximum appears twice and index 1 wins over index 2.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logitsOf(2, 3, {-1, -5, -0.5f, 3, 7, 7}), 2), (std::vector<int>{2, 1}));
}

TEST(LogitsArgmax, FramesWithoutAFiniteMaximumGiveZero) {
    const float inf = INFINITY, nan = NAN;
    // Frames of only -inf or only NaN fall back to 0. In the third frame the NaN at index 0 must
    // not block the search, so the 1 at index 1 is found.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logitsOf(3, 3, {-inf, -inf, -inf, nan, nan, nan, nan, 1, nan}), 3),
              (std::vector<int>{0, 0, 1}));
}

TEST(LogitsArgmax, HalfAndSinglePrecisionAgree) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-4, 4);
    std::vector<float> values(7 * 33);
    // Each value is rounded to half precision first, so both arrays hold the same numbers.
    // Otherwise two close scores could become a tie in Float16 and give a different index.
    for (auto& v : values) v = platform::accel::halfToFloat(platform::accel::floatToHalf(d(rng)));
    const auto f32 = LogitsArgmax::argmaxPerFrame(logitsOf(7, 33, values), 7);
    const auto f16 = LogitsArgmax::argmaxPerFrame(logitsOf(7, 33, values, MLMultiArrayDataType::Float16), 7);
    EXPECT_EQ(f32, f16);
    ASSERT_EQ(f32.size(), 7u);
    for (int f = 0; f < 7; ++f) {
        const auto row = values.begin() + f * 33;
        // std::max_element returns the first of equal maxima, which matches the rule that ties go
        // to the lowest index.
        EXPECT_EQ(f32[static_cast<std::size_t>(f)], std::max_element(row, row + 33) - row);
    }
}

TEST(LogitsArgmax, ReadsOnlyTheRequestedFrames) {
    std::vector<float> values(10 * 4, 0);
    // Frame f has its single 1 at index f % 4, so each frame read is recognisable in the result.
    for (int f = 0; f < 10; ++f) values[static_cast<std::size_t>(f * 4 + f % 4)] = 1;
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logitsOf(10, 4, values), 3), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(logitsOf(10, 4, values), 0).empty());
}

TEST(LogitsArgmax, FrameCountIsClampedToTheArray) {
    const auto a = logitsOf(2, 2, {0, 1, 1, 0});
    // Asking for 50 frames gives the 2 that exist, and a negative count gives none.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(a, 50), (std::vector<int>{1, 0}));
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(a, -3).empty());
}

TEST(LogitsArgmax, PaddedFramesAreReadFromTheirStarts) {
    // Frames of 3 scores padded to 8 elements; the padding holds the largest
    // values and must never be scanned.
    for (auto type : {MLMultiArrayDataType::Float32, MLMultiArrayDataType::Float16}) {
        const std::int64_t frames = 3, vocab = 3, stride = 8;
        MLMultiArray storage({frames * stride}, type);
        for (std::int64_t i = 0; i < frames * stride; ++i) storage.setValue(i, 100);
        // Frame f starts at element 8 * f, so the scores of frame 1 are elements 8 to 10 and its
        // padding is 11 to 15.
        const MLMultiArray padded = MLMultiArray::view(storage, 0, {1, frames, vocab}, {frames * stride, stride, 1});
        const float rows[3][3] = {{1, 0, 0}, {0, 0, 5}, {0, 9, 0}};
        for (int f = 0; f < 3; ++f)
            for (int v = 0; v < 3; ++v) padded.setValue({0, f, v}, rows[f][v]);
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(padded, 3), (std::vector<int>{0, 2, 1}));
    }
}

TEST(LogitsArgmax, ScoresWithAStrideAreReadThroughIt) {
    // [1, frames, vocab] stored vocabulary-major: scores of a frame are 4 apart.
    const std::int64_t frames = 4, vocab = 3;
    MLMultiArray storage({vocab * frames}, MLMultiArrayDataType::Float32);
    // Score v of frame f is element v * 4 + f. For frame 3 the 1 goes to v = (3 + 1) % 3 = 1, that
    // is element 7.
    const MLMultiArray transposed = MLMultiArray::view(storage, 0, {1, frames, vocab}, {frames * vocab, 1, frames});
    for (int f = 0; f < frames; ++f) transposed.setValue({0, f, (f + 1) % 3}, 1.0);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(transposed, frames), (std::vector<int>{1, 2, 0, 1}));
}

TEST(LogitsArgmax, LowRankAndOtherElementTypesAreRejected) {
    MLMultiArray flat({4, 5}, MLMultiArrayDataType::Float32);
    EXPECT_THROW(LogitsArgmax::argmaxPerFrame(flat, 1), ASRError);
    try {
        LogitsArgmax::argmaxPerFrame(MLMultiArray({1, 2, 3}, MLMultiArrayDataType::Int32), 1);
        // Reached only when the call above did not throw.
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Unsupported logits type: Int32");
    }
    EXPECT_THROW(LogitsArgmax::argmaxPerFrame(MLMultiArray({1, 2, 3}, MLMultiArrayDataType::Float64), 1), ASRError);
}

TEST(LogitsArgmax, ExtraTrailingAxesAndEmptyArraysAreSafe) {
    MLMultiArray a({1, 2, 3, 1}, MLMultiArrayDataType::Float32);
    a.setValue({0, 1, 2, 0}, 4);
    // The trailing axis of size 1 changes nothing. Frame 0 has no score above the rest and gives
    // 0.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(a, 2), (std::vector<int>{0, 2}));
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(MLMultiArray({0, 4, 3}, MLMultiArrayDataType::Float32), 4).empty());
    // With an empty vocabulary each frame still gets an entry, 0, whereas an empty batch gives no
    // entries at all.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(MLMultiArray({1, 2, 0}, MLMultiArrayDataType::Float32), 2), (std::vector<int>{0, 0}));
}
