// Hot paths of the speaker database and of diarization scoring:
// - assignSpeaker against 10,000 stored speakers of 256 values, against a
//   plain scalar scan of the same distances (the arithmetic floor);
// - DiarizationDER::compute over one hour at a 10 ms step (360,000 frames)
//   with 10 reference and 10 hypothesis speakers, against the plain
//   frame-grid computation;
// - maxScoreAssignment at 3, 16 and 64 rows, against brute force at 3.
// Allocations per call are counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "bench/AllocationCounter.hpp"
#include "tests/support/GridDiarizationDER.hpp"
#include "zuruduve/Diarizer/Clustering/HungarianAssignment.hpp"
#include "zuruduve/Diarizer/Clustering/SpeakerManager.hpp"
#include "zuruduve/Diarizer/Core/DiarizationDER.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace {

using zuruduve::SpeakerManager;

constexpr std::size_t width = SpeakerManager::embeddingSize;
constexpr std::size_t storedSpeakers = 10000;

std::vector<float> randomUnit(std::mt19937& rng) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(width);
    float s = 0;
    for (auto& x : v) {
        x = g(rng);
        s += x * x;
    }
    for (auto& x : v) x /= std::sqrt(s);
    return v;
}

struct SpeakerFixture {
    SpeakerManager db{0.84f, 0.56f, 1.0f, 2.0f};
    std::vector<std::vector<float>> voices;
    std::vector<float> flat;  // the same voices, contiguous, for the reference scan
    SpeakerFixture() {
        zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::error);
        std::mt19937 rng(3);
        for (std::size_t i = 0; i < storedSpeakers; ++i) {
            voices.push_back(randomUnit(rng));
            db.upsertSpeaker(std::to_string(i + 1), std::nullopt, voices.back(), 5.0f, {}, 1, std::nullopt,
                             std::nullopt, false);
            flat.insert(flat.end(), voices.back().begin(), voices.back().end());
        }
    }
};

SpeakerFixture& speakers() {
    static SpeakerFixture f;
    return f;
}

// A stored voice with a little noise: matches below the embedding threshold,
// so each call also folds the embedding into the record.
std::vector<std::vector<float>> probes(const SpeakerFixture& f) {
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 0.02f);
    std::vector<std::vector<float>> out;
    for (int i = 0; i < 64; ++i) {
        auto v = f.voices[(i * 997) % f.voices.size()];
        for (auto& x : v) x += g(rng);
        out.push_back(v);
    }
    return out;
}

void BM_AssignSpeaker(benchmark::State& state) {
    auto& f = speakers();
    auto qs = probes(f);
    std::size_t i = 0;
    long allocations = 0;
    for (auto _ : state) {
        long before = benchsupport::allocationCount();
        auto s = f.db.assignSpeaker(qs[i++ % qs.size()], 2.0f);
        allocations += benchsupport::allocationCount() - before;
        benchmark::DoNotOptimize(s);
    }
    state.counters["allocs/call"] = double(allocations) / double(state.iterations());
    state.counters["speakers"] = double(f.db.speakerCount());
}
BENCHMARK(BM_AssignSpeaker)->Unit(benchmark::kMicrosecond);

// The reference: the closest of the stored voices by a scalar cosine loop.
void BM_ReferenceScalarScan(benchmark::State& state) {
    auto& f = speakers();
    auto qs = probes(f);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& q = qs[i++ % qs.size()];
        float best = INFINITY;
        std::size_t bestIndex = 0;
        for (std::size_t s = 0; s < storedSpeakers; ++s) {
            const float* v = f.flat.data() + s * width;
            float dot = 0, aa = 0, bb = 0;
            for (std::size_t k = 0; k < width; ++k) {
                dot += q[k] * v[k];
                aa += q[k] * q[k];
                bb += v[k] * v[k];
            }
            float d = 1.0f - dot / (std::sqrt(aa) * std::sqrt(bb));
            if (d < best) {
                best = d;
                bestIndex = s;
            }
        }
        benchmark::DoNotOptimize(bestIndex);
    }
}
BENCHMARK(BM_ReferenceScalarScan)->Unit(benchmark::kMicrosecond);

