// Powerset segmentation: what the model is fed, the class-to-speaker table,
// the one arg-max rule of both conversions, and the outputs it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/Caught.hpp"
#include "tests/support/ChunkedDiarizerTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Diarizer/Chunked/ChunkedModelFixture.hpp"
#include "zuruduve/Diarizer/Core/DiarizerError.hpp"
#include "zuruduve/Diarizer/Segmentation/SegmentationProcessor.hpp"

using namespace zuruduve;
using testsupport::caught;

namespace {

// Stands in for a score that cannot be compared: every ordered comparison with NaN is false.
constexpr float nanScore = std::numeric_limits<float>::quiet_NaN();

// Packs one batch of frames into a dense 1 x frames x 7 Float32 array. The flat index f * 7 + c
// holds only while the rows are packed without padding, and each inner vector must have at least 7
// scores because the reads are unchecked.
ml::MLMultiArray scores(const std::vector<std::vector<float>>& frames) {
    ml::MLMultiArray a({1, static_cast<std::int64_t>(frames.size()), 7}, ml::MLMultiArrayDataType::Float32);
    for (std::size_t f = 0; f < frames.size(); ++f)
        for (std::size_t c = 0; c < 7; ++c) a.setValue(static_cast<std::int64_t>(f * 7 + c), frames[f][c]);
    return a;
}

// k must lie in 0 to 6: it indexes the vector unchecked, and a negative value would turn into a
// huge index.
std::vector<float> oneHot(int k, float high = 1.0f) {
    std::vector<float> v(7, 0.0f);
    v[static_cast<std::size_t>(k)] = high;
    return v;
}

}  // namespace

// Every case is one frame of a single batch, so result[0][i] belongs to cases[i] and one
// conversion covers the whole table. Class 0 is silence, 1 to 3 are one speaker each, and 4 to 6
// are the pairs, so class 5 gives {1, 0, 1}.
TEST(SegmentationProcessor, PowersetTableAndTheArgMaxRule) {
    struct Case {
        std::vector<float> scores;
        std::vector<float> activity;
    };
    // The last case keeps the running maximum from starting at zero: its best score is -1, at
    // classes 4 and 5, and the lower one gives {1, 1, 0}, while a start at zero would find no
    // winner.
    const std::vector<Case> cases = {
        {oneHot(0), {0, 0, 0}},
        {oneHot(1), {1, 0, 0}},
        {oneHot(2), {0, 1, 0}},
        {oneHot(3), {0, 0, 1}},
        {oneHot(4), {1, 1, 0}},
        {oneHot(5), {1, 0, 1}},
        {oneHot(6), {0, 1, 1}},
        {{0, 0, 3, 0, 3, 0, 0}, {0, 1, 0}},        // a tie: the lower class
        {{0, nanScore, 0, 0, 0, 0, 2}, {0, 1, 1}},      // NaN never wins
        {{nanScore, 0.5f, 0, 0, 0, 0, 0}, {1, 0, 0}},   // not even first
        {{nanScore, nanScore, nanScore, nanScore, nanScore, nanScore, nanScore}, {0, 0, 0}},
        {{-5, -4, -3, -2, -1, -1, -6}, {1, 1, 0}},  // negative scores
    };
    std::vector<std::vector<float>> frames;
    for (const auto& c : cases) frames.push_back(c.scores);
    SegmentationProcessor processor;
    const auto result = processor.processSegments(scores(frames));
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(result[0][i], cases[i].activity) << "case " << i;
    // Both nested-vector conversions take the same frames as a batch of one and must agree with
    // the array path, ties and NaN included.
    EXPECT_EQ(SegmentationProcessor::powersetConversionFallback({frames}), result);
    EXPECT_EQ(processor.powersetConversion({frames}), result);
}

