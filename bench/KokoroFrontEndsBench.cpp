// Throughput of the Spanish and French Kokoro front ends on a ~10 kB
// paragraph, with lexicons of realistic size (30,000 entries) and, for
// French, the fallback answered from its cache: characters per millisecond,
// allocations per word, and the time of one 200-character sentence (to set
// beside bench_RaveziVudChainBench's chain time for such a sentence).
//
// Japanese, over a synthetic MeCab dictionary of realistic size (300,000
// entries, 1,316 × 1,316 contexts, 50,000 word-list lines): the time and
// resident memory of opening it, beside reading its four files whole; and
// characters per millisecond (and nanoseconds per character) of the front
// end on a 10 kB paragraph and on katakana runs of 1,000 and 10,000
// characters, whose per-character cost shows whether it stays linear.
//
// Mandarin: decoding pinyin tables of realistic size (20,000 characters,
// 300,000 phrases) with the heap they hold, MandarinG2P::phonemize on a
// ~10 kB paragraph (with jieba tables), and one 50-character sentence.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "AllocationCounter.hpp"
#include "BenchSupport.hpp"
#include "platform/system/Unicode.hpp"
#include "tests/support/MandarinG2PFiles.hpp"
#include "tests/support/MecabDictionaryWriter.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/RomanceNumberNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Spanish/SpanishG2P.hpp"

using namespace zuruduve;

namespace {

constexpr std::size_t kLexiconSize = 30'000;

// Appends whole units, so the result may pass the byte target by less than one unit and no UTF-8
// character is cut. The unit must not be empty, or the loop would not end.
std::string repeatTo(const std::string& unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
}

// The trailing space keeps the last word of one copy apart from the first word of the next when
// repeatTo joins them.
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
    // The given words go in first and emplace does not overwrite, so a random word that happens to
    // match one of them cannot replace its phonemes. Repeats add nothing to the map, and the loop
    // runs until the size counts distinct words.
    std::mt19937 rng(7);
    const std::string letters = "abcdefghijlmnoprstuv";
    RaveziVudLexicon::Map map;
    for (const auto& w : words) map[w] = "ˈ" + w;
    while (map.size() < kLexiconSize) {
        std::string w;
        // Three to ten letters.
        const int n = 3 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) w += letters[rng() % letters.size()];
        std::string p;
        // Takes one or two bytes from the start of phones, so a word of n letters gets n to 2n
        // bytes. The cut is by byte, which means phones must begin with two ASCII characters, as
        // "aeoskt" and "aeɔstʁ" both do.
        for (int i = 0; i < n; ++i) p += phones.substr(0, 1 + rng() % 2);
        map.emplace(std::move(w), std::move(p));
    }
    return map;
}

// Lower-cases, splits at whitespace and keeps letters only: "¿Qué" gives "qué", "l'école" gives
// "lécole", and a lone ";" gives nothing. Repeated words stay in the list, so its size can serve
// as a word count in report.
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
        // Keeps the first half in text order, so the exceptions come from the start of the
        // sentence.
        words.resize(words.size() / 2);
        return RaveziVudLexicon(lexiconWith(words, "aeoskt"), {}, {});
    }();
    return l;
}

std::unique_ptr<FrenchG2P> frenchG2P(const std::string& warmText) {
    // Most words in the lexicon, a few answered by the (cached) fallback.
    auto words = wordsOf(frenchSentence());
    // Positions 0, 5, 10 and so on are left out of the lexicon; such a word is still known if it
    // also occurs at another position. The fallback returns the word itself, so it costs next to
    // nothing even when it is called.
    std::vector<std::string> known;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (i % 5 != 0) known.push_back(words[i]);
    auto g2p = std::make_unique<FrenchG2P>(RaveziVudLexicon(lexiconWith(known, "aeɔstʁ"), {}, {"haricot"}),
                                           [](const std::string& w) { return std::optional<std::string>(w); });
    // The cache helps only for words seen here, so callers must warm with the text they are going
    // to time.
    g2p->phonemize(warmText);  // fills the fallback cache
    return g2p;
}

