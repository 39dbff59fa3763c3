// Speed of the second half of the model runtime against the bare BLAS calls
// over the same weights:
//  - one LSTM step of the recognisers' prediction network (2 layers, width
//    640, 26 MB of fp32 weights) against its four sgemv calls, and how much
//    fp16- or int8-resident weights would save (matrix-vector kernels over
//    the narrower copies);
//  - an int8-compressed linear layer (constexpr_affine_dequantize): resident
//    memory after load and speed against the fp32 layer, and a weight-only
//    int8 GEMM (dequantise a block, then sgemm) against plain sgemm;
//  - a transformer block (attention + feed-forward, width 1024, 188 frames)
//    against the sum of its sgemm calls.
//
// Argument of each benchmark: 1 = one core, 0 = all cores of the task pool.
#include <benchmark/benchmark.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/BenchSupport.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ConformanceModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using platform::accel::Transpose;

namespace {

using benchsupport::Threads;

using benchsupport::arrayOf;

// key is a field name with its colon, such as "VmRSS:".
double residentMb(const char* key) { return benchsupport::statusMb(key); }

// Keeps the memory used for building a model out of this process's resident size. Callers should
// rely on the files that write leaves on disk, not on changes it makes to captured variables.
template <class F>
void writeInChild(F&& write) {
    benchsupport::inChild(std::forward<F>(write));
}

// ---- LSTM step: 2 layers, width 640 ---------------------------------------------------

constexpr int kWidth = 640, kLayers = 2, kVocab = 1025;

// Holds one decoder for all LSTM benchmarks: the loaded model and the fp32 weights it was written
// from, so the bare products run over the same values. dir is declared first and so is destroyed
// last, after the model loaded from it.
struct Decoder {
    testsupport::TempDirectory dir;
    std::unique_ptr<MLModel> model;
    testsupport::LstmDecoderWeights weights;
    Decoder() {
        testsupport::LstmDecoderSpec spec;
        spec.vocabulary = kVocab;
        spec.embedding = kWidth;
        spec.hidden = kWidth;
        spec.layers = kLayers;
        // Written in this process, unlike the linear and transformer models, because the returned
        // weights are needed here afterwards.
        weights = testsupport::writeLstmDecoder(dir / "Decoder.mlmodelc", spec);
        model = std::make_unique<MLModel>(MLModel::load(dir / "Decoder.mlmodelc"));
    }
    // Built on first use. Callers fetch it before their timing loop, so writing and loading are
    // not measured.
    static Decoder& shared() {
        static Decoder d;
        return d;
    }
};

void BM_LstmStepModel(benchmark::State& state) {
    Threads threads(state);
    auto& d = Decoder::shared();
    MLMultiArray h({kLayers, 1, kWidth}, MLMultiArrayDataType::Float32), c({kLayers, 1, kWidth}, MLMultiArrayDataType::Float32);
    MLMultiArray token({1, 1}, MLMultiArrayDataType::Int32);
    // The state is updated in place through output backings, as a decoder loop does.
    MLPredictionOptions options;
    // h and c are both inputs and output backings, so each step starts from the state that the
    // previous step left.
    options.outputBackings = {{"h_out", h}, {"c_out", c}};
    int t = 0;
    for (auto _ : state) {
        // The token changes at each step: 0, 37, 74 and so on, wrapping to 11 at t = 28. As 37 and
        // 1025 share no factor, all 1025 tokens come up before one repeats.
        token.setValue(0, (t++ * 37) % kVocab);
        auto out = d.model->prediction(MLDictionaryFeatureProvider({{"targets", token}, {"h_in", h}, {"c_in", c}}), options);
        benchmark::DoNotOptimize(out);
    }
    // Two matrices per layer, 2 layers, 2560 x 640 values of 4 bytes: 26,214,400 bytes, shown as
    // 25 because the divisor is 1024 * 1024. Embedding and output weights are not counted.
    state.counters["weights_MB"] = 2.0 * kLayers * 4 * kWidth * kWidth * 4 / (1024.0 * 1024.0);
}
BENCHMARK(BM_LstmStepModel)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The four matrix-vector products of the step, over the same weights.
void BM_LstmStepBareSgemv(benchmark::State& state) {
    Threads threads(state);
    const benchsupport::OpenBlasFloor openBlas;  // the reference is OpenBLAS itself
    auto& d = Decoder::shared();
    // One x stands in for both the layer input and the hidden state, as the cost does not depend
    // on the values. g holds 4 * 640 = 2560 sums, one per gate and unit.
    std::vector<float> x(kWidth, 0.1f), g(4 * kWidth);
    for (auto _ : state) {
        for (int l = 0; l < kLayers; ++l) {
            // beta 0 overwrites g with the input product, then beta 1 in the next call adds the
            // recurrent product. Swapping the two betas would carry sums over from the previous
            // layer.
            platform::accel::sgemv(Transpose::no, 4 * kWidth, kWidth, 1.0f, d.weights.wih[static_cast<std::size_t>(l)].data(), kWidth,
                                   x.data(), 0.0f, g.data());
            platform::accel::sgemv(Transpose::no, 4 * kWidth, kWidth, 1.0f, d.weights.whh[static_cast<std::size_t>(l)].data(), kWidth,
                                   x.data(), 1.0f, g.data());
        }
        benchmark::DoNotOptimize(g.data());
    }
}
BENCHMARK(BM_LstmStepBareSgemv)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Matrix-vector kernels over narrower resident weights (rows of `cols`, a
// multiple of 8).
#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) void gemvHalfRows(const std::uint16_t* w, const float* x, float* y, std::size_t r0,
                                                           std::size_t r1, std::size_t cols) {
    // Adds the row sums to y instead of storing them, so the caller must clear y before the first
    // matrix of a layer. Each call writes only y[r0] to y[r1 - 1], which lets threads share y when
    // their ranges do not overlap. The CPU must support AVX2, FMA and F16C, as the function does
    // not check.
    for (std::size_t r = r0; r < r1; ++r) {
        const std::uint16_t* row = w + r * cols;
        __m256 acc = _mm256_setzero_ps();
        std::size_t k = 0;
        for (; k + 8 <= cols; k += 8)
            acc = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k))), _mm256_loadu_ps(x + k), acc);
        // Adds up the eight partial sums; lane j holds the products of columns j, j + 8, j + 16
        // and so on.
        float lanes[8];
        _mm256_storeu_ps(lanes, acc);
        float s = lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
        y[r] += s;
    }
}

