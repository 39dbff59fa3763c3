// Throughput of the Spanish and French Kokoro front ends on a ~10 kB
// paragraph, with lexicons of realistic size (30,000 entries) and, for
// French, the fallback answered from its cache: characters per millisecond,
// allocations per word, and the time of one 200-character sentence (to set
// beside bench_RaveziVudChainBench's chain time for such a sentence).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "AllocationCounter.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/RomanceNumberNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Spanish/SpanishG2P.hpp"

using namespace zuruduve;

namespace {

constexpr std::size_t kLexiconSize = 30'000;

std::string repeatTo(const std::string& unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
}

const std::string& spanishSentence() {
    static const std::string s =
        "El ayuntamiento aprobó ayer, tras un largo debate, el nuevo plan de transporte para la ciudad; "
        "los vecinos de Madrid esperan que los autobuses lleguen más rápidamente. ¿Qué opinan ustedes? ";
    return s;
}
const std::string& frenchSentence() {
    static const std::string s =
        "Aujourd'hui, les élèves de l'école sont partis en voyage avec leurs professeurs ; ils ont visité "
        "le musée, puis ils se sont promenés longtemps au bord du fleuve. Est-ce que vous venez ? ";
    return s;
}

// Random pseudo-words with phoneme strings, plus the given words.
RaveziVudLexicon::Map lexiconWith(const std::vector<std::string>& words, const std::string& phones) {
    std::mt19937 rng(7);
    const std::string letters = "abcdefghijlmnoprstuv";
    RaveziVudLexicon::Map map;
    for (const auto& w : words) map[w] = "ˈ" + w;
    while (map.size() < kLexiconSize) {
        std::string w;
        const int n = 3 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) w += letters[rng() % letters.size()];
        std::string p;
        for (int i = 0; i < n; ++i) p += phones.substr(0, 1 + rng() % 2);
        map.emplace(std::move(w), std::move(p));
    }
    return map;
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& w : platform::system::unicode::splitOnWhitespace(platform::system::unicode::toLower(text))) {
        std::string clean;
        for (char32_t c : platform::system::unicode::scalars(w))
            if (platform::system::unicode::isLetter(c)) clean += platform::system::unicode::fromScalar(c);
        if (!clean.empty()) out.push_back(clean);
    }
    return out;
}

const RaveziVudLexicon& spanishLexicon() {
    // Half the paragraph's words are exceptions; the rest go through the rules.
    static const RaveziVudLexicon l = [] {
        auto words = wordsOf(spanishSentence());
        words.resize(words.size() / 2);
        return RaveziVudLexicon(lexiconWith(words, "aeoskt"), {}, {});
    }();
    return l;
}

std::unique_ptr<FrenchG2P> frenchG2P(const std::string& warmText) {
    // Most words in the lexicon, a few answered by the (cached) fallback.
    auto words = wordsOf(frenchSentence());
    std::vector<std::string> known;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (i % 5 != 0) known.push_back(words[i]);
    auto g2p = std::make_unique<FrenchG2P>(RaveziVudLexicon(lexiconWith(known, "aeɔstʁ"), {}, {"haricot"}),
                                           [](const std::string& w) { return std::optional<std::string>(w); });
    g2p->phonemize(warmText);  // fills the fallback cache
    return g2p;
}

void report(benchmark::State& state, const std::string& text, long allocations) {
    const auto chars = platform::system::unicode::graphemeCount(text);
    const auto words = wordsOf(text).size();
    state.counters["chars_per_ms"] =
        benchmark::Counter(static_cast<double>(state.iterations() * chars) / 1000.0, benchmark::Counter::kIsRate);
    state.counters["allocs_per_word"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * words);
}

void BM_SpanishParagraph(benchmark::State& state) {
    const std::string text = repeatTo(spanishSentence(), 10'000);
    const RaveziVudLexicon& lexicon = spanishLexicon();
    SpanishG2P::phonemize(text, lexicon);  // tables built outside the timing
    const long before = benchsupport::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(SpanishG2P::phonemize(text, lexicon));
    report(state, text, benchsupport::allocationCount() - before);
}
BENCHMARK(BM_SpanishParagraph)->Unit(benchmark::kMillisecond);

void BM_FrenchParagraph(benchmark::State& state) {
    const std::string text = repeatTo(frenchSentence(), 10'000);
    const auto g2p = frenchG2P(text);
    const long before = benchsupport::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(g2p->phonemize(text));
    report(state, text, benchsupport::allocationCount() - before);
}
BENCHMARK(BM_FrenchParagraph)->Unit(benchmark::kMillisecond);

// One sentence of about 200 characters, numbers normalised first, as a
// synthesis request runs it.
void BM_SpanishSentence200(benchmark::State& state) {
    const std::string text = "El 12 de marzo, 3.500 vecinos " + spanishSentence().substr(0, 170);
    const RaveziVudLexicon& lexicon = spanishLexicon();
    for (auto _ : state)
        benchmark::DoNotOptimize(SpanishG2P::phonemize(
            RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::spanish), lexicon));
}
BENCHMARK(BM_SpanishSentence200)->Unit(benchmark::kMicrosecond);

void BM_FrenchSentence200(benchmark::State& state) {
    const std::string text = "Le 12 mars, 3 500 élèves " + frenchSentence().substr(0, 175);
    const auto g2p = frenchG2P(RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::french));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            g2p->phonemize(RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::french)));
}
BENCHMARK(BM_FrenchSentence200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