// Characters are graphemes, not bytes. Dividing by 1,000 turns the per-second rate into one per
// millisecond: 10,000 characters in 2 ms give 10 / 0.002 s = 5,000. The text must contain at least
// one word, since allocations are divided by the word count.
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
    // substr counts bytes, and 170 of them end right after "rápidamente.", so no accented letter
    // is split. With the 30-byte opening the text is 200 bytes long. Changing the sentence or the
    // length means checking that boundary again.
    const std::string text = "El 12 de marzo, 3.500 vecinos " + spanishSentence().substr(0, 170);
    const RaveziVudLexicon& lexicon = spanishLexicon();
    for (auto _ : state)
        benchmark::DoNotOptimize(SpanishG2P::phonemize(
            RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::spanish), lexicon));
}
BENCHMARK(BM_SpanishSentence200)->Unit(benchmark::kMicrosecond);

void BM_FrenchSentence200(benchmark::State& state) {
    // The 175-byte cut falls just after "Est-ce", among ASCII characters, so the text stays valid
    // UTF-8.
    const std::string text = "Le 12 mars, 3 500 élèves " + frenchSentence().substr(0, 175);
    // Warmed with the normalised text, because the timed calls look up the words that the numbers
    // turn into, not the digits.
    const auto g2p = frenchG2P(RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::french));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            g2p->phonemize(RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::french)));
}
BENCHMARK(BM_FrenchSentence200)->Unit(benchmark::kMicrosecond);

// ---- Japanese ------------------------------------------------------------------

constexpr std::size_t kJapaneseEntries = 300'000;
constexpr std::uint16_t kJapaneseContexts = 1316;
constexpr std::size_t kJapaneseWordList = 50'000;

// Draws n code points from first up to first + count - 1. Kanji and hiragana come from here too,
// so the range alone decides the script.
std::string randomKana(std::mt19937& rng, std::size_t n, char32_t first, char32_t count) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += platform::system::unicode::fromScalar(first + rng() % count);
    return s;
}

