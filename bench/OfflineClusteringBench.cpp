// The clustering core of the whole-recording diarizer at the sizes of real
// recordings (256-value embeddings, 128-value PLDA features):
// - the centroid-linkage routine at n = 500, 2000 and 5000, against a naive
//   distance-matrix implementation (full scan per merge) at 500 and 2000;
// - VBx at T = 5000, D = 128, K = 2 to 10 (time per iteration reported);
// - k-means with nInit 10 at n = 5000, k = 8;
// - buildSegments over a one-hour grid (~212,000 frames, 8 speakers);
// - the whole clustering of one hour (5,400 embeddings of 8 speakers):
//   AHC, VBx, centroids, constrained assignment and reconstruction.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zuruduve/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/OfflineClusteringSteps.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/OfflineReconstruction.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "zuruduve/FastClusterWrapper/FastClusterWrapper.hpp"

namespace {

using namespace zuruduve;
using Rows = std::vector<std::vector<double>>;

// Times the clustering routines on synthetic speaker data, from single algorithms up to the
// complete one-hour chain. Seeded generators build the inputs, which static caches and fixtures
// keep, so input construction stays outside the timed loops. The single-algorithm benchmarks each
// feed one routine directly. The last two share one recording fixture, the first of them entering
// with a ready-made label table and the second deriving that table from the embeddings. Results
// kept from the loops supply the counters reported afterwards.
constexpr std::size_t kEmbedding = 256;
constexpr std::size_t kRho = 128;
constexpr std::size_t kSpeakers = 8;

// Raises the log threshold so that messages below fault level do not add to the measured times.
// Nothing here lowers it again.
void quiet() { AppLogger::setMinimumLevel(AppLogger::Level::fault); }

// `n` rows around `speakers` random directions, speaker of row i = i % speakers.
Rows voices(std::size_t n, std::size_t width, std::size_t speakers, double spread, unsigned seed) {
    // The centres are drawn before any row noise, so two calls with the same seed, width and
    // speaker count share their centres whatever n and spread are. HourFixture depends on this
    // order.
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    Rows centres(speakers, std::vector<double>(width));
    for (auto& c : centres)
        for (auto& v : c) v = g(rng);
    Rows rows(n, std::vector<double>(width));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < width; ++k) rows[i][k] = centres[i % speakers][k] + spread * g(rng);
    return rows;
}

// Row-major layout: with rows of equal width w, value k of row i lands at i * w + k.
std::vector<double> flatten(const Rows& rows) {
    std::vector<double> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return flat;
}

// Naive centroid linkage: a full squared-distance matrix, scanned whole at every merge.
std::vector<double> naiveLinkage(const std::vector<double>& pts, std::size_t n, std::size_t d) {
    // Each cluster lives in the slot of one of its points. cent, size and live are indexed by
    // slot, while id holds the cluster number written to the output. The centroids are copies
    // because merging overwrites them.
    std::vector<std::vector<double>> cent(n);
    std::vector<double> size(n, 1.0);
    std::vector<std::size_t> id(n);
    for (std::size_t i = 0; i < n; ++i) {
        cent[i].assign(pts.begin() + static_cast<std::ptrdiff_t>(i * d), pts.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
        id[i] = i;
    }
    // Squared distances order pairs just as true distances do, so the root is taken only for the
    // winning pair.
    auto sq = [&](std::size_t a, std::size_t b) {
        double s = 0;
        for (std::size_t k = 0; k < d; ++k) s += (cent[a][k] - cent[b][k]) * (cent[a][k] - cent[b][k]);
        return s;
    };
    // Only the entries with a < b are filled and read.
    std::vector<double> D(n * n, 0.0);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b) D[a * n + b] = sq(a, b);
    std::vector<bool> live(n, true);
    std::vector<double> out;
    // n points need n - 1 merges; for n of 0 or 1 the loop does not run and the result is empty.
    for (std::size_t step = 0; step + 1 < n; ++step) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t ba = 0, bb = 0;
        for (std::size_t a = 0; a < n; ++a) {
            if (!live[a]) continue;
            for (std::size_t b = a + 1; b < n; ++b)
                if (live[b] && D[a * n + b] < best) {
                    // The strict comparison keeps the first of equally close pairs, and since b
                    // starts at a + 1, ba is always the lower slot.
                    best = D[a * n + b];
                    ba = a;
                    bb = b;
                }
        }
        const double s = size[ba] + size[bb];
        // The mean is weighted by cluster size: merging sizes 2 and 1 gives (2 * A + B) / 3. This
        // and the output row below need the old size and id of ba, so both come before those are
        // updated.
        for (std::size_t k = 0; k < d; ++k) cent[ba][k] = (cent[ba][k] * size[ba] + cent[bb][k] * size[bb]) / s;
        // One row of four values per merge. With n = 4, joining points 0 and 2 first writes ids 0
        // and 2 and size 2; slot 0 then carries id 4, so joining it with point 1 writes 4 and 1.
        // The ids in a row are therefore not sorted.
        out.insert(out.end(), {double(id[ba]), double(id[bb]), std::sqrt(best), s});
        size[ba] = s;
        id[ba] = n + step;
        live[bb] = false;
        // Only distances to the moved centroid change. Entries of the retired slot bb go stale,
        // but the live checks skip them.
        for (std::size_t o = 0; o < n; ++o)
            if (live[o] && o != ba) D[std::min(o, ba) * n + std::max(o, ba)] = sq(o, ba);
    }
    return out;
}

