// Hot paths of the speaker database and of diarization scoring:
// - assignSpeaker against 10,000 stored speakers of 256 values, against a
//   plain scalar scan of the same distances (the arithmetic floor);
// - DiarizationDER::compute over one hour at a 10 ms step (360,000 frames)
//   with 10 reference and 10 hypothesis speakers, against the plain
//   frame-grid computation;
// - maxScoreAssignment at 3, 16 and 64 rows, against brute force at 3.
// Allocations per call are counted.
//
// The chunked diarizer, the g2pW polyphone model and CAM++ on stand-ins of
// the published sizes with random weights, written at start-up:
// - performCompleteDiarization over 10 minutes (segmentation: strided convs
//   and two bidirectional 128-unit LSTMs; embedding: an 80-channel strided
//   front end and a ResNet-34-style trunk of 32 base channels, batch 3),
//   reported as real-time factors per PipelineTimings stage, with the
//   share of the embedding model's time spent on its two dead batch rows
//   (batch 3 against the same model at batch 1, measured in the same run).
// - BM_SharedEmbeddingPredictions: a recording with two local speakers per
//   chunk, up to three speakers' masks per embedding prediction against one
//   per prediction (the reference form), and whether the embeddings agree.
//   Anchor: published CPU runs of comparable segmentation-plus-embedding
//   pipelines sit near RTF 0.3 on 8 vCPUs, mostly in embeddings.
// - disambiguate for 1, 5 and 20 polyphones on a 12-layer, 768-wide BERT
//   stand-in (int8 weights) at L = 512: one prediction per polyphone,
//   against the same matrix products through sgemm alone.
// - CAM++ embed on 3 s and 10 s (an 80-channel front end, four 512-channel
//   dilated convolutions, 1536-channel statistics pooling to 192).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <numeric>
#include <random>

#include "bench/AllocationCounter.hpp"
#include "bench/BenchSupport.hpp"
#include "bench/ConformerBenchModel.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/system/Unicode.hpp"
#include "tests/support/CampPlusTestModels.hpp"
#include "tests/support/ChunkedDiarizerTestModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/OfflineDiarizerTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Core/DiarizerManager.hpp"
#include "zuruduve/Shared/ZeroCopyDiarizerFeatureProvider.hpp"
#include "zuruduve/Speaker/CampPlusEmbedder.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2pwModel.hpp"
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

// ---- Chunked diarizer ---------------------------------------------------------

using Clock = std::chrono::steady_clock;

double secondsOf(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct ChunkedStandIns {
    testsupport::TempDirectory dir;
    std::optional<zuruduve::DiarizerModels> models;
    std::optional<ml::MLModel> singleRowEmbedding;
    ChunkedStandIns() {
        zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::error);
        testsupport::ChunkedDiarizerModelSet set;
        set.realistic = true;
        set.write(dir.path());
        set.embeddingBatch = 1;
        set.writeEmbedding(dir / "single.mlmodelc");
        models.emplace(zuruduve::DiarizerModels::load(dir / "pyannote_segmentation.mlmodelc",
                                                      dir / "wespeaker_v2.mlmodelc"));
        singleRowEmbedding.emplace(ml::MLModel::load(dir / "single.mlmodelc"));
    }
};

ChunkedStandIns& chunkedStandIns() {
    static ChunkedStandIns s;
    return s;
}

