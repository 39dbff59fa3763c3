#pragma once
// Small helpers shared by the model-runtime benchmark programs.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "tests/support/TempDirectory.hpp"

namespace benchsupport {

inline std::vector<float> randomValues(std::size_t n, unsigned seed, float scale = 0.05f) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

inline ml::MLMultiArray arrayOf(const std::vector<std::int64_t>& shape, const std::vector<float>& v,
                                ml::MLMultiArrayDataType t = ml::MLMultiArrayDataType::Float32) {
    ml::MLMultiArray a(shape, t);
    a.setFloats(v.data(), v.size());
    return a;
}

// Where a benchmark writes the model `name`: under ZURUDUVE_BENCH_MODELS when
// that is set (bench/ort builds the same graphs with the same weights for
// ONNX Runtime from there), else in a scratch folder removed at exit.
inline bool keepingModels() {
    const char* keep = std::getenv("ZURUDUVE_BENCH_MODELS");
    return keep && *keep;
}
inline std::filesystem::path modelFolder(const std::string& name) {
    static const testsupport::TempDirectory scratch("zuruduve-bench");
    const std::filesystem::path root = keepingModels() ? std::filesystem::path(std::getenv("ZURUDUVE_BENCH_MODELS")) : scratch.path();
    std::filesystem::create_directories(root);
    return root / (name + ".mlmodelc");
}

// With ZURUDUVE_BENCH_MODELS set, keeps the first prediction of the model
// `name` beside it: check/<feature>.bin (int32 or fp32, little-endian) and
// check/features.txt ("in|out <feature> int32|fp32 <dims>..."), from which
// bench/ort checks that ONNX Runtime computes the same.
inline void keepExample(const std::string& name, const ml::MLFeatureProvider& in, const ml::MLFeatureProvider& out) {
    static std::set<std::string> kept;
    if (!keepingModels() || !kept.insert(name).second) return;
    const auto folder = modelFolder(name) / "check";
    std::filesystem::create_directories(folder);
    std::ofstream list(folder / "features.txt");
    for (const auto* provider : {&in, &out})
        for (const auto& feature : provider->featureNames()) {
            const auto array = provider->featureValue(feature)->multiArrayValue();
            if (!array) continue;
            const bool ints = array->dataType() == ml::MLMultiArrayDataType::Int32;
            list << (provider == &in ? "in " : "out ") << feature << (ints ? " int32" : " fp32");
            for (auto d : array->shape()) list << ' ' << d;
            list << '\n';
            std::ofstream data(folder / (feature + ".bin"), std::ios::binary);
            if (ints) {
                std::vector<std::int32_t> v(static_cast<std::size_t>(array->count()));
                for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(array->value(static_cast<std::int64_t>(i)));
                data.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(std::int32_t)));
            } else {
                const auto v = array->toFloats();
                data.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
            }
        }
}

// Wall seconds per iteration of a benchmark loop, timed around it (for
// same-run ratios between benchmarks).
struct LoopTimer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double secondsPerIteration(const benchmark::State& s) const {
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return s.iterations() ? total / static_cast<double>(s.iterations()) : 0;
    }
};

// A field of /proc/self/status in MB ("VmRSS:", "VmHWM:").
inline double statusMb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
    return 0;
}

// Process CPU time: on a machine shared with builds wall time is not comparable.
inline double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A stream of `samples` (`seconds` long) fed by run(piece) in one piece and in
// 0.1 s pieces (1600 samples at 16 kHz), timed in CPU seconds, the two
// alternating for three rounds; the least of each counts (the first round
// also pays the fresh pages of the process). Counters: one_call_s, pieces_s,
// ratio (one call over pieces), first_ratio (the first round's) and pieces_rtf.
template <class Run>
void oneCallAgainstPieces(benchmark::State& state, std::size_t samples, double seconds, Run&& run) {
    auto timed = [&](std::size_t piece) {
        const double t0 = cpuSeconds();
        run(piece);
        return cpuSeconds() - t0;
    };
    double whole = 1e300, pieces = 1e300;
    for (int round = 0; round < 3; ++round) {
        const double w = timed(samples), p = timed(1600);
        if (round == 0) state.counters["first_ratio"] = w / p;
        whole = std::min(whole, w);
        pieces = std::min(pieces, p);
    }
    state.counters["one_call_s"] = whole;
    state.counters["pieces_s"] = pieces;
    state.counters["ratio"] = whole / pieces;
    state.counters["pieces_rtf"] = pieces / seconds;
}

// Runs f in a child process, so its heap (a model writer's buffers) never
// blurs this process's resident memory.
template <class F>
void inChild(F&& f) {
    const pid_t child = fork();
    if (child == 0) {
        f();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

// While it lives, products run on OpenBLAS's own kernels (the reference
// floors are OpenBLAS's, not the runtime's packed AVX-512 or AVX2 tiles;
// OpenBLAS picks its kernel itself, OPENBLAS_CORETYPE aside).
struct OpenBlasFloor {
    OpenBlasFloor() { platform::accel::overrideIsa(platform::accel::Isa::generic); }
    ~OpenBlasFloor() { platform::accel::overrideIsa(std::nullopt); }
    OpenBlasFloor(const OpenBlasFloor&) = delete;
    OpenBlasFloor& operator=(const OpenBlasFloor&) = delete;
};

// Caps the task pool's split for one benchmark: argument `arg` of the state,
// 1 = one core, 0 = all cores.
struct Threads {
    explicit Threads(const benchmark::State& s, int arg = 0) {
        platform::accel::setMaxParallelism(static_cast<std::size_t>(s.range(arg)));
    }
    ~Threads() { platform::accel::setMaxParallelism(0); }
};

}  // namespace benchsupport