struct DerFixture {
    std::vector<zuruduve::DERSpeakerSegment> ref, hyp;
    DerFixture() {
        // Turns of 1 to 8 s among 10 speakers over an hour, a quarter of them
        // overlapped by another speaker; the hypothesis moves every boundary
        // by up to 0.3 s and labels one turn in ten wrongly.
        std::mt19937 rng(21);
        std::uniform_real_distribution<double> length(1.0, 8.0), jitter(-0.3, 0.3);
        std::uniform_int_distribution<int> who(0, 9);
        double t = 0;
        int turn = 0;
        while (t < 3600.0) {
            double end = std::min(3600.0, t + length(rng));
            int s = who(rng);
            ref.push_back({"R" + std::to_string(s), t, end});
            int h = turn % 10 == 0 ? (s + 3) % 10 : s;
            hyp.push_back({"H" + std::to_string(h), std::max(0.0, t + jitter(rng)), std::min(3600.0, end + jitter(rng))});
            if (turn % 4 == 0) ref.push_back({"R" + std::to_string((s + 1) % 10), t, std::min(end, t + 1.5)});
            t = end;
            ++turn;
        }
    }
};

void BM_DiarizationDER(benchmark::State& state) {
    static DerFixture f;
    double collar = state.range(0) / 1000.0;
    long allocations = 0;
    double der = 0;
    for (auto _ : state) {
        long before = benchsupport::allocationCount();
        auto r = zuruduve::DiarizationDER::compute(f.ref, f.hyp, 0.01, collar);
        allocations += benchsupport::allocationCount() - before;
        der = r.der;
        benchmark::DoNotOptimize(r);
    }
    state.counters["allocs/call"] = double(allocations) / double(state.iterations());
    state.counters["turns"] = double(f.ref.size() + f.hyp.size());
    state.counters["der"] = der;
}
BENCHMARK(BM_DiarizationDER)->Arg(0)->Arg(250)->Unit(benchmark::kMillisecond);

// The reference: the same score on full frame-by-speaker grids.
void BM_ReferenceFrameGrid(benchmark::State& state) {
    static DerFixture f;
    double collar = state.range(0) / 1000.0;
    for (auto _ : state) {
        auto r = testsupport::gridDiarizationDER(f.ref, f.hyp, 0.01, collar);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ReferenceFrameGrid)->Arg(0)->Arg(250)->Unit(benchmark::kMillisecond);

std::vector<std::vector<double>> scoreMatrix(int n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::vector<double>> s(n, std::vector<double>(n));
    for (auto& row : s)
        for (auto& v : row) v = u(rng);
    return s;
}

void BM_MaxScoreAssignment(benchmark::State& state) {
    auto s = scoreMatrix(static_cast<int>(state.range(0)));
    long allocations = 0;
    for (auto _ : state) {
        long before = benchsupport::allocationCount();
        auto r = zuruduve::HungarianAssignment::maxScoreAssignment(s);
        allocations += benchsupport::allocationCount() - before;
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["allocs/call"] = double(allocations) / double(state.iterations());
}
BENCHMARK(BM_MaxScoreAssignment)->Arg(3)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

// The reference at 3 rows: every permutation.
void BM_ReferenceBruteForce3(benchmark::State& state) {
    auto s = scoreMatrix(3);
    for (auto _ : state) {
        int perm[3] = {0, 1, 2}, best[3] = {0, 1, 2};
        double top = -INFINITY;
        do {
            double total = s[0][perm[0]] + s[1][perm[1]] + s[2][perm[2]];
            if (total > top) {
                top = total;
                std::copy(perm, perm + 3, best);
            }
        } while (std::next_permutation(perm, perm + 3));
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_ReferenceBruteForce3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
