// The Inflect micro engine on synthetic models of realistic size: a 6-layer
// transformer encoder of 192 channels (2 heads, feed-forward 768) over 512
// positions, and synthesizers of a 4-layer flow plus a x256 upsampling
// generator of 512 -> 256 -> 128 -> 64 channels at buckets 512 and 2048 (the
// other buckets are tiny; durations of 5 frames per id keep every chunk
// there):
// - BM_SentenceWarm: one sentence through a warm manager (English front end,
//   one chunk of 465 frames, bucket 512); "rtf" is compute time over audio time, and the
//   time per iteration is the time to first audio.
// - BM_LongChunk: a 409-id chunk of 2045 frames (bucket 2048); "rtf" likewise.
// - BM_PriorExpansion: the host prior expansion of one 2048-frame chunk;
//   "of_audio" is its time over the chunk's audio time.
// - BM_LexiconHits: phonemizer words resolved by a 100,000-entry lexicon per
//   second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "bench/BenchSupport.hpp"
#include "tests/support/InflectModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"
#include "zuruduve/TTS/Inflect/InflectManager.hpp"
#include "zuruduve/TTS/Inflect/InflectSynthesizer.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"

using namespace zuruduve;
using testsupport::MilValue;
using testsupport::ModelWriter;
namespace fs = std::filesystem;

