#pragma once
// Multilingual Chatterbox test bundles at small dimensions, with the real
// file and feature names, written to a folder or served by FakeHub:
//
// - prefill: "inputs_embeds" fp32 [2, prefill, hidden], "input_len" int32
//   [1] -> "logits" [2, 8194] spiking at `firstToken`, "align_attn"
//   [3, 2, context] (zeros), "kv_k"/"kv_v" [layers, 2, heads, context,
//   headDim] (fp32 or fp16) holding layer + position / 1000 (+ 0.5 for V);
// - decode (stateful, ios18): "inputs_embeds" [2, 1, hidden], "cur_len"
//   int32 [1] and fp16 states "kv_k_<i>"/"kv_v_<i>" [2, heads, context,
//   headDim], the step's row written at cur_len by slice_update ->
//   "logits" [2, 8194] spiking at speech token (tokenBase + cur_len) mod
//   6561 (6561 at cur_len == specialAt) and, from cur_len >= eosAt, higher
//   at 6562; "align_attn" [3, context] a one at min(cur_len - alignShift,
//   alignMax);
// - flow: "tokens" int32 [1, B], "token_len", "prompt_len", "prompt_feat"
//   [1, 2B, 80], "embedding" [1, 192], "z" [1, 80, 2B] -> "mel" [1, 80, 2B]
//   whose frames 2j and 2j + 1 hold tokens[j] (+ z / 1000);
// - vocoder: "mel", "phase_vec" [1, 9, 1], "noise" [1, 9, 960B] -> "audio"
//   [1, 960B], mel channel 0 repeated 480 times per frame, + noise / 1000;
// - tables/tables.safetensors, tables/voice-default.safetensors and the
//   tokenizer JSON (letters, "[SPACE]", "[UNK]", language tags; merges
//   "h i" and "t h").
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace testsupport {

class FakeHub;
struct ByteLevelBpeFiles;

struct ChatterboxTestModels {
    static zuruduve::ChatterboxConstants::Dims tinyDims();

    struct Options {
        zuruduve::ChatterboxConstants::Dims dims = tinyDims();
        int condRows = 4;
        int promptTokens = 3;
        bool fp16Cache = false;
        int firstToken = 100;
        int tokenBase = 200;
        int eosAt = 1 << 20;
        int specialAt = -1;
        int alignShift = 0;
        int alignMax = 1 << 20;
        // Guidance rows (2) and scores per row (8194); the Nano models have
        // one row of 6563 scores, given as a plain [6563] vector, and no
        // "align_attn".
        int rows = 2;
        std::int64_t vocab = zuruduve::ChatterboxConstants::outputVocabSize;
        bool alignAttn = true;
        // Cheap models at production size: the prefill's caches are one fill
        // value (0.25) instead of the layer and position pattern, and the
        // decode model declares its states without touching them.
        bool cheap = false;
    };

    // Production dimensions, 34 conditioning rows, 150 prompt tokens, cheap models.
    static Options productionCheap();

    static std::filesystem::path writePrefill(const std::filesystem::path& folder, const Options& o);
    static std::filesystem::path writeDecode(const std::filesystem::path& folder, const Options& o);
    static std::filesystem::path writeFlow(const std::filesystem::path& folder, const Options& o);
    static std::filesystem::path writeVocoder(const std::filesystem::path& folder, const Options& o);

    static std::string tablesFile(const Options& o);
    static std::string voiceFile(const Options& o);
    static std::string tokenizerJson();
    // The id of a symbol of tokenizerJson().
    static std::int64_t tokenId(const std::string& symbol);

    using Files = std::map<std::string, std::string>;  // path inside the bundle folder -> bytes
    // Every file of a multilingual bundle.
    static Files bundleFiles(const Options& o);
    // Writes the bundle into `repoDir`.
    static void writeBundle(const std::filesystem::path& repoDir, const Options& o);
    // Serves the bundle as the hub repository of the multilingual engine.
    static void serveBundle(FakeHub& hub, const Options& o);

    // A Nano bundle for loading: placeholder stage models of both
    // capacities, "text_emb" [50276, hidden] and "speech_emb" [6563, hidden],
    // a voice of `promptTokens` tokens and `promptFrames` feature rows, and
    // the three tokenizer files.
    struct NanoOptions {
        int hidden = 4;
        int promptTokens = 3;
        int promptFrames = 6;
    };
    static Files nanoBundleFiles(const NanoOptions& o);

    // Nano bundles that speak: the prefill, decode, flow and vocoder above
    // with one guidance row of 6563 scores and no "align_attn", the flow and
    // vocoder of both capacities (extended buckets twice the standard ones),
    // "text_emb" [50276, hidden], "speech_emb" [6563, hidden], the voice and
    // the byte-level tokenizer files of nanoTokenizer().
    static zuruduve::ChatterboxConstants::Dims tinyNanoDims();  // buckets 20 / 40
    static zuruduve::ChatterboxConstants::Dims extendedDims(zuruduve::ChatterboxConstants::Dims standard);
    static Options nano();
    // Production Nano dimensions, 34 conditioning rows, 150 prompt tokens, cheap models.
    static Options nanoProductionCheap();
    // Letters of both cases, punctuation, " " and " x" for every letter x (merged from
    // " " and x), and the added token "[laugh]" (90).
    static ByteLevelBpeFiles nanoTokenizer();
    static std::string nanoTablesFile(const Options& o);
    static Files nanoSpeakingFiles(const Options& o);
    static void serveNano(FakeHub& hub, const Options& o);
    static void writeFiles(const std::filesystem::path& repoDir, const Files& files);
    // Every file below `dir`, by relative path.
    static Files readTree(const std::filesystem::path& dir);
    static void serveFiles(FakeHub& hub, const std::string& repo, Files files);
};

}  // namespace testsupport
