// BK-tree queries against a 10,000-word dictionary: misspelt dictionary
// words searched at the rescorer's radius and below, against a linear scan.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/VocabularyBenchWords.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CharacterSequence.hpp"

namespace {

// The dictionary, its tree and 200 misspelt queries, built from fixed seeds so that all runs
// search the same data.
struct Fixture {
    std::vector<zuruduve::CustomVocabularyTerm> terms;
    std::vector<std::string> queries;
    // Starts out empty and is replaced in the constructor once the terms exist.
    zuruduve::BKTree tree{{}};
    Fixture() {
        for (auto& w : vocabbench::pseudoWords(10000, 3)) terms.emplace_back(std::move(w));
        tree = zuruduve::BKTree(terms);
        // One or two random edits of dictionary words.
        std::mt19937 rng(5);
        std::uniform_int_distribution<std::size_t> pickTerm(0, terms.size() - 1);
        for (int i = 0; i < 200; ++i) {
            std::string q = terms[pickTerm(rng)].text();
            // Even queries get one edit (e = 0), odd ones two (e = 1, then 0).
            for (int e = i % 2; e >= 0; --e) {
                // Made anew for each edit, since the one before may have changed the word's
                // length.
                std::uniform_int_distribution<std::size_t> at(0, q.size() - 1);
                std::size_t p = at(rng);
                // Replaces, deletes or inserts one letter. A replacement can draw the letter
                // already there, so a query lies at most one or two edits from its word, sometimes
                // fewer.
                switch (rng() % 3) {
                    case 0: q[p] = static_cast<char>('a' + rng() % 26); break;
                    case 1: q.erase(p, 1); break;
                    default: q.insert(p, 1, static_cast<char>('a' + rng() % 26)); break;
                }
            }
            queries.push_back(q);
        }
    }
};

// Built on first use. The benchmarks call it before their loops, so construction is not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Search(benchmark::State& state) {
    auto& f = fixture();
    int radius = static_cast<int>(state.range(0));
    std::size_t hits = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = f.tree.search(f.queries[i++ % f.queries.size()], radius);
        hits += r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["hits/query"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Search)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_LinearScan(benchmark::State& state) {
    auto& f = fixture();
    int radius = static_cast<int>(state.range(0));
    // Lowercased and converted before the loop, so that the scan pays only for the query's
    // conversion and the distances.
    std::vector<zuruduve::CharacterSequence> keys;
    for (const auto& t : f.terms) keys.emplace_back(t.textLowercased());
    std::size_t i = 0;
    for (auto _ : state) {
        zuruduve::CharacterSequence q(f.queries[i++ % f.queries.size()]);
        int hits = 0;
        // The comparison adds 1 for each key within the radius. The distance is computed without
        // regard to the radius, so a single radius is enough as the yardstick for the tree search
        // at 2.
        for (const auto& k : keys) hits += zuruduve::CharacterSequence::editDistance(q, k) <= radius;
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_LinearScan)->Arg(2)->Unit(benchmark::kMicrosecond);

// Times the destruction of each tree along with its construction.
void BM_Build(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        zuruduve::BKTree tree(f.terms);
        benchmark::DoNotOptimize(tree.count());
    }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
