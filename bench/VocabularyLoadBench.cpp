// Loading a vocabulary file of realistic size: the streaming recognisers'
// id -> piece vocab.json and the Chatterbox Nano symbol -> id vocab.json, each
// beside parsing the same bytes alone. At the size of a byte-level BPE
// (50 257) the old parse into an order-keeping object (a linear search per
// key) runs once for comparison; at 150 000 it would take half a minute.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <string>

#include "platform/system/JsonReader.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"

namespace {

// Pieces of 2 to 9 letters, each once, in id order.
std::vector<std::string> pieces(std::size_t n) {
    // The fixed seed makes the pieces a function of n alone, so idToPiece(n) and pieceToId(n)
    // describe the same vocabulary in opposite directions.
    std::mt19937 g(11);
    std::uniform_int_distribution<int> letter('a', 'z'), length(2, 9);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Pieces 0, 3, 6 and so on open with "▁", three bytes in UTF-8, so the parsers also meet
        // text outside ASCII.
        std::string p = i % 3 == 0 ? "\xE2\x96\x81" : "";
        for (int k = length(g); k > 0; --k) p += static_cast<char>(letter(g));
        // The id at the end keeps pieces distinct even when the random letters repeat: letters
        // hold no digits, so "ab" drawn for ids 4 and 17 gives "ab4" and "ab17".
        out.push_back(p + std::to_string(i));
    }
    return out;
}

// {"0":"▁ab0","1":"cd1",...}
const std::string& idToPiece(std::size_t n) {
    // One text per size, kept for the whole run. Map nodes don't move, so a returned reference
    // stays valid when another size is added.
    static std::map<std::size_t, std::string> files;
    auto& text = files[n];
    if (text.empty()) {
        nlohmann::json o = nlohmann::json::object();
        const auto p = pieces(n);
        // nlohmann::json sorts its keys as text, so the file isn't in numeric order: with n = 12
        // the ids come as 0, 1, 10, 11, 2 and so on.
        for (std::size_t i = 0; i < n; ++i) o[std::to_string(i)] = p[i];
        text = o.dump();
    }
    return text;
}

// {"ab0":0,"cd1":1,...} in id order.
const std::string& pieceToId(std::size_t n) {
    static std::map<std::size_t, std::string> files;
    auto& text = files[n];
    if (text.empty()) {
        const auto p = pieces(n);
        // Written by hand because a json object would sort by piece and lose the id order. Nothing
        // needs escaping: pieces hold just letters, digits and "▁".
        text = "{";
        for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + p[i] + "\":" + std::to_string(i);
        text += "}";
    }
    return text;
}

void BM_ParseAlone(benchmark::State& state) {
    // Fetched before the loop, so building the text is not timed.
    const std::string& text = idToPiece(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::system::JsonReader::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ObjectMembersAlone(benchmark::State& state) {
    const std::string& text = idToPiece(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::system::JsonReader::parseObjectMembers(text));
}

void BM_TokenizerLoad(benchmark::State& state) {
    const std::string& text = idToPiece(static_cast<std::size_t>(state.range(0)));
    // Takes the text BM_ParseAlone parses, already in memory; the gap between the two at one size
    // is the tokenizer's own work.
    for (auto _ : state) benchmark::DoNotOptimize(zuruduve::Tokenizer::fromJson(text, "vocab.json"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The former reading: nlohmann::ordered_json, a linear search for every key.
void BM_OrderedJsonParse(benchmark::State& state) {
    const std::string& text = idToPiece(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
}

void BM_NanoParseAlone(benchmark::State& state) {
    const std::string& text = pieceToId(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::system::JsonReader::parse(text));
}

void BM_NanoTokenizerLoad(benchmark::State& state) {
    // The constructor gets paths, so its file reading counts in every iteration, whereas
    // BM_NanoParseAlone starts from text in memory. The folder has to outlive the loop.
    testsupport::TempDirectory folder;
    testsupport::writeFile(folder / "vocab.json", pieceToId(static_cast<std::size_t>(state.range(0))));
    // One merge and one added token keep these two files tiny, leaving the vocabulary as the large
    // input.
    testsupport::writeFile(folder / "merges.txt", "#version: 0.2\na b\n");
    testsupport::writeFile(folder / "added_tokens.json", "{\"<pad>\":0}");
    for (auto _ : state)
        benchmark::DoNotOptimize(
            zuruduve::ChatterboxNanoTokenizer(folder / "vocab.json", folder / "merges.txt", folder / "added_tokens.json"));
}

constexpr std::int64_t kLarge = 150000, kBpe = 50257;

}  // namespace

BENCHMARK(BM_ParseAlone)->Arg(kBpe)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ObjectMembersAlone)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_TokenizerLoad)->Arg(kBpe)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_NanoParseAlone)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_NanoTokenizerLoad)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
// With a linear search per key, 50 257 keys take up to 50 257 * 50 256 / 2, about 1.26 billion
// comparisons, hence a single iteration.
BENCHMARK(BM_OrderedJsonParse)->Arg(kBpe)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
