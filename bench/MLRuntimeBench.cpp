// Speed of the model runtime against the bare BLAS calls it stands on:
// per-prediction overhead of a small joint network, a large linear layer,
// a 1-D convolution, and load time / resident memory of a 200 MB fp16 model.
//
// Arguments of each benchmark: 1 = one core, 0 = all cores of the task pool.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cblas.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/BenchSupport.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using platform::accel::Transpose;
using testsupport::ModelWriter;

namespace {

using benchsupport::arrayOf;
using benchsupport::randomValues;
using benchsupport::Threads;

// ---- joint network: linear 1024->640, add, relu, linear 640->1030, argmax ----

struct Joint {
    static constexpr int kEnc = 1024, kHid = 640, kOut = 1030;
    // Weights are row-major [out, in], so w1 holds 640 x 1024 = 655,360 floats. The model's
    // constants and the bare sgemv calls both read these vectors, which keeps the two joint
    // benchmarks on the same arithmetic.
    std::vector<float> w1 = randomValues(kHid * kEnc, 1), b1 = randomValues(kHid, 2);
    std::vector<float> w2 = randomValues(kOut * kHid, 3), b2 = randomValues(kOut, 4);
    std::vector<float> enc = randomValues(kEnc, 5, 1), dec = randomValues(kHid, 6, 1);
    // Members are destroyed in reverse order, so the model goes before the directory its files
    // were written to.
    testsupport::TempDirectory dir;
    std::unique_ptr<MLModel> model;

    // Both the logits and the token are declared as outputs, so a prediction hands out 1030 floats
    // besides the argmax.
    Joint() {
        ModelWriter w;
        auto x = w.input("encoder_step", "fp32", {1, kEnc});
        auto d = w.input("decoder_step", "fp32", {1, kHid});
        auto h = w.op("linear", {{"x", x}, {"weight", w.constant("w1", "fp32", {kHid, kEnc}, w1)}, {"bias", w.constant("b1", "fp32", {kHid}, b1)}},
                      "fp32", {1, kHid});
        auto s = w.op("add", {{"x", h}, {"y", d}}, "fp32", {1, kHid});
        auto r = w.op("relu", {{"x", s}}, "fp32", {1, kHid});
        auto l = w.op("linear", {{"x", r}, {"weight", w.constant("w2", "fp32", {kOut, kHid}, w2)}, {"bias", w.constant("b2", "fp32", {kOut}, b2)}},
                      "fp32", {1, kOut}, "logits");
        // The reduced axis is dropped, not kept with length 1: logits of {1, 1030} give a token of
        // shape {1}.
        auto t = w.op("reduce_argmax", {{"x", l}, {"axis", w.scalarInt(-1)}}, "int32", {1}, "token");
        w.output(l);
        w.output(t);
        model = std::make_unique<MLModel>(MLModel::load(w.write(dir / "Joint.mlmodelc")));
    }
    // Built on the first call and kept for the process, so the joint benchmarks at either thread
    // setting share one model, and writing and loading it stay outside the timed loops.
    static Joint& shared() {
        static Joint j;
        return j;
    }
};

void BM_JointPrediction(benchmark::State& state) {
    Threads threads(state);
    Joint& j = Joint::shared();
    // The inputs are wrapped once, before the loop; the timed part is the prediction and the
    // release of its result.
    MLDictionaryFeatureProvider in({{"encoder_step", arrayOf({1, Joint::kEnc}, j.enc)}, {"decoder_step", arrayOf({1, Joint::kHid}, j.dec)}});
    for (auto _ : state) {
        auto out = j.model->prediction(in);
        benchmark::DoNotOptimize(out);
    }
}
// Wall time is reported, since the CPU time of the calling thread would miss work done on pool
// threads.
BENCHMARK(BM_JointPrediction)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same arithmetic as bare calls: two sgemv, add, relu, argmax.
void BM_JointBareBlas(benchmark::State& state) {
    Threads threads(state);
    const benchsupport::OpenBlasFloor openBlas;  // the reference is OpenBLAS itself
    Joint& j = Joint::shared();
    std::vector<float> h(Joint::kHid), o(Joint::kOut);
    for (auto _ : state) {
        // sgemv runs with beta 1 and adds W1 * enc onto what h holds, so h is loaded with the bias
        // first. The copy belongs inside the loop: without it each iteration would add onto the
        // previous result. The factor 4 is the size of a float.
        std::memcpy(h.data(), j.b1.data(), h.size() * 4);
        platform::accel::sgemv(Transpose::no, Joint::kHid, Joint::kEnc, 1, j.w1.data(), Joint::kEnc, j.enc.data(), 1, h.data());
        // Add and relu in one pass: h = -0.3 and dec = 0.1 give max(0, -0.2) = 0.
        for (int i = 0; i < Joint::kHid; ++i) h[i] = std::max(0.0f, h[i] + j.dec[i]);
        std::memcpy(o.data(), j.b2.data(), o.size() * 4);
        platform::accel::sgemv(Transpose::no, Joint::kOut, Joint::kHid, 1, j.w2.data(), Joint::kHid, h.data(), 1, o.data());
        // Index 0 is the first candidate, so the scan starts at 1. The strict comparison keeps the
        // earliest index on a tie: values 2, 5, 5 give 1.
        int best = 0;
        for (int i = 1; i < Joint::kOut; ++i)
            if (o[i] > o[best]) best = i;
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_JointBareBlas)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The runtime's fixed cost on the smallest model: one add of 16 values.
void BM_TinyModelOverhead(benchmark::State& state) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {1, 16});
    // The scalar 1 is broadcast over the 16 values, so there is next to no arithmetic and the time
    // is almost all call overhead.
    w.output(w.op("add", {{"x", x}, {"y", w.scalar(1)}}, "fp32", {1, 16}, "y"));
    const MLModel m = MLModel::load(w.write(dir / "T.mlmodelc"));
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, 16}, std::vector<float>(16, 1))}});
    for (auto _ : state) {
        auto out = m.prediction(in);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TinyModelOverhead)->Unit(benchmark::kMicrosecond);

