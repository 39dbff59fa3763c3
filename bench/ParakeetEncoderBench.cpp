// An encoder of the real Parakeet shape on this machine: "mel" [1, 128, 1501]
// -> "encoder" [1, 1024, 188] through 8x frame stacking and 24 conformer-like
// layers of width 1024 (half feed-forward 4096, 8-head self-attention,
// pointwise-GLU-depthwise(9)-pointwise convolution, half feed-forward, layer
// norms), about 0.6 billion random weights that this program writes to a
// temporary folder at start-up (they are not committed). Reports seconds per
// 15-s window and the real-time factor (RTFx = 15 s / time per window).
// ENCODER_BENCH_LAYERS overrides the layer count for a quick look.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;

constexpr std::int32_t D = 1024, FF = 4096, HEADS = 8, T = 188, MEL = 128, MELFRAMES = 1501, KERNEL = 9;

class Random {
public:
    explicit Random(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::vector<float> values(std::size_t n, float scale) {
        std::vector<float> v(n);
        for (auto& x : v) {
            s_ ^= s_ << 13;
            s_ ^= s_ >> 7;
            s_ ^= s_ << 17;
            x = (static_cast<float>(s_ >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f) * scale;
        }
        return v;
    }

private:
    std::uint64_t s_;
};

struct Builder {
    ModelWriter w{"ios18"};  // scaled_dot_product_attention is an iOS 18 op
    Random rng{11};
    int n = 0;

    std::string name(const char* what) { return std::string(what) + "_" + std::to_string(n++); }
    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out) {
        const float scale = 1.0f / std::sqrt(static_cast<float>(in));
        return w.op("linear",
                    {{"x", x},
                     {"weight", w.constant(name("w"), "fp32", {out, in}, rng.values(static_cast<std::size_t>(out * in), scale))},
                     {"bias", w.constant(name("b"), "fp32", {out}, rng.values(static_cast<std::size_t>(out), 0.01f))}},
                    "fp32", {T, out});
    }
    MilValue norm(const MilValue& x) {
        return w.op("layer_norm",
                    {{"x", x},
                     {"axes", w.ints({-1})},
                     {"gamma", w.constant(name("g"), "fp32", {D}, std::vector<float>(D, 1.0f))},
                     {"beta", w.constant(name("be"), "fp32", {D}, std::vector<float>(D, 0.0f))},
                     {"epsilon", w.scalar(1e-5f)}},
                    "fp32", {T, D});
    }
    MilValue add(const MilValue& a, const MilValue& b) { return w.op("add", {{"x", a}, {"y", b}}, "fp32", {T, D}); }
    MilValue half(const MilValue& x) { return w.op("mul", {{"x", x}, {"y", w.scalar(0.5f)}}, "fp32", {T, D}); }
    MilValue feedForward(const MilValue& x) {
        auto h = linear(norm(x), D, FF);
        auto a = w.op("silu", {{"x", h}}, "fp32", {T, FF});
        return half(linear(a, FF, D));
    }
    MilValue heads(const MilValue& x) {
        const auto i = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
        auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({i(T), i(HEADS), i(D / HEADS)})}}, "fp32", {T, HEADS, D / HEADS});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({1, 0, 2})}}, "fp32", {HEADS, T, D / HEADS});
    }
    MilValue attention(const MilValue& x) {
        auto n0 = norm(x);
        auto q = heads(linear(n0, D, D)), k = heads(linear(n0, D, D)), v = heads(linear(n0, D, D));
        auto o = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32", {HEADS, T, D / HEADS});
        auto back = w.op("transpose", {{"x", o}, {"perm", w.ints({1, 0, 2})}}, "fp32", {T, HEADS, D / HEADS});
        auto flat = w.op("reshape", {{"x", back}, {"shape", w.ints({static_cast<std::int32_t>(T), static_cast<std::int32_t>(D)})}}, "fp32", {T, D});
        return linear(flat, D, D);
    }
    MilValue convolution(const MilValue& x) {
        auto up = linear(norm(x), D, 2 * D);
        auto parts = w.opN("split", {{"x", up}, {"num_splits", w.scalarInt(2)}, {"axis", w.scalarInt(1)}},
                           {{"fp32", {T, D}}, {"fp32", {T, D}}});
        auto gate = w.op("sigmoid", {{"x", parts[1]}}, "fp32", {T, D});
        auto glu = w.op("mul", {{"x", parts[0]}, {"y", gate}}, "fp32", {T, D});
        auto channels = w.op("transpose", {{"x", glu}, {"perm", w.ints({1, 0})}}, "fp32", {D, T});
        auto batch = w.op("reshape", {{"x", channels}, {"shape", w.ints({1, static_cast<std::int32_t>(D), static_cast<std::int32_t>(T)})}}, "fp32", {1, D, T});
        auto dw = w.op("conv",
                       {{"x", batch},
                        {"weight", w.constant(name("dw"), "fp32", {D, 1, KERNEL}, rng.values(static_cast<std::size_t>(D * KERNEL), 0.3f))},
                        {"strides", w.ints({1})},
                        {"pad_type", w.string("custom")},
                        {"pad", w.ints({KERNEL / 2, KERNEL / 2})},
                        {"dilations", w.ints({1})},
                        {"groups", w.scalarInt(static_cast<std::int32_t>(D))}},
                       "fp32", {1, D, T});
        auto act = w.op("silu", {{"x", dw}}, "fp32", {1, D, T});
        auto flatT = w.op("reshape", {{"x", act}, {"shape", w.ints({static_cast<std::int32_t>(D), static_cast<std::int32_t>(T)})}}, "fp32", {D, T});
        auto rows = w.op("transpose", {{"x", flatT}, {"perm", w.ints({1, 0})}}, "fp32", {T, D});
        return linear(rows, D, D);
    }
};

