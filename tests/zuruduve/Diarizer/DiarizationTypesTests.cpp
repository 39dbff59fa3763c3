/*
 * Pins the behaviour of the small value types and checks that the diarizer is built on:
 * configuration defaults, stage timings, chunk embeddings, speaker segments, input validation and
 * vector normalization. Much of it concerns what happens at the edges, such as zero totals, NaN,
 * missing JSON keys and inputs just below a limit. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "zuruduve/Diarizer/Core/AudioValidation.hpp"
#include "zuruduve/Diarizer/Core/ChunkEmbedding.hpp"
#include "zuruduve/Diarizer/Core/DiarizationResult.hpp"
#include "zuruduve/Diarizer/Core/DiarizerConfig.hpp"
#include "zuruduve/Diarizer/Core/ModelPaths.hpp"
#include "zuruduve/Diarizer/Core/PipelineTimings.hpp"
#include "zuruduve/Diarizer/Core/TimedSpeakerSegment.hpp"
#include "zuruduve/Diarizer/Offline/Utils/VDSPOperations.hpp"

using namespace zuruduve;

TEST(DiarizerConfig, DefaultHoldsTheInitialValues) {
    DiarizerConfig c = DiarizerConfig::defaultConfig();
    EXPECT_EQ(c, DiarizerConfig{});
    EXPECT_FLOAT_EQ(c.clusteringThreshold, 0.7f);
    EXPECT_FLOAT_EQ(c.minSpeechDuration, 1.0f);
    EXPECT_FLOAT_EQ(c.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_FLOAT_EQ(c.minSilenceGap, 0.5f);
    EXPECT_EQ(c.numClusters, -1);
    EXPECT_FLOAT_EQ(c.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(c.debugMode);
    EXPECT_FLOAT_EQ(c.chunkDuration, 10.0f);
    EXPECT_FLOAT_EQ(c.chunkOverlap, 0.0f);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // Six different values let a swapped stage show: the sum is 21, and segmentation, the third,
    // takes 3 / 21 or about 14.3 percent.
    PipelineTimings t(1, 2, 3, 4, 5, 6);
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds(), 12);
    EXPECT_DOUBLE_EQ(t.totalProcessingSeconds(), 21);
    auto p = t.stagePercentages();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_DOUBLE_EQ(p.at("Segmentation"), 3.0 / 21.0 * 100.0);
    EXPECT_DOUBLE_EQ(p.at("Model Compilation"), 1.0 / 21.0 * 100.0);
    EXPECT_EQ(p.count("totalProcessingSeconds"), 0u);
    EXPECT_EQ(t.bottleneckStage(), "Post Processing");

    // A total of zero would make every share 0 / 0, so the map is empty, while the bottleneck
    // falls back to the first stage.
    PipelineTimings zero;
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

    // On a tie the earlier stage wins, and below a NaN duration never counts as the longest. A NaN
    // total leaves no percentages at all.
    EXPECT_EQ(PipelineTimings(0, 0, 5, 5, 0, 0).bottleneckStage(), "Segmentation");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(PipelineTimings(1, nan, 0, 0, 0, 0).bottleneckStage(), "Model Compilation");
    EXPECT_TRUE(PipelineTimings(nan, 1, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(PipelineTimings, JsonKeepsStoredTotalsAndRequiresEveryKey) {
    nlohmann::json j = PipelineTimings(1, 2, 3, 4, 5, 6);
    ASSERT_EQ(j.size(), 8u);
    EXPECT_EQ(j.at("totalProcessingSeconds").get<double>(), 21);
    // Neither value matches the sums of the stages, so reading them back shows that the totals are
    // loaded as stored and not computed anew.
    j["totalProcessingSeconds"] = 99.5;
    j["totalInferenceSeconds"] = 7.0;
    auto back = j.get<PipelineTimings>();
    EXPECT_DOUBLE_EQ(back.totalProcessingSeconds(), 99.5);
    EXPECT_DOUBLE_EQ(back.totalInferenceSeconds(), 7.0);
    EXPECT_DOUBLE_EQ(back.postProcessingSeconds(), 6);

    // The plain json type sorts its keys by name; only the ordered type reveals the order in which
    // they are written.
    nlohmann::ordered_json ordered = PipelineTimings(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(ordered.begin().key(), "modelCompilationSeconds");
    EXPECT_EQ((--ordered.end()).key(), "totalProcessingSeconds");

    nlohmann::json missing = j;
    missing.erase("audioLoadingSeconds");
    EXPECT_THROW(missing.get<PipelineTimings>(), nlohmann::json::exception);
    nlohmann::json wrong = j;
    wrong["segmentationSeconds"] = "three";
    EXPECT_THROW(wrong.get<PipelineTimings>(), nlohmann::json::exception);
}

TEST(ChunkEmbedding, JsonRoundTripWithSevenKeys) {
    ChunkEmbedding e{"3", 4, 1, 40.0, 50.0, {0.25f, -0.5f}, {1.5, 2.5}};
    nlohmann::json j = e;
    EXPECT_EQ(j.size(), 7u);
    EXPECT_EQ(j.get<ChunkEmbedding>(), e);
    // One absent key must fail the whole read; it is not filled with a default.
    j.erase("rho128");
    EXPECT_THROW(j.get<ChunkEmbedding>(), nlohmann::json::exception);
}

TEST(TimedSpeakerSegment, EveryConstructionHasItsOwnId) {
    // Both segments are built from equal arguments, so only the generated id can tell them apart.
    // A copy is the same segment and keeps its id.
    TimedSpeakerSegment a("1", {0.1f}, 1.5f, 4.0f, 0.9f);
    TimedSpeakerSegment b("1", {0.1f}, 1.5f, 4.0f, 0.9f);
    EXPECT_NE(a.id(), b.id());
    EXPECT_FLOAT_EQ(a.durationSeconds(), 2.5f);
    // Version 4, variant 1.
    EXPECT_EQ(a.id().uuidString()[14], '4');
    // In the 8-4-4-4-12 text form, index 14 is the version digit and index 19 the variant digit,
    // whose top bits 10 allow only 8, 9, A or B. The search also requires upper-case digits.
    EXPECT_NE(std::string("89AB").find(a.id().uuidString()[19]), std::string::npos);
    TimedSpeakerSegment copy = a;
    EXPECT_EQ(copy.id(), a.id());
}

TEST(DiarizationResult, OptionalPartsStartAbsent) {
    DiarizationResult r{{TimedSpeakerSegment("1", {}, 0, 1, 1)}, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(r.segments.size(), 1u);
    EXPECT_FALSE(r.speakerDatabase || r.chunkEmbeddings || r.timings);
    ModelPaths paths{"/models/seg.mlmodelc", "/models/emb.mlmodelc"};
    EXPECT_EQ(paths.embeddingPath.filename(), "emb.mlmodelc");
}

TEST(AudioValidation, AudioChecksInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> samples;
        bool valid;
        float duration;
        std::vector<std::string> issues;
    };
    // Apart from one NaN this is silence, yet it counts as valid: a loudness of NaN is not below
    // the limit, because the comparison is false.
    std::vector<float> withNan(32000, 0.0f);
    withNan[5] = nan;
    // The issues are compared as ordered lists, so the empty input fixes their order. One sample
    // short of 16000 is already too short, and the constant -0.02 passes because loudness ignores
    // the sign.
    const Case cases[] = {
        {{}, false, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {std::vector<float>(16000, 0.5f), true, 1.0f, {}},
        {std::vector<float>(15999, 0.5f), false, 15999.0f / 16000.0f, {"Audio too short (minimum 1 second)"}},
        {std::vector<float>(32000, 0.005f), false, 2.0f, {"Audio too quiet or silent"}},
        {std::vector<float>(32000, -0.02f), true, 2.0f, {}},
        {withNan, true, 2.0f, {}},
    };
    for (const auto& c : cases) {
        AudioValidationResult r = AudioValidation::validateAudio(c.samples);
        EXPECT_EQ(r.isValid, c.valid) << c.samples.size();
        EXPECT_FLOAT_EQ(r.durationSeconds, c.duration);
        EXPECT_EQ(r.issues, c.issues);
    }
}

TEST(AudioValidation, EmbeddingChecks) {
    std::vector<float> zeros(256, 0.0f);
    EXPECT_FALSE(AudioValidation::validateEmbedding(zeros));
    EXPECT_FALSE(AudioValidation::validateEmbedding({}));
    // A single non-zero entry makes the magnitude of the vector equal to |v|, so the accepted 0.2
    // and the refused 0.05 enclose the limit.
    auto one = [](float v) {
        std::vector<float> e(256, 0.0f);
        e[17] = v;
        return e;
    };
    EXPECT_TRUE(AudioValidation::validateEmbedding(one(0.2f)));
    EXPECT_FALSE(AudioValidation::validateEmbedding(one(0.05f)));
    // The 0.5 would pass by itself, so the refusal is owed to the non-finite entry, and likewise
    // for the NaN further down.
    auto inf = one(0.5f);
    inf[3] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(AudioValidation::validateEmbedding(inf));
    auto nan = one(0.5f);
    nan[200] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(AudioValidation::validateEmbedding(nan));
}

TEST(VDSPOperations, L2Normalize) {
    // The norm of {3, 4} is 5, hence 0.6 and 0.8.
    auto v = VDSPOperations::l2Normalize(std::vector<float>{3, 4});
    ASSERT_EQ(v.size(), 2u);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
    // A tiny norm is floored at 1e-12: the vector is scaled by 1e12 at most.
    auto tiny = VDSPOperations::l2Normalize(std::vector<float>{1e-20f, 0});
    EXPECT_NEAR(tiny[0], 1e-8f, 1e-12f);
    // The norm becomes NaN and spreads to the ordinary entry as well; the floor must not replace
    // it with a number.
    auto nan = VDSPOperations::l2Normalize(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 1});
    EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
}
