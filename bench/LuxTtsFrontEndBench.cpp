// The LuxTTS English front end without its models.
//
// Normaliser: `LuxTtsEnglishNormalizer::normalize` on ~10 kB of prose with
// numbers, money, fractions, percentages, ordinals and abbreviations, beside
// the same amount of prose without any (what the punctuation map and the
// twenty abbreviation scans cost alone): bytes per second and words per
// second.
//
// Bundled data: inflating the embedded lexicon (the first step of loading
// it), in MB of text per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/ResourceBundle.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsEnglishNormalizer.hpp"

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

}  // namespace

BENCHMARK_MAIN();