const std::vector<double>& linkagePoints(std::size_t n) {
    static std::vector<std::vector<double>> cache(3);
    // Any n other than 500 and 2000 uses slot 2, so a further size needs a slot of its own or it
    // would share the points cached for 5000.
    const std::size_t slot = n == 500 ? 0 : n == 2000 ? 1 : 2;
    if (cache[slot].empty()) {
        auto flat = AHCClustering::normalizeFeatures(voices(n, kEmbedding, kSpeakers, 0.8, 1), kEmbedding);
        cache[slot] = std::move(flat);
    }
    return cache[slot];
}

void BM_CentroidLinkage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& pts = linkagePoints(n);
    // Room for n - 1 merges of four values each, 1996 doubles at n = 500.
    std::vector<double> out(4 * (n - 1));
    for (auto _ : state) {
        const int32_t status = fastcluster_compute_centroid_linkage(pts.data(), n, kEmbedding, out.data(), out.size());
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(out.data());
    }
    // Working memory of one call beside the caller's input and output.
    const double work = double(n - 1) * kEmbedding * 8 + double(2 * n - 1) * 4 + double(2 * n - 2) * 12 +
                        double(4 * n) * 4 + double(3 * n) * 4 + double(n - 1) * 16 + double(4 * (n - 1)) * 8;
    // This figure comes from the formula above, not from a measurement, so it must follow changes
    // to the routine's buffers. At n = 5000 it gives about 10.3 MiB, nearly all from the (n - 1) *
    // 256 doubles.
    state.counters["peakWorkMiB"] = work / (1024.0 * 1024.0);
}
BENCHMARK(BM_CentroidLinkage)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ReferenceNaiveLinkage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& pts = linkagePoints(n);
    for (auto _ : state) benchmark::DoNotOptimize(naiveLinkage(pts, n, kEmbedding));
}
// The full scans grow with the cube of n, about 64 times more work at 2000 than at 500, so a
// single iteration is run.
BENCHMARK(BM_ReferenceNaiveLinkage)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VBxIteration(benchmark::State& state) {
    quiet();
    const std::size_t T = 5000;
    const auto K = static_cast<std::size_t>(state.range(0));
    static const Rows rho = voices(T, kRho, kSpeakers, 1.0, 2);
    static const std::vector<double> X = flatten(rho);
    std::vector<double> init(T * K, 0.0);
    // One-hot start, frame t in cluster t % K, so each row sums to 1. With K = 2, frame 5 sets
    // init[11].
    for (std::size_t t = 0; t < T; ++t) init[t * K + t % K] = 1.0;
    const std::vector<double> phi(kRho, 1.0);
    constexpr std::int64_t iterations = 10;
    std::size_t ran = 0;
    for (auto _ : state) {
        // A tolerance of 0 never stops early, so every call runs all iterations.
        auto r = VBxClustering::runVBx(X, T, kRho, phi, init, K, iterations, 0.0, 0.07, 0.8, 7.0);
        ran = r.elbos.size();
        benchmark::DoNotOptimize(r.gamma.data());
    }
    // The length of elbos from the last call serves as the iteration count, here and in the rate
    // below. The inverted rate divides time by all iterations: 10 per call over 3 calls divides by
    // 30.
    state.counters["iterations"] = double(ran);
    // Seconds of CPU per VBx iteration.
    state.counters["perIteration"] = benchmark::Counter(double(ran) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VBxIteration)->DenseRange(2, 10, 2)->Unit(benchmark::kMillisecond);

void BM_KMeansNInit10(benchmark::State& state) {
    quiet();
    static const Rows rows = voices(5000, kEmbedding, kSpeakers, 0.8, 3);
    for (auto _ : state) {
        auto r = KMeansClustering::clusterWithCentroidsNInit(rows, 8, 100, 10, 0);
        benchmark::DoNotOptimize(r.clusters.data());
    }
}
BENCHMARK(BM_KMeansNInit10)->Unit(benchmark::kMillisecond);

// One hour of 10 s windows every 2 s, 589 frames each, 3 local speakers.
struct HourFixture {
    SegmentationOutput seg;
    std::vector<TimedEmbedding> embeddings;
    std::vector<std::vector<std::int64_t>> table;
    Rows centroids;
    HourFixture() {
        std::mt19937 rng(5);
        const std::size_t windows = 1800, frames = 589;
        seg.numChunks = windows;
        seg.numFrames = frames;
        seg.numSpeakers = 3;
        seg.frameDuration = 10.0 / double(frames);
        const Rows voice = voices(windows * 3, kEmbedding, kSpeakers, 0.5, 6);
        const Rows rho = voices(windows * 3, kRho, kSpeakers, 0.5, 7);
        for (std::size_t c = 0; c < windows; ++c) {
            seg.chunkOffsets.push_back(2.0 * double(c));
            std::vector<std::vector<float>> w(frames, std::vector<float>(3, 0.0f));
            // Exactly one local speaker is active per frame, changing every 120 frames (about 2 s)
            // and shifted by the window number. In window 1, frame 250 gives (2 + 1) % 3 = 0.
            for (std::size_t i = 0; i < frames; ++i) w[i][(i / 120 + c) % 3] = 1.0f;
            seg.speakerWeights.push_back(std::move(w));
            std::vector<std::int64_t> labels;
            for (std::size_t j = 0; j < 3; ++j) {
                // The same row number picks the voice, the rho vector and the label, matching the
                // speaker rule in voices. Window 3, speaker 0 is row 9, hence label 1. Three
                // consecutive rows give a window three different labels.
                const std::size_t row = c * 3 + j;
                labels.push_back(std::int64_t(row % kSpeakers));
                TimedEmbedding e;
                e.chunkIndex = std::int64_t(c);
                e.speakerIndex = std::int64_t(j);
                e.embedding256.assign(voice[row].begin(), voice[row].end());
                e.rho128 = rho[row];
                embeddings.push_back(std::move(e));
            }
            table.push_back(std::move(labels));
        }
        // Same seed, width and speaker count as voice, with zero spread, so these eight rows are
        // exactly the centres behind the embeddings, in label order.
        centroids = voices(kSpeakers, kEmbedding, kSpeakers, 0.0, 6);
    }
};

// Built on the first call, which both users make before their timed loop. They share the one
// instance, so neither may modify it.
HourFixture& hour() {
    static HourFixture f;
    return f;
}

void BM_BuildSegmentsOneHour(benchmark::State& state) {
    quiet();
    auto& f = hour();
    const OfflineReconstruction r(OfflineDiarizerConfig::defaultConfig());
    std::size_t segments = 0;
    for (auto _ : state) segments = r.buildSegments(f.seg, f.table, f.centroids).size();
    state.counters["segments"] = double(segments);
    // The last window starts at 3598 s and ends at 3608 s; at 58.9 frames per second that rounds
    // up to 212,512 frames.
    state.counters["gridFrames"] = std::ceil((f.seg.chunkOffsets.back() + 10.0) / f.seg.frameDuration);
}
BENCHMARK(BM_BuildSegmentsOneHour)->Unit(benchmark::kMillisecond);

void BM_ClusteringOneHour(benchmark::State& state) {
    quiet();
    auto& f = hour();
    const auto config = OfflineDiarizerConfig::defaultConfig();
    std::size_t speakers = 0;
    for (auto _ : state) {
        using namespace OfflineClusteringSteps;
        const auto training = selectTrainingEmbeddings(f.embeddings);
        Rows features, rho;
        features.reserve(training.size());
        // Features and rho are filled in the same pass, so row i of both belongs to the same
        // embedding. The refinement needs this, as it combines labels found on the features with
        // the rho rows.
        for (auto i : training) {
            const auto& e = f.embeddings[std::size_t(i)];
            features.emplace_back(e.embedding256.begin(), e.embedding256.end());
            rho.push_back(e.rho128);
        }
        const auto ahc = AHCClustering().cluster(features, config.clustering.threshold);
        const auto vbx = VBxClustering(config, std::vector<double>(kRho, 1.0)).refine(rho, ahc);
        const auto refined = VBxClustering::applyConstraints(vbx, features, std::nullopt);
        const auto centroids = computeCentroids(features, refined, ahc);
        std::vector<std::int64_t> chunks;
        for (const auto& e : f.embeddings) chunks.push_back(e.chunkIndex);
        const auto assignments =
            ConstrainedClusterAssignment::assign(centroidScores(features, centroids.centroids), chunks);
        const auto table =
            buildChunkAssignments(f.seg, f.embeddings, assignments, std::int64_t(centroids.centroids.size()));
        const auto segments = OfflineReconstruction(config).buildSegments(f.seg, table, centroids.centroids);
        speakers = OfflineReconstruction::buildSpeakerDatabase(segments).size();
    }
    state.counters["embeddings"] = double(f.embeddings.size());
    state.counters["speakers"] = double(speakers);
    // Each iteration counts as 3600 s of audio, so a run taking 2 s of CPU time reports 1800.
    state.counters["xRealTime"] = benchmark::Counter(3600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClusteringOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
