// Model outputs read as floats, state seeding, SplitMix64, the noise inputs
// and the weighted pick.
#include <gtest/gtest.h>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using testsupport::caught;

// Checks the numeric helpers beneath the synthesizer: the seeded generator, the reading of model
// outputs as floats, the copying of prefill caches into decode state, the noise tensors and the
// weighted choice of a token. Random helpers are compared with a second generator on the same
// seed, which is drawn in the expected order, so a changed order or an extra draw fails even where
// the values look plausible. State seeding runs against small stateful models written to a
// temporary folder.
TEST(SplitMix64, ReferenceSequenceForSeedZero) {
    SplitMix64 g(0);
    EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(g.next(), 0x06C45D188009454Full);
    SplitMix64 a(7), b(7);
    const double u = a.nextUniform();
    // The top 53 bits are scaled by 2^-53, which a double holds exactly. The largest result is 1 -
    // 2^-53, so 1.0 is never returned.
    EXPECT_EQ(u, static_cast<double>(b.next() >> 11) * 0x1.0p-53);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    SplitMix64 c(9), d(9);
    const double u1 = d.nextUniform(), u2 = d.nextUniform();
    // One Gaussian takes two uniforms, the first for the radius and the second for the angle.
    // Swapping them would change every seeded output.
    EXPECT_DOUBLE_EQ(c.nextGaussian(), std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
}

TEST(ChatterboxMLSupport, FloatBufferHonoursStrides) {
    std::vector<float> storage{0, 1, 2, 3, 4, 5, 6, 7};
    const MLMultiArray dense(storage.data(), 24, {2, 3}, MLMultiArrayDataType::Float32, {3, 1});
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(dense), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    // Rows of three values lie four apart, so storage elements 3 and 7 are padding and must not
    // appear in the result.
    const MLMultiArray padded(storage.data(), 32, {2, 3}, MLMultiArrayDataType::Float32, {4, 1});
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(padded), (std::vector<float>{0, 1, 2, 4, 5, 6}));
    // Here neighbours within a row lie two apart. Rows are read as contiguous runs, so this layout
    // is refused rather than read in the wrong order.
    const MLMultiArray columns(storage.data(), 32, {2, 3}, MLMultiArrayDataType::Float32, {1, 2});
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxMLSupport::floatBuffer(columns); }).detail(),
              "innermost stride [1, 2] unsupported");
    const MLMultiArray doubles({2}, MLMultiArrayDataType::Float64);
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxMLSupport::floatBuffer(doubles); }).detail(),
              "unexpected MLMultiArray dataType 65600");
    MLMultiArray halves({2, 2}, MLMultiArrayDataType::Float16);
    // All four values are exact in half precision, which allows an exact comparison after the
    // round trip.
    const float hv[] = {1.5f, -2, 0.25f, 8};
    halves.setFloats(hv, 4);
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(halves), (std::vector<float>{1.5f, -2, 0.25f, 8}));
    // A zero dimension gives an empty vector, not an error.
    EXPECT_TRUE(ChatterboxMLSupport::floatBuffer(MLMultiArray({0, 3}, MLMultiArrayDataType::Float32)).empty());
}

namespace {

// A stateful model with the decode model's buffer names, each [1, n] fp16.
ml::MLModel stateModel(const std::filesystem::path& folder, int layers, std::int64_t n, bool skipLast = false) {
    testsupport::ModelWriter w("ios18", testsupport::ModelWriter::Style::modern);
    auto x = w.input("x", "fp16", {1, n});
    // Chains the buffers read so far: the first is added to `x` and each later one to the running
    // sum, so every state buffer contributes to the output.
    std::optional<testsupport::MilValue> sum;
    for (int i = 0; i < layers; ++i)
        for (const char* p : {"kv_k_", "kv_v_"}) {
            // Leaves out only the last layer's value buffer, so that the gap comes after buffers
            // that do exist.
            if (skipLast && i == layers - 1 && std::string(p) == "kv_v_") continue;
            auto s = w.stateInput(p + std::to_string(i), "fp16", {1, n});
            auto r = w.op("read_state", {{"input", s}}, "fp16", {1, n});
            sum = w.op("add", {{"x", sum ? *sum : x}, {"y", r}}, "fp16", {1, n});
        }
    auto y = w.op("identity", {{"x", *sum}}, "fp16", {1, n}, "y");
    w.output(y);
    return ml::MLModel::load(w.write(folder));
}

MLMultiArray ramp(std::vector<std::int64_t> shape, MLMultiArrayDataType t) {
    MLMultiArray a(std::move(shape), t);
    std::vector<float> v(static_cast<std::size_t>(a.count()));
    // Steps of a quarter are exact in both float types at these sizes, so one set of expected
    // values serves both.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.25f;
    a.setFloats(v.data(), v.size());
    return a;
}

}  // namespace