namespace {

// kHeads must divide kC exactly, as heads() reshapes 192 channels into 2 heads of 96. kTokens is a
// fixed model dimension: shorter inputs are padded and masked.
constexpr std::int64_t kC = 192, kTokens = 512, kFF = 768, kHeads = 2, kLayers = 6;
// Rows of the embedding table, so token ids must lie in 0 to 177.
constexpr std::int64_t kIds = 178;
constexpr float kFramesPerId = 5.0f;
// 46 symbols, 93 ids, 465 frames: bucket 512.
const std::string sentence = "Hello, the kettle is on and the tea is ready.";

// Adds layers with made-up weights to a ModelWriter, which must outlive it. Names count up (p0,
// p1, ...) so that no two constants clash, and the seed moves on with each random array, so the
// weights depend only on the order of the calls.
struct Builder {
    ModelWriter& w;
    unsigned seed = 1;
    int n = 0;
    std::string name() { return "p" + std::to_string(n++); }
    std::vector<float> random(std::int64_t count, float scale) {
        return benchsupport::randomValues(static_cast<std::size_t>(count), seed++, scale);
    }
    // Works only on {1, kTokens, in} values, since the output shape is fixed to kTokens. Weights
    // shrink with the square root of the input width, about 0.072 for 192 and 0.036 for 768, which
    // keeps activations from growing with layer size.
    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out) {
        auto weight = w.constant(name(), "fp32", {out, in}, random(out * in, 1.0f / std::sqrt(static_cast<float>(in))));
        auto bias = w.constant(name(), "fp32", {out}, random(out, 0.01f));
        return w.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, "fp32", {1, kTokens, out});
    }
    // Gamma of one and beta of zero leave a plain normalization over the last axis, which must
    // have kC channels.
    MilValue norm(const MilValue& x) {
        return w.op("layer_norm",
                    {{"x", x}, {"axes", w.ints({-1})},
                     {"gamma", w.constant(name(), "fp32", {kC}, std::vector<float>(kC, 1.0f))},
                     {"beta", w.constant(name(), "fp32", {kC}, std::vector<float>(kC, 0.0f))},
                     {"epsilon", w.scalar(1e-5f)}},
                    "fp32", {1, kTokens, kC});
    }
    // Turns {1, 512, 192} into {1, 512, 2, 96} and then {1, 2, 512, 96}, because attention works
    // over the last two axes and treats the heads as a batch.
    MilValue heads(const MilValue& x) {
        auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({1, kTokens, kHeads, kC / kHeads})}}, "fp32",
                      {1, kTokens, kHeads, kC / kHeads});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, kHeads, kTokens, kC / kHeads});
    }
    // Stride 1 with "same" padding keeps the length, which is why len goes unchanged into the
    // declared shape.
    MilValue conv(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t k, std::int64_t len) {
        auto weight = w.constant(name(), "fp32", {out, in, k}, random(out * in * k, 1.0f / std::sqrt(static_cast<float>(in * k))));
        return w.op("conv", {{"x", x}, {"weight", weight}, {"strides", w.ints({1})}, {"pad_type", w.string("same")},
                             {"pad", w.ints({0, 0})}, {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                    "fp32", {1, out, len});
    }
    // The kernel is as long as the stride and nothing is padded, so the output has (len - 1) *
    // stride + stride = len * stride samples. The weight puts input channels first, the reverse of
    // conv.
    MilValue up(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t stride, std::int64_t len) {
        auto weight = w.constant(name(), "fp32", {in, out, stride}, random(in * out * stride, 1.0f / std::sqrt(static_cast<float>(in))));
        return w.op("conv_transpose", {{"x", x}, {"weight", weight}, {"strides", w.ints({static_cast<std::int32_t>(stride)})},
                                       {"pad_type", w.string("valid")}, {"pad", w.ints({0, 0})}, {"dilations", w.ints({1})},
                                       {"groups", w.scalarInt(1)}},
                    "fp32", {1, out, len * stride});
    }
};

// Every input runs through all 512 positions, so a short sentence costs the encoder as much as a
// long chunk. Three outputs result: m_p and logs_p with one column per token, and logw with one
// log duration per token.
void writeEncoder(const fs::path& bundle) {
    // Scaled dot product attention belongs to the iOS 18 operation set, so this model names it;
    // the synthesizer does without.
    ModelWriter w("ios18");
    Builder b{w};
    auto tokens = w.input("tokens", "int32", {1, kTokens});
    auto mask = w.input("x_mask", "fp32", {1, 1, kTokens});
    auto table = w.constant("embedding", "fp32", {kIds, kC}, b.random(kIds * kC, 0.5f));
    auto x = w.op("gather", {{"x", table}, {"indices", tokens}, {"axis", w.scalarInt(0)}}, "fp32", {1, kTokens, kC});
    // Padding keys get a large negative bias.
    auto bias = w.op("mul", {{"x", w.op("sub", {{"x", mask}, {"y", w.scalar(1.0f)}}, "fp32", {1, 1, kTokens})},
                             {"y", w.scalar(1e4f)}},
                     "fp32", {1, 1, kTokens});
    // A mask value of 1 gives a bias of 0, and 0 gives -10000, which leaves a padded key
    // practically no weight after the softmax. The added axis lets one row broadcast over both
    // heads and all query positions.
    auto bias4 = w.op("expand_dims", {{"x", bias}, {"axes", w.ints({1})}}, "fp32", {1, 1, 1, kTokens});
    for (int l = 0; l < kLayers; ++l) {
        auto h = b.norm(x);
        auto q = b.heads(b.linear(h, kC, kC)), k = b.heads(b.linear(h, kC, kC)), v = b.heads(b.linear(h, kC, kC));
        auto a = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}, {"attn_mask", bias4}},
                      "fp32", {1, kHeads, kTokens, kC / kHeads});
        // Undoes heads(): the transpose must come before the reshape, or values of different
        // tokens would be mixed.
        auto back = w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, kTokens, kHeads, kC / kHeads});
        auto flat = w.op("reshape", {{"x", back}, {"shape", w.ints({1, kTokens, kC})}}, "fp32", {1, kTokens, kC});
        x = w.op("add", {{"x", x}, {"y", b.linear(flat, kC, kC)}}, "fp32", {1, kTokens, kC});
        auto f = w.op("relu", {{"x", b.linear(b.norm(x), kC, kFF)}}, "fp32", {1, kTokens, kFF});
        x = w.op("add", {{"x", x}, {"y", b.linear(f, kFF, kC)}}, "fp32", {1, kTokens, kC});
    }
    // Puts channels before tokens, the kC by kTokens layout that BM_PriorExpansion also uses, and
    // zeroes the padded columns.
    auto project = [&](const std::string& out) {
        auto y = b.linear(x, kC, kC);
        auto t = w.op("transpose", {{"x", y}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, kC, kTokens});
        return w.op("mul", {{"x", t}, {"y", mask}}, "fp32", {1, kC, kTokens}, out);
    };
    w.output(project("m_p"));
    auto logs = project("logs_p_raw");
    w.output(w.op("mul", {{"x", logs}, {"y", w.scalar(0.1f)}}, "fp32", {1, kC, kTokens}, "logs_p"));
    // A learned duration head, scaled to nothing, around a fixed 5 frames.
    auto d = b.linear(x, kC, 1);
    auto dt = w.op("transpose", {{"x", d}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, 1, kTokens});
    // Multiplying by zero keeps the head in the graph while its random weights cannot change the
    // durations.
    auto small = w.op("mul", {{"x", dt}, {"y", w.scalar(0.0f)}}, "fp32", {1, 1, kTokens});
    // The exponential of this value is 4.5, which rounds up to 5 with room for float error; the
    // log of 5 itself could come out just above 5 and round up to 6. At 5 frames, 93 ids make 465.
    w.output(w.op("add", {{"x", small}, {"y", w.scalar(std::log(kFramesPerId - 0.5f))}}, "fp32", {1, 1, kTokens}, "logw"));
    w.write(bundle);
}