// Time of one embedding prediction with `rows` batch rows.
double embeddingSeconds(const ml::MLModel& model, std::int64_t rows) {
    ml::MLMultiArray waveform({rows, 160000}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray mask({rows, 589}, ml::MLMultiArrayDataType::Float32);
    const auto noise = benchsupport::randomValues(160000, 9, 0.1f);
    std::copy(noise.begin(), noise.end(), static_cast<float*>(waveform.dataPointer()));
    std::fill_n(static_cast<float*>(mask.dataPointer()), 589, 1.0f);
    const zuruduve::ZeroCopyDiarizerFeatureProvider input({{"waveform", waveform}, {"mask", mask}});
    model.prediction(input);  // warm
    double best = 1e30;
    for (int i = 0; i < 3; ++i) best = std::min(best, secondsOf([&] { benchmark::DoNotOptimize(model.prediction(input)); }));
    return best;
}

// Argument: seconds of audio (600: the ten-minute run).
void BM_ChunkedDiarization(benchmark::State& state) {
    auto& s = chunkedStandIns();
    const auto audioSeconds = static_cast<double>(state.range(0));
    std::vector<double> turns;
    for (double t = 0; t < audioSeconds; t += 3.5) turns.push_back(std::min(3.5, audioSeconds - t));
    const auto audio = testsupport::alternatingSpeakers(turns, 0.1f, 0.05f, 4);
    zuruduve::DiarizerConfig config;
    config.debugMode = true;
    for (auto _ : state) {
        zuruduve::DiarizerManager diarizer(config);
        diarizer.initialize(*s.models);
        std::optional<zuruduve::DiarizationResult> result;
        const double seconds = secondsOf([&] { result.emplace(diarizer.performCompleteDiarization(audio)); });
        const auto& t = *result->timings;
        state.counters["rtf"] = seconds / audioSeconds;
        state.counters["segmentation_rtf"] = t.segmentationSeconds() / audioSeconds;
        state.counters["embedding_rtf"] = t.embeddingExtractionSeconds() / audioSeconds;
        state.counters["clustering_rtf"] = t.speakerClusteringSeconds() / audioSeconds;
        state.counters["segments"] = static_cast<double>(result->segments.size());
        state.counters["speakers"] = static_cast<double>(diarizer.speakerManager().speakerCount());
    }
    const double three = embeddingSeconds(s.models->embeddingModel, 3);
    const double one = embeddingSeconds(*s.singleRowEmbedding, 1);
    state.counters["dead_rows_share"] = 1.0 - one / three;
    state.counters["peak_rss_mb"] = benchsupport::statusMb("VmHWM:");
}
BENCHMARK(BM_ChunkedDiarization)->Arg(60)->Arg(600)->Unit(benchmark::kSecond)->Iterations(1);

// The tiny segmentation (local speaker by loudness) before the realistic
// embedder, so every chunk has two local speakers, as a conversation does.
struct PlantedStandIns {
    testsupport::TempDirectory dir;
    std::optional<zuruduve::DiarizerModels> models;
    PlantedStandIns() {
        testsupport::ChunkedDiarizerModelSet tiny;
        tiny.writeSegmentation(dir / "segmentation.mlmodelc");
        testsupport::ChunkedDiarizerModelSet realistic;
        realistic.realistic = true;
        realistic.writeEmbedding(dir / "embedding.mlmodelc");
        models.emplace(zuruduve::DiarizerModels::load(dir / "segmentation.mlmodelc", dir / "embedding.mlmodelc"));
    }
};

// Argument: seconds of audio. The same recording (quiet and loud voices
// taking 3.5 s turns) with up to three local speakers per embedding
// prediction (the default) and with one per prediction (the reference
// form), in process CPU time after a warm run. Counters: rtf, rtf_reference,
// speedup, embedding_speedup (the embedding stage's wall time) and
// identical_speakers (the speaker database's embeddings are equal).
void BM_SharedEmbeddingPredictions(benchmark::State& state) {
    static PlantedStandIns s;
    const auto audioSeconds = static_cast<double>(state.range(0));
    std::vector<std::pair<double, float>> spans;
    for (double t = 0; t < audioSeconds; t += 3.5) spans.emplace_back(std::min(3.5, audioSeconds - t), spans.size() % 2 ? 0.6f : 0.1f);
    const auto audio = testsupport::plantedVoices(spans);
    zuruduve::DiarizerConfig config;
    config.debugMode = true;  // stage timings
    auto run = [&](std::int64_t rows, std::vector<std::vector<float>>& embeddings) {
        zuruduve::DiarizerManager diarizer(config);
        diarizer.initialize(*s.models);
        diarizer.embeddingExtractor()->setRowsPerPrediction(rows);
        const double t0 = benchsupport::cpuSeconds();
        auto result = diarizer.performCompleteDiarization(audio);
        const double seconds = benchsupport::cpuSeconds() - t0;
        for (const auto& speaker : diarizer.speakerManager().getSpeakerList()) embeddings.push_back(speaker.currentEmbedding);
        return std::make_pair(seconds, result.timings ? result.timings->embeddingExtractionSeconds() : 0.0);
    };
    for (auto _ : state) {
        std::vector<std::vector<float>> shared, reference, warm;
        (void)run(3, warm);
        const auto [referenceSeconds, referenceEmbedding] = run(1, reference);
        const auto [seconds, embedding] = run(3, shared);
        state.counters["rtf"] = seconds / audioSeconds;
        state.counters["rtf_reference"] = referenceSeconds / audioSeconds;
        state.counters["speedup"] = referenceSeconds / seconds;
        state.counters["embedding_speedup"] = embedding > 0 ? referenceEmbedding / embedding : 0.0;
        state.counters["identical_speakers"] = !shared.empty() && shared == reference ? 1 : 0;
        state.counters["speakers"] = static_cast<double>(shared.size());
    }
}
BENCHMARK(BM_SharedEmbeddingPredictions)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1);

