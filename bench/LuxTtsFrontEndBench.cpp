// The LuxTTS English front end without its models.
//
// Normaliser: `LuxTtsEnglishNormalizer::normalize` on ~10 kB of prose with
// numbers, money, fractions, percentages, ordinals and abbreviations, beside
// the same amount of prose without any (what the punctuation map and the
// twenty abbreviation scans cost alone): bytes per second and words per
// second.
//
// Bundled data: inflating the embedded lexicon (the first step of loading
// it), in MB of text per second; the whole load of `LuxTtsG2p()` (inflate,
// UTF-8 check, about 105,700 rows, the aux JSON) with the resident memory it
// adds ("rss_growth_MB", measured in a fresh child process).
//
// Phonemiser: `LuxTtsG2p::phonemize` (normaliser included) on the same
// ~10 kB of prose with numbers and abbreviations, in words per second.
// The load's share of a first text call's time to first audio is in
// bench_LuxTtsBench (BM_ManagerFirstTextCall), on models of realistic size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"

#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/ResourceBundle.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsEnglishNormalizer.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsG2p.hpp"

using namespace zuruduve;

namespace {

std::string luxFrontEndRepeatTo(const std::string& unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
}

const std::string& proseWithNumbers() {
    static const std::string s = luxFrontEndRepeatTo(
        "Dr. Smith paid $1,234.56 on the 21st of March 1984 for 3/4 of the shares; Mr. and Mrs. Jones "
        "gave \u00A3250 and 12.5% more, etc. Capt. Brown of Ft. Worth said \u201Cthat's 2007 all over "
        "again\u201D... The 3rd report lists 1,001 items at $0.99 each, btw, and 7 more. ",
        10 * 1024);
    return s;
}

const std::string& proseWithout() {
    static const std::string s = luxFrontEndRepeatTo(
        "The committee met again yesterday afternoon and agreed, after a long debate, on the new plan "
        "for the city's buses; the neighbours hope that they will arrive much sooner than before. What "
        "do you think about it? Nobody could say for certain, but everyone seemed rather pleased. ",
        10 * 1024);
    return s;
}

void runNormalizer(benchmark::State& state, const std::string& text) {
    const double words = static_cast<double>(platform::system::unicode::splitOnWhitespace(text).size());
    for (auto _ : state) benchmark::DoNotOptimize(LuxTtsEnglishNormalizer::normalize(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["words/s"] = benchmark::Counter(words, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LuxTtsNormalizeProseWithNumbers(benchmark::State& state) { runNormalizer(state, proseWithNumbers()); }
BENCHMARK(BM_LuxTtsNormalizeProseWithNumbers)->Unit(benchmark::kMicrosecond);

void BM_LuxTtsNormalizePlainProse(benchmark::State& state) { runNormalizer(state, proseWithout()); }
BENCHMARK(BM_LuxTtsNormalizePlainProse)->Unit(benchmark::kMicrosecond);

void BM_LuxTtsInflateBundledLexicon(benchmark::State& state) {
    const auto deflated = ResourceBundle::library().data("luxtts_en_us_lexicon.tsv", "zz");
    if (!deflated) {
        state.SkipWithError("bundled lexicon missing");
        return;
    }
    std::vector<unsigned char> out(8 << 20);
    std::size_t produced = 0;
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(deflated->data());
        z.avail_in = static_cast<uInt>(deflated->size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
            inflateEnd(&z);
            state.SkipWithError("inflate failed");
            return;
        }
        produced = z.total_out;
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * produced));
    state.counters["text_MB"] = static_cast<double>(produced) / 1e6;
}
BENCHMARK(BM_LuxTtsInflateBundledLexicon)->Unit(benchmark::kMillisecond);

void BM_LuxTtsG2pLoadBundled(benchmark::State& state) {
    // Resident memory before and after a load, in a child whose inherited free
    // heap is first handed back to the system (so the load cannot hide in
    // it); the figure comes back through a pipe. "heap_growth_MB" is what
    // the allocator reports in use.
    int fds[2];
    double growth[2] = {-1, -1};
    if (pipe(fds) == 0) {
        benchsupport::inChild([&] {
            malloc_trim(0);
            const auto heap = [] {
                const auto m = mallinfo2();
                return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
            };
            const double rss0 = benchsupport::statusMb("VmRSS:"), heap0 = heap();
            const LuxTtsG2p g2p;
            benchmark::DoNotOptimize(g2p.entryCount());
            const double growth[2] = {benchsupport::statusMb("VmRSS:") - rss0, heap() - heap0};
            (void)!write(fds[1], growth, sizeof growth);
        });
        if (read(fds[0], growth, sizeof growth) != sizeof growth) growth[0] = growth[1] = -1;
        close(fds[0]);
        close(fds[1]);
    }
    std::size_t rows = 0;
    for (auto _ : state) {
        const LuxTtsG2p g2p;
        rows = g2p.entryCount();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rss_growth_MB"] = growth[0];
    state.counters["heap_growth_MB"] = growth[1];
}
BENCHMARK(BM_LuxTtsG2pLoadBundled)->Unit(benchmark::kMillisecond);

void BM_LuxTtsPhonemizeProseWithNumbers(benchmark::State& state) {
    static const LuxTtsG2p g2p;
    const std::string& text = proseWithNumbers();
    const double words = static_cast<double>(platform::system::unicode::splitOnWhitespace(text).size());
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["words/s"] = benchmark::Counter(words, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LuxTtsPhonemizeProseWithNumbers)->Unit(benchmark::kMillisecond);

// The clause rules alone, on text the normaliser has already made.
void BM_LuxTtsPhonemizeNormalizedProse(benchmark::State& state) {
    static const LuxTtsG2p g2p;
    const std::string text = LuxTtsEnglishNormalizer::normalize(proseWithNumbers());
    const double words = static_cast<double>(platform::system::unicode::splitOnWhitespace(text).size());
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemizeNormalized(text));
    state.counters["words/s"] = benchmark::Counter(words, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LuxTtsPhonemizeNormalizedProse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
