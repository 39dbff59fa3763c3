// The chunk pipeline's array steps: the encoder's mel input, the kept mel
// tail, one encoder frame, the decoder's first step and the argmax, over
// strided and half-precision arrays and arrays of the wrong kind.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using testsupport::caught;
using M = StreamingNemotronAsrManager;

namespace {

// [1, C, F] with element (c, f) = 100 c + f + offset.
MLMultiArray ramp(std::int64_t channels, std::int64_t frames, double offset = 0.0,
                  MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    // Whole numbers and halves of this size are exact in Float16 as well, so the tests can compare
    // for equality.
    MLMultiArray a({1, channels, frames}, type);
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t f = 0; f < frames; ++f) a.setValue({0, c, f}, static_cast<double>(100 * c + f) + offset);
    return a;
}

// Checks the error kind for the caller and hands back the message. The kind check does not abort,
// so a wrong kind and a wrong message are both reported.
std::string failureOf(const std::function<void()>& f) {
    const auto e = caught<ASRError>(f);
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    return e.detail();
}

}  // namespace

TEST(NemotronChunkSteps, MelInputPutsTheTailFirstAndLeavesOutWhatDoesNotFit) {
    NemotronStreamingConfig config;
    config.melFeatures = 3;
    config.preEncodeCache = 2;
    config.totalMelFrames = 6;
    const auto mel = ramp(3, 5);  // 5 frames, only 4 fit
    // Without an earlier tail the two cache frames stay zero and the chunk still begins at frame
    // 2, so frames 0 to 3 of the mel fit and frame 4 is left out.
    auto input = M::prependMelCache(mel, std::nullopt, config);
    ASSERT_EQ(input.shape(), (std::vector<std::int64_t>{1, 3, 6}));
    for (std::int64_t c = 0; c < 3; ++c) {
        EXPECT_EQ(input.value({0, c, 0}), 0.0);
        EXPECT_EQ(input.value({0, c, 1}), 0.0);
        for (std::int64_t f = 0; f < 4; ++f) EXPECT_EQ(input.value({0, c, 2 + f}), 100.0 * c + f);
    }
    // The tail is cut from the whole chunk, not from the part that fitted.
    const auto tail = M::extractMelCache(mel, 2);
    ASSERT_EQ(tail.shape(), (std::vector<std::int64_t>{1, 3, 2}));
    EXPECT_EQ(tail.value({0, 1, 0}), 103.0);  // frames 3 and 4: the last one never reached the encoder
    EXPECT_EQ(tail.value({0, 1, 1}), 104.0);
    // Channel 2 now reads 203, 204, 200.5, 201.5, 0, 0: the old tail, the two new frames, then
    // padding.
    input = M::prependMelCache(ramp(3, 2, 0.5), tail, config);
    EXPECT_EQ(input.value({0, 2, 0}), 203.0);
    EXPECT_EQ(input.value({0, 2, 1}), 204.0);
    EXPECT_EQ(input.value({0, 2, 3}), 201.5);
    EXPECT_EQ(input.value({0, 2, 5}), 0.0);  // a short chunk leaves zeros
    // Fewer frames than the cache: all of them.
    EXPECT_EQ(M::extractMelCache(ramp(3, 1), 2).shape()[2], 1);
}