// ---- g2pW ---------------------------------------------------------------------

// "input_ids", "attention_mask", "token_type_ids" [1, 512], "target_position"
// [1] -> "logits" [1, labels]: token embeddings, 12 post-norm encoder layers
// of width 768 (12 heads, 3072 feed-forward), the target's row, a linear head.
std::filesystem::path writeBertStandIn(const std::filesystem::path& path, std::int64_t vocab, std::int64_t labels) {
    constexpr std::int64_t L = 512, D = 768, FF = 3072, H = 12;
    benchsupport::ConformerBuilder b;
    b.int8 = true;
    b.rows = L;
    auto& w = b.w;
    auto ids = w.input("input_ids", "int32", {1, L});
    w.input("attention_mask", "int32", {1, L});
    w.input("token_type_ids", "int32", {1, L});
    auto target = w.input("target_position", "int32", {1});
    auto table = w.int8Weight("token_embedding", {vocab, D}, b.rng.values(static_cast<std::size_t>(vocab * D), 0.05f));
    auto flatIds = w.op("reshape", {{"x", ids}, {"shape", w.ints({static_cast<std::int32_t>(L)})}}, "int32", {L});
    auto x = w.op("gather", {{"x", table}, {"indices", flatIds}, {"axis", w.scalarInt(0)}}, "fp32", {L, D});
    auto norm = [&](const testsupport::MilValue& v) {
        return w.op("layer_norm", {{"x", v}, {"axes", w.ints({-1})},
                                   {"gamma", w.constant(b.name("g"), "fp32", {D}, std::vector<float>(D, 1.0f))},
                                   {"beta", w.constant(b.name("be"), "fp32", {D}, std::vector<float>(D, 0.0f))},
                                   {"epsilon", w.scalar(1e-12f)}},
                    "fp32", {L, D});
    };
    auto heads = [&](const testsupport::MilValue& v) {
        auto r = w.op("reshape", {{"x", v}, {"shape", w.ints({static_cast<std::int32_t>(L), H, D / H})}}, "fp32", {L, H, D / H});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({1, 0, 2})}}, "fp32", {H, L, D / H});
    };
    x = norm(x);
    for (int layer = 0; layer < 12; ++layer) {
        auto q = heads(b.linear(x, D, D)), k = heads(b.linear(x, D, D)), v = heads(b.linear(x, D, D));
        auto o = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32", {H, L, D / H});
        auto back = w.op("transpose", {{"x", o}, {"perm", w.ints({1, 0, 2})}}, "fp32", {L, H, D / H});
        auto flat = w.op("reshape", {{"x", back}, {"shape", w.ints({static_cast<std::int32_t>(L), D})}}, "fp32", {L, D});
        x = norm(w.op("add", {{"x", x}, {"y", b.linear(flat, D, D)}}, "fp32", {L, D}));
        auto h = w.op("gelu", {{"x", b.linear(x, D, FF)}, {"mode", w.string("TANH_APPROXIMATION")}}, "fp32", {L, FF});
        x = norm(w.op("add", {{"x", x}, {"y", b.linear(h, FF, D)}}, "fp32", {L, D}));
    }
    auto row = w.op("gather", {{"x", x}, {"indices", target}, {"axis", w.scalarInt(0)}}, "fp32", {1, D});
    w.output(w.op("linear", {{"x", row}, {"weight", w.int8Weight("head", {labels, D}, b.rng.values(static_cast<std::size_t>(labels * D), 0.03f))},
                             {"bias", w.constant("head_b", "fp32", {labels}, std::vector<float>(static_cast<std::size_t>(labels), 0.0f))}},
                  "fp32", {1, labels}, "logits"));
    return w.write(path);
}