TEST(ChatterboxMLSupport, SeedStateWritesEveryLayer) {
    testsupport::TempDirectory dir;
    const auto model = stateModel(dir / "S.mlmodelc", 2, 4);
    for (auto type : {MLMultiArrayDataType::Float32, MLMultiArrayDataType::Float16}) {
        const auto state = model.makeState();
        // The two sources have different shapes but eight elements each; only the total of 2
        // layers x 4 values has to agree.
        const auto k = ramp({2, 2, 2}, type);
        auto v = ramp({2, 4}, type);
        ChatterboxMLSupport::seedState(state, k, v, 2, 4);
        // Layer 1 takes elements 4 to 7 of the ramp, hence 1 to 1.75.
        EXPECT_EQ(state.multiArray("kv_k_1")->toFloats(), (std::vector<float>{1, 1.25f, 1.5f, 1.75f}));
        EXPECT_EQ(state.multiArray("kv_v_0")->toFloats(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
    }
    // A padded source is read run by run.
    std::vector<float> storage(16);
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>(i);
    // Rows lie eight apart, so layer 1 begins at element 8. Taking the source as dense would copy
    // 4 to 7 instead.
    const MLMultiArray padded(storage.data(), 64, {2, 4}, MLMultiArrayDataType::Float32, {8, 1});
    const auto state = model.makeState();
    ChatterboxMLSupport::seedState(state, padded, padded, 2, 4);
    EXPECT_EQ(state.multiArray("kv_k_1")->toFloats(), (std::vector<float>{8, 9, 10, 11}));
}

TEST(ChatterboxMLSupport, SeedStateChecksSizesAndNamesBeforeWriting) {
    testsupport::TempDirectory dir;
    const auto model = stateModel(dir / "S.mlmodelc", 2, 4);
    const auto state = model.makeState();
    const auto good = ramp({8}, MLMultiArrayDataType::Float32);
    const auto shortArray = ramp({7}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxMLSupport::seedState(state, good, shortArray, 2, 4); }).detail(),
              "kv_v holds 7 values, expected 2 x 4 = 8");
    // Ten values do match 2 x 5, so the source check passes and the mismatch is found against the
    // state buffer, which holds four.
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxMLSupport::seedState(state, ramp({10}, MLMultiArrayDataType::Float32),
                                                                          ramp({10}, MLMultiArrayDataType::Float32), 2, 5); })
                  .detail(),
              "state buffer 'kv_k_0' holds 4 half-precision values, expected 5 half-precision values");
    // Layer 0 is complete and the missing buffer is the very last one. Checking names while
    // copying would already have changed `kv_k_0` by then.
    const auto missing = stateModel(dir / "M.mlmodelc", 2, 4, true);
    const auto partial = missing.makeState();
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxMLSupport::seedState(partial, good, good, 2, 4); }).detail(),
              "decode state has no buffer 'kv_v_1'");
    EXPECT_EQ(partial.multiArray("kv_k_0")->toFloats(), std::vector<float>(4, 0.0f));  // nothing written
    const MLMultiArray doubles({8}, MLMultiArrayDataType::Float64);
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxMLSupport::seedState(state, doubles, good, 2, 4); }).detail(),
              "unexpected MLMultiArray dataType 65600");
}

