// Rescoring a 50-word transcript toward vocabularies of 10, 100 and 1000
// terms: the term-centric pass alone over a log-probability matrix computed
// once, and the whole boosting session (CTC models, spotting, pass).
#include <benchmark/benchmark.h>

#include <random>

#include <cstdlib>
#include "tests/support/CtcTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"

using namespace zuruduve;
using testsupport::CtcTestModels;

namespace {

// Takes the generator's raw output modulo a range instead of using a distribution: the standard
// fixes mt19937's sequence but not how distributions use it, so a seed gives the same words with
// any standard library. Repeats are not filtered out.
std::vector<std::string> pseudoWords(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (std::size_t k = 0; k < n; ++k) {
        std::string w;
        // 4 + (0 to 6): words of 4 to 10 letters.
        const std::size_t len = 4 + rng() % 7;
        for (std::size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
        out.push_back(w);
    }
    return out;
}

// The input both benchmarks share: model files on disk, and a transcript, token timings and audio
// that agree word by word. dir is declared first and so destroyed last.
struct Scene {
    testsupport::TempDirectory dir;
    CtcTestModels models;
    std::filesystem::path folder;
    std::string transcript;
    std::vector<TokenTiming> tokens;
    std::vector<float> audio;

    Scene() {
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        // Asked for after XDG_DATA_HOME is set, so that a cache directory derived from it lies in
        // the temporary tree and not in the user's own data.
        folder = models.write(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
        // 50 words of 3 to 8 letters, each heard as written, two of them
        // misrecognised spellings of terms ("cubernetes", "zurudove").
        auto words = pseudoWords(50, 4);
        // Cuts the longer words to 8 letters. The two misspellings go in afterwards, since
        // "cubernetes" has 10 and would lose its end.
        for (auto& w : words) w.resize(std::min<std::size_t>(w.size(), 8));
        words[10] = "cubernetes";
        words[30] = "zurudove";
        int frame = 1;
        // 40 s of silence at 16 kHz as room to plant words in; the unused tail is cut off after
        // the loop.
        audio.assign(static_cast<std::size_t>(16000 * 40), 0.0f);
        for (std::size_t i = 0; i < words.size(); ++i) {
            // For words 10 and 30 the audio carries the term's right spelling while transcript and
            // token keep the wrong one, which gives the rescorer something to correct.
            const std::string heard = i == 10 ? "kubernetes" : i == 30 ? "zuruduve" : words[i];
            const int end = models.plantDense(audio, models.spell(heard), frame);
            TokenTiming t;
            t.token = " " + words[i];
            // A frame is 0.08 s, or 1280 samples at 16 kHz, so the first word, at frame 1, starts
            // at 0.08 s.
            t.startTime = frame * 0.08;
            t.endTime = end * 0.08;
            tokens.push_back(t);
            transcript += (i ? " " : "") + words[i];
            frame = end + 1;
        }
        // Keeps five frames beyond the next free one: if frame ended at 400, 405 * 1280 = 518 400
        // samples, or 32.4 s, would remain.
        audio.resize(static_cast<std::size_t>((frame + 5) * 1280));
    }

    CustomVocabularyContext vocabulary(std::size_t n) const {
        std::vector<CustomVocabularyTerm> terms{CustomVocabularyTerm("Kubernetes"), CustomVocabularyTerm("Zuruduve")};
        // Needs n of at least 2, as n - 2 is unsigned. The seed is fixed, so a smaller vocabulary
        // is the start of a larger one: the 8 fillers for n = 10 are the first 8 of the 98 for n =
        // 100.
        for (const auto& w : pseudoWords(n - 2, 99)) terms.emplace_back(w);
        return CustomVocabularyContext(std::move(terms), 0.5f, -12, 0.52f, 0.54f, 3);
    }
};

// Built on the first call, which both benchmarks make before their timed loops, then reused for
// every size.
Scene& scene() {
    static Scene s;
    return s;
}

void BM_RescorePass(benchmark::State& state) {
    auto& s = scene();
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    // Serves here just as the holder of the vocabulary, which the rescorer and the spotter both
    // take from it.
    VocabularyBoostingSession session(s.vocabulary(n), CtcModels::loadDirect(s.folder, CtcModelVariant::ctc110m));
    CtcKeywordSpotter spotter(CtcModels::loadDirect(s.folder, CtcModelVariant::ctc110m), s.models.blankId());
    auto rescorer = VocabularyRescorer::create(spotter, session.vocabulary(), VocabularyRescorer::Config::defaultConfig(),
                                               s.folder);
    // Run once outside the loop, so each iteration rescores the same matrix and the spotter's cost
    // stays out of the time.
    const auto spot = spotter.spotKeywordsWithLogProbs(s.audio, session.vocabulary());
    const auto config = ContextBiasingConstants::rescorerConfig(static_cast<int>(n));
    std::size_t replaced = 0;
    for (auto _ : state) {
        // The similarity threshold is the configured one but not below 0.52: 0.50 would become
        // 0.52, and 0.60 would stay.
        auto out = rescorer.ctcTokenRescore(s.transcript, s.tokens, spot.logProbs, spot.frameDuration, config.cbw, 0.5,
                                            std::max(0.52f, config.minSimilarity));
        replaced = out.replacements.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["replacements"] = static_cast<double>(replaced);
    state.counters["frames"] = static_cast<double>(spot.logProbs.size());
}
BENCHMARK(BM_RescorePass)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SessionRescore(benchmark::State& state) {
    auto& s = scene();
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    VocabularyBoostingSession session(s.vocabulary(n), CtcModels::loadDirect(s.folder, CtcModelVariant::ctc110m));
    std::string text;
    for (auto _ : state) {
        // Passes the raw audio instead of a ready matrix, so the model work falls inside the
        // timing; loading the models, above, does not.
        auto out = session.rescore(s.transcript, s.tokens, s.audio);
        if (out) text = out->text;
        benchmark::DoNotOptimize(out);
    }
    state.counters["changed"] = text != s.transcript ? 1 : 0;
}
BENCHMARK(BM_SessionRescore)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