// Per-operation cost: a chain of 64 small ops (add, relu alternating) on 64 values.
void BM_SmallOpChain(benchmark::State& state) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {1, 64});
    auto one = w.scalar(0.5f);
    // 32 rounds of two ops make the 64 that the counter below divides by; change both together.
    // Each op takes the previous result, so the chain runs in sequence.
    for (int i = 0; i < 32; ++i) {
        x = w.op("add", {{"x", x}, {"y", one}}, "fp32", {1, 64});
        x = w.op("relu", {{"x", x}}, "fp32", {1, 64});
    }
    w.output(x);
    const MLModel m = MLModel::load(w.write(dir / "Chain.mlmodelc"));
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, 64}, std::vector<float>(64, 1))}});
    for (auto _ : state) {
        auto out = m.prediction(in);
        benchmark::DoNotOptimize(out);
    }
    // A rate with kInvert is seconds per counted item: 1000 predictions in 0.64 s are 64,000 ops,
    // or 10 microseconds each. The fixed cost of a prediction is spread over the ops and included.
    state.counters["s_per_op"] = benchmark::Counter(64.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SmallOpChain)->Unit(benchmark::kMicrosecond);

// ---- linear 1024 -> 4096 over 188 frames ---------------------------------------------

constexpr int kFrames = 188, kIn = 1024, kOutLin = 4096;