// Surfaces of kanji, hiragana and katakana; readings in katakana.
struct JapaneseCorpus {
    std::vector<std::string> surfaces;
    std::filesystem::path folder;
    ~JapaneseCorpus() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

const JapaneseCorpus& japaneseCorpus() {
    static const JapaneseCorpus c = [] {
        JapaneseCorpus corpus;
        // The process id keeps two runs at the same time from sharing, or deleting, one folder.
        corpus.folder = std::filesystem::temp_directory_path() / ("zuruduve-bench-mecab-" + std::to_string(::getpid()));
        std::mt19937 rng(11);
        testsupport::MecabDictionarySpec spec;
        spec.leftSize = spec.rightSize = kJapaneseContexts;
        // A fixed formula stands in for learned costs and gives values from -2000 to 1999. For r =
        // 1 and l = 1, 112,648 % 4,000 = 648, so the cost is -1352.
        spec.connection = [](std::uint16_t r, std::uint16_t l) {
            return static_cast<std::int16_t>((r * 7919u + l * 104729u) % 4000u) - 2000;
        };
        std::vector<std::string> surfaces;
        std::map<std::string, int> senses;  // a few entries per surface, as real dictionaries have
        while (spec.system.size() < kJapaneseEntries) {
            // One of three scripts with equal chance, one to four characters long. The hiragana
            // range ends at U+3093 and the katakana range at U+30F6.
            const auto script = rng() % 3;
            const std::size_t n = 1 + rng() % 4;
            std::string surface = script == 0   ? randomKana(rng, n, 0x4E00, 3000)
                                  : script == 1 ? randomKana(rng, n, 0x3041, 83)
                                                : randomKana(rng, n, 0x30A1, 86);
            // A surface gets at most four entries. The few one-character kana surfaces reach that
            // limit early, and the loop goes on to its target through the longer ones.
            if (++senses[surface] > 4) continue;
            const std::string reading = randomKana(rng, n + 1, 0x30A2, 80);
            // Readings in the fields the front end reads, padded to a realistic length.
            spec.system.push_back({surface, static_cast<std::uint16_t>(rng() % kJapaneseContexts),
                                   static_cast<std::uint16_t>(rng() % kJapaneseContexts),
                                   static_cast<std::int16_t>(rng() % 8000),
                                   "名詞," + reading + "," + reading + ",一般,*,*,*,*,*"});
            // The move comes last because the entry above copies surface. A surface with several
            // senses appears here several times.
            surfaces.push_back(std::move(surface));
        }
        spec.unknown = testsupport::MecabDictionarySpec::unknownEntriesFor(spec.categories, 6000);
        // Each word-list line joins two dictionary surfaces, giving two to eight characters.
        for (std::size_t i = 0; i < kJapaneseWordList; ++i)
            spec.words.push_back(surfaces[rng() % surfaces.size()] + surfaces[rng() % surfaces.size()]);
        // The writer's buffers stay out of this process's resident memory.
        benchsupport::inChild([&] { testsupport::writeMecabDictionary(corpus.folder, spec); });
        // The paragraph needs only a small vocabulary, so the strings of the other surfaces are
        // freed.
        surfaces.resize(5000);
        corpus.surfaces = std::move(surfaces);
        return corpus;
    }();
    return c;
}

// Dictionary words with particles, numbers and punctuation, to ~`bytes`.
std::string japaneseParagraph(std::size_t bytes) {
    // Words come from the same corpus as the dictionary, so each has an entry there. A round adds
    // eight word and particle pairs and an ending, and the size is tested between rounds, so the
    // text may run over by part of a round. The target is in bytes: at three bytes per Japanese
    // character, 10,000 bytes are roughly 3,300 characters.
    const auto& corpus = japaneseCorpus();
    std::mt19937 rng(3);
    const char* particles[] = {"は", "が", "を", "に", "で", "の", "と"};
    std::string out;
    while (out.size() < bytes) {
        for (int w = 0; w < 8; ++w) {
            out += corpus.surfaces[rng() % corpus.surfaces.size()];
            out += particles[rng() % 7];
        }
        out += rng() % 2 ? "、" + std::to_string(rng() % 100000) + "人。" : "です。";
    }
    return out;
}

JapaneseG2P& japaneseG2P() {
    // Shared by the paragraph and katakana benchmarks, so the dictionary is opened once for both.
    // The corpus is finished before this object is, so at exit this one is destroyed first, while
    // the files still exist.
    static JapaneseG2P g2p(japaneseCorpus().folder);
    return g2p;
}

void BM_JapaneseOpenDictionary(benchmark::State& state) {
    // Asking for the corpus first matters: building it on first use would otherwise count towards
    // the memory measured below.
    const auto& folder = japaneseCorpus().folder;
    // Resident memory that one open dictionary adds (the files are mapped,
    // and opening reads their headers only).
    const double before = benchsupport::statusMb("VmRSS:");
    // Stays alive through the loop, so the timed opens run beside one that is already open.
    const JapaneseMecabDictionary kept(folder);
    state.counters["rss_MB"] = benchsupport::statusMb("VmRSS:") - before;
    for (auto _ : state) {
        JapaneseMecabDictionary d(folder);
        // The lookup gives the compiler a result it must produce. An iteration also covers closing
        // the dictionary again.
        benchmark::DoNotOptimize(d.charInfo(U'a'));
    }
}
BENCHMARK(BM_JapaneseOpenDictionary)->Unit(benchmark::kMicrosecond);

// Reference: the four files read whole into memory.
void BM_JapaneseReadFilesWhole(benchmark::State& state) {
    const auto& folder = japaneseCorpus().folder;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Reset on each pass, so file_MB is the size of one reading and not the sum of all
        // iterations.
        bytes = 0;
        for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"})
            bytes += RaveziVudFiles::readWholeFile(folder / name).size();
    }
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_JapaneseReadFilesWhole)->Unit(benchmark::kMicrosecond);

