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
#include "bench/ConformerBenchModel.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/TempDirectory.hpp"

namespace {

constexpr std::int32_t MEL = 128, MELFRAMES = 1501;
using benchsupport::Random;

std::filesystem::path writeEncoder(const std::filesystem::path& folder, int layers, bool int8) {
    return benchsupport::writeConformerEncoder(folder, layers, int8);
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
    // Warm: the second call packs the linear weights' panels.
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(e.model->prediction(input));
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