__attribute__((target("avx2,fma"))) void gemvInt8Rows(const std::int8_t* w, const float* scale, const float* x, float* y,
                                                      std::size_t r0, std::size_t r1, std::size_t cols) {
    // Same contract as gemvHalfRows: adds to y and touches only rows r0 to r1 - 1. scale is
    // indexed by the absolute row number, not relative to r0.
    for (std::size_t r = r0; r < r1; ++r) {
        const std::int8_t* row = w + r * cols;
        __m256 acc = _mm256_setzero_ps();
        std::size_t k = 0;
        for (; k + 8 <= cols; k += 8) {
            // Loads exactly 8 bytes, so the last step of a row does not read past it, then widens
            // them with their sign to 32-bit integers and to floats.
            const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k))));
            acc = _mm256_fmadd_ps(q, _mm256_loadu_ps(x + k), acc);
        }
        float lanes[8];
        _mm256_storeu_ps(lanes, acc);
        float s = lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
        // The scale is common to the whole row, so one multiplication after the sum replaces one
        // per weight.
        y[r] += scale[r] * s;
    }
}
#else
// Other targets: the same sums in eight lanes, left to the vectoriser.
void gemvHalfRows(const std::uint16_t* w, const float* x, float* y, std::size_t r0, std::size_t r1, std::size_t cols) {
    for (std::size_t r = r0; r < r1; ++r) {
        const std::uint16_t* row = w + r * cols;
        // Eight separate sums let the compiler use vector registers without reordering additions
        // within a sum, which strict floating-point rules forbid. wide receives eight converted
        // weights at a time.
        float lanes[8] = {}, wide[8];
        for (std::size_t k = 0; k + 8 <= cols; k += 8) {
            platform::accel::halfToFloat(row + k, wide, 8);
            for (int j = 0; j < 8; ++j) lanes[j] += wide[j] * x[k + static_cast<std::size_t>(j)];
        }
        y[r] += lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
    }
}

