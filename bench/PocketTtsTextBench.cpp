// PocketTTS text preparation: chunkTextWithMetadata plus one encode per
// normalised chunk, as the synthesis driver does, with a realistic unigram
// model (4001 pieces: byte pieces, letters, and word and subword pieces with
// Zipf-distributed scores) on 100, 1,000 and 5,000-word texts, with and
// without a voice position. "per_80ms_frame" is the time of one call as a
// multiple of one 80 ms audio frame; "punctuated:0" is one sentence without
// any punctuation, which only the word packer can cut. Also load(from:) of a pack with the
// 16 MB text table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <set>

#include "bench/AllocationCounter.hpp"
#include "bench/VocabularyBenchWords.hpp"
#include "tests/support/PocketTtsModels.hpp"
#include "tests/support/SentencePieceModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace {

using zuruduve::PocketTtsSynthesizer;

const std::string kMarker = "\xE2\x96\x81";

std::string realisticModel() {
    testsupport::SentencePieceModelWriter w;
    w.trainerSpec();
    w.piece("<unk>", 0.0f, 2).piece("<s>", 0.0f, 3).piece("</s>", 0.0f, 3);
    w.bytePieces(0.0f);
    std::vector<std::string> pieces{kMarker};
    for (char c = 'a'; c <= 'z'; ++c) {
        pieces.emplace_back(1, c);
        pieces.emplace_back(1, static_cast<char>(c - 'a' + 'A'));
        pieces.push_back(kMarker + std::string(1, c));
        pieces.push_back(kMarker + std::string(1, static_cast<char>(c - 'a' + 'A')));
    }
    for (char c : std::string(".,;:!?'\"-0123456789")) pieces.emplace_back(1, c);
    // Words and word pieces: whole words with the marker, and their
    // beginnings and endings, until the vocabulary holds 4001 pieces.
    std::set<std::string> seen(pieces.begin(), pieces.end());
    const auto words = vocabbench::pseudoWords(20000, 3);
    for (std::size_t i = 0; pieces.size() + 3 + 256 < 4001 && i < words.size(); ++i) {
        const std::string& word = words[i];
        for (const std::string& p : {kMarker + word, kMarker + word.substr(0, 4), word.substr(word.size() / 2)})
            if (pieces.size() + 3 + 256 < 4001 && seen.insert(p).second) pieces.push_back(p);
    }
    for (std::size_t rank = 0; rank < pieces.size(); ++rank)
        w.piece(pieces[rank], -std::log(static_cast<float>(rank + 2)) - 2.0f);  // Zipf: score = -log rank
    w.normalizerSpec();
    return w.bytes();
}

const zuruduve::SentencePieceTokenizer& tokenizer() {
    static const zuruduve::SentencePieceTokenizer t(realisticModel());
    return t;
}

std::string text(int words, bool punctuated = true) {
    const auto vocabulary = vocabbench::pseudoWords(3000, 5);
    std::mt19937 rng(9);
    std::string out;
    for (int i = 0; i < words; ++i) {
        std::string w = vocabulary[rng() % vocabulary.size()];
        if (i % 14 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        if (i) out += ' ';
        out += w;
        if (!punctuated) continue;
        if (i % 14 == 13)
            out += '.';
        else if (i % 5 == 4)
            out += ',';
    }
    return out + ".";
}

void BM_ChunkAndEncode(benchmark::State& state) {
    const int words = static_cast<int>(state.range(0));
    const bool withVoice = state.range(1) != 0;
    const std::string input = text(words, state.range(2) != 0);
    // A shipped voice of 125 positions, as the driver sees it.
    const std::optional<std::int64_t> position = withVoice ? std::optional<std::int64_t>(125) : std::nullopt;
    const int maxTokens = PocketTtsSynthesizer::effectiveMaxTokensPerChunk(512, position.value_or(0));
    const auto& t = tokenizer();
    std::size_t chunks = 0, tokens = 0;
    long allocations = 0;
    std::chrono::duration<double> elapsed{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const long before = benchsupport::allocationCount();
        const auto list = PocketTtsSynthesizer::chunkTextWithMetadata(input, t, maxTokens, std::min(maxTokens, 50),
                                                                       position, zuruduve::PocketTtsLanguage::english);
        for (const auto& chunk : list) {
            const auto normalized = PocketTtsSynthesizer::normalizeText(chunk.text, chunk.isMidSentence,
                                                                        zuruduve::PocketTtsLanguage::english);
            tokens += t.encode(normalized.text).size();
        }
        chunks += list.size();
        allocations += benchsupport::allocationCount() - before;
        elapsed += std::chrono::steady_clock::now() - start;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["chunks"] = static_cast<double>(chunks) / n;
    state.counters["tokens"] = static_cast<double>(tokens) / n;
    state.counters["allocs"] = static_cast<double>(allocations) / n;
    state.counters["per_word"] = benchmark::Counter(n * words, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_80ms_frame"] = elapsed.count() / n / 0.080;
}
BENCHMARK(BM_ChunkAndEncode)
    ->ArgsProduct({{100, 1000, 5000}, {0, 1}, {1}})
    ->Args({1000, 1, 0})  // one run-on sentence: split at word boundaries only
    ->ArgNames({"words", "voice", "punctuated"})
    ->Unit(benchmark::kMillisecond);

void BM_EncodeSentence(benchmark::State& state) {
    const std::string sentence = text(20);
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer().encode(sentence));
    state.counters["per_word"] = benchmark::Counter(static_cast<double>(state.iterations()) * 20,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeSentence)->Unit(benchmark::kMicrosecond);

void BM_LoadPack(benchmark::State& state) {
    testsupport::TempDirectory dir{"bench-pockettts"};
    testsupport::PocketTtsModels::Pack pack;
    pack.tableRows = 4001;
    pack.tokenizerModel = realisticModel();
    testsupport::PocketTtsModels::writeConstants(dir.path(), pack);
    for (auto _ : state) benchmark::DoNotOptimize(zuruduve::PocketTtsConstantsLoader::load(dir.path()));
}
BENCHMARK(BM_LoadPack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