std::filesystem::path writeEncoder(const std::filesystem::path& folder, int layers) {
    Builder b;
    auto& w = b.w;
    auto mel = w.input("mel", "fp32", {1, MEL, MELFRAMES});
    auto length = w.input("mel_length", "int32", {1});
    // 8 mel frames stacked into one encoder frame.
    auto frames = w.op("reshape", {{"x", mel}, {"shape", w.ints({MEL, MELFRAMES})}}, "fp32", {MEL, MELFRAMES});
    auto timeMajor = w.op("transpose", {{"x", frames}, {"perm", w.ints({1, 0})}}, "fp32", {MELFRAMES, MEL});
    auto padded = w.op("pad", {{"x", timeMajor}, {"pad", w.ints({0, 3, 0, 0})}, {"mode", w.string("constant")},
                               {"constant_val", w.scalar(0.0f)}},
                       "fp32", {T * 8, MEL});
    auto stacked = w.op("reshape", {{"x", padded}, {"shape", w.ints({static_cast<std::int32_t>(T), static_cast<std::int32_t>(8 * MEL)})}}, "fp32", {T, 8 * MEL});
    MilValue x = b.linear(stacked, 8 * MEL, D);
    for (int l = 0; l < layers; ++l) {
        x = b.add(x, b.feedForward(x));
        x = b.add(x, b.attention(x));
        x = b.add(x, b.convolution(x));
        x = b.add(x, b.feedForward(x));
        x = b.norm(x);
    }
    auto hiddenMajor = w.op("transpose", {{"x", x}, {"perm", w.ints({1, 0})}}, "fp32", {D, T});
    w.output(w.op("reshape", {{"x", hiddenMajor}, {"shape", w.ints({1, static_cast<std::int32_t>(D), static_cast<std::int32_t>(T)})}}, "fp32", {1, D, T}, "encoder"));
    auto plus = w.op("add", {{"x", length}, {"y", w.ints({7})}}, "int32", {1});
    w.output(w.op("floor_div", {{"x", plus}, {"y", w.ints({8})}}, "int32", {1}, "encoder_length"));
    return w.write(folder);
}

int layerCount() {
    if (const char* v = std::getenv("ENCODER_BENCH_LAYERS")) {
        const int n = std::atoi(v);
        if (n > 0 && n <= 48) return n;
    }
    return 24;
}

struct Encoder {
    testsupport::TempDirectory dir{"encoder-bench"};
    int layers = layerCount();
    ml::MLModel model = ml::MLModel::load(writeEncoder(dir / "Encoder.mlmodelc", layers));
    static Encoder& shared() {
        static Encoder e;
        return e;
    }
};

void BM_EncoderWindow(benchmark::State& st) {
    Encoder& e = Encoder::shared();
    ml::MLMultiArray mel({1, MEL, MELFRAMES}, ml::MLMultiArrayDataType::Float32);
    {
        Random r(3);
        const auto v = r.values(static_cast<std::size_t>(mel.count()), 1.0f);
        mel.setFloats(v.data(), v.size());
    }
    ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::Int32);
    length.setValue(0, MELFRAMES);
    const ml::MLDictionaryFeatureProvider input({{"mel", mel}, {"mel_length", length}});
    benchmark::DoNotOptimize(e.model.prediction(input));  // warm
    double seconds = 0;
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(e.model.prediction(input));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double perWindow = seconds / static_cast<double>(st.iterations());
    st.counters["s/window"] = perWindow;
    st.counters["RTFx"] = 15.0 / perWindow;
    st.SetLabel(std::to_string(e.layers) + " layers x 1024");
}
BENCHMARK(BM_EncoderWindow)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
