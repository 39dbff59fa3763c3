// BPE encoding of 1000 vocabulary terms with a tokenizer of about a thousand
// merges, the size of the CTC model's.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>

#include "bench/VocabularyBenchWords.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace {

// Put before each corpus word, so that merges at a word's start are learnt apart from those inside
// it. It is a single character of three bytes.
const std::string kMarker = "\xE2\x96\x81";

// Splits into characters by looking at the first byte: three bytes when it is 0x80 or above, else
// one. The input may therefore hold only ASCII and three-byte characters. The marker followed by
// "ab" gives three entries from five bytes.
std::vector<std::string> characters(const std::string& w) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < w.size();) {
        std::size_t n = static_cast<unsigned char>(w[i]) >= 0x80 ? 3 : 1;
        out.push_back(w.substr(i, n));
        i += n;
    }
    return out;
}

// Learns `mergeCount` merges from a corpus the usual way (most frequent
// adjacent pair first) and writes them as tokenizer.json.
void writeTrainedTokenizer(const std::filesystem::path& folder, int mergeCount) {
    std::vector<std::vector<std::string>> corpus;
    for (const auto& w : vocabbench::pseudoWords(4000, 7)) {
        auto c = characters(kMarker + w);
        corpus.push_back(c);
    }
    // Ids follow the order of creation: the unknown token, then single characters as they first
    // appear, then merged symbols.
    nlohmann::json vocab = nlohmann::json::object();
    vocab["<unk>"] = 0;
    int nextId = 1;
    for (const auto& w : corpus)
        for (const auto& s : w)
            if (!vocab.contains(s)) vocab[s] = nextId++;
    nlohmann::json merges = nlohmann::json::array();
    for (int m = 0; m < mergeCount; ++m) {
        // Counted afresh in every round, because a merge changes the neighbours of the symbols
        // around it.
        std::map<std::pair<std::string, std::string>, int> counts;
        for (const auto& w : corpus)
            for (std::size_t i = 0; i + 1 < w.size(); ++i) ++counts[{w[i], w[i + 1]}];
        // Once every word is a single symbol no pair is left, and the tokenizer ends up with fewer
        // merges.
        if (counts.empty()) break;
        // On a tie the first maximum wins, and the map is sorted, so the smallest pair is taken
        // and the result is the same in every run.
        auto best = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        auto [left, right] = best->first;
        // The position in this list is the merge's priority when encoding, so the order of
        // learning must be kept.
        merges.push_back(left + " " + right);
        // Different pairs can join to the same text, as "a" + "bc" and "ab" + "c" do; the first id
        // then stays.
        if (!vocab.contains(left + right)) vocab[left + right] = nextId++;
        for (auto& w : corpus) {
            std::vector<std::string> next;
            for (std::size_t i = 0; i < w.size(); ++i) {
                // Merges from left to right without overlap: for the pair (a, a), "a a a" becomes
                // "aa a". The extra step skips the right half just used.
                if (i + 1 < w.size() && w[i] == left && w[i + 1] == right) {
                    next.push_back(left + right);
                    ++i;
                } else {
                    next.push_back(w[i]);
                }
            }
            w.swap(next);
        }
    }
    nlohmann::json doc = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    testsupport::writeFile(folder / "tokenizer.json", doc.dump());
}

struct Fixture {
    testsupport::TempDirectory dir{"bench-bpe"};
    std::shared_ptr<const zuruduve::CtcTokenizer> tokenizer;
    std::vector<std::string> terms;
    Fixture() {
        writeTrainedTokenizer(dir.path(), 1000);
        tokenizer = zuruduve::CtcTokenizer::load(dir.path());
        // Five words make four terms: index 0 takes words 0 and 1, while 2, 3 and 4 stand alone.
        // 1000 terms thus use 1250 of the 1500 words.
        auto words = vocabbench::pseudoWords(1500, 11);
        // Mostly single capitalised words, every fifth a two-word term and
        // every tenth with an accented letter.
        for (std::size_t i = 0; terms.size() < 1000; ++i) {
            std::string t = words[i];
            // Relies on the word starting with a lowercase ASCII letter.
            t[0] = static_cast<char>(t[0] - 'a' + 'A');
            if (i % 5 == 0) t += " " + words[++i];
            if (i % 10 == 3) t += "\xC3\xA9";
            terms.push_back(std::move(t));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_EncodeThousandTerms(benchmark::State& state) {
    auto& f = fixture();
    std::size_t ids = 0;
    for (auto _ : state) {
        for (const auto& t : f.terms) {
            auto v = f.tokenizer->encode(t);
            ids += v.size();
            benchmark::DoNotOptimize(v.data());
        }
    }
    // Without UseRealTime this rate is per second of CPU time.
    state.counters["terms/s"] = benchmark::Counter(static_cast<double>(state.iterations() * f.terms.size()),
                                                   benchmark::Counter::kIsRate);
    state.counters["ids/term"] =
        static_cast<double>(ids) / static_cast<double>(state.iterations() * f.terms.size());
}
BENCHMARK(BM_EncodeThousandTerms)->Unit(benchmark::kMillisecond);

void BM_EncodeVariantsThousandTerms(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        for (const auto& t : f.terms) benchmark::DoNotOptimize(f.tokenizer->encodeVariants(t).size());
}
BENCHMARK(BM_EncodeVariantsThousandTerms)->Unit(benchmark::kMillisecond);

// Includes reading and parsing the file as well as freeing the tokenizer.
void BM_LoadTokenizer(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(zuruduve::BpeTokenizer::load(f.dir.path()).get());
}
BENCHMARK(BM_LoadTokenizer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