TEST(NemotronChunkSteps, EncoderFramesAndDecoderStepsReadThroughStridesAndHalves) {
    // "encoded" [1, 4, 3] stored time-major: a transposed view of [1, 3, 4].
    MLMultiArray storage({1, 3, 4}, MLMultiArrayDataType::Float32);
    for (std::int64_t t = 0; t < 3; ++t)
        for (std::int64_t d = 0; d < 4; ++d) storage.setValue({0, t, d}, static_cast<double>(10 * d + t));
    // With strides 1 and 4, element (d, t) lies at offset d + 4t. For d = 3 and t = 2 that is 11,
    // which holds 32; a reader that ignored the strides would return other values.
    const auto encoded = MLMultiArray::view(storage, 0, {1, 4, 3}, {12, 1, 4});
    const auto step = M::extractEncoderStep(encoded, 2);
    ASSERT_EQ(step.shape(), (std::vector<std::int64_t>{1, 4, 1}));
    EXPECT_EQ(step.toFloats(), (std::vector<float>{2, 12, 22, 32}));
    EXPECT_EQ(M::extractEncoderStep(ramp(2, 3, 0.0, MLMultiArrayDataType::Float16), 1).toFloats(),
              (std::vector<float>{1, 101}));
    // Three frames have indices 0 to 2, so 3 is refused. An integer array fails with the same
    // message, although its index is valid.
    EXPECT_EQ(failureOf([&] { M::extractEncoderStep(encoded, 3); }), "Encoder failed to produce output");
    EXPECT_EQ(failureOf([&] { M::extractEncoderStep(ramp(2, 3, 0.0, MLMultiArrayDataType::Int32), 0); }),
              "Encoder failed to produce output");

    // Step 0 of [1, H, U].
    EXPECT_EQ(M::sliceDecoderOutput(ramp(3, 4)).toFloats(), (std::vector<float>{0, 100, 200}));
    EXPECT_EQ(M::sliceDecoderOutput(ramp(2, 2, 0.5, MLMultiArrayDataType::Float16)).toFloats(),
              (std::vector<float>{0.5f, 100.5f}));
    // The slice needs three dimensions. Float64 is refused below even with a fitting shape;
    // Float32 and Float16 are accepted.
    EXPECT_EQ(failureOf([&] { M::sliceDecoderOutput(MLMultiArray({1, 3}, MLMultiArrayDataType::Float32)); }),
              "Decoder failed");
    EXPECT_EQ(failureOf([&] { M::sliceDecoderOutput(ramp(2, 2, 0.0, MLMultiArrayDataType::Float64)); }),
              "Decoder failed");
}

TEST(NemotronChunkSteps, ArgmaxTakesTheLowestOfEqualMaxima) {
    // The values sit in the last of four dimensions, and the index returned counts elements from
    // 0.
    const auto logits = [](std::vector<float> v, MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
        MLMultiArray a({1, 1, 1, static_cast<std::int64_t>(v.size())}, type);
        a.setFloats(v.data(), v.size());
        return a;
    };
    // The 3 stands at 5 and again at 9; a comparison that let equal values replace the maximum
    // would give 9.
    EXPECT_EQ(M::argmaxLogits(logits({0, 1, 0, 0, 0, 3, 0, 0, 0, 3}), "Joint failed"), 5);
    // With every value below zero, a search that began from a maximum of 0 would never find index
    // 1.
    EXPECT_EQ(M::argmaxLogits(logits({-5, -2, -2}), "Joint failed"), 1);
    EXPECT_EQ(M::argmaxLogits(logits({7}), "Joint failed"), 0);
    EXPECT_EQ(M::argmaxLogits(logits({0.5f, 2.5f, 2.5f, 1}, MLMultiArrayDataType::Float16), "Joint failed"), 1);
    // In element order through the strides: [2, 2] transposed.
    MLMultiArray storage({2, 2}, MLMultiArrayDataType::Float32);
    // The temporary vector lives until the end of this statement, so its pointer holds for the
    // call.
    storage.setFloats(std::vector<float>{1, 9, 4, 0}.data(), 4);
    // Through the strides the elements read 1, 4, 9, 0, which puts the maximum at 2. In storage
    // order it would be at 1.
    EXPECT_EQ(M::argmaxLogits(MLMultiArray::view(storage, 0, {2, 2}, {1, 2}), "Joint failed"), 2);
    // The caller's text becomes the error detail, so a failure names the model stage that produced
    // the array.
    EXPECT_EQ(failureOf([&] { M::argmaxLogits(logits({1, 2}, MLMultiArrayDataType::Int32), "Fused decoder_joint failed"); }),
              "Fused decoder_joint failed");
    // An empty array has no maximum and must throw; returning 0 would look like a real token.
    EXPECT_EQ(failureOf([&] { M::argmaxLogits(MLMultiArray({0}, MLMultiArrayDataType::Float32), "Joint failed"); }),
              "Joint failed");
}