TEST(SegmentationProcessor, OutputIsReadThroughItsStridesAndType) {
    // Frames of 7 scores stored with a row stride of 8, and as Float16.
    std::vector<float> storage(3 * 8, 0.0f);
    // Offset 5 is frame 0, class 5, and offset 10 below is frame 1, class 2. A reader that assumed
    // rows of 7 would take offset 10 for class 3 of frame 1.
    storage[0 * 8 + 5] = 1;
    storage[1 * 8 + 2] = 1;
    storage[2 * 8 + 7] = 9;  // padding, not a score
    ml::MLMultiArray strided(storage.data(), storage.size() * sizeof(float), {1, 3, 7}, ml::MLMultiArrayDataType::Float32,
                             {24, 8, 1});
    SegmentationProcessor processor;
    const SegmentationResult expected = {{{1, 0, 1}, {0, 1, 0}, {0, 0, 0}}};
    EXPECT_EQ(processor.processSegments(strided), expected);
    ml::MLMultiArray half({1, 3, 7}, ml::MLMultiArrayDataType::Float16);
    // This array is dense, so flat index 5 is again frame 0, class 5, and 9 is frame 1, class 2.
    // The third frame stays all zero and falls to class 0 by the tie rule.
    half.setValue(5, 1);
    half.setValue(7 + 2, 1);
    EXPECT_EQ(processor.processSegments(half), expected);
}

TEST(SegmentationProcessor, UnexpectedShapesAreRefused) {
    SegmentationProcessor processor;
    // One shape for each refusal: a missing batch dimension, more classes than the table has, and
    // an empty batch.
    for (const auto& shape : std::vector<std::vector<std::int64_t>>{{589, 7}, {1, 589, 8}, {0, 589, 7}}) {
        ml::MLMultiArray a(shape, ml::MLMultiArrayDataType::Float32);
        const auto e = caught<DiarizerError>([&] { processor.processSegments(a); });
        EXPECT_EQ(e, DiarizerError::processingFailed("Segmentation output has an unexpected shape"));
    }
    // Fewer classes are read as they stand.
    ml::MLMultiArray three({1, 2, 3}, ml::MLMultiArrayDataType::Float32);
    // Flat index 2 is frame 0, class 2. The second frame is a tie of zeros, so it reads as
    // silence.
    three.setValue(2, 1);
    EXPECT_EQ(processor.processSegments(three), (SegmentationResult{{{0, 1, 0}, {0, 0, 0}}}));
}

TEST(SegmentationProcessor, ShortSlicesArePaddedAndLongOnesCut) {
    const auto models = chunkedtest::tinyModels();
    SegmentationProcessor processor;
    // 3 s of the loud voice: local speaker 1 in the frames that hold it (the 178th in part).
    const auto loud = testsupport::plantedVoices({{3.0, chunkedtest::loudAmplitude}});
    const auto [segments, raw] = processor.getSegments(loud, models.segmentationModel, 160000);
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_EQ(segments[0].size(), 589u);
    for (std::size_t f = 0; f < 589; ++f)
        EXPECT_EQ(segments[0][f], (f <= 177 ? std::vector<float>{0, 1, 0} : std::vector<float>{0, 0, 0})) << f;
    EXPECT_TRUE(raw.featureValue("segments"));
    // 10 s quiet then 2.5 s loud: the loud part is never seen.
    const auto mixed = testsupport::plantedVoices({{10.0, chunkedtest::quietAmplitude}, {2.5, chunkedtest::loudAmplitude}});
    const auto cut = processor.getSegments(mixed, models.segmentationModel).first;
    for (std::size_t f = 0; f < 589; ++f) EXPECT_EQ(cut[0][f], (std::vector<float>{1, 0, 0})) << f;
}

TEST(SegmentationProcessor, AModelWithoutSegmentsFails) {
    testsupport::TempDirectory dir;
    testsupport::ChunkedDiarizerModelSet set;
    // The model still loads and runs, but under another output name, so the error can only come
    // from the lookup after prediction. The short input is no cause, since short slices are
    // padded.
    set.segmentationOutput = "scores";
    const auto model = ml::MLModel::load(set.writeSegmentation(dir / "seg.mlmodelc"));
    SegmentationProcessor processor;
    const auto e = caught<DiarizerError>([&] { processor.getSegments(std::vector<float>(100, 0.1f), model); });
    EXPECT_STREQ(e.what(), "Processing failed: Missing segments output from segmentation model");
}
