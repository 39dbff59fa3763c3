// Throughput of the Spanish and French Kokoro front ends on a ~10 kB
// paragraph, with lexicons of realistic size (30,000 entries) and, for
// French, the fallback answered from its cache: characters per millisecond,
// allocations per word, and the time of one 200-character sentence (to set
// beside bench_RaveziVudChainBench's chain time for such a sentence).
// Mandarin: decoding pinyin tables of realistic size (20,000 characters,
// 300,000 phrases) with the heap they hold, MandarinG2P::phonemize on a
// ~10 kB paragraph (with jieba tables), and one 50-character sentence.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "AllocationCounter.hpp"
#include "platform/system/Unicode.hpp"
#include "tests/support/MandarinG2PFiles.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinNumberNormalizer.hpp"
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

// ---- Mandarin ------------------------------------------------------------------

constexpr std::size_t kMandarinChars = 20'000;
constexpr std::size_t kMandarinPhrases = 300'000;

const std::string& mandarinSentence() {  // 50 characters
    static const std::string s = "今天上午，我们在北京的会议上讨论了2024年的计划；大家都觉得这个方案很好，但是我们还需要再想一想。";
    return s;
}

struct MandarinTables {
    std::string singles, phrases;
    zuruduve::MandarinJiebaHmmTables::Emit emit;
};

// Every character of the sentence and 20,000 ideographs with one to three
// readings; phrases of two to four of them, the sentence's words among them.
const MandarinTables& mandarinTables() {
    static const MandarinTables t = [] {
        std::mt19937 rng(11);
        const std::vector<std::string> syllables = {"zhōng", "guó", "rén", "hǎo", "shì", "bù", "yī", "le", "zài",
                                                    "wǒ", "men", "jīn", "tiān", "dà", "jiā", "jué", "de", "fāng",
                                                    "àn", "hěn", "dàn", "hái", "yào", "xiǎng", "huì", "yì", "lùn"};
        const auto reading = [&] { return syllables[rng() % syllables.size()]; };
        testsupport::PinyinSingles singles;
        std::vector<std::uint32_t> pool;
        for (char32_t c : platform::system::unicode::scalars(MandarinNumberNormalizer::normalize(mandarinSentence())))
            if (MandarinG2P::looksLikeHanzi(platform::system::unicode::fromScalar(c))) pool.push_back(c);
        for (std::uint32_t c = 0x4E00; pool.size() < kMandarinChars; ++c) pool.push_back(c);
        MandarinTables out;
        for (std::uint32_t c : pool) {
            std::vector<std::string> r = {reading()};
            while (rng() % 4 == 0 && r.size() < 3) r.push_back(reading());
            singles.push_back({c, r});
            const double b = -1.0 - static_cast<double>(rng() % 100) / 10.0;
            out.emit[c] = {b, b - 1.0, b - 0.5, b - 0.2};
        }
        testsupport::PinyinPhrases phrases;
        for (const char* w : {"今天", "上午", "我们", "北京", "会议", "讨论", "计划", "大家", "觉得", "这个", "方案", "但是"})
            phrases.push_back({w, {reading(), reading()}});
        while (phrases.size() < kMandarinPhrases) {
            const std::size_t n = 2 + rng() % 3;
            std::string p;
            std::vector<std::string> r;
            for (std::size_t k = 0; k < n; ++k) {
                p += platform::system::unicode::fromScalar(pool[rng() % pool.size()]);
                r.push_back(reading());
            }
            phrases.push_back({std::move(p), std::move(r)});
        }
        out.singles = testsupport::pinyinSinglesBytes(singles);
        out.phrases = testsupport::pinyinPhrasesBytes(phrases);
        return out;
    }();
    return t;
}

const MandarinG2P& mandarinG2P() {
    static const MandarinG2P g2p(
        std::make_shared<const MandarinPinyinDict>(MandarinPinyinDict::parsePhrases(mandarinTables().phrases),
                                                   MandarinPinyinDict::parseSingles(mandarinTables().singles)),
        std::make_shared<const MandarinJiebaHmm>(testsupport::jiebaTables(mandarinTables().emit)), nullptr);
    return g2p;
}

void BM_MandarinParseTables(benchmark::State& state) {
    const auto& t = mandarinTables();
    std::size_t held = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        auto dict = std::make_unique<MandarinPinyinDict>(MandarinPinyinDict::parsePhrases(t.phrases),
                                                         MandarinPinyinDict::parseSingles(t.singles));
        held = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(dict->maxPhraseCharCount());
    }
    state.counters["file_MB"] = static_cast<double>(t.singles.size() + t.phrases.size()) / 1e6;
    state.counters["heap_MB"] = static_cast<double>(held) / 1e6;
}
BENCHMARK(BM_MandarinParseTables)->Unit(benchmark::kMillisecond);

void BM_MandarinParagraph(benchmark::State& state) {
    const std::string text = repeatTo(mandarinSentence(), 10'000);
    const auto& g2p = mandarinG2P();
    g2p.phonemize(text);
    const auto chars = platform::system::unicode::graphemeCount(text);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.counters["chars_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * chars), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MandarinParagraph)->Unit(benchmark::kMillisecond);

void BM_MandarinSentence50(benchmark::State& state) {
    const auto& g2p = mandarinG2P();
    const std::string phonemes = g2p.phonemize(mandarinSentence());
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(mandarinSentence()));
    state.counters["phonemes"] = static_cast<double>(platform::system::unicode::scalars(phonemes).size());
}
BENCHMARK(BM_MandarinSentence50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