void BM_LinearModel(benchmark::State& state) {
    Threads threads(state);
    // These statics are built once, in this order, and serve both thread settings. The weights
    // must precede the model, whose initializer reads them; at exit the model is destroyed before
    // the directory.
    static testsupport::TempDirectory dir;
    static const std::vector<float> w = randomValues(std::size_t{kOutLin} * kIn, 7), b = randomValues(kOutLin, 8);
    static const MLModel m = [&] {
        ModelWriter mw;
        auto x = mw.input("x", "fp32", {1, kFrames, kIn});
        mw.output(mw.op("linear", {{"x", x}, {"weight", mw.constant("w", "fp32", {kOutLin, kIn}, w)}, {"bias", mw.constant("b", "fp32", {kOutLin}, b)}},
                        "fp32", {1, kFrames, kOutLin}, "y"));
        return MLModel::load(mw.write(dir / "L.mlmodelc"));
    }();
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, kFrames, kIn}, randomValues(std::size_t{kFrames} * kIn, 9, 1))}});
    for (auto _ : state) {
        auto out = m.prediction(in);
        benchmark::DoNotOptimize(out);
    }
    // A multiply-add counts as two operations and the bias is left out: 2 x 188 x 1024 x 4096 is
    // about 1.58 GFLOP per prediction, so 10 ms each would show as about 158 GFLOP/s.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kFrames * kIn * kOutLin * static_cast<double>(state.iterations()) / 1e9,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinearModel)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LinearBareSgemm(benchmark::State& state) {
    Threads threads(state);
    const benchsupport::OpenBlasFloor openBlas;  // the reference is OpenBLAS itself
    // Same seed and size as the weights of BM_LinearModel, so both multiply by the same matrix.
    const auto w = randomValues(std::size_t{kOutLin} * kIn, 7);
    const auto x = randomValues(std::size_t{kFrames} * kIn, 9, 1);
    std::vector<float> y(std::size_t{kFrames} * kOutLin);
    for (auto _ : state) {
        // w is stored [4096, 1024], that is [N, K], hence the transpose and the leading dimension
        // kIn. With beta 0 the result overwrites y, so nothing has to be reset between iterations.
        // No bias is added here, while the model adds one to each of its 188 x 4096 outputs.
        platform::accel::sgemm(Transpose::no, Transpose::yes, kFrames, kOutLin, kIn, 1, x.data(), kIn, w.data(), kIn, 0, y.data(), kOutLin);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kFrames * kIn * kOutLin * static_cast<double>(state.iterations()) / 1e9,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinearBareSgemm)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- 1-D conv: 256 channels, kernel 9, 1500 frames ------------------------------------

constexpr int kCh = 256, kK = 9, kT = 1500;