// f is the frame bucket. The strides 8, 8 and 4 multiply to 256, so 512 frames become 131072
// samples and 2048 become 524288.
void writeSynthesizer(const fs::path& bundle, std::int64_t f) {
    ModelWriter w;
    Builder b{w};
    auto z = w.input("z_p", "fp32", {1, kC, f});
    auto mask = w.input("y_mask", "fp32", {1, 1, f});
    auto x = z;
    for (int l = 0; l < 4; ++l) {
        auto h = w.op("relu", {{"x", b.conv(x, kC, kC, 5, f)}}, "fp32", {1, kC, f});
        // The mask is applied in every layer because a convolution of width 5 carries values two
        // frames past the end of the valid part.
        x = w.op("mul", {{"x", w.op("add", {{"x", x}, {"y", h}}, "fp32", {1, kC, f})}, {"y", mask}}, "fp32", {1, kC, f});
    }
    x = b.conv(x, kC, 512, 7, f);
    struct Stage {
        std::int64_t in, out, stride;
    };
    std::int64_t len = f;
    for (const Stage s : {Stage{512, 256, 8}, Stage{256, 128, 8}, Stage{128, 64, 4}}) {
        x = w.op("relu", {{"x", b.up(x, s.in, s.out, s.stride, len)}}, "fp32", {1, s.out, len * s.stride});
        // The update sits between the two uses: up() needs the length before the stage, the
        // residual convolution the length after it. From 512 frames it goes to 4096, 32768 and
        // 131072.
        len *= s.stride;
        x = w.op("add", {{"x", x}, {"y", b.conv(x, s.out, s.out, 3, len)}}, "fp32", {1, s.out, len});
    }
    auto post = w.op("tanh", {{"x", b.conv(x, 64, 1, 7, len)}}, "fp32", {1, 1, len});
    w.output(w.op("reshape", {{"x", post}, {"shape", w.ints({1, static_cast<std::int32_t>(len)})}}, "fp32", {1, len}, "audio"));
    w.write(bundle);
}

// Prepares the environment and all files on disk. tmp is declared first because the constructor
// builds its paths from it.
struct Setup {
    testsupport::TempDirectory tmp{"inflect-bench"};
    fs::path models;
    std::vector<std::string> sentenceWords{"hello", "the", "kettle", "is", "on", "and", "tea", "will", "be", "ready", "soon"};
    Setup() {
        AppLogger::setMinimumLevel(AppLogger::Level::error);
        // Matches the place where the English front end is written below, so the user's real cache
        // is neither read nor changed.
        setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
        setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);  // nothing is fetched: everything is on disk
        models = tmp / "models";
        const fs::path folder = models / "inflect-v2-coreml" / "micro";
        writeEncoder(folder / ModelNames::Inflect::encoderFile);
        // Each bucket gets a bundle, but only the two that the benchmarks reach are built at full
        // cost, which keeps the setup short.
        for (int bucket : InflectConstants::frameBuckets) {
            const fs::path bundle = folder / ModelNames::Inflect::synthesizerFile(bucket);
            if (bucket == 512 || bucket == 2048) writeSynthesizer(bundle, bucket);
            else testsupport::writeInflectSynthesizer(bundle, kC, bucket);
        }
        // A word is pronounced as its own letters, so "tea" becomes t, e, a. All words of the
        // benchmark sentence are in the list; a word added there belongs in sentenceWords too.
        std::map<std::string, std::vector<std::string>> lexicon;
        for (const auto& word : sentenceWords) {
            std::vector<std::string> tokens;
            for (char c : word) tokens.emplace_back(1, c);
            lexicon[word] = tokens;
        }
        testsupport::writeRaveziVudEnglishFrontEnd(tmp / "cache" / "zuruduve" / "Models" / "kokoro", lexicon);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// setup() runs while the constructor's arguments are evaluated, so environment and models are
// ready before the manager exists. It also finishes first, so at exit the manager is destroyed
// before the temporary directory.
InflectManager& warmManager() {
    static std::unique_ptr<InflectManager> manager = [] {
        auto m = std::make_unique<InflectManager>(InflectVariant::micro, setup().models, ml::MLComputeUnits::cpuOnly);
        m->initialize();
        // Every bucket the benchmarks use is loaded before timing.
        m->synthesizeText(sentence, 1);
        // 204 symbols become 2 * 204 + 1 = 409 ids and 2045 frames, which picks bucket 2048. A
        // benchmark that lands in another bucket needs a warm-up call here as well.
        m->synthesizeIpa(std::string(204, 'a'), 1);
        return m;
    }();
    return *manager;
}

// Keeps its own clock because the ratio needs the summed compute time. Audio time comes from the
// samples actually returned: 0.5 s of work for 5 s of audio gives an rtf of 0.1.
void timeRtf(benchmark::State& state, const std::function<std::vector<float>()>& run) {
    double compute = 0, audio = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto samples = run();
        compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audio += static_cast<double>(samples.size()) / InflectConstants::sampleRate;
    }
    // Runs that return no samples report 0 instead of dividing by zero.
    state.counters["rtf"] = audio > 0 ? compute / audio : 0;
    state.counters["audio_s"] = audio / static_cast<double>(state.iterations());
}

