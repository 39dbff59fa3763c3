// Embedding extraction: the layout of the model's inputs (audio and mask
// repeated together, rows 1 and 2), the activity threshold and the output
// read back, with a probe model that shows what row 0 was fed.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/ChunkedDiarizerTestModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Extraction/EmbeddingExtractor.hpp"

using namespace zuruduve;

namespace {

constexpr int kEmbeddingFrames = 589;
// 128 blocks of 1250 samples cover the 160000 samples of a row, which is 10 s at 16 kHz. The 128
// sums and the 128 mask values together fill the 256 elements of an embedding.
constexpr int blocks = 128, blockSize = 1250;

// "embedding" [3, 256]: per row, the mask times a fixed random [589, 128]
// matrix, then the sums of 128 blocks of 1250 samples.
struct Probe {
    // The order of these members matters. They are initialized as declared, and the initializer of
    // model calls write, which reads projection and dir; moving model above them would use both
    // before they exist.
    std::vector<float> projection = testsupport::randomValues(kEmbeddingFrames * 128, 4, 1.0f);
    testsupport::TempDirectory dir;
    ml::MLModel model = write("embedding");

    // `rows` 1: the output holds row 0 only.
    ml::MLModel write(const std::string& output, int rows = 3) {
        testsupport::ModelWriter w;
        auto waveform = w.input("waveform", "fp32", {3, 160000});
        auto mask = w.input("mask", "fp32", {3, kEmbeddingFrames});
        auto p = w.constant("projection", "fp32", {kEmbeddingFrames, 128}, projection);
        // [3, 589] times [589, 128] gives [3, 128]: each row depends on its own mask alone, so a
        // mask placed in the wrong row shows up in the result.
        auto m = w.op("matmul", {{"x", mask}, {"y", p}}, "fp32", {3, 128});
        auto r = w.op("reshape", {{"x", waveform}, {"shape", w.ints({3, blocks, blockSize})}}, "fp32", {3, blocks, blockSize});
        auto s = w.op("reduce_sum", {{"x", r}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(false)}}, "fp32", {3, blocks});
        // The requested output name goes to whichever operation comes last: this one for three
        // rows, the slice below otherwise.
        auto all = w.op("concat", {{"values", std::vector<testsupport::MilValue>{m, s}}, {"axis", w.scalarInt(1)},
                                   {"interleave", w.boolean(false)}},
                        "fp32", {3, 256}, rows == 3 ? output : "");
        if (rows != 3)
            all = w.op("slice_by_index", {{"x", all}, {"begin", w.ints({0, 0})}, {"end", w.ints({rows, 256})}}, "fp32",
                       {rows, 256}, output);
        w.output(all);
        // The output name and row count are part of the file name, so the variants written by one
        // probe do not overwrite each other.
        return ml::MLModel::load(w.write(dir / (output + std::to_string(rows) + ".mlmodelc")));
    }

    // What the probe gives for row 0 holding `wave` (160000) and `mask` (589).
    std::vector<float> expected(const std::vector<float>& wave, const std::vector<float>& maskRow) const {
        std::vector<float> out(256, 0.0f);
        for (int j = 0; j < 128; ++j) {
            double v = 0;
            // The projection is stored row by row, so frame f and column j sit at f * 128 + j.
            // Summing in double keeps the reference's own rounding small against the tolerance.
            for (int f = 0; f < kEmbeddingFrames; ++f) v += static_cast<double>(maskRow[static_cast<std::size_t>(f)]) * projection[static_cast<std::size_t>(f * 128 + j)];
            out[static_cast<std::size_t>(j)] = static_cast<float>(v);
        }
        for (int b = 0; b < blocks; ++b) {
            double v = 0;
            for (int i = 0; i < blockSize; ++i) v += wave[static_cast<std::size_t>(b * blockSize + i)];
            out[static_cast<std::size_t>(128 + b)] = static_cast<float>(v);
        }
        return out;
    }
};

std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    // The period of 997 does not divide the block size of 1250, so neighbouring blocks get
    // different sums and shifted audio is noticed. Adding 1 keeps the first value above zero,
    // which the case of a single sample relies on.
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>((i % 997) + 1);
    return v;
}