// Gives one measurement in two forms. If 1,000 characters take 1 ms, chars_per_ms is 1,000 and
// ns_per_char is 1,000 as well; their product is always a million.
void reportCharacters(benchmark::State& state, const std::string& text) {
    const auto chars = static_cast<double>(platform::system::unicode::graphemeCount(text));
    state.counters["chars_per_ms"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * chars / 1000.0, benchmark::Counter::kIsRate);
    // Seconds per (characters / 1e9): nanoseconds per character.
    state.counters["ns_per_char"] = benchmark::Counter(static_cast<double>(state.iterations()) * chars / 1e9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_JapaneseParagraph(benchmark::State& state) {
    const std::string text = japaneseParagraph(10'000);
    JapaneseG2P& g2p = japaneseG2P();
    // An untimed call touches the mapped dictionary pages this text needs, so first-use page
    // faults do not fall in the loop.
    g2p.phonemize(text);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    reportCharacters(state, text);
}
BENCHMARK(BM_JapaneseParagraph)->Unit(benchmark::kMillisecond);

void BM_JapaneseKatakanaRun(benchmark::State& state) {
    // Split into graphemes because each kana takes several bytes and cannot be indexed as a char.
    // The ten repeat without a space or mark, so the text is one unbroken run.
    const auto kana = platform::system::unicode::graphemes("アイウエオカキクケコ");
    std::string text;
    for (std::int64_t i = 0; i < state.range(0); ++i) text += kana[static_cast<std::size_t>(i) % kana.size()];
    JapaneseG2P& g2p = japaneseG2P();
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    reportCharacters(state, text);
}
// With linear work ns_per_char stays about the same for both lengths; with quadratic work the
// longer run would cost about ten times as much per character.
BENCHMARK(BM_JapaneseKatakanaRun)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// ---- Mandarin ------------------------------------------------------------------

constexpr std::size_t kMandarinChars = 20'000;
constexpr std::size_t kMandarinPhrases = 300'000;

const std::string& mandarinSentence() {  // 50 characters
    static const std::string s = "今天上午，我们在北京的会议上讨论了2024年的计划；大家都觉得这个方案很好，但是我们还需要再想一想。";
    return s;
}

// singles and phrases hold encoded file bytes, so parsing can be timed without touching the disk;
// emit gives four scores for each code point.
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
        // The sentence is normalised first, so hanzi written in place of 2024 get readings too.
        for (char32_t c : platform::system::unicode::scalars(MandarinNumberNormalizer::normalize(mandarinSentence())))
            if (MandarinG2P::looksLikeHanzi(platform::system::unicode::fromScalar(c))) pool.push_back(c);
        // Sentence characters count towards the 20,000. Even without them the fill would end at
        // U+9C1F, inside the main CJK ideograph block. A sentence character can turn up again
        // here, so the pool may hold it twice.
        for (std::uint32_t c = 0x4E00; pool.size() < kMandarinChars; ++c) pool.push_back(c);
        MandarinTables out;
        for (std::uint32_t c : pool) {
            // A second reading has a chance of one in four, and a third one in four after that.
            // Readings are drawn independently, so they can repeat.
            std::vector<std::string> r = {reading()};
            while (rng() % 4 == 0 && r.size() < 3) r.push_back(reading());
            singles.push_back({c, r});
            // The base runs from -1.0 to -10.9 in steps of 0.1, and the first of the four scores
            // is always the highest. A draw of 35 gives -4.5, -5.5, -5.0 and -4.7.
            const double b = -1.0 - static_cast<double>(rng() % 100) / 10.0;
            out.emit[c] = {b, b - 1.0, b - 0.5, b - 0.2};
        }
        testsupport::PinyinPhrases phrases;
        // These go in before the random phrases so that the benchmark sentence finds real entries.
        // Each word has two characters and therefore two readings; the random ones below keep the
        // same rule of one reading per character.
        for (const char* w : {"今天", "上午", "我们", "北京", "会议", "讨论", "计划", "大家", "觉得", "这个", "方案", "但是"})
            phrases.push_back({w, {reading(), reading()}});
        // The target counts entries, not distinct phrases, as random ones are not checked for
        // repeats.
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
    // Built on first use from the same bytes that BM_MandarinParseTables decodes. Callers fetch it
    // before their loops, so this work is not timed.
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
        // Measured afresh in each iteration, after the previous dictionary has been freed, so held
        // is the growth from one dictionary and the last iteration's figure is reported. Freeing
        // it is part of the timed work.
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
    // Counted once outside the loop, in graphemes. The rate here is per second, not per
    // millisecond as for the other languages.
    const auto chars = platform::system::unicode::graphemeCount(text);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.counters["chars_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * chars), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MandarinParagraph)->Unit(benchmark::kMillisecond);

void BM_MandarinSentence50(benchmark::State& state) {
    const auto& g2p = mandarinG2P();
    // This call both warms the front end and supplies the count below, which is in Unicode
    // scalars, so a combining mark counts on its own.
    const std::string phonemes = g2p.phonemize(mandarinSentence());
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(mandarinSentence()));
    state.counters["phonemes"] = static_cast<double>(platform::system::unicode::scalars(phonemes).size());
}
BENCHMARK(BM_MandarinSentence50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