void BM_SentenceWarm(benchmark::State& state) {
    InflectManager& m = warmManager();
    timeRtf(state, [&] { return m.synthesizeText(sentence, 42); });
}
// Real time is what a listener waits for; CPU time of the calling thread would leave out work done
// on other threads.
BENCHMARK(BM_SentenceWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongChunk(benchmark::State& state) {
    InflectManager& m = warmManager();
    const std::string chunk(204, 'a');  // 409 ids, 2045 frames
    timeRtf(state, [&] { return m.synthesizeIpa(chunk, 42); });
}
BENCHMARK(BM_LongChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// 409 ids of 5 frames fill 2045 of the 2048 frames. The input arrays keep the encoder's full width
// of 512 tokens, although only the first 409 have a duration.
void BM_PriorExpansion(benchmark::State& state) {
    constexpr std::size_t frames = 2048, ids = 409;
    const auto mP = benchsupport::randomValues(kC * kTokens, 3, 0.5f);
    const auto logsP = benchsupport::randomValues(kC * kTokens, 4, 0.5f);
    std::vector<std::int64_t> d(ids, 5);
    // Allocated once and reused, so the measurement holds the expansion and no allocation of the
    // output.
    std::vector<float> z(kC * frames, 0.0f);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        InflectSynthesizer::expandPrior(mP.data(), logsP.data(), kTokens, d, kC, frames, 0.667f, 42, z.data());
        benchmark::DoNotOptimize(z.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Counts the 2045 frames that carry sound, not the padded bucket length.
    const double audio = static_cast<double>(ids * 5 * InflectConstants::hopLength) / InflectConstants::sampleRate;
    state.counters["of_audio"] = seconds / static_cast<double>(state.iterations()) / audio;
}
BENCHMARK(BM_PriorExpansion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LexiconHits(benchmark::State& state) {
    PhonemeLexicon lexicon;
    for (int i = 0; i < 100000; ++i) {
        std::string word;
        // Writes i + 1 in base 26, lowest digit first: i = 0 gives "b" and i = 25 gives "ab".
        // Starting from 1 avoids an empty word, and different numbers give different words.
        for (int v = i + 1; v > 0; v /= 26) word += static_cast<char>('a' + v % 26);
        lexicon[word] = {"h", "\u0259", "l", "O"};
    }
    // Assignment matters, as some of these words were already generated: "on" is number 352. All
    // lookups below are therefore hits.
    for (const auto& word : setup().sentenceWords) lexicon[word] = {"w", "\u025C", "d"};
    const StyleTTS2Phonemizer phonemizer(lexicon, {});
    std::string paragraph;
    for (int i = 0; i < 10; ++i)
        for (const auto& word : setup().sentenceWords) paragraph += word + " ";
    const auto words = static_cast<double>(10 * setup().sentenceWords.size());
    for (auto _ : state) benchmark::DoNotOptimize(phonemizer.phonemize(paragraph));
    // The counter takes the words of one iteration, 10 * 11 = 110, and the library multiplies by
    // the iterations: 110 words in 20 µs would show as 5.5 million per second.
    state.counters["words_per_s"] = benchmark::Counter(words, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LexiconHits)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