// The first `valid` values repeated to `length`.
std::vector<float> repeated(const std::vector<float>& v, std::size_t valid, std::size_t length) {
    std::vector<float> out(length);
    // valid must not be 0, since the remainder would be undefined. The layout test passes a mask
    // of zeros instead when no frame is valid.
    for (std::size_t i = 0; i < length; ++i) out[i] = v[i % valid];
    return out;
}

// The tolerance is 1e-3 for wanted values up to 1 and grows with the value beyond that, because
// block sums can be large: 0.001 at 0.5, but 0.02 at 20.
void expectNear(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-3 * std::max(1.0f, std::abs(want[i]))) << "element " << i;
}

}  // namespace

TEST(EmbeddingExtractor, InputLayoutFollowsTheAudioLength) {
    Probe probe;
    EmbeddingExtractor extractor(probe.model);
    std::vector<float> mask(kEmbeddingFrames);
    // The pattern repeats every 7 frames and 177 is not a multiple of 7, so the repetition is
    // visible: frame 177 takes mask[0] = 0.1, where the mask itself holds 2 / 7 + 0.1, about
    // 0.386.
    for (int f = 0; f < kEmbeddingFrames; ++f) mask[static_cast<std::size_t>(f)] = static_cast<float>(f % 7) / 7.0f + 0.1f;
    struct Case {
        std::size_t samples;
        std::size_t validFrames;
    };
    // 3 s: V = (589 x 48000 + 80000) / 160000 = 177; 10 s and longer: all 589.
    for (const Case c : {Case{48000, 177}, Case{160000, 589}, Case{300000, 589}, Case{1, 0}}) {
        const auto audio = ramp(c.samples, 1e-4f);
        const auto got = extractor.getEmbeddings(audio, {mask}, 1.0f);
        ASSERT_EQ(got.size(), 1u);
        const auto wave = c.samples >= 160000 ? std::vector<float>(audio.begin(), audio.begin() + 160000)
                                              : repeated(audio, c.samples, 160000);
        // V = 0 (a single sample) leaves row 0 of the mask empty.
        const auto maskRow = c.validFrames ? repeated(mask, c.validFrames, kEmbeddingFrames) : std::vector<float>(kEmbeddingFrames, 0.0f);
        // For the single sample the expected block sums are 1250 x 1e-4 = 0.125, not zero. The
        // model must therefore run although its mask row is empty, which means that the threshold
        // is tested on the mask as passed in.
        expectNear(got[0], probe.expected(wave, maskRow));
    }
}

TEST(EmbeddingExtractor, MasksBelowTheThresholdAreNotRunAndLongerMasksAreCut) {
    Probe probe;
    EmbeddingExtractor extractor(probe.model);
    EXPECT_TRUE(extractor.getEmbeddings(ramp(1000, 1e-3f), {}, 10.0f).empty());
    auto withActivity = [](float total) {
        std::vector<float> m(kEmbeddingFrames, 0.0f);
        // Ones go on every second frame, so the sum equals total. At most 295 fit into 589 frames;
        // the largest used here, 250, ends at frame 498.
        for (int f = 0; f < static_cast<int>(total); ++f) m[static_cast<std::size_t>(f * 2)] = 1.0f;
        return m;
    };
    std::vector<float> longer = ramp(700, 1e-2f);
    const auto audio = ramp(160000, 1e-4f);
    // The threshold is inclusive: a sum of exactly 10 runs. The full 10 s of audio makes all 589
    // frames valid, so the masks reach the model without repetition.
    const auto got = extractor.getEmbeddings(audio, {withActivity(9), withActivity(10), withActivity(250), longer}, 10.0f);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::vector<float>(256, 0.0f));  // 9 < 10: no model run
    expectNear(got[1], probe.expected(audio, withActivity(10)));
    expectNear(got[2], probe.expected(audio, withActivity(250)));
    expectNear(got[3], probe.expected(audio, std::vector<float>(longer.begin(), longer.begin() + kEmbeddingFrames)));
}

