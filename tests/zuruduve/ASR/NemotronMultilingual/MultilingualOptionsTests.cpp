/*
 * Checks two static helpers of the streaming manager: one turns an environment variable into a
 * model configuration, the other prepares output arrays that a prediction can write into. The
 * first group sets a variable for the length of a scope, calls the helper with a recognisable base
 * configuration and reads both the result and the captured log. The second writes tiny models to a
 * temporary directory, loads them, asks for options and runs one prediction to see which outputs
 * land in the prepared arrays.
 */
#include <gtest/gtest.h>

#include "tests/support/LogCapture.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

using Manager = zuruduve::StreamingNemotronMultilingualAsrManager;
using testsupport::LogCapture;
using testsupport::ScopedEnvironment;

namespace {

// The last two fields are marks: a result that still has them came from this base, and one without
// them was built afresh.
ml::MLModelConfiguration base() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
    c.allowLowPrecisionAccumulationOnGPU = true;
    c.functionName = "main";
    return c;
}

const zuruduve::AppLogger logger{"NemotronMultilingualStreaming"};

}  // namespace

TEST(MultilingualComputeUnits, UnsetGivesTheBaseAndLogsNothing) {
    ScopedEnvironment env("ZURUDUVE_ENCODER_CU", std::nullopt);
    LogCapture log;
    const auto c = Manager::computeUnitOverride("ZURUDUVE_ENCODER_CU", base(), logger);
    EXPECT_EQ(c.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(c.functionName, "main");
    EXPECT_TRUE(log.entries().empty());
}

TEST(MultilingualComputeUnits, AcceptedValuesGiveAFreshConfigurationWithOnlyTheUnits) {
    // Each row gives the variable's value, its upper-case form in the log, the expected units and
    // the number logged after "MLComputeUnits.". Mixed case such as "Cpu_Only" is accepted, and
    // "CPU" is a short form of the same choice.
    const std::vector<std::tuple<std::string, std::string, ml::MLComputeUnits, int>> cases{
        {"cpu_and_ne", "CPU_AND_NE", ml::MLComputeUnits::cpuAndNeuralEngine, 3},
        {"CPU", "CPU", ml::MLComputeUnits::cpuOnly, 0},
        {"Cpu_Only", "CPU_ONLY", ml::MLComputeUnits::cpuOnly, 0},
        {"cpu_and_gpu", "CPU_AND_GPU", ml::MLComputeUnits::cpuAndGPU, 1},
        {"all", "ALL", ml::MLComputeUnits::all, 2},
    };
    for (const auto& [value, upper, units, raw] : cases) {
        ScopedEnvironment env("ZURUDUVE_DECODER_CU", value);
        LogCapture log;
        const auto c = Manager::computeUnitOverride("ZURUDUVE_DECODER_CU", base(), logger);
        EXPECT_EQ(c.computeUnits, units) << value;
        // The base has this flag set and a function name, so false here and no name below prove
        // that an accepted value does not copy the base.
        EXPECT_FALSE(c.allowLowPrecisionAccumulationOnGPU) << value;
        EXPECT_FALSE(c.functionName.has_value()) << value;
        EXPECT_TRUE(log.contains("ZURUDUVE_DECODER_CU=" + upper + " \u2192 MLComputeUnits." + std::to_string(raw),
                                 "NemotronMultilingualStreaming"))
            << value;
    }
}

TEST(MultilingualComputeUnits, UnknownValuesWarnAndKeepTheBase) {
    // Pairs of the value set and the value as logged: "ne" is reported as "NE". "GPU" alone is not
    // a short form of "cpu_and_gpu", although "CPU" is one of "cpu_only".
    for (const auto& [value, shown] : std::vector<std::pair<std::string, std::string>>{{"GPU", "GPU"}, {"", ""}, {"ne", "NE"}}) {
        ScopedEnvironment env("ZURUDUVE_JOINT_CU", value);
        LogCapture log;
        const auto c = Manager::computeUnitOverride("ZURUDUVE_JOINT_CU", base(), logger);
        EXPECT_EQ(c.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
        const auto entries = log.entries();
        // Asserted rather than expected, because the next lines index the first entry.
        ASSERT_EQ(entries.size(), 1u) << value;
        EXPECT_EQ(entries[0].level, zuruduve::AppLogger::Level::warning);
        EXPECT_EQ(entries[0].message, "Unknown value for ZURUDUVE_JOINT_CU: " + shown + "; ignoring");
    }
}

TEST(MultilingualPredictionOptions, BacksEveryFixedOutputButTheFedBackOnes) {
    EXPECT_FALSE(Manager::makePredictionOptions(std::nullopt));
    testsupport::TempDirectory dir;
    {
        // Both outputs carry fed-back names, so nothing is left to back and the helper returns no
        // options instead of an empty set.
        testsupport::ModelWriter w;
        auto h = w.input("h_in", "fp32", {2, 1, 4});
        w.output(w.op("add", {{"x", h}, {"y", w.scalar(1.0f)}}, "fp32", {2, 1, 4}, "h_out"));
        w.output(w.op("add", {{"x", h}, {"y", w.scalar(2.0f)}}, "fp32", {2, 1, 4}, "cache_len_out"));
        w.write(dir / "loopback.mlmodelc");
    }
    EXPECT_FALSE(Manager::makePredictionOptions(ml::MLModel::load(dir / "loopback.mlmodelc")));
    {
        testsupport::ModelWriter w;
        auto x = w.input("x", "fp32", {1, 3});
        auto t = w.input("t", "int32", {1, 1});
        w.output(w.op("add", {{"x", x}, {"y", w.scalar(1.0f)}}, "fp32", {1, 3}, "logits"));
        w.output(w.op("add", {{"x", t}, {"y", w.ints({1})}}, "int32", {1, 1}, "token_id"));
        // The third output has a fed-back name, so only "logits" and "token_id" may get arrays. A
        // fixed array for it would be both input and output of the next call.
        w.output(w.op("mul", {{"x", x}, {"y", w.scalar(2.0f)}}, "fp32", {1, 3}, "h_out"));
        w.write(dir / "mixed.mlmodelc");
    }
    const auto model = ml::MLModel::load(dir / "mixed.mlmodelc");
    const auto options = Manager::makePredictionOptions(model);
    ASSERT_TRUE(options);
    ASSERT_EQ(options->outputBackings.size(), 2u);
    // A reference into the options, so the comparison after the prediction is with the very array
    // handed to the model.
    const auto& logits = options->outputBackings.at("logits");
    EXPECT_EQ(logits.shape(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(logits.dataType(), ml::MLMultiArrayDataType::Float32);
    const auto& token = options->outputBackings.at("token_id");
    EXPECT_EQ(token.shape(), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(token.dataType(), ml::MLMultiArrayDataType::Int32);

    // A prediction writes into the backings; the fed-back output comes back new.
    ml::MLMultiArray x({1, 3}, ml::MLMultiArrayDataType::Float32), t({1, 1}, ml::MLMultiArrayDataType::Int32);
    // The model adds 1 to x, so element 0 of "logits" must become 4 + 1 = 5, read through the
    // backing and not through the returned provider.
    x.setValue(0, 4.0);
    const auto out = model.prediction(ml::MLDictionaryFeatureProvider({{"x", x}, {"t", t}}), *options);
    EXPECT_TRUE(out.multiArray("logits")->sameArray(logits));
    EXPECT_EQ(logits.value(0), 5.0);
    EXPECT_FALSE(out.multiArray("h_out")->sameArray(logits));
    // Pins the whole set of names: adding or dropping one changes which outputs are backed.
    EXPECT_EQ(Manager::loopbackOutputNames(),
              (std::set<std::string>{"h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out",
                                     "mel_cache_out"}));
}
