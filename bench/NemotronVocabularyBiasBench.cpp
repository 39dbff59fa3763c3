// The token choice of one multilingual Nemotron decode step over the real
// joint width (13,088 logits, blank last), as the greedy decoder makes it:
//
//   BM_SelectToken/<f16>/<terms>   selectToken on Float32 (0) or Float16 (1)
//                                  logits, without a bias (0) or with a bias
//                                  of 100 terms; with the bias every step
//                                  first observes one emitted token, so
//                                  candidates() is computed afresh each call.
//   BM_ScalarArgmaxReference       the reference: a plain first-greatest scan
//                                  of the same Float32 logits.
//   BM_Candidates                  observe + candidates() alone, 100 terms.
//
// The vocabulary is random pieces over a small alphabet ("▁" + 2-5 letters
// or 1-4 letters), so the terms' prefixes meet many pieces; the emitted
// tokens spell the terms piece by piece, keeping the trie walk busy.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"

namespace {

using Bias = zuruduve::NemotronVocabularyBias;
using Pipeline = zuruduve::NemotronMultilingualChunkPipeline;
constexpr std::int64_t LOGITS = 13088, BLANK = 13087;
constexpr int TERMS = 100;

std::string letters(std::mt19937& g, int minLength, int maxLength) {
    std::uniform_int_distribution<int> length(minLength, maxLength), letter(0, 9);
    std::string s;
    for (int i = length(g); i > 0; --i) s.push_back(static_cast<char>('a' + letter(g)));
    return s;
}

struct Setup {
    std::map<std::int64_t, std::string> pieces;
    std::vector<zuruduve::CustomVocabularyTerm> terms;
    std::vector<std::int64_t> emitted;  // the terms, spelled in pieces
    std::vector<float> logits;

    Setup() {
        std::mt19937 g(39);
        std::map<std::string, std::int64_t> ids;
        for (std::int64_t id = 0; id < BLANK; ++id) {
            const std::string piece = id % 2 ? "\u2581" + letters(g, 2, 5) : letters(g, 1, 4);
            pieces.emplace(id, piece);
            ids.emplace(piece, id);
        }
        pieces.emplace(BLANK, "<blank>");
        for (int t = 0; t < TERMS; ++t) {
            std::string text = letters(g, 6, 10);
            if (t % 4 == 0) text += " " + letters(g, 4, 7);
            terms.emplace_back(text, 2.0f + static_cast<float>(t % 5) * 0.5f);
            // Greedy longest pieces of the term's piece spelling.
            const std::u32string form = Bias::pieceForm(text);
            for (std::size_t at = 0; at < form.size();) {
                std::size_t best = 0;
                std::int64_t bestId = -1;
                for (std::size_t n = 1; at + n <= form.size() && n <= 6; ++n) {
                    const std::u32string sub = form.substr(at, n);
                    const auto it = ids.find(platform::system::unicode::fromScalars({sub.begin(), sub.end()}));
                    if (it != ids.end()) {
                        best = n;
                        bestId = it->second;
                    }
                }
                if (bestId < 0) {
                    ++at;
                    continue;
                }
                emitted.push_back(bestId);
                at += best;
            }
        }
        std::mt19937 v(7);
        std::normal_distribution<float> d(0.0f, 2.0f);
        logits.resize(LOGITS);
        for (auto& x : logits) x = d(v);
        logits[BLANK] = 9.0f;  // blank steps are the common case
    }
    static const Setup& shared() {
        static const Setup s;
        return s;
    }
};

void BM_SelectToken(benchmark::State& st) {
    const Setup& s = Setup::shared();
    const bool half = st.range(0) != 0;
    const bool biased = st.range(1) != 0;
    ml::MLMultiArray logits({1, 1, 1, LOGITS}, half ? ml::MLMultiArrayDataType::Float16 : ml::MLMultiArrayDataType::Float32);
    logits.setFloats(s.logits.data(), s.logits.size());
    zuruduve::NemotronMultilingualStreamState state;
    state.config.vocabSize = BLANK;
    state.config.blankIdx = BLANK;
    if (biased) state.vocabularyBias = Bias::make(s.terms, s.pieces, Bias::defaultTermBoost);
    std::size_t next = 0, candidates = 0;
    for (auto _ : st) {
        if (biased) {
            state.vocabularyBias->observe(s.emitted[next]);
            next = (next + 1) % s.emitted.size();
        }
        benchmark::DoNotOptimize(Pipeline::selectToken(state, logits, "Joint failed"));
        if (biased) candidates += state.vocabularyBias->candidates().size();
    }
    st.counters["candidates"] = static_cast<double>(candidates) / static_cast<double>(st.iterations());
    st.SetLabel(std::string(half ? "f16" : "f32") + (biased ? ", 100 terms" : ", no bias"));
}
BENCHMARK(BM_SelectToken)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kNanosecond);

void BM_ScalarArgmaxReference(benchmark::State& st) {
    const std::vector<float>& v = Setup::shared().logits;
    for (auto _ : st) {
        std::int64_t best = 0;
        for (std::int64_t i = 1; i < LOGITS; ++i)
            if (v[static_cast<std::size_t>(i)] > v[static_cast<std::size_t>(best)]) best = i;
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_ScalarArgmaxReference)->Unit(benchmark::kNanosecond);

void BM_Candidates(benchmark::State& st) {
    const Setup& s = Setup::shared();
    const auto bias = Bias::make(s.terms, s.pieces, Bias::defaultTermBoost);
    std::size_t next = 0;
    for (auto _ : st) {
        bias->observe(s.emitted[next]);
        next = (next + 1) % s.emitted.size();
        benchmark::DoNotOptimize(bias->candidates().data());
    }
}
BENCHMARK(BM_Candidates)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
