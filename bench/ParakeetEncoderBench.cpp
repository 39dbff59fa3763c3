// An encoder of the real Parakeet shape on this machine: "mel" [1, 128, 1501]
// -> "encoder" [1, 1024, 188] through 8x frame stacking and 24 conformer-like
// layers of width 1024 (half feed-forward 4096, 8-head self-attention,
// pointwise-GLU-depthwise(9)-pointwise convolution, half feed-forward, layer
// norms), about 0.6 billion random weights that this program writes to a
// temporary folder at start-up (they are not committed). Reports seconds per
// 15-s window and the real-time factor (RTFx = 15 s / time per window).
// Argument: the linear layers' weights as fp32 (0) or int8 per output
// channel (1), as the int8 encoder ships; each form also reports its weight
// file, the resident weight bytes by the runtime's own count, and the
// process's peak and steady resident memory after load (measured in a fresh
// child process, so the forms do not blur each other), and load time with
// the weight file's pages evicted first (cold) and cached (warm).
// ENCODER_BENCH_LAYERS overrides the layer count for a quick look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/BenchSupport.hpp"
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
    bool int8 = false;

    std::string name(const char* what) { return std::string(what) + "_" + std::to_string(n++); }
    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out) {
        const float scale = 1.0f / std::sqrt(static_cast<float>(in));
        const auto values = rng.values(static_cast<std::size_t>(out * in), scale);
        const auto weight = int8 ? w.int8Weight(name("w"), {out, in}, values) : w.constant(name("w"), "fp32", {out, in}, values);
        return w.op("linear",
                    {{"x", x},
                     {"weight", weight},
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

std::filesystem::path writeEncoder(const std::filesystem::path& folder, int layers, bool int8) {
    Builder b;
    b.int8 = int8;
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

using benchsupport::inChild;
using benchsupport::statusMb;

void evict(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

ml::MLDictionaryFeatureProvider encoderInput();

// Run as "ENCODER_BENCH_MEASURE=<model> bench_ParakeetEncoderBench": loads the
// model, runs one window, prints resident memory (MB) after load, after the
// window, at its peak, and the runtime's count of resident weights.
int measureMemory(const char* path) {
    const double base = statusMb("VmRSS:");
    const auto m = ml::MLModel::load(path);
    const double afterLoad = statusMb("VmRSS:") - base;
    const double resident = static_cast<double>(m.residentWeightBytes()) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(m.prediction(encoderInput()));
    std::printf("%f %f %f %f\n", afterLoad, statusMb("VmRSS:") - base, statusMb("VmHWM:") - base, resident);
    return 0;
}

std::vector<double> measureInFreshProcess(const std::filesystem::path& model) {
    std::vector<double> v(4, 0.0);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = "ENCODER_BENCH_MEASURE='" + model.string() + "' '" + self.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return v;
    if (std::fscanf(p, "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) != 4) v.assign(4, 0.0);
    ::pclose(p);
    return v;
}

ml::MLDictionaryFeatureProvider encoderInput() {
    ml::MLMultiArray mel({1, MEL, MELFRAMES}, ml::MLMultiArrayDataType::Float32);
    Random r(3);
    const auto v = r.values(static_cast<std::size_t>(mel.count()), 1.0f);
    mel.setFloats(v.data(), v.size());
    ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::Int32);
    length.setValue(0, MELFRAMES);
    return ml::MLDictionaryFeatureProvider({{"mel", mel}, {"mel_length", length}});
}

// One encoder per weight form, written in a child process (the writer's
// buffers stay out of this process), loaded once.
struct Encoder {
    testsupport::TempDirectory dir{"encoder-bench"};
    int layers = layerCount();
    std::filesystem::path path;
    std::unique_ptr<ml::MLModel> model;
    explicit Encoder(bool int8) {
        path = dir / (int8 ? "EncoderInt8.mlmodelc" : "Encoder.mlmodelc");
        inChild([&] { writeEncoder(path, layers, int8); });
    }
    static Encoder& shared(bool int8) {
        static std::unique_ptr<Encoder> current;  // one model on disk and resident at a time
        static bool currentInt8 = false;
        if (!current || currentInt8 != int8) {
            current.reset();
            current = std::make_unique<Encoder>(int8);
            currentInt8 = int8;
        }
        if (!current->model) current->model = std::make_unique<ml::MLModel>(ml::MLModel::load(current->path));
        return *current;
    }
};

void BM_EncoderWindow(benchmark::State& st) {
    const bool int8 = st.range(0) == 1;
    Encoder& e = Encoder::shared(int8);
    const auto input = encoderInput();
    benchmark::DoNotOptimize(e.model->prediction(input));  // warm
    double seconds = 0;
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(e.model->prediction(input));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double perWindow = seconds / static_cast<double>(st.iterations());
    st.counters["s/window"] = perWindow;
    st.counters["RTFx"] = 15.0 / perWindow;
    // Memory of a fresh process that loads the model and runs one window.
    const auto file = e.path / "weights" / "weight.bin";
    const auto mem = measureInFreshProcess(e.path);
    const double fileMb = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
    st.counters["weights_file_MB"] = fileMb;
    st.counters["resident_weights_MB"] = mem[3];
    st.counters["rss_after_load_MB"] = mem[0];
    st.counters["rss_steady_MB"] = mem[1];
    st.counters["rss_peak_MB"] = mem[2];
    st.counters["steady/file"] = mem[1] / fileMb;
    st.SetLabel(std::to_string(e.layers) + " layers x 1024, " + (int8 ? "int8" : "fp32"));
}
BENCHMARK(BM_EncoderWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Load time of the model: its weight file evicted from the page cache first
// (cold), or already cached (warm).
void BM_EncoderLoad(benchmark::State& st) {
    const bool int8 = st.range(0) == 1, cold = st.range(1) == 1;
    Encoder& e = Encoder::shared(int8);
    e.model.reset();
    const auto file = e.path / "weights" / "weight.bin";
    double seconds = 0;
    for (auto _ : st) {
        if (cold) evict(file);
        const auto start = std::chrono::steady_clock::now();
        auto m = ml::MLModel::load(e.path);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(m);
    }
    st.counters["s/load"] = seconds / static_cast<double>(st.iterations());
    st.SetLabel(std::string(int8 ? "int8" : "fp32") + (cold ? ", cold" : ", warm"));
}
BENCHMARK(BM_EncoderLoad)->Args({1, 1})->Args({1, 0})->Args({0, 1})->Args({0, 0})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (const char* model = std::getenv("ENCODER_BENCH_MEASURE")) return measureMemory(model);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