void gemvInt8Rows(const std::int8_t* w, const float* scale, const float* x, float* y, std::size_t r0, std::size_t r1,
                  std::size_t cols) {
    for (std::size_t r = r0; r < r1; ++r) {
        const std::int8_t* row = w + r * cols;
        // The scale is applied once per row, after the lanes are added, as in the AVX2 kernel.
        float lanes[8] = {};
        for (std::size_t k = 0; k + 8 <= cols; k += 8)
            for (int j = 0; j < 8; ++j)
                lanes[j] += static_cast<float>(row[k + static_cast<std::size_t>(j)]) * x[k + static_cast<std::size_t>(j)];
        y[r] += scale[r] * (lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7]);
    }
}
#endif

// Copies of the decoder's matrices as fp16 and as int8 with a scale per row. The three vectors
// share one index: 0 and 1 are wih and whh of layer 0, 2 and 3 those of layer 1. The resident
// benchmarks rely on this order when they clear g at even indices.
struct NarrowWeights {
    std::vector<std::vector<std::uint16_t>> half;  // per matrix
    std::vector<std::vector<std::int8_t>> q;
    std::vector<std::vector<float>> scale;
    NarrowWeights() {
        auto& d = Decoder::shared();
        for (int l = 0; l < kLayers; ++l)
            for (const auto* m : {&d.weights.wih[static_cast<std::size_t>(l)], &d.weights.whh[static_cast<std::size_t>(l)]}) {
                std::vector<std::uint16_t> h(m->size());
                platform::accel::floatToHalf(m->data(), h.data(), m->size());
                half.push_back(std::move(h));
                std::vector<std::int8_t> qq(m->size());
                std::vector<float> sc(4 * kWidth);
                for (std::size_t r = 0; r < sc.size(); ++r) {
                    float mx = 0;
                    // Finds the largest magnitude in the row, which will map to 127 or -127.
                    for (int k = 0; k < kWidth; ++k) mx = std::max(mx, std::fabs((*m)[r * kWidth + static_cast<std::size_t>(k)]));
                    // With a largest magnitude of 1.27 the scale is 0.01, and a weight of 0.5 is
                    // stored as 50. Results stay within -127 to 127, so the cast to int8 cannot
                    // overflow. An all-zero row gets scale 1 to avoid dividing by zero.
                    sc[r] = mx > 0 ? mx / 127.0f : 1.0f;
                    for (int k = 0; k < kWidth; ++k)
                        qq[r * kWidth + static_cast<std::size_t>(k)] = static_cast<std::int8_t>(std::lround((*m)[r * kWidth + static_cast<std::size_t>(k)] / sc[r]));
                }
                q.push_back(std::move(qq));
                scale.push_back(std::move(sc));
            }
    }
    // The first call also builds the shared Decoder if no earlier benchmark has.
    static NarrowWeights& shared() {
        static NarrowWeights n;
        return n;
    }
};

template <class Rows>
void splitRows(std::size_t rows, Rows&& fn) {
    // Splits with a grain of 64 rows, so the 2560 rows of a matrix make up to 40 pieces. The
    // kernels write only their own rows of g, so no locking is needed.
    platform::accel::parallelFor(rows, 64, [&](std::size_t b, std::size_t e) { fn(b, e); });
}

