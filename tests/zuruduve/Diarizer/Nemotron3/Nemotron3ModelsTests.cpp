/*
 * Feeds models known chunks and state and checks what comes back: the sizes and order of the rows,
 * what happens when output backings are rejected, and how arrays of different layouts become plain
 * floats. loadShared supplies monolithic models for run. writeEchoSplitModel builds a split graph
 * that hands its inputs back, so the packing that runSplit does before the prediction can be read
 * from the outputs. The last tests call the static helpers floats and outputBacking without a
 * model.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/zuruduve/Diarizer/Nemotron3/Nemotron3Fixture.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"

using namespace zuruduve;
using testsupport::Nemotron3ModelWriter;
namespace fs = std::filesystem;

namespace {

// A sawtooth that repeats after 89 values. 89 shares no factor with 8, 128 or 1024, so
// neighbouring rows differ and a row read from the wrong place shows.
std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 89) - 0.5f;
    return v;
}

// GoogleTest builds a new fixture object for each test, so tmp starts empty each time. Models from
// loadShared live in their own shared folder instead.
struct ModelsTest : ::testing::Test {
    testsupport::TempDirectory tmp;
    const Nemotron3Config& fast = Nemotron3Config::fast;
};

// A split graph that shows its inputs: prediction row r is packed row r's
// first 8 values plus the mask; each 10 ms row carries the bias of its row.
fs::path writeEchoSplitModel(const fs::path& dir, const std::string& name) {
    testsupport::ModelWriter w;
    constexpr int rows = 340;
    auto packed = w.input("packed", "fp32", {1, rows, 512});
    auto bias = w.input("attn_bias", "fp32", {1, 1, 1, rows});
    auto mask = w.input("output_mask", "fp32", {1, rows, 1});
    auto head = w.op("slice_by_index", {{"x", packed}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, rows, 8})}},
                     "fp32", {1, rows, 8});
    // The mask of shape [1, 340, 1] spreads over the 8 columns, so a valid row reads as its values
    // plus 1 and an unused, zeroed row as 0.
    w.output(w.op("add", {{"x", head}, {"y", mask}}, "fp32", {1, rows, 8}, "speaker_preds"));
    // Each bias gets its own row before the tiling, so it fills one 8 by 8 block: bias r lands in
    // 10 ms rows 8r to 8r + 7. Bias 16, for example, starts at value 16 * 64 = 1024 of the flat
    // output.
    auto column = w.op("reshape", {{"x", bias}, {"shape", w.ints({1, rows, 1, 1})}}, "fp32", {1, rows, 1, 1});
    auto tiled = w.op("tile", {{"x", column}, {"reps", w.ints({1, 1, 8, 8})}}, "fp32", {1, rows, 8, 8});
    w.output(w.op("reshape", {{"x", tiled}, {"shape", w.ints({1, rows * 8, 8})}}, "fp32", {1, rows * 8, 8},
                  "speaker_preds_10ms"));
    return w.write(dir / name);
}

}  // namespace

TEST_F(ModelsTest, ChunkLengthsInEncoderFrames) {
    const auto m = nemotron3test::loadShared(Nemotron3ModelWriter::fast(), fast);
    const Nemotron3StreamingState state(fast);
    // Eight mel frames make one encoder frame, rounded up: 104 / 8 = 13, 97 gives 13 as well, and
    // 9 gives 2. The outputs keep their full size whatever the mel count, so callers need
    // chunkLength to know which chunk rows are valid.
    for (auto [mel, enc] : {std::pair{0, 0}, {1, 1}, {104, 13}, {97, 13}, {9, 2}}) {
        SCOPED_TRACE(mel);
        const auto out = m.run(ramp(104 * 128, 0.01f), mel, state, fast);
        EXPECT_EQ(out.chunkLength, enc);
        EXPECT_EQ(out.predictions.size(), 317u * 8);
        EXPECT_EQ(out.highResPredictions.size(), 2536u * 8);
        EXPECT_EQ(out.chunkEmbeddings.size(), 13u * 512);
    }
    // Beyond the window, or negative: refused before anything is read.
    for (std::int64_t bad : {105, -1}) {
        const auto e = testsupport::caught<Nemotron3Error>([&] { m.run(ramp(104 * 128, 0.01f), bad, state, fast); });
        EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState);
    }
    // Predictions follow the valid state rows: a cache row in front moves the chunk rows down.
    Nemotron3StreamingState cached(fast);
    std::fill_n(cached.spkcache.begin(), 512, 0.7f);
    cached.spkcacheLength = 1;
    const auto a = m.run(ramp(104 * 128, 0.01f), 104, state, fast);
    const auto b = m.run(ramp(104 * 128, 0.01f), 104, cached, fast);
    EXPECT_NE(a.predictions, b.predictions);
    // The embeddings come from the chunk alone, so the added cache row must leave them unchanged.
    EXPECT_EQ(a.chunkEmbeddings, b.chunkEmbeddings);
    // A short chunk leaves zeros behind it: a stale longer one leaves no trace.
    const auto shortChunk = m.run(ramp(50 * 128, 0.01f), 50, state, fast);
    // The scale differs from that of the long run before the first short chunk, so rows left over
    // from either long run would make the two short results unequal.
    m.run(ramp(104 * 128, 0.03f), 104, state, fast);
    EXPECT_EQ(m.run(ramp(50 * 128, 0.01f), 50, state, fast).chunkEmbeddings, shortChunk.chunkEmbeddings);
}

TEST_F(ModelsTest, SplitGraphProjectsAndPacksOnTheCpu) {
    const auto& config = nemotron3test::fastSplit();
    writeEchoSplitModel(tmp.path(), config.modelFileName);
    // An identity projection: embedding e is the first 512 stacked values of encoder frame e.
    std::vector<float> proj(1024 * 512, 0.0f);
    // Row i of the [1024, 512] table has its 1 in column i, so the first 512 of the 1024 stacked
    // values pass through and the other 512 drop out.
    for (int i = 0; i < 512; ++i) proj[static_cast<std::size_t>(i) * 512 + i] = 1.0f;
    testsupport::writeFile(tmp / "pre_encode_proj_t.bin", testsupport::nemotron3TableBytes(proj));
    testsupport::writeFile(tmp / "learnable_sil_emb.bin",
                           testsupport::nemotron3TableBytes(testsupport::nemotron3SilenceEmbedding()));
    const auto m = Nemotron3Models::load(config, tmp.path());
    const Nemotron3StreamingState state(config);
    // 36 encoder frames of 8 * 128 = 1024 stacked mel values each. With 104 mel frames, just the
    // first 13 are valid.
    const auto chunk = ramp(36 * 1024, 0.01f);
    const auto out = m.runSplit(chunk, 104, state, config);
    EXPECT_EQ(out.chunkLength, 13);
    ASSERT_EQ(out.chunkEmbeddings.size(), 36u * 512);
    for (int e = 0; e < 36; ++e)
        ASSERT_EQ(out.chunkEmbeddings[static_cast<std::size_t>(e) * 512 + 7], chunk[static_cast<std::size_t>(e) * 1024 + 7]);
    ASSERT_EQ(out.predictions.size(), 340u * 8);
    for (int r = 0; r < 340; ++r) {
        const float mask = r < 13 ? 1.0f : 0.0f;
        for (int c = 0; c < 8; ++c) {
            const float packed = r < 13 ? chunk[static_cast<std::size_t>(r) * 1024 + c] : 0.0f;
            ASSERT_FLOAT_EQ(out.predictions[static_cast<std::size_t>(r) * 8 + c], packed + mask) << r;
        }
        // Index r * 64 is the first value of row r's block: bias 0 for a valid row, -30000 for an
        // unused one.
        ASSERT_EQ(out.highResPredictions[static_cast<std::size_t>(r) * 64], r < 13 ? 0.0f : -30000.0f) << r;
    }
    // Cache and FIFO rows go first.
    Nemotron3StreamingState s2(config);
    // Rows 0 and 1 are cache, row 2 is FIFO and rows 3 to 15 are the chunk. With the mask's 1
    // added they start with 5 + 1 = 6, 6 + 1 = 7 and chunk[0] + 1. The valid rows number 2 + 1 +
    // 13 = 16, so row 16 is the first unused one.
    std::fill_n(s2.spkcache.begin(), 2 * 512, 5.0f);
    s2.spkcacheLength = 2;
    std::fill_n(s2.fifo.begin(), 512, 6.0f);
    s2.fifoLength = 1;
    const auto out2 = m.runSplit(chunk, 104, s2, config);
    EXPECT_FLOAT_EQ(out2.predictions[0], 6.0f);
    EXPECT_FLOAT_EQ(out2.predictions[2 * 8], 7.0f);
    EXPECT_FLOAT_EQ(out2.predictions[3 * 8], chunk[0] + 1.0f);
    EXPECT_EQ(out2.highResPredictions[16 * 64], -30000.0f);

    // Too short a chunk, and a split call on a monolithic instance, are refused.
    const auto e = testsupport::caught<Nemotron3Error>(
        [&] { m.runSplit(std::vector<float>(36 * 1024 - 1), 104, state, config); });
    EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState);
    const auto mono = nemotron3test::loadShared(Nemotron3ModelWriter::fast(), fast);
    const auto e2 = testsupport::caught<Nemotron3Error>(
        [&] { mono.runSplit(chunk, 104, Nemotron3StreamingState(fast), fast); });
    EXPECT_STREQ(e2.what(), "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
}

// This model returns 318 rows where the plain one returns 317. The first run has its backings
// rejected, warns and succeeds without them. The copy was taken before that run and must still see
// the change, so its own run gives no second warning.
TEST_F(ModelsTest, RejectedBackingsWarnOnceAndAreDroppedForEveryCopy) {
    testsupport::LogCapture logs;
    auto oversized = Nemotron3ModelWriter::fast();
    oversized.oversizedOutputs = true;
    const auto plain = nemotron3test::loadShared(Nemotron3ModelWriter::fast(), fast);
    const auto m = nemotron3test::loadShared(oversized, fast);
    const auto copy = m;
    const Nemotron3StreamingState state(fast);
    const auto chunk = ramp(104 * 128, 0.01f);
    EXPECT_TRUE(copy.usesOutputBackings());
    const auto first = m.run(chunk, 104, state, fast);
    const auto second = copy.run(chunk, 104, state, fast);
    EXPECT_FALSE(copy.usesOutputBackings());
    int warnings = 0;
    for (const auto& e : logs.entries())
        if (e.message.find("Output backings rejected (") == 0) {
            ++warnings;
            EXPECT_NE(e.message.find("); retrying without them"), std::string::npos);
            EXPECT_EQ(e.level, AppLogger::Level::warning);
        }
    EXPECT_EQ(warnings, 1);
    const auto reference = plain.run(chunk, 104, state, fast);
    EXPECT_TRUE(plain.usesOutputBackings());
    ASSERT_EQ(first.predictions.size(), 318u * 8);
    EXPECT_EQ(std::vector<float>(first.predictions.begin(), first.predictions.begin() + 317 * 8),
              reference.predictions);
    EXPECT_EQ(second.predictions, first.predictions);
}

TEST_F(ModelsTest, Float16OutputsReadBackAsSingles) {
    auto half = Nemotron3ModelWriter::fast();
    half.float16Outputs = true;
    const auto plain = nemotron3test::loadShared(Nemotron3ModelWriter::fast(), fast);
    const auto m = nemotron3test::loadShared(half, fast);
    EXPECT_TRUE(m.usesOutputBackings());
    const Nemotron3StreamingState state(fast);
    const auto a = plain.run(ramp(104 * 128, 0.01f), 104, state, fast);
    const auto b = m.run(ramp(104 * 128, 0.01f), 104, state, fast);
    EXPECT_TRUE(m.usesOutputBackings());
    ASSERT_EQ(b.predictions.size(), a.predictions.size());
    ASSERT_EQ(b.highResPredictions.size(), a.highResPredictions.size());
    // Half-precision values between 0.5 and 1 lie about 0.0005 apart, hence a tolerance of 0.001
    // instead of equality.
    for (std::size_t i = 0; i < a.predictions.size(); ++i) ASSERT_NEAR(b.predictions[i], a.predictions[i], 1e-3);
}

TEST(Nemotron3FloatsTest, LayoutsAndTypes) {
    // Float16 [1, 684, 8], contiguous.
    ml::MLMultiArray half({1, 684, 8}, ml::MLMultiArrayDataType::Float16);
    for (std::int64_t i = 0; i < half.count(); ++i) half.setValue(i, 0.001 * static_cast<double>(i % 1000));
    const auto h = Nemotron3Models::floats(half);
    ASSERT_EQ(h.size(), 5472u);
    EXPECT_EQ(h, half.toFloats());

    // The same values with a last stride of 2, and with padded rows.
    const auto dense = ramp(6 * 8, 0.1f);
    // 99 fills the gaps and cannot come from ramp here, whose largest value is 0.1 * 47 - 0.5 =
    // 4.2, so a reader that ignores the strides shows at once.
    std::vector<float> spread(6 * 8 * 2, 99.0f), padded(6 * 10, 99.0f);
    for (std::size_t i = 0; i < dense.size(); ++i) {
        spread[2 * i] = dense[i];
        // Value 9 is row 1, column 1 and goes to index 1 * 10 + 1 = 11, while indexes 8 and 9 stay
        // filler.
        padded[(i / 8) * 10 + i % 8] = dense[i];
    }
    const ml::MLMultiArray strided(spread.data(), spread.size() * 4, {1, 6, 8}, ml::MLMultiArrayDataType::Float32,
                                   {96, 16, 2});
    const ml::MLMultiArray rows(padded.data(), padded.size() * 4, {1, 6, 8}, ml::MLMultiArrayDataType::Float32,
                                {60, 10, 1});
    EXPECT_EQ(Nemotron3Models::floats(strided), dense);
    EXPECT_EQ(Nemotron3Models::floats(rows), dense);
    // Neither leading dimensions of 1 nor contiguous: element by element.
    const ml::MLMultiArray twoBlocks(padded.data(), padded.size() * 4, {2, 3, 8}, ml::MLMultiArrayDataType::Float32,
                                     {30, 10, 1});
    EXPECT_EQ(Nemotron3Models::floats(twoBlocks), twoBlocks.toFloats());
    ml::MLMultiArray ints({2, 3}, ml::MLMultiArrayDataType::Int32);
    for (std::int64_t i = 0; i < 6; ++i) ints.setValue(i, static_cast<double>(i * 3));
    EXPECT_EQ(Nemotron3Models::floats(ints), (std::vector<float>{0, 3, 6, 9, 12, 15}));
    // A dimension of 0 means no elements, and the result is an empty vector instead of an error.
    EXPECT_TRUE(Nemotron3Models::floats(ml::MLMultiArray({1, 0, 8}, ml::MLMultiArrayDataType::Float32)).empty());
}

TEST(Nemotron3FloatsTest, BackingsTakeTheDeclaredType) {
    EXPECT_EQ(Nemotron3Models::outputBacking(std::nullopt, {1, 2}).dataType(), ml::MLMultiArrayDataType::Float16);
    EXPECT_EQ(Nemotron3Models::outputBacking(ml::MLMultiArrayDataType::Float32, {1, 2}).dataType(),
              ml::MLMultiArrayDataType::Float32);
    EXPECT_EQ(Nemotron3Models::outputBacking(ml::MLMultiArrayDataType::Float32, {1, 317, 8}).shape(),
              (std::vector<std::int64_t>{1, 317, 8}));
}
