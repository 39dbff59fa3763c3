// Feature-name discovery on built model descriptions and on tiny models.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/PocketTtsModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

using namespace zuruduve;
using testsupport::caught;
using Kind = PocketTtsLayerKeys::ModelKind;
using Shape = std::vector<std::int64_t>;
using Names = std::vector<std::string>;

namespace {

// Checks how model inputs and outputs are given their roles from their shapes and names. Most
// tests build a description by hand with feature() and outputs(), pass it to discover() and
// compare the names that come back, or the typed error. The last test writes tiny models to a
// temporary directory, loads them and puts them through the same discovery. Several lists are
// declared out of order, so the expected order has to come from sorting and not from the
// declaration.
const Shape kCache{2, 1, 512, 16, 64};

// Sets the name and the array shape and leaves the other fields at their defaults. A feature that
// is not an array has to be built by hand, as noArray is in the Mimi test.
ml::MLFeatureDescription feature(const std::string& name, Shape shape) {
    ml::MLFeatureDescription f;
    f.name = name;
    f.multiArrayConstraint = ml::MLMultiArrayConstraint{};
    f.multiArrayConstraint->shape = std::move(shape);
    return f;
}

ml::MLModelDescription outputs(const std::vector<std::pair<std::string, Shape>>& list) {
    ml::MLModelDescription d;
    for (const auto& [n, s] : list) d.outputs.push_back(feature(n, s));
    return d;
}

}  // namespace

TEST(PocketTtsLayerKeys, TrailingNumbers) {
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("var_12"), 12);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("x007"), 7);
    EXPECT_FALSE(PocketTtsLayerKeys::trailingNumber("var_a"));
    EXPECT_FALSE(PocketTtsLayerKeys::trailingNumber(""));
    EXPECT_FALSE(PocketTtsLayerKeys::trailingNumber("n99999999999999999999"));
    EXPECT_FALSE(PocketTtsLayerKeys::trailingNumber("x\xC2\xB2"));     // a superscript two is a number, not a digit
    EXPECT_FALSE(PocketTtsLayerKeys::trailingNumber("x\xC2\xBD" "1"));  // the run "½1" does not parse
    // The hyphen ends the digit run and is not read as a sign, so the result is 5 and not -5.
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("x-5"), 5);
}

// The shape tells a cache from a position here; the numbers then give the order. Sorting as text
// would put new_cache_11 before new_cache_3 and pos_10 before pos_2. The numbers may have gaps.
TEST(PocketTtsLayerKeys, OrdersCachesByLayerAndPositionsByNumber) {
    std::vector<std::pair<std::string, Shape>> list;
    for (int n : {11, 3, 9, 1, 7, 5}) list.push_back({"new_cache_" + std::to_string(n), kCache});
    for (int n : {2, 10, 1, 30, 20, 4}) list.push_back({"pos_" + std::to_string(n), {1}});
    const auto keys = PocketTtsLayerKeys::discover(outputs(list), Kind::conditioner, 6, "cond_prefill");
    EXPECT_EQ(keys.cacheKeys, (Names{"new_cache_1", "new_cache_3", "new_cache_5", "new_cache_7", "new_cache_9",
                                     "new_cache_11"}));
    EXPECT_EQ(keys.positionKeys, (Names{"pos_1", "pos_2", "pos_4", "pos_10", "pos_20", "pos_30"}));
    EXPECT_FALSE(keys.vCacheKeys);
    EXPECT_FALSE(keys.transformerOut);
}

// new_cache_3_k has no trailing number yet comes before alpha, so the index after new_cache_
// counts even with a suffix behind it. The caches without a usable index follow in name order: the
// one with the minus sign lands between alpha and zeta, not in front as the smallest number.
TEST(PocketTtsLayerKeys, NamesWithoutAnIndexGoLast) {
    const auto keys = PocketTtsLayerKeys::discover(
        outputs({{"zeta", kCache},
                 {"new_cache_-9223372036854775808", kCache},
                 {"alpha", kCache},
                 {"new_cache_0", kCache},
                 {"new_cache_3_k", kCache},
                 {"p", {1}}, {"q", {1}}, {"r", {1}}, {"s", {1}}, {"t", {1}}}),
        Kind::conditioner, 5, "m");
    EXPECT_EQ(keys.cacheKeys, (Names{"new_cache_0", "new_cache_3_k", "alpha", "new_cache_-9223372036854775808", "zeta"}));
    EXPECT_EQ(keys.positionKeys, (Names{"p", "q", "r", "s", "t"}));
}