void BM_LstmStepFp16Resident(benchmark::State& state) {
    Threads threads(state);
    auto& n = NarrowWeights::shared();
    std::vector<float> x(kWidth, 0.1f), g(4 * kWidth);
    for (auto _ : state) {
        for (std::size_t m = 0; m < n.half.size(); ++m) {
            // Even m is the input matrix that starts a layer. The kernels add to g, so it is
            // cleared here and kept for the recurrent matrix at odd m, matching beta 0 and 1 in
            // the sgemv reference.
            if (m % 2 == 0) std::fill(g.begin(), g.end(), 0.0f);
            splitRows(4 * kWidth, [&](std::size_t b, std::size_t e) { gemvHalfRows(n.half[m].data(), x.data(), g.data(), b, e, kWidth); });
        }
        benchmark::DoNotOptimize(g.data());
    }
    // Two bytes per weight instead of four: 12.5 against 25 for the fp32 model.
    state.counters["weights_MB"] = 2.0 * kLayers * 4 * kWidth * kWidth * 2 / (1024.0 * 1024.0);
}
BENCHMARK(BM_LstmStepFp16Resident)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_LstmStepInt8Resident(benchmark::State& state) {
    Threads threads(state);
    auto& n = NarrowWeights::shared();
    std::vector<float> x(kWidth, 0.1f), g(4 * kWidth);
    for (auto _ : state) {
        for (std::size_t m = 0; m < n.q.size(); ++m) {
            if (m % 2 == 0) std::fill(g.begin(), g.end(), 0.0f);
            // One layer's two products add to the same g, so they run one after the other; the
            // split is over rows within a product.
            splitRows(4 * kWidth, [&](std::size_t b, std::size_t e) {
                gemvInt8Rows(n.q[m].data(), n.scale[m].data(), x.data(), g.data(), b, e, kWidth);
            });
        }
        benchmark::DoNotOptimize(g.data());
    }
    // One byte per weight gives 6.25. The row scales are left out; they add 4 * 2560 floats, about
    // 0.04 MB.
    state.counters["weights_MB"] = 2.0 * kLayers * 4 * kWidth * kWidth / (1024.0 * 1024.0);
}
BENCHMARK(BM_LstmStepInt8Resident)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// ---- int8-compressed linear layer 1024 -> 4096 ------------------------------------------

constexpr int kIn = 1024, kOut = 4096, kFrames = 188;

// One 4096 x 1024 weight matrix in two forms, int8 with row scales and the equal dense fp32
// values, each also written as a model. Load, predict and GEMM benchmarks share it, so int8 and
// fp32 runs work on the same numbers.
struct CompressedLinear {
    testsupport::TempDirectory dir;
    // These initialisers use dir, so dir must stay declared before them.
    std::filesystem::path fp32Path = dir / "Fp32.mlmodelc", int8Path = dir / "Int8.mlmodelc";
    std::vector<std::int8_t> q;
    std::vector<float> scale, dense;
    CompressedLinear() {
        q.resize(std::size_t{kIn} * kOut);
        scale.resize(kOut);
        dense.resize(q.size());
        const auto raw = testsupport::conformanceWeights(q.size(), 1.0f, 21);
        for (std::size_t r = 0; r < kOut; ++r) {
            // Scales differ between rows, from 0.010 to 0.016 in a cycle of seven; row 9 gets
            // 0.012.
            scale[r] = 0.01f + 0.001f * static_cast<float>(r % 7);
            for (std::size_t k = 0; k < kIn; ++k) {
                const std::size_t i = r * kIn + k;
                // Needs raw values within -1 to 1 so that the product fits in int8.
                q[i] = static_cast<std::int8_t>(std::lround(raw[i] * 127));
                // dense is computed from the rounded q, not from raw, so rounding causes no
                // difference between the two forms. In row 0, raw 0.5 gives q = 64 and dense 0.64.
                dense[i] = scale[r] * q[i];
            }
        }
        // Both writers run through writeInChild because their buffers would otherwise blur the
        // resident memory measured in loadAndMeasure.
        writeInChild([&] {
            testsupport::ModelWriter w;
            auto x = w.input("x", "fp32", {-1, kIn});
            w.output(w.op("linear", {{"x", x}, {"weight", w.constant("w", "fp32", {kOut, kIn}, dense)}}, "fp32", {-1, kOut}, "y"));
            w.write(fp32Path);
        });
        writeInChild([&] {
            testsupport::ModelWriter w("ios16");
            auto x = w.input("x", "fp32", {-1, kIn});
            // Called for its effect of putting the int8 bytes into the weight file; the statement
            // below refers to them by offset, not through this value. It must stay the first blob
            // written, as that statement expects it at offset 64.
            const auto qv = w.blobConstant("q_unused", "int8", {kOut, kIn}, std::string(reinterpret_cast<const char*>(q.data()), q.size()));
            (void)qv;
            std::string sc;
            // Writes the scales as literal text. to_string keeps six decimals, which is enough
            // because the scales are multiples of 0.001.
            for (std::size_t r = 0; r < kOut; ++r) sc += (r ? ", " : "") + std::to_string(scale[r]);
            // Axis 0 gives one scale per output row, and zero point 0 makes each weight scale[r] *
            // q, the same formula as dense. The scale list must have exactly kOut entries.
            w.statement("tensor<fp32, [" + std::to_string(kOut) + ", " + std::to_string(kIn) +
                        "]> wq = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), name = tensor<string, []>(\"wq\"), "
                        "quantized_data = tensor<int8, [" + std::to_string(kOut) + ", " + std::to_string(kIn) +
                        "]>(BLOBFILE(path = tensor<string, []>(\"@model_path/weights/weight.bin\"), offset = tensor<uint64, []>(64))), "
                        "scale = tensor<fp32, [" + std::to_string(kOut) + "]>([" + sc + "]), zero_point = tensor<int8, []>(0)];");
            // The weight operand is spelled out by hand, so its name, type and shape must match
            // the wq declared in the statement above.
            w.output(w.op("linear", {{"x", x}, {"weight", {"wq", "fp32", {kOut, kIn}}}}, "fp32", {-1, kOut}, "y"));
            w.write(int8Path);
        });
    }
    static CompressedLinear& shared() {
        static CompressedLinear c;
        return c;
    }
};