TEST(ChatterboxMLSupport, NoiseInputsDrawInOrder) {
    SplitMix64 g(5), ref(5);
    // Two tokens make four frames, and the remaining two of the six are padding.
    const auto z = ChatterboxMLSupport::flowNoise(g, 2, 6);  // 4 frames of 6 per channel
    EXPECT_EQ(z.shape(), (std::vector<std::int64_t>{1, 80, 6}));
    const auto zv = z.toFloats();
    for (int c = 0; c < 80; ++c)
        for (int t = 0; t < 6; ++t) {
            // Padding frames are zero and consume no draw, so the reference generator must skip
            // them too. Otherwise each later channel would be shifted.
            const float expected = t < 4 ? static_cast<float>(ref.nextGaussian()) : 0.0f;
            ASSERT_EQ(zv[static_cast<std::size_t>(c * 6 + t)], expected);
        }
    const auto phases = ChatterboxMLSupport::phaseVector(g).toFloats();
    ASSERT_EQ(phases.size(), 9u);
    EXPECT_EQ(phases[0], 0.0f);
    // The first phase is fixed at zero without a draw; the other eight each map one uniform onto
    // the range from -pi to pi.
    for (int k = 1; k < 9; ++k) {
        const float u = ref.nextUniformFloat();
        EXPECT_EQ(phases[static_cast<std::size_t>(k)], u * 2.0f * 3.1415925f - 3.1415925f);
    }
    const auto noise = ChatterboxMLSupport::vocoderNoise(g, 2);
    EXPECT_EQ(noise.shape(), (std::vector<std::int64_t>{1, 9, 960}));
    const auto nv = noise.toFloats();
    for (float x : nv) ASSERT_EQ(x, static_cast<float>(ref.nextGaussian()));
    // Equal final states prove that the helpers made exactly the expected number of draws, with
    // none left over at the end.
    EXPECT_EQ(g.state, ref.state);
}

TEST(ChatterboxMLSupport, WeightedPick) {
    const float w[] = {0.0f, 0.25f, -1.0f, 0.5f, 0.25f, 0.0f};
    EXPECT_EQ(ChatterboxMLSupport::weightedPick(w, 6, 0.1f), 1);
    // The walk skips weights that are not positive and stops once the running sum reaches the
    // target. The sums are 0.25 at index 1, 0.75 at index 3 and 1.0 at index 4, so a target of
    // exactly 0.25 still picks 1 and 0.5 picks 3.
    EXPECT_EQ(ChatterboxMLSupport::weightedPick(w, 6, 0.25f), 1);
    EXPECT_EQ(ChatterboxMLSupport::weightedPick(w, 6, 0.5f), 3);
    EXPECT_EQ(ChatterboxMLSupport::weightedPick(w, 6, 2.0f), 4);  // walk ends: last positive
    // With no positive weight, NaN included, the pick falls back to index 0.
    const float none[] = {0.0f, -1.0f, std::nanf("")};
    EXPECT_EQ(ChatterboxMLSupport::weightedPick(none, 3, 0.5f), 0);
}

TEST(ChatterboxMLSupport, ShortOrMissingOutputsFailWithTheStageMessage) {
    const ml::MLDictionaryFeatureProvider out(
        {{"logits", MLMultiArray({2, 100}, MLMultiArrayDataType::Float32)},
         {"mel", MLMultiArray({1, 80, 10}, MLMultiArrayDataType::Float16)}});
    EXPECT_EQ(ChatterboxMLSupport::outputFloats(out, "logits", 200, "x").size(), 200u);
    // The array has 200 values where 16,388 are needed. A short output and an absent one both fail
    // with the text the caller passed in.
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxMLSupport::outputFloats(out, "logits", 2 * 8194, "decode outputs missing"); })
                  .detail(),
              "decode outputs missing");
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxMLSupport::outputFloats(out, "align_attn", 1, "prefill outputs missing"); })
                  .detail(),
              "prefill outputs missing");
}
