// Keyword spotting over audio (CTC models, log-softmax, alignment of every
// term) on the tiny CTC pair and on a synthetic encoder of the real output
// size (1025 classes from a 512-wide dense head, 80 mel bins); alignment of
// 100 terms over one 15-s window of frames; and the memory of a one-hour
// matrix spotted for 10 terms.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <random>

#include "tests/support/CtcTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

using namespace zuruduve;
using testsupport::CtcTestModels;

namespace {

const char* kTerms[] = {"kubernetes", "zuruduve", "docker",   "postgres", "terraform",
                        "grafana",    "kafka",    "rabbitmq", "nginx",    "prometheus"};

struct Setup {
    testsupport::TempDirectory dir;
    CtcTestModels writer;
    CtcKeywordSpotter spotter;
    CustomVocabularyContext vocabulary{{}, 0.5f, -12, 0.52f, 0.54f, 3};

    explicit Setup(CtcTestModels::Options o, const std::string& name)
        : writer(o),
          spotter(CtcModels::loadDirect(writer.write(dir.path() / name), CtcModelVariant::ctc110m),
                  writer.blankId()) {
        for (const char* t : kTerms)
            vocabulary.terms.emplace_back(t, std::nullopt, std::nullopt, std::nullopt, writer.spell(t));
    }

    std::vector<float> audio(double seconds) const {
        std::vector<float> a(static_cast<std::size_t>(seconds * 16000), 0.0f);
        // A term every 3 s.
        for (int f = 10, k = 0; (f + 40) * CtcTestModels::frameSamples < static_cast<std::int64_t>(a.size()); f += 37, ++k)
            writer.plant(a, writer.spell(kTerms[k % 10]), f);
        return a;
    }
};

Setup& tiny() {
    static Setup s({}, "tiny");
    return s;
}

Setup& realSize() {
    static Setup s(
        [] {
            CtcTestModels::Options o;
            o.extraClasses = 1025 - 56;  // 55 pieces + blank + the rest
            o.hidden = 512;
            o.melBins = 80;
            return o;
        }(),
        "real");
    return s;
}

void spot(benchmark::State& state, Setup& s) {
    const auto audio = s.audio(static_cast<double>(state.range(0)));
    std::size_t detections = 0;
    for (auto _ : state) {
        auto r = s.spotter.spotKeywordsWithLogProbs(audio, s.vocabulary);
        detections = r.detections.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["detections"] = static_cast<double>(detections);
    state.counters["xRealTime"] = benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}

void BM_SpotTinyModel(benchmark::State& state) { spot(state, tiny()); }
BENCHMARK(BM_SpotTinyModel)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_SpotRealSizeEncoder(benchmark::State& state) { spot(state, realSize()); }
BENCHMARK(BM_SpotRealSizeEncoder)->Arg(3)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);

CtcLogProbMatrix randomMatrix(int T, int V, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-12.0f, -0.01f);
    CtcLogProbMatrix m(static_cast<std::size_t>(T), std::vector<float>(static_cast<std::size_t>(V)));
    for (auto& f : m)
        for (auto& v : f) v = d(rng);
    return m;
}

// 100 terms of 4 to 12 tokens over 188 frames of 1025 classes.
void BM_Align100TermsOver188Frames(benchmark::State& state) {
    const auto m = randomMatrix(188, 1025, 3);
    std::mt19937 rng(9);
    std::vector<std::vector<int>> terms;
    for (int t = 0; t < 100; ++t) {
        std::vector<int> tokens(4 + rng() % 9);
        for (auto& id : tokens) id = static_cast<int>(rng() % 1024);
        terms.push_back(tokens);
    }
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& tokens : terms) n += CtcDPAlgorithm::ctcWordSpotMultiple(m, tokens, -15.0f, true, 1024).size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["terms/s"] = benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Align100TermsOver188Frames)->Unit(benchmark::kMillisecond);

double maxRssMB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One hour of frames (45,000 x 1025) spotted for 10 terms: the matrix is
// moved into the result, and the alignment tables live one term at a time.
void BM_OneHourMatrix10Terms(benchmark::State& state) {
    const double before = maxRssMB();
    auto& s = tiny();
    const int T = 45000, V = 1025;
    double matrixMB = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto m = randomMatrix(T, V, 1);
        matrixMB = static_cast<double>(T) * V * sizeof(float) / (1024.0 * 1024.0);
        state.ResumeTiming();
        auto r = s.spotter.spotKeywordsFromLogProbs(std::move(m), 0.08, s.vocabulary);
        benchmark::DoNotOptimize(r);
        after = maxRssMB();
    }
    state.counters["matrixMB"] = matrixMB;
    state.counters["peakRssGrowthMB"] = after - before;
}
BENCHMARK(BM_OneHourMatrix10Terms)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same hour computed from audio by the tiny models (278 windows).
void BM_OneHourAudio10Terms(benchmark::State& state) {
    auto& s = tiny();
    const auto audio = s.audio(3600);
    const double before = maxRssMB();
    std::size_t frames = 0;
    for (auto _ : state) {
        auto r = s.spotter.spotKeywordsWithLogProbs(audio, s.vocabulary);
        frames = r.logProbs.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["peakRssGrowthMB"] = maxRssMB() - before;
}
BENCHMARK(BM_OneHourAudio10Terms)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