void loadAndMeasure(benchmark::State& state, const std::filesystem::path& path) {
    double rss = 0;
    for (auto _ : state) {
        // Read again in each iteration, so the growth is measured from the state just before this
        // load.
        const double before = residentMb("VmRSS:");
        auto m = std::make_unique<MLModel>(MLModel::load(path));
        // Trimming, measuring and destroying the model stay outside the timed part, which is meant
        // to cover loading.
        state.PauseTiming();
        malloc_trim(0);  // count what the model holds, not freed load-time buffers
        // Keeps the largest growth seen, since pages still resident from an earlier iteration can
        // make a later load appear smaller.
        rss = std::max(rss, residentMb("VmRSS:") - before);
        m.reset();
        state.ResumeTiming();
    }
    // About 16 for fp32 and 4 for int8, since both files hold 4,194,304 weights.
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path / "weights" / "weight.bin")) / (1024.0 * 1024.0);
    state.counters["RSS_loaded_MB"] = rss;
}

void BM_LinearLoadFp32(benchmark::State& state) { loadAndMeasure(state, CompressedLinear::shared().fp32Path); }
void BM_LinearLoadInt8(benchmark::State& state) { loadAndMeasure(state, CompressedLinear::shared().int8Path); }
// Three fixed iterations keep the run short. There is no thread argument, and loadAndMeasure does
// not read one.
BENCHMARK(BM_LinearLoadFp32)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearLoadInt8)->Iterations(3)->Unit(benchmark::kMillisecond);

void predictLinear(benchmark::State& state, const std::filesystem::path& path, int rows) {
    Threads threads(state);
    // Keyed by path, so the frame and single-row benchmarks, at both thread settings, reuse one
    // loaded model per file.
    static std::map<std::string, std::unique_ptr<MLModel>> models;
    auto& m = models[path.string()];
    if (!m) m = std::make_unique<MLModel>(MLModel::load(path));
    // rows may vary because both models declare their first dimension as -1. The fixed seed gives
    // the fp32 and int8 models the same input.
    const auto x = arrayOf({rows, kIn}, testsupport::conformanceWeights(static_cast<std::size_t>(rows) * kIn, 1.0f, 5));
    // Building the feature provider and the result is part of each timed call, which weighs more
    // in the single-row runs.
    for (auto _ : state) benchmark::DoNotOptimize(m->prediction(MLDictionaryFeatureProvider({{"x", x}})));
}