struct G2pwStandIn {
    testsupport::TempDirectory dir;
    std::optional<zuruduve::MandarinG2pwModel> model;
    std::vector<std::string> sentence;
    G2pwStandIn() {
        // Vocab of the published size; 40 polyphones with two readings each.
        constexpr std::int64_t vocabSize = 21128;
        zuruduve::MandarinBertTokenizer::Vocab vocab{{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}};
        std::string catalogue;
        for (int i = 0; i < 40; ++i) {
            std::string c = platform::system::unicode::fromScalar(static_cast<char32_t>(0x4E00 + i));
            vocab.emplace(c, 4 + i);
            sentence.push_back(c);
            catalogue += c + "\t\u3105" + std::to_string(i) + "\u02CA\n" + c + "\t\u3106" + std::to_string(i) + "\u02C7\n";
        }
        zuruduve::MandarinPolyphoneCatalog catalog(catalogue);
        const auto labels = static_cast<std::int64_t>(catalog.labels().size());
        model.emplace(ml::MLModel::load(writeBertStandIn(dir / "g2pw.mlmodelc", vocabSize, labels)),
                      zuruduve::MandarinBertTokenizer(std::move(vocab)), std::move(catalog), 512);
    }
};

// The matrix products of one stand-in prediction through sgemm alone: per
// layer the four 768 x 768 projections, the attention products of 12 heads
// and the two feed-forward products, over 512 rows.
double bertSgemmSeconds() {
    constexpr std::size_t L = 512, D = 768, FF = 3072, H = 12, Dh = D / H;
    using platform::accel::Transpose;
    const auto a = benchsupport::randomValues(L * FF, 1, 0.05f), b = benchsupport::randomValues(FF * D, 2, 0.05f);
    std::vector<float> c(L * FF), scores(L * L);
    auto once = [&] {
        for (int layer = 0; layer < 12; ++layer) {
            for (int p = 0; p < 4; ++p)
                platform::accel::sgemm(Transpose::no, Transpose::yes, L, D, D, 1, a.data(), D, b.data(), D, 0, c.data(), D);
            for (std::size_t h = 0; h < H; ++h) {
                platform::accel::sgemm(Transpose::no, Transpose::yes, L, L, Dh, 1, a.data() + h * Dh, D, b.data() + h * Dh, D,
                                       0, scores.data(), L);
                platform::accel::sgemm(Transpose::no, Transpose::no, L, Dh, L, 1, scores.data(), L, b.data(), D, 0,
                                       c.data() + h * Dh, D);
            }
            platform::accel::sgemm(Transpose::no, Transpose::yes, L, FF, D, 1, a.data(), D, b.data(), D, 0, c.data(), FF);
            platform::accel::sgemm(Transpose::no, Transpose::yes, L, D, FF, 1, a.data(), FF, b.data(), FF, 0, c.data(), D);
        }
    };
    once();
    return std::min(secondsOf(once), secondsOf(once));
}

void BM_G2pwDisambiguate(benchmark::State& state) {
    static G2pwStandIn s;
    static const double reference = bertSgemmSeconds();
    std::vector<std::size_t> targets;
    for (std::int64_t i = 0; i < state.range(0); ++i) targets.push_back(static_cast<std::size_t>(i * 2));
    double total = 0;
    for (auto _ : state) total += secondsOf([&] { benchmark::DoNotOptimize(s.model->disambiguate(s.sentence, targets)); });
    const double perPolyphone = total / static_cast<double>(state.iterations()) / static_cast<double>(state.range(0));
    state.counters["ms_per_polyphone"] = 1e3 * perPolyphone;
    state.counters["sgemm_ms"] = 1e3 * reference;
    state.counters["x_sgemm"] = perPolyphone / reference;
}
BENCHMARK(BM_G2pwDisambiguate)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- CAM++ --------------------------------------------------------------------

void BM_CampPlusEmbed(benchmark::State& state) {
    static testsupport::TempDirectory dir;
    static const zuruduve::CampPlusEmbedder embedder = [] {
        testsupport::CampPlusModelSpec spec;
        spec.realistic = true;
        spec.write(dir.path());
        return zuruduve::CampPlusEmbedder(zuruduve::CampPlusModels::load(dir.path()));
    }();
    const auto seconds = static_cast<double>(state.range(0));
    const auto audio = benchsupport::randomValues(static_cast<std::size_t>(seconds * 16000), 3, 0.3f);
    double total = 0;
    for (auto _ : state) total += secondsOf([&] { benchmark::DoNotOptimize(embedder.embed(audio)); });
    state.counters["rtf"] = total / static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_CampPlusEmbed)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
