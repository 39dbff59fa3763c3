// Throughput of the English normaliser and the phoneme chunker on
// paragraph-sized text, and the one-time cost of compiling the normaliser's
// expressions.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/SSML/SSMLProcessor.hpp"
#include "zuruduve/TTS/Shared/EnglishTextNormalizer.hpp"
#include "zuruduve/TTS/Shared/PhonemeChunker.hpp"

using namespace zuruduve;

namespace {

// The text is built on the first call and kept for the life of the process, so callers may hold
// the reference. It mixes dates, clock times, dollar amounts, ordinals, decades, list markers,
// scores, decimals and a number with leading zeros, so one pass meets many kinds of numeral.
const std::string& paragraph() {
    static const std::string text =
        "On March 5th, 2024 at 3:30 pm, the committee met for the 21st time since the 1990s. "
        "(i) The budget rose from $1,250,000 to $1,375,500, an increase of 10.04 percent over 2023. "
        "(ii) Attendance was 007 people in room 12, down from 42 last year; temperatures fell to -5 by 14:30. "
        "(iii) The vote was 5-3 with 2 abstentions, and the next meeting is set for the 80s-themed gala. "
        "Members thanked the 3 volunteers who worked 16 hours, noting that 1999 and 2100 were both mentioned "
        "as milestones. The chair closed the session with remarks about the 11th amendment and the 3.14 ratio, "
        "then reminded everyone that 1 in 4 proposals succeed, and that the archive now holds 12,345 records.";
    return text;
}

const std::string& phonemes() {
    static const std::string text = [] {
        std::string unit =
            "\u00f0\u0259 k\u02c8\u028ami\u0279\u0259 m\u02c8\u025bt f\u0254\u0279 \u00f0\u0259 tw\u02c8\u025bnti "
            "f\u02c8\u025d\u02d0st t\u02c8a\u026am, s\u026ans \u00f0\u0259 n\u02c8a\u026ant\u026an n\u02c8a\u026anti\u0259z. ";
        // Whole units are appended until the string holds at least 4000 bytes, so it ends on a
        // complete unit and overshoots by less than one. The limit counts UTF-8 bytes; the IPA
        // letters take two each, so the text has fewer characters than bytes.
        std::string out;
        while (out.size() < 4000) out += unit;
        return out;
    }();
    return text;
}

// Characters (grapheme clusters) of the input per millisecond.
void setCharacterRate(benchmark::State& state, const std::string& text) {
    // Counted once, after the caller's timed loop has ended, so the grapheme scan adds nothing to
    // the measured time.
    const auto characters = platform::system::unicode::graphemeCount(text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    // kIsRate divides by elapsed seconds, so the total is scaled by 1000 first to give a rate per
    // millisecond. 1000 iterations over 600 characters in 2 s give 600 / 2 = 300.
    state.counters["chars_per_ms"] = benchmark::Counter(
        static_cast<double>(state.iterations() * characters) / 1000.0, benchmark::Counter::kIsRate);
}

void BM_Normalize(benchmark::State& state) {
    const std::string& text = paragraph();
    EnglishTextNormalizer::normalize(text);  // compile outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(EnglishTextNormalizer::normalize(text));
    setCharacterRate(state, text);
}
BENCHMARK(BM_Normalize);

void BM_NormalizeNoNumerals(benchmark::State& state) {
    std::string text(paragraph().size(), 'a');
    // Spaces at 7, 15, 23 and so on leave seven-letter words. The text has the byte length of
    // paragraph() but no digits or punctuation, which shows what the normaliser costs when there
    // is no numeral to rewrite.
    for (std::size_t i = 7; i < text.size(); i += 8) text[i] = ' ';
    for (auto _ : state) benchmark::DoNotOptimize(EnglishTextNormalizer::normalize(text));
    setCharacterRate(state, text);
}
BENCHMARK(BM_NormalizeNoNumerals);

void BM_ChunkScalars(benchmark::State& state) {
    const std::string& text = phonemes();
    for (auto _ : state)
        benchmark::DoNotOptimize(PhonemeChunker::chunk(text, 510, PhonemeChunker::defaultBoundaryPunctuation(), true));
    setCharacterRate(state, text);
}
BENCHMARK(BM_ChunkScalars);

void BM_ChunkCharacters(benchmark::State& state) {
    const std::string& text = phonemes();
    for (auto _ : state)
        benchmark::DoNotOptimize(PhonemeChunker::chunk(text, 240, PhonemeChunker::defaultBoundaryPunctuation(), false));
    setCharacterRate(state, text);
}
BENCHMARK(BM_ChunkCharacters);

// Runs both stages as one pipeline. The rate still counts characters of the original paragraph,
// not of the normalised text handed to the chunker, so it can be set beside BM_Normalize.
void BM_NormalizeThenChunk(benchmark::State& state) {
    const std::string& text = paragraph();
    EnglishTextNormalizer::normalize(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(PhonemeChunker::chunk(EnglishTextNormalizer::normalize(text), 510,
                                                       PhonemeChunker::defaultBoundaryPunctuation(), true));
    setCharacterRate(state, text);
}
BENCHMARK(BM_NormalizeThenChunk);

// What the first normalise call pays once per process.
void BM_CompileExpressions(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(EnglishTextNormalizer::compileExpressions());
}
BENCHMARK(BM_CompileExpressions);

void BM_SsmlProcess(benchmark::State& state) {
    std::string text;
    // Eight copies of a sentence with one phoneme, one say-as and one sub element give 24 elements
    // in all. The character rate counts the markup too, so it is not comparable with the
    // plain-text rates.
    for (int i = 0; i < 8; ++i)
        text += "Say <phoneme ph='t\u0259\u02c8me\u026ato\u028a'>tomato</phoneme> on "
                "<say-as interpret-as='date'>12/25/2024</say-as> with <sub alias='World Wide Web'>WWW</sub>. ";
    for (auto _ : state) benchmark::DoNotOptimize(SSMLProcessor::process(text));
    setCharacterRate(state, text);
}
BENCHMARK(BM_SsmlProcess);

}  // namespace

BENCHMARK_MAIN();