void BM_LinearFp32Frames(benchmark::State& s) { predictLinear(s, CompressedLinear::shared().fp32Path, kFrames); }
void BM_LinearInt8Frames(benchmark::State& s) { predictLinear(s, CompressedLinear::shared().int8Path, kFrames); }
// With one row the product is a matrix-vector one, where reading the weights dominates and
// narrower storage matters more than it does over 188 frames.
void BM_LinearFp32Row(benchmark::State& s) { predictLinear(s, CompressedLinear::shared().fp32Path, 1); }
void BM_LinearInt8Row(benchmark::State& s) { predictLinear(s, CompressedLinear::shared().int8Path, 1); }
BENCHMARK(BM_LinearFp32Frames)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearInt8Frames)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearFp32Row)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinearInt8Row)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Weight-only int8 GEMM: dequantise a block of output rows into a small
// buffer, then sgemm it, against sgemm over the dense fp32 weights.
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void dequantRows(const std::int8_t* q, const float* scale, float* out, std::size_t r0,
                                                     std::size_t r1, std::size_t cols) {
    // Rows are read at their absolute index but written from the start of out, so out needs room
    // for only (r1 - r0) * cols floats. cols must be a multiple of 8, since the loop has no tail;
    // here it is 1024.
    for (std::size_t r = r0; r < r1; ++r) {
        const __m256 s = _mm256_set1_ps(scale[r]);
        const std::int8_t* row = q + r * cols;
        float* o = out + (r - r0) * cols;
        for (std::size_t k = 0; k + 8 <= cols; k += 8)
            _mm256_storeu_ps(o + k, _mm256_mul_ps(s, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k))))));
    }
}
#else
// Same layout as the AVX2 version: out starts at row r0.
void dequantRows(const std::int8_t* q, const float* scale, float* out, std::size_t r0, std::size_t r1, std::size_t cols) {
    for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t k = 0; k < cols; ++k)
            out[(r - r0) * cols + k] = scale[r] * static_cast<float>(q[r * cols + k]);
}
#endif

