/*
 * Checks how SortformerModels fetches, loads and runs a model and reads its metadata. A
 * SortformerModelWriter describes a model variant, which is either served from the test hub or
 * written to a folder and loaded directly. runMainModel then takes a chunk of mel frames with the
 * speaker cache and FIFO, each with its row count, and returns predictions and chunk embeddings as
 * floats. The later tests cover bad metadata, a config without a variant, the choice of compute
 * units and the repair of a damaged download.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/SortformerModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerModels.hpp"

using namespace zuruduve;
using testsupport::SortformerModelWriter;
namespace fs = std::filesystem;

namespace {

struct SortformerModelsTest : hubtest::HubTest {
    SortformerModels fromHub(const SortformerModelWriter& writer,
                             SortformerConfig config = SortformerConfig::defaultConfig()) {
        testsupport::serveSortformerModel(hub, writer, tmp / "published");
        return SortformerModels::loadFromHuggingFace(config, models);
    }
    // A sawtooth with period 97, which shares no factor with the 128 mel values of a row, so
    // neighbouring rows differ and a shifted or swapped row would show. With scale 0.01 the values
    // run from -1 to -0.04.
    static std::vector<float> ramp(std::size_t n, float scale) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 97) - 1.0f;
        return v;
    }
};

}  // namespace

TEST_F(SortformerModelsTest, DownloadsLoadsAndRunsAChunk) {
    auto m = fromHub(SortformerModelWriter{});
    EXPECT_TRUE(fs::exists(models / "sortformer" / "v3/fp16/Sortformer_v2.1.mlmodelc" / "model.mil"));
    ASSERT_TRUE(m.embeddedConfig());
    EXPECT_EQ(*m.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));

    const auto chunk = ramp(104 * 128, 0.01f);  // a first chunk: shorter than the array
    const auto out = m.runMainModel(chunk, 104, {}, 0, {}, 0, SortformerConfig::defaultConfig());
    // Eight mel frames make one output frame, so 104 / 8 = 13. The arrays keep their full size all
    // the same: 188 cache + 40 FIFO + 14 chunk rows = 242 rows of 4 speakers, and 14 embeddings of
    // 512.
    EXPECT_EQ(out.chunkLength, 13);
    EXPECT_EQ(out.predictions.size(), 242u * 4);
    EXPECT_EQ(out.chunkEmbeddings.size(), 14u * 512);
    for (float p : out.predictions) {
        EXPECT_GT(p, 0.0f);
        EXPECT_LT(p, 1.0f);
    }
    // With empty cache and FIFO the chunk rows come first, so the same chunk
    // behind a cache gives the same rows later.
    std::vector<float> cache(10 * 512, 0.3f);
    const auto behind = m.runMainModel(chunk, 104, cache, 10, {}, 0, SortformerConfig::defaultConfig());
    // Ten cache rows now stand in front, so chunk row r is found at row 10 + r of the predictions.
    for (int r = 0; r < 14; ++r)
        for (int s = 0; s < 4; ++s)
            EXPECT_FLOAT_EQ(behind.predictions[static_cast<std::size_t>((10 + r) * 4 + s)],
                            out.predictions[static_cast<std::size_t>(r * 4 + s)]);
    EXPECT_EQ(behind.chunkEmbeddings, out.chunkEmbeddings);
    // The zeros after a short input are really zeros: a stale longer chunk leaves no trace.
    m.runMainModel(ramp(112 * 128, 0.02f), 112, {}, 0, {}, 0, SortformerConfig::defaultConfig());
    // Repeats the 104-frame input after a 112-frame one. If the last 8 rows were not cleared, the
    // embeddings would differ from the first run.
    const auto again = m.runMainModel(chunk, 104, {}, 0, {}, 0, SortformerConfig::defaultConfig());
    EXPECT_EQ(again.chunkEmbeddings, out.chunkEmbeddings);
}

TEST_F(SortformerModelsTest, OutNamesAndHalfPrecisionEmbeddingsWork) {
    SortformerModelWriter plain;
    SortformerModelWriter renamed;
    renamed.outNames = true;
    renamed.float16Embeddings = true;
    SortformerModelWriter outFloat;
    outFloat.outNames = true;
    // The three models differ only in output names and in the precision of the embeddings. The
    // renamed 32-bit one must match the plain one exactly, while the half-precision one needs a
    // tolerance.
    const auto a = SortformerModels::load(SortformerConfig::defaultConfig(), plain.write(tmp / "a"));
    const auto b = SortformerModels::load(SortformerConfig::defaultConfig(), renamed.write(tmp / "b"));
    const auto c = SortformerModels::load(SortformerConfig::defaultConfig(), outFloat.write(tmp / "c"));
    const auto chunk = ramp(112 * 128, 0.01f);
    // 40 rows fill the FIFO completely, and the 112 mel frames below fill the chunk, so no input
    // but the empty cache is padded.
    const std::vector<float> fifo(40 * 512, 0.1f);
    const auto ra = a.runMainModel(chunk, 112, {}, 0, fifo, 40, {});
    const auto rb = b.runMainModel(chunk, 112, {}, 0, fifo, 40, {});
    const auto rc = c.runMainModel(chunk, 112, {}, 0, fifo, 40, {});
    EXPECT_EQ(ra.predictions, rc.predictions);
    EXPECT_EQ(ra.chunkEmbeddings, rc.chunkEmbeddings);
    EXPECT_EQ(ra.chunkLength, 14);
    EXPECT_EQ(rb.chunkLength, 14);
    ASSERT_EQ(rb.chunkEmbeddings.size(), ra.chunkEmbeddings.size());
    // The tolerance grows with the value, because the rounding step of a 16-bit float does too:
    // 0.002 near zero, 0.022 for a value of 10.
    for (std::size_t i = 0; i < ra.chunkEmbeddings.size(); ++i)
        EXPECT_NEAR(rb.chunkEmbeddings[i], ra.chunkEmbeddings[i], 2e-3f * (1 + std::abs(ra.chunkEmbeddings[i])));
}

TEST_F(SortformerModelsTest, HalfPrecisionPredictionsAreWidened) {
    const auto chunk = ramp(112 * 128, 0.01f);
    const std::vector<float> fifo(40 * 512, 0.1f);
    // The reference comes from a model with 32-bit outputs, given the same chunk and FIFO.
    const auto reference = SortformerModels::load(SortformerConfig::defaultConfig(), SortformerModelWriter{}.write(tmp / "a"))
                               .runMainModel(chunk, 112, {}, 0, fifo, 40, {});
    for (bool outNames : {false, true}) {
        SCOPED_TRACE(outNames ? "speaker_preds_out" : "speaker_preds");
        SortformerModelWriter half;
        half.float16Predictions = true;
        half.float16Embeddings = true;
        half.outNames = outNames;
        const auto m = SortformerModels::load(SortformerConfig::defaultConfig(),
                                              half.write(tmp / (outNames ? "out" : "plain")));
        // Makes sure that the model really declares a 16-bit output under this name. Without it
        // the comparison below would also pass on 32-bit predictions and prove nothing about
        // widening.
        ASSERT_EQ(m.mainModel().modelDescription().outputDescriptionsByName().at("speaker_preds" +
                                                                                std::string(outNames ? "_out" : ""))
                      .multiArrayConstraint->dataType,
                  ml::MLMultiArrayDataType::Float16);
        const auto r = m.runMainModel(chunk, 112, {}, 0, fifo, 40, {});
        ASSERT_EQ(r.predictions.size(), reference.predictions.size());
        // A fixed tolerance is enough here, since predictions lie between 0 and 1, where
        // neighbouring 16-bit floats are less than 0.0005 apart.
        for (std::size_t i = 0; i < r.predictions.size(); ++i)
            EXPECT_NEAR(r.predictions[i], reference.predictions[i], 1e-3f);
    }
}

TEST_F(SortformerModelsTest, EmbeddedConfigNeedsFiveWholeNumbers) {
    // The five numbers are read all or nothing: one that is absent, empty, padded with a space,
    // written with a decimal point or too large for 64 bits leaves no config at all. A leading
    // sign is accepted, and the range is not checked, so -1 comes through as it is.
    struct Case {
        const char* key;
        std::optional<std::string> value;
        std::optional<SortformerModels::EmbeddedConfig> want;
    } cases[] = {
        {"chunk_len", std::nullopt, std::nullopt},
        {"spkcache_len", std::nullopt, std::nullopt},
        {"fifo_len", "40.0", std::nullopt},
        {"chunk_len", "6.0", std::nullopt},
        {"chunk_len", "", std::nullopt},
        {"chunk_len", " 6", std::nullopt},
        {"chunk_len", "99999999999999999999", std::nullopt},
        {"chunk_len", "+12", SortformerModels::EmbeddedConfig{12, 1, 7, 40, 188}},
        {"chunk_left_context", "-1", SortformerModels::EmbeddedConfig{6, -1, 7, 40, 188}},
    };
    int i = 0;
    for (const auto& k : cases) {
        // A new writer per case keeps one case's change out of the next, and the numbered folder
        // keeps the models apart on disk.
        SortformerModelWriter w;
        w.metadata[k.key] = k.value;
        const auto m = SortformerModels::load(SortformerConfig::defaultConfig(), w.write(tmp / std::to_string(i++)));
        EXPECT_EQ(m.embeddedConfig(), k.want) << k.key << "=" << k.value.value_or("(none)");
    }
}

TEST_F(SortformerModelsTest, NoVariantFailsBeforeAnyRequest) {
    // The first argument is the variant, and without it there is no model to ask for, although all
    // the lengths are the default ones.
    SortformerConfig handMade(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, 6, 1, 7, 40, 188, 31);
    const auto e = testsupport::caught<SortformerError>([&] { SortformerModels::loadFromHuggingFace(handMade, models); });
    EXPECT_EQ(e.kind(), SortformerError::Kind::modelLoadFailed);
    EXPECT_STREQ(e.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    // This test serves nothing itself, so a single entry here would mean that loading went to the
    // network before checking the config.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SortformerModelsTest, RecommendedComputeUnits) {
    using U = ml::MLComputeUnits;
    // The unsigned 64-bit type matters, as 8 * GiB is 2^33 and would overflow a 32-bit int.
    constexpr std::uint64_t GiB = 1ULL << 30;
    auto highPalettized = SortformerConfig::highContextV2_1();
    highPalettized.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    // Memory counts only for the large fp16 heads, and the limit of 8 GiB is inclusive: exactly 8
    // GiB gives all, one byte less gives cpuOnly. The default config and the palettized head keep
    // all units even at 4 GiB.
    struct Case {
        SortformerConfig config;
        std::uint64_t memory;
        U want;
    } cases[] = {
        {SortformerConfig::defaultConfig(), 4 * GiB, U::all},
        {highPalettized, 4 * GiB, U::all},
        {SortformerConfig::highContextV2(), 8 * GiB, U::all},
        {SortformerConfig::highContextV2(), 8 * GiB - 1, U::cpuOnly},
        {SortformerConfig::highContextV2_1(), 2 * GiB, U::cpuOnly},
    };
    for (const auto& k : cases) EXPECT_EQ(SortformerModels::recommendedComputeUnits(k.config, k.memory), k.want);
    EXPECT_TRUE(logs.contains("Loading large fp16 highContextV2_1 head on a 2.0GB device with .cpuOnly"));
    {
        // The variable is set only within this block, so the checks after it do not see the value.
        testsupport::ScopedEnvironment ci("CI", "true");
        EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, U::cpuAndNeuralEngine);
    }
    // CI has to be removed explicitly, because the tests may themselves run on a build server that
    // sets it.
    testsupport::ScopedEnvironment noCi;
    noCi.unset("CI");
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, U::all);
    EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(SortformerModelsTest, ADamagedCacheIsDownloadedAgainOnce) {
    // The first load fills the cache with an intact copy, which is then damaged on disk.
    fromHub(SortformerModelWriter{});
    const auto mil = models / "sortformer" / "v3/fp16/Sortformer_v2.1.mlmodelc" / "model.mil";
    const auto good = testsupport::readFile(mil);
    // Keeping the size means that a check of file sizes alone would not notice the damage; it
    // comes to light only when the model is loaded.
    testsupport::writeFile(mil, std::string(good.size(), '#'));  // same size, unreadable
    // Counted after the first download, so that any increase belongs to the second load.
    const auto before = hub.requestsMatching("/resolve/").size();
    const auto m = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models);
    EXPECT_TRUE(m.embeddedConfig());
    // The damaged file must have been replaced on disk too, or the next start would fail in the
    // same way.
    EXPECT_EQ(testsupport::readFile(mil), good);
    EXPECT_GT(hub.requestsMatching("/resolve/").size(), before);
    EXPECT_TRUE(logs.contains("First load failed: "));
}