TEST(PocketTtsLayerKeys, CountsAndFlowLMOutputs) {
    std::vector<std::pair<std::string, Shape>> six;
    for (int i = 0; i < 6; ++i) six.push_back({"new_cache_" + std::to_string(2 * i + 1), kCache});
    // The copy is taken before the positions are added, so five ends up with 5 caches but 6
    // positions. Both counts are then off, and the error shows that the cache count is compared
    // with the expected layers first.
    auto five = six;
    five.pop_back();
    for (int i = 0; i < 6; ++i) {
        six.push_back({"position" + std::to_string(i), {1}});
        five.push_back({"position" + std::to_string(i), {1}});
    }
    {
        auto e = caught<PocketTtsLayerKeys::DiscoveryError>(
            [&] { PocketTtsLayerKeys::discover(outputs(five), Kind::conditioner, 6, "cond_prefill"); });
        EXPECT_EQ(e.kind(), PocketTtsLayerKeys::DiscoveryError::Kind::shapeMismatch);
        EXPECT_EQ(e.expectedLayers(), 6);
        EXPECT_EQ(e.actualCaches(), 5);
        EXPECT_STREQ(e.what(), "PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 5");
    }
    // Neither a transformer nor an EOS output is in this list, yet the position count is what gets
    // reported, so the counts are checked before the flow-LM outputs are looked for.
    auto seven = six;
    seven.push_back({"position6", {1}});
    {
        auto e = caught<PocketTtsLayerKeys::DiscoveryError>(
            [&] { PocketTtsLayerKeys::discover(outputs(seven), Kind::flowLM, 6, "flowlm_step"); });
        EXPECT_EQ(e.kind(), PocketTtsLayerKeys::DiscoveryError::Kind::positionMismatch);
        EXPECT_EQ(e.cacheCount(), 6);
        EXPECT_EQ(e.positionCount(), 7);
        EXPECT_STREQ(e.what(), "PocketTTS layer-key discovery on flowlm_step: 6 cache outputs but 7 position outputs");
    }
    auto withTransformer = six;
    withTransformer.push_back({"hidden", {1, 1, 1024}});
    withTransformer.push_back({"hidden_b", {1, 1, 1024}});
    // A conditioner's transformer-shaped output is not looked at.
    EXPECT_FALSE(PocketTtsLayerKeys::discover(outputs(withTransformer), Kind::conditioner, 6, "c").transformerOut);
    {
        auto e = caught<PocketTtsLayerKeys::DiscoveryError>(
            [&] { PocketTtsLayerKeys::discover(outputs(withTransformer), Kind::flowLM, 6, "flowlm_step"); });
        EXPECT_EQ(e.kind(), PocketTtsLayerKeys::DiscoveryError::Kind::missingFlowLMOutputs);
        EXPECT_TRUE(e.hasTransformer());
        EXPECT_FALSE(e.hasEos());
        EXPECT_STREQ(e.what(), "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    }
    withTransformer.push_back({"eos", {1, 1, 1}});
    const auto keys = PocketTtsLayerKeys::discover(outputs(withTransformer), Kind::flowLM, 6, "flowlm_step");
    EXPECT_EQ(keys.transformerOut, "hidden");  // the first in declaration order
    EXPECT_EQ(keys.eosLogit, "eos");
}

// These names are made from the layer count alone, with no model description to search. Keys and
// values have separate caches here, so vCacheKeys is filled, whereas discover() leaves it unset
// for the joint caches above. Numbering starts at 0, so 24 layers end at new_k_cache23.
TEST(PocketTtsLayerKeys, NeuralEngineNames) {
    const auto flow = PocketTtsLayerKeys::aneKeys(2, Kind::flowLM);
    EXPECT_EQ(flow.cacheKeys, (Names{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(flow.vCacheKeys, (Names{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(flow.positionKeys, (Names{"new_position0", "new_position1"}));
    EXPECT_EQ(flow.transformerOut, "transformer_out");
    EXPECT_EQ(flow.eosLogit, "is_eos");
    const auto cond = PocketTtsLayerKeys::aneKeys(24, Kind::conditioner);
    EXPECT_EQ(cond.cacheKeys.size(), 24u);
    EXPECT_EQ(cond.cacheKeys.back(), "new_k_cache23");
    EXPECT_FALSE(cond.transformerOut);
    EXPECT_FALSE(cond.eosLogit);
}

TEST(PocketTtsMimiKeys, PairsStatesByNameThenByShapeOrder) {
    ml::MLModelDescription d;
    d.inputs = {feature("latent", {1, 32}), feature("attn1_cache", {2, 8}), feature("attn0_cache", {2, 8}),
                feature("conv0_prev", {1, 4}), feature("extra_input", {3})};
    // This output shares its name with an input but has no array shape, so only the name can pair
    // them.
    ml::MLFeatureDescription noArray;
    noArray.name = "conv0_prev";
    noArray.type = ml::MLFeatureType::int64;
    d.outputs = {feature("var_30", {2, 8}), feature("audio_out", {1, 1, 1920}), feature("var_7", {2, 8}), noArray,
                 feature("spare", {9})};
    // attn0_cache and attn1_cache have the same shape, as do var_7 and var_30, so order decides:
    // the lower input gets the lower output number. extra_input has no output of shape [3] and is
    // left unpaired without an error, though its shape is still recorded.
    const auto keys = PocketTtsMimiKeys::discover(d);
    EXPECT_EQ(keys.audioOutput, "audio_out");
    EXPECT_EQ(keys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{
                                     {"attn0_cache", "var_7"}, {"attn1_cache", "var_30"}, {"conv0_prev", "conv0_prev"}}));
    EXPECT_EQ(keys.stateShapes.size(), 4u);
    EXPECT_EQ(keys.stateShapes.count("latent"), 0u);
    EXPECT_EQ(keys.stateShapes.at("extra_input"), Shape{3});
}

TEST(PocketTtsMimiKeys, Failures) {
    ml::MLModelDescription d;
    d.inputs = {feature("latent", {1, 32}), feature("attn0_cache", {2, 8})};
    d.outputs = {feature("audio", {1, 1, 1920}), feature("var_1", {2, 9})};
    auto e = caught<PocketTtsMimiKeys::DiscoveryError>([&] { PocketTtsMimiKeys::discover(d); });
    EXPECT_EQ(e.kind(), PocketTtsMimiKeys::DiscoveryError::Kind::unmatchedStateInput);
    EXPECT_EQ(e.name(), "attn0_cache");
    EXPECT_STREQ(e.what(), "PocketTTS Mimi decoder: no output of shape [2, 8] for state input 'attn0_cache'");
    // The lambda captures d by reference, so the second call sees these new outputs. attn0_cache
    // is still without a match, but the missing audio is what gets reported, so the audio output
    // is looked for first.
    d.outputs = {feature("audio", {1, 1, 960})};
    auto m = caught<PocketTtsMimiKeys::DiscoveryError>([&] { PocketTtsMimiKeys::discover(d); });
    EXPECT_EQ(m.kind(), PocketTtsMimiKeys::DiscoveryError::Kind::missingAudioOutput);
    EXPECT_STREQ(m.what(), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    EXPECT_EQ(PocketTtsMimiKeys::stateInputNames().size(), 24u);
}

TEST(PocketTtsFeatureDiscovery, TinyModelsAtTheRealShapes) {
    testsupport::TempDirectory dir;
    using M = testsupport::PocketTtsModels;
    const auto cond = ml::MLModel::load(M::writeLayerModel(dir / "cond_prefill.mlmodelc", M::StepKind::conditioner, 6));
    const auto condKeys = PocketTtsLayerKeys::discover(cond, Kind::conditioner, 6, "cond_prefill");
    EXPECT_EQ(condKeys.cacheKeys, (Names{"new_cache_1", "new_cache_3", "new_cache_5", "new_cache_7", "new_cache_9",
                                         "new_cache_11"}));
    // The position numbers rise by 7 per layer, from 100 to 100 + 5 * 7 = 135.
    EXPECT_EQ(condKeys.positionKeys, (Names{"var_100", "var_107", "var_114", "var_121", "var_128", "var_135"}));

    const auto step = ml::MLModel::load(M::writeLayerModel(dir / "flowlm_step.mlmodelc", M::StepKind::flowLM, 6));
    const auto stepKeys = PocketTtsLayerKeys::discover(step, Kind::flowLM, 6, "flowlm_step");
    EXPECT_EQ(stepKeys.transformerOut, "var_9000");
    EXPECT_EQ(stepKeys.eosLogit, "var_9001");
    // The same 6-layer model asked for 24 layers has to fail, so a wrong layer count is caught at
    // discovery and not at the first step.
    EXPECT_THROW(PocketTtsLayerKeys::discover(step, Kind::flowLM, 24, "flowlm_step"), PocketTtsLayerKeys::DiscoveryError);

    const auto mimi = ml::MLModel::load(M::writeMimiDecoder(dir / "mimi_decoder.mlmodelc"));
    const auto mimiKeys = PocketTtsMimiKeys::discover(mimi);
    EXPECT_EQ(mimiKeys.audioOutput, "audio");
    EXPECT_EQ(mimiKeys.stateMapping,
              (std::vector<PocketTtsMimiKeys::StatePair>{{"upsample_partial", "var_3"},
                                                         {"attn0_cache", "var_12"},
                                                         {"attn1_cache", "var_21"}}));
}