TEST(EmbeddingExtractor, AModelWithoutEmbeddingGivesZeros) {
    Probe probe;
    EmbeddingExtractor extractor(probe.write("vector"));
    // With a threshold of 0 even the empty mask is not below it, so neither result can be put down
    // to a skipped mask. The missing output yields zeros for each mask instead of an error.
    const auto got = extractor.getEmbeddings(ramp(16000, 1e-3f), {std::vector<float>(kEmbeddingFrames, 1.0f), std::vector<float>(kEmbeddingFrames, 0.0f)}, 0.0f);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& e : got) EXPECT_EQ(e, std::vector<float>(256, 0.0f));
}

TEST(EmbeddingExtractor, SharedPredictionsEqualOneMaskPerPredictionExactly) {
    testsupport::TempDirectory dir;
    testsupport::ChunkedDiarizerModelSet set;
    const auto model = ml::MLModel::load(set.writeEmbedding(dir / "wespeaker_v2.mlmodelc"));
    EmbeddingExtractor shared(model), single(model);
    // Both extractors share one model, so the number of rows used per prediction is the only
    // difference between them.
    single.setRowsPerPrediction(1);
    EXPECT_EQ(shared.rowsPerPrediction(), 3);
    auto span = [](int from, int to, float level) {
        std::vector<float> m(kEmbeddingFrames, 0.0f);
        std::fill(m.begin() + from, m.begin() + to, level);
        return m;
    };
    // Five that run (two predictions: three rows, then two) around one below the threshold.
    const std::vector<std::vector<float>> masks = {span(0, 200, 1.0f), span(150, 400, 1.0f), span(0, 5, 1.0f),
                                                   span(380, 589, 1.0f), span(10, 589, 0.5f), span(0, 589, 1.0f)};
    // The lengths cover an exact fit, audio that must be repeated, and audio that must be cut. For
    // 50000 samples the valid frames are (589 x 50000 + 80000) / 160000 = 184.
    for (std::size_t samples : {std::size_t{160000}, std::size_t{50000}, std::size_t{300000}}) {
        SCOPED_TRACE(samples);
        const auto audio = testsupport::plantedVoices({{2.0, 0.1f}, {1.5, 0.0f}, {3.0, 0.5f}, {13.0, 0.05f}});
        // The span views the audio without copying, so audio has to outlive both calls. The 19.5 s
        // planted above hold 312000 samples, enough for the longest case.
        const std::span<const float> piece(audio.data(), std::min(samples, audio.size()));
        const auto got = shared.getEmbeddings(piece, masks, 10.0f);
        const auto want = single.getEmbeddings(piece, masks, 10.0f);
        ASSERT_EQ(got.size(), masks.size());
        // The skipped mask sums to 5. It takes no row in a prediction but keeps its place in the
        // result, so the embeddings after it must still land at their own index.
        EXPECT_EQ(got[2], std::vector<float>(256, 0.0f));
        // Equality is exact, without a tolerance: what the other rows of a prediction hold must
        // not change a row's result by even one bit.
        for (std::size_t i = 0; i < masks.size(); ++i) EXPECT_EQ(got[i], want[i]) << "mask " << i;
        EXPECT_NE(got[0], got[3]);  // a quiet and a loud stretch differ
    }
}

TEST(EmbeddingExtractor, AnOutputOfOneRowRunsOneMaskPerPrediction) {
    Probe probe;
    // The model still takes three rows but returns only the first. Sharing a prediction among
    // three masks would lose the second and third embeddings.
    EmbeddingExtractor extractor(probe.write("embedding", 1));
    const auto audio = ramp(160000, 1e-4f);
    // Four masks are more than one shared prediction could hold. Each covers 150 frames starting
    // 100 after the previous one, so they all differ, and the last ends at 450, within the 589
    // frames.
    std::vector<std::vector<float>> masks(4, std::vector<float>(kEmbeddingFrames, 0.0f));
    for (std::size_t i = 0; i < masks.size(); ++i)
        std::fill(masks[i].begin() + static_cast<std::ptrdiff_t>(100 * i), masks[i].begin() + static_cast<std::ptrdiff_t>(100 * i + 150), 1.0f);
    const auto got = extractor.getEmbeddings(audio, masks, 1.0f);
    ASSERT_EQ(got.size(), masks.size());
    for (std::size_t i = 0; i < masks.size(); ++i) {
        SCOPED_TRACE(i);
        expectNear(got[i], probe.expected(audio, masks[i]));
    }
}