void BM_Int8WeightGemm(benchmark::State& state) {
    Threads threads(state);
    auto& c = CompressedLinear::shared();
    const auto x = testsupport::conformanceWeights(std::size_t{kFrames} * kIn, 1.0f, 5);
    std::vector<float> y(std::size_t{kFrames} * kOut);
    // kOut must be a multiple of this, or the last rows would be skipped: 4096 / 128 gives 32
    // blocks. One dequantised block takes 128 * 1024 * 4 bytes = 512 KB.
    constexpr std::size_t kBlock = 128;
    for (auto _ : state) {
        platform::accel::parallelFor(kOut / kBlock, 1, [&](std::size_t b, std::size_t e) {
            // Allocated inside the task, so each has its own buffer and reuses it for all its
            // blocks.
            std::vector<float> tile(kBlock * kIn);
            for (std::size_t blk = b; blk < e; ++blk) {
                dequantRows(c.q.data(), c.scale.data(), tile.data(), blk * kBlock, (blk + 1) * kBlock, kIn);
                // The serial sgemm is used because the blocks already run in parallel. Weights are
                // stored by output row, hence the transpose. Each block fills its own 128 columns
                // of y: block 3 writes columns 384 to 511 of every frame, with kOut as the row
                // stride, so tasks do not overlap.
                platform::accel::sgemmSerial(Transpose::no, Transpose::yes, kFrames, kBlock, kIn, 1.0f, x.data(), kIn, tile.data(), kIn, 0.0f,
                                             y.data() + blk * kBlock, kOut);
            }
        });
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_Int8WeightGemm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Fp32Sgemm(benchmark::State& state) {
    Threads threads(state);
    const benchsupport::OpenBlasFloor openBlas;  // the reference is OpenBLAS itself
    auto& c = CompressedLinear::shared();
    // Same seed as in BM_Int8WeightGemm, so both multiply the same input.
    const auto x = testsupport::conformanceWeights(std::size_t{kFrames} * kIn, 1.0f, 5);
    std::vector<float> y(std::size_t{kFrames} * kOut);
    for (auto _ : state) {
        platform::accel::sgemm(Transpose::no, Transpose::yes, kFrames, kOut, kIn, 1.0f, x.data(), kIn, c.dense.data(), kIn, 0.0f, y.data(), kOut);
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_Fp32Sgemm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- transformer block: width 1024, 16 heads, feed-forward 4096, 188 frames ------------

constexpr int kD = 1024, kHeads = 16, kFfn = 4096;

// One transformer block model, written and loaded once on first use. The width must be divisible
// by the heads; 1024 / 16 gives 64 columns per head.
struct Block {
    testsupport::TempDirectory dir;
    testsupport::AttentionBlockSpec spec;
    std::unique_ptr<MLModel> model;
    Block() {
        spec.frames = kFrames;
        spec.width = kD;
        spec.heads = kHeads;
        spec.ffn = kFfn;
        // Only the file is needed afterwards, so the writing can go through writeInChild.
        writeInChild([&] { testsupport::writeAttentionBlock(dir / "Block.mlmodelc", spec); });
        model = std::make_unique<MLModel>(MLModel::load(dir / "Block.mlmodelc"));
    }
    static Block& shared() {
        static Block b;
        return b;
    }
};

void BM_TransformerBlockModel(benchmark::State& state) {
    Threads threads(state);
    auto& b = Block::shared();
    // Shape {batch, frames, width}, built before the loop so that generating it is not timed.
    const auto x = arrayOf({1, kFrames, kD}, testsupport::conformanceWeights(std::size_t{kFrames} * kD, 1.0f, 8));
    for (auto _ : state) benchmark::DoNotOptimize(b.model->prediction(MLDictionaryFeatureProvider({{"x", x}})));
}
BENCHMARK(BM_TransformerBlockModel)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The block's matrix products alone: q, k, v, o projections, per-head scores
// and weighted sums, and the two feed-forward layers.
void BM_TransformerBlockBareSgemm(benchmark::State& state) {
    Threads threads(state);
    const benchsupport::OpenBlasFloor openBlas;  // the reference is OpenBLAS itself
    const std::size_t T = kFrames, D = kD, Dh = kD / kHeads, F = kFfn;
    // One D * F buffer serves every weight matrix: the projections read its first D * D values,
    // and the feed-forward layers read it as F x D and then D x F.
    const auto w = testsupport::conformanceWeights(D * F, 0.01f, 4);
    // Sized for the widest operand, the T x F input of the second feed-forward product; the other
    // products read a leading part of it.
    const auto x = testsupport::conformanceWeights(T * F, 1.0f, 8);
    std::vector<float> y(T * F), s(T * T);
    for (auto _ : state) {
        for (int p = 0; p < 4; ++p)
            platform::accel::sgemm(Transpose::no, Transpose::yes, T, D, D, 1.0f, x.data(), D, w.data(), D, 0.0f, y.data(), D);
        for (int h = 0; h < kHeads; ++h) {
            // A head is a slice of 64 columns, reached by an offset of h * Dh with the full width
            // D as stride; head 3 starts at column 192. The slice serves as both query and key,
            // giving a T x T score matrix.
            platform::accel::sgemm(Transpose::no, Transpose::yes, T, T, Dh, 1.0f, x.data() + h * Dh, D, x.data() + h * Dh, D, 0.0f, s.data(), T);
            // Multiplies the scores by the same slice as values and writes the result to the
            // head's own columns of y. No softmax or scaling comes in between, as only products
            // are counted.
            platform::accel::sgemm(Transpose::no, Transpose::no, T, Dh, T, 1.0f, s.data(), T, x.data() + h * Dh, D, 0.0f, y.data() + h * Dh, D);
        }
        platform::accel::sgemm(Transpose::no, Transpose::yes, T, F, D, 1.0f, x.data(), D, w.data(), D, 0.0f, y.data(), F);
        // Reads x rather than the y just computed, so the products do not depend on each other's
        // results; only their sizes matter for the sum.
        platform::accel::sgemm(Transpose::no, Transpose::yes, T, D, F, 1.0f, x.data(), F, w.data(), F, 0.0f, y.data(), D);
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_TransformerBlockBareSgemm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
