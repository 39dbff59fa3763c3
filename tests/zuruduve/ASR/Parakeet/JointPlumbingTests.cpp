/*
 * Exercises the path from raw model outputs to one joint decision, with strided arrays at each
 * stage. A view picks the hidden and time axes of an encoder output and copies single frames into
 * a step array, while the decoder projection is brought to shape [1, 640, 1] in a step of its own.
 * The joint call then copies the chosen frame, predicts through a provider that hands out those
 * same step arrays, and reads the scalars plus optional top-K lists. Because the arrays are shared
 * rather than passed by value, the decoder step must be filled before a joint call whose result
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/JointModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using testsupport::randomValues;

namespace {

// Runs f and hands back the detail text of the ASRError it throws, checking its kind on the way. A
// run without an error gives "(no error)", so a missing throw shows up as a text mismatch.
// Exceptions of other types are not caught here and fail the test by themselves.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        return e.detail();
    }
    return "(no error)";
}

// An encoder output [1, hidden, frames] whose frames are padded to 16
// elements: element (h, t) sits at h * 16 + t of a larger block.
MLMultiArray paddedHiddenMajor(std::int64_t hidden, std::int64_t frames, const std::vector<float>& framesByTime) {
    // With hidden = 8 and frames = 5 the block has 144 elements, and the last one the view uses is
    // 7 * 16 + 4 = 116. Frames must not exceed 16, or the rows would overlap.
    MLMultiArray block({hidden * 16 + 16}, MLMultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < block.count(); ++i) block.setValue(i, 1000);  // must never be read
    MLMultiArray view = MLMultiArray::view(block, 0, {1, hidden, frames}, {hidden * 16, 16, 1});
    // The source list is ordered by time, with frame t at t * hidden, while the view is ordered by
    // hidden element first, so this loop transposes as it writes.
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t h = 0; h < hidden; ++h)
            view.setValue({0, h, t}, framesByTime[static_cast<std::size_t>(t * hidden + h)]);
    return view;
}

}  // namespace

// ---- EncoderFrameView ------------------------------------------------------

TEST(EncoderFrameView, HiddenOnAxisOneOrTwo) {
    // A dense [1, 1024, 188] array steps 188 elements along the hidden axis and 1 along time,
    // which is where the expected strides come from.
    const MLMultiArray a({1, 1024, 188}, MLMultiArrayDataType::Float32);
    const EncoderFrameView v(a, 188, 1024);
    EXPECT_EQ(v.hiddenAxis, 1);
    EXPECT_EQ(v.timeAxis, 2);
    EXPECT_EQ(v.count, 188);
    EXPECT_EQ(v.hiddenStride, 188);
    EXPECT_EQ(v.timeStride, 1);
    EXPECT_EQ(v.timeBaseOffset, 0);
    EXPECT_EQ(v.hiddenSize, 1024);
    // The count is the smaller of the requested length and the time axis: 100 stays 100, but 500
    // is cut to 188.
    EXPECT_EQ(EncoderFrameView(a, 100, 1024).count, 100);
    EXPECT_EQ(EncoderFrameView(a, 500, 1024).count, 188);

    // With the axes swapped the strides swap roles too: a frame is 1024 consecutive floats, and
    // the next frame starts right after it.
    const MLMultiArray b({1, 188, 1024}, MLMultiArrayDataType::Float32);
    const EncoderFrameView w(b, 188, 1024);
    EXPECT_EQ(w.timeAxis, 1);
    EXPECT_EQ(w.hiddenAxis, 2);
    EXPECT_EQ(w.timeStride, 1024);
    EXPECT_EQ(w.hiddenStride, 1);

    // Both axes have the expected hidden size here, so the sizes cannot decide, and axis 1 is
    // taken as hidden.
    const EncoderFrameView square(MLMultiArray({1, 1024, 1024}, MLMultiArrayDataType::Float32), 1024, 1024);
    EXPECT_EQ(square.hiddenAxis, 1);
    EXPECT_EQ(square.timeAxis, 2);
}

TEST(EncoderFrameView, RejectsBadOutputs) {
    EXPECT_EQ(failure([] { EncoderFrameView(MLMultiArray({1, 1024}, MLMultiArrayDataType::Float32), 1, 1024); }),
              "Invalid encoder output shape: [1, 1024]");
    EXPECT_EQ(failure([] { EncoderFrameView(MLMultiArray({2, 1024, 188}, MLMultiArrayDataType::Float32), 188, 1024); }),
              "Unsupported batch dimension: 2");
    EXPECT_EQ(failure([] { EncoderFrameView(MLMultiArray({1, 512, 188}, MLMultiArrayDataType::Float32), 188, 1024); }),
              "Encoder hidden size mismatch: [1, 512, 188], expected 1024");
    // A requested length of 0 and a time axis of 0 end in the same error, because the usable count
    // is 0 either way.
    EXPECT_EQ(failure([] { EncoderFrameView(MLMultiArray({1, 1024, 188}, MLMultiArrayDataType::Float32), 0, 1024); }),
              "Encoder output has no frames");
    EXPECT_EQ(failure([] { EncoderFrameView(MLMultiArray({1, 1024, 0}, MLMultiArrayDataType::Float32), 5, 1024); }),
              "Encoder output has no frames");
    // The expected hidden size is 8 to match this shape, which leaves the element type as the sole
    // reason to reject it.
    EXPECT_EQ(failure([] { EncoderFrameView(MLMultiArray({1, 8, 3}, MLMultiArrayDataType::Float16), 3, 8); }),
              "Unsupported encoder output type: Float16");
}

TEST(EncoderFrameView, CopiesStridedFramesIntoStridedDestinations) {
    const std::int64_t H = 8, T = 5;
    const auto values = randomValues(static_cast<std::size_t>(H * T), 11);
    // Element h of frame t is read at h * 16 + t, so frame 2 comes from offsets 2, 18, 34 and so
    // on. A copy that ignored the stride would pick up the 1000 used as padding.
    const EncoderFrameView view(paddedHiddenMajor(H, T, values), T, H);
    EXPECT_EQ(view.hiddenStride, 16);
    // The destination step is 3, so 8 values land at 0, 3, ..., 21. The -7 fill reveals a write
    // into the gaps between them.
    std::vector<float> dst(static_cast<std::size_t>(H * 3), -7);
    for (std::int64_t t = 0; t < T; ++t) {
        view.copyFrame(t, dst.data(), 3);
        for (std::int64_t h = 0; h < H; ++h) {
            ASSERT_EQ(dst[static_cast<std::size_t>(h * 3)], values[static_cast<std::size_t>(t * H + h)]) << t << "," << h;
            if (h + 1 < H) {
                ASSERT_EQ(dst[static_cast<std::size_t>(h * 3 + 1)], -7);
                ASSERT_EQ(dst[static_cast<std::size_t>(h * 3 + 2)], -7);
            }
        }
    }
}

TEST(EncoderFrameView, ContiguousFramesCopyHiddenSizeFloats) {
    MLMultiArray a({1, 3, 4}, MLMultiArrayDataType::Float32);  // [1, frames, hidden]
    for (int i = 0; i < 12; ++i) a.setValue(i, i);
    const EncoderFrameView view(a, 3, 4);
    // One slot more than a frame needs: the last -1 must survive, which shows that the copy stops
    // after 4 floats.
    std::vector<float> dst(5, -1);
    view.copyFrame(2, dst.data(), 1);
    EXPECT_EQ(dst, (std::vector<float>{8, 9, 10, 11, -1}));
}

TEST(EncoderFrameView, FrameIndexOutsideTheUsableFramesFails) {
    // The array holds 10 frames but just 6 are declared usable. Index 6 would be readable memory,
    // yet it has to be refused, since frames past the valid length are not part of the utterance;
    // 5 is the last one accepted.
    const EncoderFrameView view(MLMultiArray({1, 4, 10}, MLMultiArrayDataType::Float32), 6, 4);
    std::vector<float> dst(4);
    EXPECT_EQ(failure([&] { view.copyFrame(6, dst.data(), 1); }), "Encoder frame index out of range: 6");
    EXPECT_EQ(failure([&] { view.copyFrame(-1, dst.data(), 1); }), "Encoder frame index out of range: -1");
    EXPECT_NO_THROW(view.copyFrame(5, dst.data(), 1));
}

TEST(EncoderFrameView, StrideChecks) {
    // The view is not const because the test overwrites its stride and size fields to reach checks
    // that a real array of this size could not trigger.
    EncoderFrameView view(MLMultiArray({1, 4, 10}, MLMultiArrayDataType::Float32), 10, 4);
    std::vector<float> dst(4);
    // 2^31 is one more than the largest signed 32-bit value. The check has to come before the
    // copy, as dst has room for 4 floats.
    EXPECT_EQ(failure([&] { view.copyFrame(0, dst.data(), std::int64_t{1} << 31); }),
              "Destination stride exceeds supported range");
    view.hiddenStride = 0;
    EXPECT_EQ(failure([&] { view.copyFrame(0, dst.data(), 1); }), "Invalid hidden stride: 0");
    view.hiddenStride = std::int64_t{1} << 32;
    EXPECT_EQ(failure([&] { view.copyFrame(0, dst.data(), 1); }), "Hidden stride exceeds supported range");
    // The hidden stride is still 2^32 from the step above, yet the size error is the one reported,
    // so the size is tested before the range of the stride.
    view.hiddenSize = std::int64_t{1} << 32;
    EXPECT_EQ(failure([&] { view.copyFrame(0, dst.data(), 1); }), "Hidden size exceeds supported range");
}

// ---- normalizeDecoderProjection -------------------------------------------

TEST(NormalizeDecoderProjection, BothLayoutsFillThePreparedStep) {
    const auto values = randomValues(640, 3);
    // The step below wraps this memory without owning it, so the test can look at the raw floats,
    // including the 15 padding slots after each value. The 55 marks slots that must stay
    // untouched.
    std::vector<float> storage(640 * 16, 55.0f);
    const MLMultiArray step(storage.data(), storage.size() * sizeof(float), {1, 640, 1}, MLMultiArrayDataType::Float32,
                            {640 * 16, 16, 1});
    // The same step is filled twice, once from a projection with hidden on axis 1 and once with it
    // on axis 2. Both must leave identical contents.
    for (auto shape : {std::vector<std::int64_t>{1, 640, 1}, std::vector<std::int64_t>{1, 1, 640}}) {
        MLMultiArray projection(shape, MLMultiArrayDataType::Float32);
        projection.setFloats(values.data(), values.size());
        const MLMultiArray filled = TdtModelInference::normalizeDecoderProjection(projection, step);
        // The result is the destination itself and not a copy. Callers rely on this when they
        // ignore the return value and go on using their own step.
        EXPECT_TRUE(filled.sameArray(step));
        for (int i = 0; i < 640; ++i) {
            ASSERT_EQ(storage[static_cast<std::size_t>(i * 16)], values[static_cast<std::size_t>(i)]);
            if (i < 639) {
                ASSERT_EQ(storage[static_cast<std::size_t>(i * 16 + 1)], 55.0f);
            }
        }
    }
}

TEST(NormalizeDecoderProjection, StridedProjectionAndNoDestination) {
    // A projection [1, 1, 640] whose values are 2 apart.
    MLMultiArray block({1280}, MLMultiArrayDataType::Float32);
    // Value i sits at element 2 * i of the block, so a plain block copy of 640 floats would take
    // in the unused elements between them.
    const MLMultiArray projection = MLMultiArray::view(block, 0, {1, 1, 640}, {1280, 1280, 2});
    for (int i = 0; i < 640; ++i) projection.setValue(i, i + 0.25);
    // Without a destination a new Float32 array of shape [1, 640, 1] is made. Values of the form i
    // + 0.25 are exact in Float32, so plain equality can be used below.
    const MLMultiArray made = TdtModelInference::normalizeDecoderProjection(projection);
    EXPECT_EQ(made.shape(), (std::vector<std::int64_t>{1, 640, 1}));
    EXPECT_EQ(made.dataType(), MLMultiArrayDataType::Float32);
    for (int i = 0; i < 640; ++i) ASSERT_EQ(made[i], i + 0.25);
}

TEST(NormalizeDecoderProjection, RejectsBadProjectionsAndDestinations) {
    // Runs the normalisation on a new array of the given shape and type and returns the error
    // text. Each case below breaks one condition and keeps the others valid.
    auto run = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::Float32,
                  std::optional<MLMultiArray> destination = std::nullopt) {
        return failure([&] { TdtModelInference::normalizeDecoderProjection(MLMultiArray(shape, type), destination); });
    };
    EXPECT_EQ(run({1, 640}), "Invalid decoder projection rank: [1, 640]");
    EXPECT_EQ(run({2, 1, 640}), "Unsupported decoder batch dimension: 2");
    EXPECT_EQ(run({1, 1, 640}, MLMultiArrayDataType::Float16), "Unsupported decoder projection type: Float16");
    // Neither axis has 640 elements, so no hidden axis can be chosen. In the next two cases one is
    // found, and it is the other axis that fails for not being 1.
    EXPECT_EQ(run({1, 1, 320}), "Decoder projection hidden size mismatch: [1, 1, 320]");
    EXPECT_EQ(run({1, 2, 640}), "Decoder projection time axis must be 1: [1, 2, 640]");
    EXPECT_EQ(run({1, 640, 2}), "Decoder projection time axis must be 1: [1, 640, 2]");
    EXPECT_EQ(run({1, 1, 640}, MLMultiArrayDataType::Float32, MLMultiArray({1, 640, 2}, MLMultiArrayDataType::Float32)),
              "Prepared decoder step shape mismatch: 1x640x2");
    // A destination of the right shape but the wrong element type gets the shape message as well,
    // so the text can show a shape that looks correct.
    EXPECT_EQ(run({1, 1, 640}, MLMultiArrayDataType::Float32, MLMultiArray({1, 640, 1}, MLMultiArrayDataType::Int32)),
              "Prepared decoder step shape mismatch: 1x640x1");
}

// ---- provider and extractors ----------------------------------------------

TEST(ReusableJointInputProvider, HandsOutTheSameArrays) {
    const MLMultiArray enc({1, 8, 1}, MLMultiArrayDataType::Float32), dec({1, 640, 1}, MLMultiArrayDataType::Float32);
    // The provider returns the arrays it was built with, so new values written into them are what
    // the next prediction reads, with no need to build another provider. A name it does not know
    // gives an empty result.
    const ReusableJointInputProvider p(enc, dec);
    EXPECT_EQ(p.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
    ASSERT_TRUE(p.featureValue("encoder_step"));
    EXPECT_TRUE(p.featureValue("encoder_step")->multiArrayValue()->sameArray(enc));
    EXPECT_TRUE(p.featureValue("decoder_step")->multiArrayValue()->sameArray(dec));
    EXPECT_FALSE(p.featureValue("encoder"));
}

TEST(ExtractArrays, ReadThroughStridesAndWidenWithSign) {
    MLMultiArray ints({6}, MLMultiArrayDataType::Int32);
    // The 99s lie between the real elements and would show up if the stride of 2 were ignored. The
    // smallest 32-bit value is written as -2147483647 - 1 because 2147483648 does not fit an int,
    // and the negated literal would have a wider type.
    const std::int32_t raw[6] = {-5, 99, 7, 99, -2147483647 - 1, 99};
    for (int i = 0; i < 6; ++i) ints.setValue(i, raw[i]);
    MLMultiArray floats({6}, MLMultiArrayDataType::Float32);
    // Even positions hold 0, 1 and 2, which are the values expected through the stride of 2; odd
    // positions hold 99.
    for (int i = 0; i < 6; ++i) floats.setValue(i, i % 2 ? 99.0 : i * 0.5);
    const ml::MLDictionaryFeatureProvider p({{"top_k_ids", MLMultiArray::view(ints, 0, {1, 1, 3}, {6, 6, 2})},
                                             {"top_k_logits", MLMultiArray::view(floats, 0, {1, 3, 1}, {6, 2, 1})},
                                             {"scalar", ml::MLFeatureValue::withInt64(3)}});
    // Ids come back as 64-bit integers, and the lowest 32-bit value must keep its sign when
    // widened.
    EXPECT_EQ(TdtModelInference::extractInt32Array(p, "top_k_ids"), (std::vector<std::int64_t>{-5, 7, -2147483648LL}));
    EXPECT_EQ(TdtModelInference::extractFloat32Array(p, "top_k_logits"), (std::vector<float>{0.0f, 1.0f, 2.0f}));
    // A feature that is absent and one that is not an array both give an empty result instead of
    // an error, which lets the caller treat the output as optional.
    EXPECT_FALSE(TdtModelInference::extractInt32Array(p, "missing"));
    EXPECT_FALSE(TdtModelInference::extractInt32Array(p, "scalar"));
}

TEST(ExtractArrays, OtherElementTypesFailWithTheRawType) {
    const ml::MLDictionaryFeatureProvider p({{"top_k_logits", MLMultiArray({1, 4}, MLMultiArrayDataType::Float16)},
                                             {"top_k_ids", MLMultiArray({1, 4}, MLMultiArrayDataType::Float32)}});
    // The message carries the number of the element type, not its name: 65552 is 65536 + 16 for
    // Float16, and 65568 is 65536 + 32 for Float32.
    EXPECT_EQ(failure([&] { TdtModelInference::extractFloat32Array(p, "top_k_logits"); }),
              "Expected Float32 for top_k_logits, got 65552");
    EXPECT_EQ(failure([&] { TdtModelInference::extractInt32Array(p, "top_k_ids"); }),
              "Expected Int32 for top_k_ids, got 65568");
}

// ---- one joint call through a tiny joint model ----------------------------

namespace {

constexpr int kH = 8, kD = testsupport::JointModelWriter::decoderHidden;
using Variant = testsupport::JointModelWriter::Variant;

// The decoder's working arrays, laid out as the aligned allocation does:
// rows widened to 16 elements, so the steps are strided.
struct JointArrays {
    // The step arrays below keep raw pointers into these two vectors. The vectors therefore have
    // to be declared first, as members are built in declaration order, and must not be resized
    // afterwards.
    std::vector<float> encStorage = std::vector<float>(kH * 16, 0.0f);
    std::vector<float> decStorage = std::vector<float>(kD * 16, 0.0f);
    MLMultiArray encoderStep{encStorage.data(), encStorage.size() * sizeof(float), {1, kH, 1},
                             MLMultiArrayDataType::Float32, {kH * 16, 16, 1}};
    MLMultiArray decoderStep{decStorage.data(), decStorage.size() * sizeof(float), {1, kD, 1},
                             MLMultiArrayDataType::Float32, {kD * 16, 16, 1}};
    MLMultiArray tokenId{{1, 1, 1}, MLMultiArrayDataType::Int32};
    MLMultiArray tokenProb{{1, 1, 1}, MLMultiArrayDataType::Float32};
    MLMultiArray duration{{1, 1, 1}, MLMultiArrayDataType::Int32};
    // Built from the same two steps that the calls write to, so it is declared after them and
    // stays valid for each frame.
    ReusableJointInputProvider provider{encoderStep, decoderStep};

    // Runs the joint for frame t and writes into an existing decision, which lets a test reuse one
    // object. The destination pointer and its stride of 16 both come from encoderStep and must
    // describe the same memory the provider hands to the model.
    void call(TdtModelInference& inference, const EncoderFrameView& view, std::int64_t t, const ml::MLModel& model,
              bool topK, TdtJointDecision& out) {
        inference.runJointPrepared(view, t, decoderStep, model, encoderStep, static_cast<float*>(encoderStep.dataPointer()),
                                   encoderStep.strides()[1], provider, tokenId, tokenProb, duration, topK, out);
    }
    // Same call, but through the overload that returns a new decision.
    TdtJointDecision call(TdtModelInference& inference, const EncoderFrameView& view, std::int64_t t,
                          const ml::MLModel& model, bool topK) {
        return inference.runJointPrepared(view, t, decoderStep, model, encoderStep,
                                          static_cast<float*>(encoderStep.dataPointer()), encoderStep.strides()[1],
                                          provider, tokenId, tokenProb, duration, topK);
    }
};

// Gives each test its own temporary directory, tiny joint model, random inputs and working arrays,
// since the test framework builds a new fixture object per test. Member order matters: the frames
// are needed for the encoder output, and that output for the view.
class JointCall : public ::testing::Test {
protected:
    static constexpr std::int64_t T = 6;
    testsupport::TempDirectory dir;
    testsupport::JointModelWriter joint{kH, 16, 6};
    std::vector<float> frames = randomValues(kH * T, 31, 2.0f);
    std::vector<float> projectionValues = randomValues(kD, 32);
    MLMultiArray encoderOutput = paddedHiddenMajor(kH, T, frames);
    EncoderFrameView view{encoderOutput, T, kH};
    JointArrays arrays;

    // Writes the chosen model variant into the temporary directory and loads it from there, so the
    // tests go through the real loading path.
    ml::MLModel load(Variant variant = Variant::full) {
        return ml::MLModel::load(joint.write(dir / "JointDecisionv3.mlmodelc", variant));
    }
    // Fills the shared decoder step from a dense [1, 1, kD] projection. The return value is
    // dropped because the step passed as destination receives the values. Tests that compare
    // decisions call this before the joint.
    void prepareDecoderStep() {
        MLMultiArray projection({1, 1, kD}, MLMultiArrayDataType::Float32);  // as the prediction network gives it
        projection.setFloats(projectionValues.data(), projectionValues.size());
        TdtModelInference::normalizeDecoderProjection(projection, arrays.decoderStep);
    }
};

}  // namespace

TEST_F(JointCall, DecisionMatchesTheModelOnEveryFrameOfAStridedView) {
    const ml::MLModel model = load();
    prepareDecoderStep();
    TdtModelInference inference;
    std::set<int> tokensSeen;
    for (std::int64_t t = 0; t < T; ++t) {
        const TdtJointDecision d = arrays.call(inference, view, t, model, true);
        // The expected decision is computed straight from the source lists, without any view or
        // stride, so an error in the strided copying cannot cancel out. Frame t starts at t * kH.
        const auto want = joint.expected(&frames[static_cast<std::size_t>(t * kH)], projectionValues.data());
        SCOPED_TRACE(t);
        EXPECT_EQ(d.token, want.token);
        EXPECT_NEAR(d.probability, want.probability, 1e-5);
        EXPECT_EQ(d.durationBin, want.durationBin);
        ASSERT_TRUE(d.topKIds && d.topKLogits);
        EXPECT_EQ(*d.topKIds, want.topKIds);
        ASSERT_EQ(d.topKLogits->size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR((*d.topKLogits)[k], want.topKLogits[k], 1e-4);
        // The list is ordered by score, so its first id has to be the chosen token.
        EXPECT_EQ((*d.topKIds)[0], d.token);
        // The scalar outputs landed in the caller's backings.
        EXPECT_EQ(arrays.tokenId[0], d.token);
        EXPECT_EQ(arrays.duration[0], d.durationBin);
        EXPECT_FLOAT_EQ(static_cast<float>(arrays.tokenProb[0]), d.probability);
        tokensSeen.insert(static_cast<int>(d.token));
    }
    // The frames differ enough to pick more than one token.
    EXPECT_GT(tokensSeen.size(), 1u);
    // The options still point at the caller's three scalar arrays after the last frame. Top-K
    // outputs have no backing, which is why the count is 3.
    EXPECT_TRUE(inference.predictionOptions.outputBackings.at("token_id").sameArray(arrays.tokenId));
    EXPECT_EQ(inference.predictionOptions.outputBackings.size(), 3u);
}

// A joint that declares "token_prob" as Float16 is offered no Float32
// backing for it (the runtime would refuse every call) and is read from its
// result; the other outputs stay backed.
TEST_F(JointCall, AHalfPrecisionProbabilityIsReadWithoutABacking) {
    const ml::MLModel model = load(Variant::halfProbability);
    prepareDecoderStep();
    TdtModelInference inference;
    for (std::int64_t t = 0; t < T; ++t) {
        SCOPED_TRACE(t);
        const TdtJointDecision d = arrays.call(inference, view, t, model, false);
        const auto want = joint.expected(&frames[static_cast<std::size_t>(t * kH)], projectionValues.data());
        EXPECT_EQ(d.token, want.token);
        // The tolerance is wider than in the full-precision test because neighbouring Float16
        // values just below 1 are about 0.0005 apart.
        EXPECT_NEAR(d.probability, want.probability, 1e-3);
        EXPECT_EQ(d.durationBin, want.durationBin);
        EXPECT_EQ(arrays.tokenId[0], d.token);
    }
    EXPECT_EQ(inference.predictionOptions.outputBackings.count("token_prob"), 0u);
    EXPECT_EQ(inference.predictionOptions.outputBackings.size(), 2u);
}

TEST_F(JointCall, TopKIsReadOnlyWhenAskedFor) {
    const ml::MLModel model = load();
    prepareDecoderStep();
    TdtModelInference inference;
    // The model does offer both lists here; they stay absent because the caller passed false.
    const TdtJointDecision d = arrays.call(inference, view, 2, model, false);
    EXPECT_FALSE(d.topKIds);
    EXPECT_FALSE(d.topKLogits);
    EXPECT_EQ(d.token, joint.expected(&frames[2 * kH], projectionValues.data()).token);
}

TEST_F(JointCall, ReusedDecisionKeepsItsTopKStorage) {
    const ml::MLModel model = load();
    prepareDecoderStep();
    TdtModelInference inference;
    TdtJointDecision d;
    arrays.call(inference, view, 0, model, true, d);
    ASSERT_TRUE(d.topKIds);
    // The buffer addresses are remembered after the first call. Later calls must refill these
    // buffers in place, so decoding a frame does not allocate new lists, while the contents still
    // change with each frame.
    const auto* ids = d.topKIds->data();
    const auto* logits = d.topKLogits->data();
    for (std::int64_t t = 1; t < T; ++t) {
        arrays.call(inference, view, t, model, true, d);
        EXPECT_EQ(d.topKIds->data(), ids);
        EXPECT_EQ(d.topKLogits->data(), logits);
        EXPECT_EQ(*d.topKIds, joint.expected(&frames[static_cast<std::size_t>(t * kH)], projectionValues.data()).topKIds);
    }
}

TEST_F(JointCall, ModelWithoutTopKGivesAbsentLists) {
    const ml::MLModel model = load(Variant::noTopK);
    prepareDecoderStep();
    TdtModelInference inference;
    // Top-K is requested, but a model with neither output is accepted: the lists are just absent
    // and the other results are still filled in.
    const TdtJointDecision d = arrays.call(inference, view, 1, model, true);
    EXPECT_FALSE(d.topKIds);
    EXPECT_FALSE(d.topKLogits);
    EXPECT_EQ(d.durationBin, joint.expected(&frames[kH], projectionValues.data()).durationBin);
}

TEST_F(JointCall, HalfATopKPairFailsOnlyWhenTopKIsRequested) {
    const ml::MLModel model = load(Variant::idsOnly);
    prepareDecoderStep();
    TdtModelInference inference;
    // The same model works as long as top-K is not asked for, since the pair is not examined then.
    EXPECT_NO_THROW(arrays.call(inference, view, 0, model, false));
    EXPECT_EQ(failure([&] { arrays.call(inference, view, 0, model, true); }),
              "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
}

TEST_F(JointCall, HalfPrecisionTopKLogitsAreRejected) {
    const ml::MLModel model = load(Variant::halfLogits);
    prepareDecoderStep();
    TdtModelInference inference;
    EXPECT_EQ(failure([&] { arrays.call(inference, view, 0, model, true); }),
              "Expected Float32 for top_k_logits, got 65552");
}

TEST_F(JointCall, TopKListsOfDifferentLengthsAreRejected) {
    const ml::MLModel model = load(Variant::shortLogits);
    prepareDecoderStep();
    TdtModelInference inference;
    // Ids and logits belong together by position, so 3 ids with 2 logits cannot be matched up and
    // the call fails instead of cutting the longer list.
    EXPECT_EQ(failure([&] { arrays.call(inference, view, 0, model, true); }), "Joint decision top-K length mismatch: 3 vs 2");
}

TEST_F(JointCall, MissingDurationOutputIsReported) {
    const ml::MLModel model = load(Variant::noDuration);
    prepareDecoderStep();
    TdtModelInference inference;
    EXPECT_EQ(failure([&] { arrays.call(inference, view, 0, model, false); }), "Joint decision output missing duration");
}

TEST_F(JointCall, FrameOutsideTheViewFailsBeforeAnyPrediction) {
    const ml::MLModel model = load();
    TdtModelInference inference;
    // The view has frames 0 to 5, so T = 6 is the first bad index. The decoder step is left
    // unprepared because the copy fails before it is used. Empty options and a token of 0 confirm
    // that no prediction was set up or run.
    EXPECT_EQ(failure([&] { arrays.call(inference, view, T, model, false); }), "Encoder frame index out of range: 6");
    EXPECT_TRUE(inference.predictionOptions.outputBackings.empty());
    EXPECT_EQ(arrays.tokenId[0], 0);
}

TEST_F(JointCall, ModelErrorsPassThroughUnchanged) {
    const ml::MLModel model = load();
    TdtModelInference inference;
    // A decoder step of the wrong size is the model's own input error.
    JointArrays wrong;
    const MLMultiArray small({1, 320, 1}, MLMultiArrayDataType::Float32);
    // The small array goes both into the provider and into the call, so the mismatch is between
    // the inputs and the model rather than between two decoder steps.
    const ReusableJointInputProvider provider(wrong.encoderStep, small);
    // The failure helper does not fit here: it catches ASRError, whereas this error must arrive as
    // the model's own type, not wrapped.
    EXPECT_THROW(inference.runJointPrepared(view, 0, small, model, wrong.encoderStep,
                                            static_cast<float*>(wrong.encoderStep.dataPointer()), 16, provider,
                                            wrong.tokenId, wrong.tokenProb, wrong.duration, false),
                 ml::MLModelError);
}
