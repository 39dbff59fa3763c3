#pragma once
// NeuTTS test bundles at small dimensions, with the real file and feature
// names, written to a folder or served by FakeHub:
//
// - prefill: "input_ids" int32 [1, prefill], "input_len" int32 [1] ->
//   "logits_last" [1, vocab] (fp32, fp16 or, to test refusals, int32)
//   spiking at <|speech_0|> + firstCode, "kv_k"/"kv_v" fp32 (or int32)
//   [kvLayers, heads, context, headDim] filled with 0.25;
// - decode (stateful): "input_ids" int32 [1, 1], "cur_len" int32 [1], fp16
//   states "kv_k_<i>"/"kv_v_<i>" [1, heads, stateContext, headDim] ->
//   "logits" [1, vocab] spiking at <|speech_0|> + (codeBase + cur_len) mod
//   speechCodes (or at the text id of "a" without `speech`), and from
//   cur_len >= eosAt higher at <|SPEECH_GENERATION_END|>;
// - codec: "codes" int32 [1, n], n from 1 to the code cap -> "audio"
//   [1, 480 n], each code's value repeated 480 times;
// - tokenizer.json (letters of both cases, punctuation, " " and " x",
//   the markers, the seven emotion tags, <|speech_0|> and the speech
//   tokens after it) and samples/<speaker>.json for the four speakers.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace testsupport {

class FakeHub;
struct ByteLevelBpeFiles;

struct NeuTtsTestModels {
    static constexpr std::int64_t speech0 = 256;     // id of <|speech_0|>
    static constexpr std::int64_t speechCodes = 64;  // speech tokens in the vocabulary
    static constexpr std::int64_t vocab = speech0 + speechCodes;
    static constexpr std::int64_t endToken = 203;    // <|SPEECH_GENERATION_END|>

    static zuruduve::ChatterboxConstants::Dims tinyDims();

    struct Options {
        zuruduve::ChatterboxConstants::Dims dims = tinyDims();
        std::string logitsType = "fp32";
        std::string kvType = "fp32";
        int kvLayers = -1;      // -1: dims.layerCount
        int stateContext = -1;  // -1: dims.maxContext
        int firstCode = 5;
        int codeBase = 10;
        int eosAt = 1 << 20;
        bool speech = true;
        int referenceCodes = 4;  // codes of every speaker file
        // Production-size logits over <|speech_0|> + 65536 ids.
        std::int64_t vocabSize = vocab;
    };
    static Options productionCheap();

    static std::filesystem::path writePrefill(const std::filesystem::path& folder, const Options& o);
    static std::filesystem::path writeDecode(const std::filesystem::path& folder, const Options& o);
    static std::filesystem::path writeCodec(const std::filesystem::path& folder, const Options& o);

    static ByteLevelBpeFiles tokenizer();
    static std::string tokenizerJson();
    // {"codes": [1, 2, ...], "text": "Hi."}
    static std::string speakerFile(int codes);

    using Files = std::map<std::string, std::string>;
    static Files bundleFiles(const Options& o);
    static void writeBundle(const std::filesystem::path& repoDir, const Options& o);
    static void serveBundle(FakeHub& hub, const Options& o);
};

}  // namespace testsupport