void BM_Conv1dModel(benchmark::State& state) {
    Threads threads(state);
    static testsupport::TempDirectory dir;
    // At stride 1 a kernel of 9 needs 8 padded frames, 4 on each side, for 1500 frames in to give
    // the declared 1500 out.
    static const MLModel m = [&] {
        ModelWriter mw;
        auto x = mw.input("x", "fp32", {1, kCh, kT});
        auto wt = mw.constant("w", "fp32", {kCh, kCh, kK}, randomValues(std::size_t{kCh} * kCh * kK, 10));
        mw.output(mw.op("conv", {{"x", x}, {"weight", wt}, {"pad_type", mw.string("same")}, {"strides", mw.ints({1})}, {"dilations", mw.ints({1})},
                                 {"pad", mw.ints({0, 0})}, {"groups", mw.scalarInt(1)}},
                        "fp32", {1, kCh, kT}, "y"));
        return MLModel::load(mw.write(dir / "C.mlmodelc"));
    }();
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, kCh, kT}, randomValues(std::size_t{kCh} * kT, 11, 1))}});
    for (auto _ : state) {
        auto out = m.prediction(in);
        benchmark::DoNotOptimize(out);
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kCh * kCh * kK * kT * static_cast<double>(state.iterations()) / 1e9,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Conv1dModel)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Conv1dBareSgemm(benchmark::State& state) {
    Threads threads(state);
    const benchsupport::OpenBlasFloor openBlas;  // the reference is OpenBLAS itself
    const auto w = randomValues(std::size_t{kCh} * kCh * kK, 10);
    // The input is already in im2col layout: one column of 256 x 9 = 2304 values for each of the
    // 1500 output frames. The copying that would gather such columns from a signal is therefore
    // not part of this reference.
    const auto col = randomValues(std::size_t{kCh} * kK * kT, 11, 1);
    std::vector<float> y(std::size_t{kCh} * kT);
    for (auto _ : state) {
        // Channel and kernel axes of the weights are read as one, turning [256, 256, 9] into a
        // [256, 2304] matrix; times [2304, 1500] this gives all output frames in one product.
        platform::accel::sgemm(Transpose::no, Transpose::no, kCh, kT, kCh * kK, 1, w.data(), kCh * kK, col.data(), kT, 0, y.data(), kT);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kCh * kCh * kK * kT * static_cast<double>(state.iterations()) / 1e9,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Conv1dBareSgemm)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- load time and resident memory of 200 MB of fp16 weights --------------------------

double residentMb(const char* key) {
    // Linux reports these values in kB, as in "VmRSS:   204800 kB". stod skips the blanks after
    // the key and stops at the unit, so that line yields 204800 / 1024 = 200.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
    // Reached when no line starts with the key or the file cannot be opened; the caller then sees
    // 0.
    return 0;
}

void BM_Load200MbFp16(benchmark::State& state) {
    static testsupport::TempDirectory dir;
    constexpr int kWidth = 2048, kLayers = 25;  // 25 x 2048 x 2048 x 2 bytes = 200 MiB
    // Written by a child process, so that its buffers do not linger in this
    // process's heap and hide the loader's own memory.
    static const std::filesystem::path path = [&] {
        const auto p = dir / "Big.mlmodelc";
        const pid_t child = fork();
        if (child == 0) {
            ModelWriter w;
            auto x = w.input("x", "fp16", {1, kWidth});
            // One buffer serves all 25 layers. The matrix is square, so each layer's output fits
            // the next one's input.
            const auto vals = randomValues(std::size_t{kWidth} * kWidth, 12);
            for (int l = 0; l < kLayers; ++l)
                x = w.op("linear", {{"x", x}, {"weight", w.constant("w" + std::to_string(l), "fp16", {kWidth, kWidth}, vals)}},
                         "fp16", {1, kWidth});
            w.output(x);
            w.write(p);
            // _exit ends the child without running static destructors or exit handlers, which
            // would otherwise act on its copies of the parent's objects, the static directory
            // among them. Without any exit here the child would go on to run the benchmark itself.
            _exit(0);
        }
        int status = 0;
        // The parent has to wait, because the file size is read and the model loaded right after
        // this initializer.
        waitpid(child, &status, 0);
        return p;
    }();
    // This overload of file_size throws if the weight file does not exist, so a child that never
    // wrote it shows up here, before any timing.
    const double fileMb = static_cast<double>(std::filesystem::file_size(path / "weights" / "weight.bin")) / (1024.0 * 1024.0);
    double rssDelta = 0, peakDelta = 0;
    for (auto _ : state) {
        // Read anew in every iteration, so memory left over from an earlier load is not counted
        // again.
        const double before = residentMb("VmRSS:");
        auto m = std::make_unique<MLModel>(MLModel::load(path));
        // The memory readings and the release of the model are kept out of the load time. The
        // model must be gone before the next iteration takes its baseline.
        state.PauseTiming();
        rssDelta = std::max(rssDelta, residentMb("VmRSS:") - before);
        // VmRSS is the present resident size, VmHWM the highest the process has reached so far.
        // With 50 MB before, 250 after and a high mark of 270, the deltas are 200 and 220.
        peakDelta = std::max(peakDelta, residentMb("VmHWM:") - before);
        m.reset();
        state.ResumeTiming();
    }
    state.counters["weights_MB"] = fileMb;
    state.counters["RSS_loaded_MB"] = rssDelta;
    state.counters["RSS_peak_MB"] = peakDelta;
}
// A fixed count of three loads instead of one chosen by the library; the memory counters report
// the largest delta among them.
BENCHMARK(BM_Load200MbFp16)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
