/*
 * Builds the NeuTTS fakes as small computation graphs whose outputs follow from simple arithmetic,
 * so a test can predict each token and sample. The prefill graph peaks at a fixed first code, the
 * decode graph derives the next token from cur_len alone, and the codec graph repeats each code
 * value as audio. bundleFiles gathers the three models, the tokenizer and the speaker files into
 * one in-memory map, which writeBundle puts on disk and serveBundle hands to the fake hub. Token
 * ids must agree between the graphs and the tokenizer, which is why they share speech0,
 * speechCodes and endToken.
 */
#include "tests/support/NeuTtsTestModels.hpp"

#include "tests/support/ByteLevelBpeFiles.hpp"
#include "tests/support/ChatterboxTestModels.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsConstants.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsPrompt.hpp"

namespace testsupport {

namespace fs = std::filesystem;
namespace names = zuruduve::ModelNames::NeuTts;

namespace {

std::vector<std::int32_t> iota(std::int64_t n) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i);
    return v;
}

// All zeros but for one element. `at` is used as an index without a check, so it must lie in [0,
// n).
std::vector<float> spike(std::int64_t n, std::int64_t at, float value) {
    std::vector<float> v(static_cast<std::size_t>(n), 0.0f);
    v[static_cast<std::size_t>(at)] = value;
    return v;
}

// A [1] fp32 zero computed from an int32 input.
MilValue zeroOf(ModelWriter& w, const MilValue& intInput) {
    // Multiplying by zero makes the logits depend on a model input in the graph while leaving
    // their values unchanged.
    auto f = w.op("cast", {{"x", intInput}, {"dtype", w.string("fp32")}}, "fp32", {1});
    return w.op("mul", {{"x", f}, {"y", w.scalar(0.0f)}}, "fp32", {1});
}

}  // namespace

// Starts from the production dimensions, so a field not set here keeps its production value. A
// full 32-token prefill leaves 96 - 32 = 64 context positions, as many as the codec's code cap.
zuruduve::ChatterboxConstants::Dims NeuTtsTestModels::tinyDims() {
    zuruduve::ChatterboxConstants::Dims d = zuruduve::NeuTtsConstants::dims();
    d.layerCount = 2;
    d.kvHeads = 2;
    d.headDim = 4;
    d.prefillLength = 32;
    d.maxContext = 96;
    d.maxCodecCodes = 64;
    return d;
}

// Production shapes without production weights: the logits widen to the whole codebook, but the
// graphs remain a few constants and element-wise steps. Decoded codes still wrap at speechCodes.
NeuTtsTestModels::Options NeuTtsTestModels::productionCheap() {
    Options o;
    o.dims = zuruduve::NeuTtsConstants::dims();
    o.vocabSize = speech0 + zuruduve::NeuTtsConstants::codebookSize;
    o.logitsType = "fp16";
    return o;
}

fs::path NeuTtsTestModels::writePrefill(const fs::path& folder, const Options& o) {
    const auto& d = o.dims;
    ModelWriter w("ios18", ModelWriter::Style::modern);
    w.input("input_ids", "int32", {1, d.prefillLength});
    auto len = w.input("input_len", "int32", {1});
    auto zero = zeroOf(w, len);
    const std::int64_t v = o.vocabSize;
    // With the default firstCode of 5 the peak is at id 256 + 5 = 261, whatever the prompt holds.
    auto c = w.constant("logits_const", "fp32", {1, v}, spike(v, speech0 + o.firstCode, 30.0f));
    // The feature name belongs to the last operation. For fp32 that is this add; for other types
    // the add stays unnamed and the cast below takes the name.
    auto logits = w.op("add", {{"x", c}, {"y", zero}}, "fp32", {1, v}, o.logitsType == "fp32" ? "logits_last" : "");
    if (o.logitsType != "fp32")
        logits = w.op("cast", {{"x", logits}, {"dtype", w.string(o.logitsType)}}, o.logitsType, {1, v}, "logits_last");
    w.output(logits);
    // A negative kvLayers follows the dimensions; another value gives the caches a layer count
    // that can disagree with the decode model.
    const int layers = o.kvLayers < 0 ? d.layerCount : o.kvLayers;
    const std::vector<std::int32_t> shape{layers, d.kvHeads, d.maxContext, d.headDim};
    const std::vector<std::int64_t> shape64(shape.begin(), shape.end());
    for (const char* name : {"kv_k", "kv_v"}) {
        if (o.kvType == "fp32") {
            w.output(w.op("fill", {{"shape", w.ints(shape)}, {"value", w.scalar(0.25f)}}, "fp32", shape64, name));
        } else {
            // 0.25 is exact in fp16, while a cast to int32 turns it into 0.
            auto f = w.op("fill", {{"shape", w.ints(shape)}, {"value", w.scalar(0.25f)}}, "fp32", shape64);
            w.output(w.op("cast", {{"x", f}, {"dtype", w.string(o.kvType)}}, o.kvType, shape64, name));
        }
    }
    return w.write(folder);
}

fs::path NeuTtsTestModels::writeDecode(const fs::path& folder, const Options& o) {
    const auto& d = o.dims;
    const std::int64_t v = o.vocabSize;
    const std::int64_t ctx = o.stateContext < 0 ? d.maxContext : o.stateContext;
    // Core ML model state needs the iOS 18 target, and the caches below are declared as state.
    ModelWriter w("ios18", ModelWriter::Style::modern);
    w.input("input_ids", "int32", {1, 1});
    auto cur = w.input("cur_len", "int32", {1});
    // The states are declared for their names and shapes; no operation here reads or updates them,
    // so a step's logits depend on cur_len alone.
    for (int l = 0; l < d.layerCount; ++l)
        for (const char* prefix : {"kv_k_", "kv_v_"}) w.stateInput(prefix + std::to_string(l), "fp16", {1, d.kvHeads, ctx, d.headDim});
    auto ids = w.constantInts("ids", "int32", {v}, iota(v));
    // Speech: <|speech_0|> + (codeBase + cur_len) mod speechCodes; else the id of "a" (1).
    auto shifted = w.op("add", {{"x", cur}, {"y", w.scalarInt(o.codeBase)}}, "int32", {1});
    // With codeBase 10, cur_len 32 gives code 42 and token 256 + 42 = 298; cur_len 60 wraps to 70
    // mod 64 = 6, token 262.
    auto code = w.op("mod", {{"x", shifted}, {"y", w.scalarInt(static_cast<std::int32_t>(speechCodes))}}, "int32", {1});
    // The speech switch is baked in as arithmetic: without speech the code is multiplied by 0 and
    // the next add yields id 1 at every step.
    auto scaled = w.op("mul", {{"x", code}, {"y", w.scalarInt(o.speech ? 1 : 0)}}, "int32", {1});
    auto token = w.op("add", {{"x", scaled}, {"y", w.scalarInt(o.speech ? static_cast<std::int32_t>(speech0) : 1)}},
                      "int32", {1});
    // Comparing all ids with the single token broadcasts to a one-hot row, which is then scaled to
    // a peak of 30.
    auto hot = w.op("equal", {{"x", ids}, {"y", token}}, "bool", {v});
    auto hotF = w.op("cast", {{"x", hot}, {"dtype", w.string("fp32")}}, "fp32", {v});
    auto tokenPart = w.op("mul", {{"x", hotF}, {"y", w.scalar(30.0f)}}, "fp32", {v});
    // From eosAt on, the end token scores 60 and beats the speech peak of 30. The two never share
    // an id, as the token is 1 or at least 256 and the end token is 203. The default eosAt, 1 <<
    // 20, lies far beyond the tiny context.
    auto late = w.op("greater_equal", {{"x", cur}, {"y", w.scalarInt(o.eosAt)}}, "bool", {1});
    auto lateF = w.op("cast", {{"x", late}, {"dtype", w.string("fp32")}}, "fp32", {1});
    auto eosConst = w.constant("eos", "fp32", {v}, spike(v, endToken, 60.0f));
    auto eosPart = w.op("mul", {{"x", eosConst}, {"y", lateF}}, "fp32", {v});
    auto sum = w.op("add", {{"x", tokenPart}, {"y", eosPart}}, "fp32", {v});
    const bool cast = o.logitsType != "fp32";
    auto logits = w.op("reshape", {{"x", sum}, {"shape", w.ints({1, static_cast<std::int32_t>(v)})}}, "fp32", {1, v},
                       cast ? "" : "logits");
    if (cast) logits = w.op("cast", {{"x", logits}, {"dtype", w.string(o.logitsType)}}, o.logitsType, {1, v}, "logits");
    w.output(logits);
    return w.write(folder);
}

fs::path NeuTtsTestModels::writeCodec(const fs::path& folder, const Options& o) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto codes = w.input("codes", "int32", {1, -1});
    w.rangeDims("codes", {{1, 1}, {1, o.dims.maxCodecCodes}});
    auto f = w.op("cast", {{"x", codes}, {"dtype", w.string("fp32")}}, "fp32", {1, -1});
    auto col = w.op("reshape", {{"x", f}, {"shape", w.ints({1, -1, 1})}}, "fp32", {1, -1, 1});
    // The trailing axis of size 1 is what gets repeated, so flattening keeps each code's 480
    // samples together: codes 5, 9 become 480 samples of 5.0, then 480 of 9.0.
    auto rep = w.op("tile", {{"x", col}, {"reps", w.ints({1, 1, 480})}}, "fp32", {1, -1, 480});
    w.output(w.op("reshape", {{"x", rep}, {"shape", w.ints({1, -1})}}, "fp32", {1, -1}, "audio"));
    return w.write(folder);
}

ByteLevelBpeFiles NeuTtsTestModels::tokenizer() {
    ByteLevelBpeFiles f = ChatterboxTestModels::nanoTokenizer();
    // Replaces the base tokenizer's added tokens. Markers take 200 to 203, emotions count up from
    // 210 and must stay below 256, where the speech tokens begin.
    f.added = {{"<|TEXT_PROMPT_START|>", 200}, {"<|TEXT_PROMPT_END|>", 201}, {"<|SPEECH_GENERATION_START|>", 202},
               {"<|SPEECH_GENERATION_END|>", endToken}};
    std::int64_t id = 210;
    for (const auto& e : zuruduve::NeuTtsConstants::emotions()) {
        std::string tag;
        // std::toupper is undefined for negative values, hence the cast through unsigned char.
        for (char c : e) tag += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        f.added.push_back({"<|" + tag + "|>", id++});
    }
    for (std::int64_t k = 0; k < speechCodes; ++k) f.added.push_back({"<|speech_" + std::to_string(k) + "|>", speech0 + k});
    return f;
}

std::string NeuTtsTestModels::tokenizerJson() { return tokenizer().tokenizerJson(); }

// Encodes through the library's own SpeakerReference, so the file follows the format that type
// writes. Codes start at 1, and a count of 0 gives an empty list.
std::string NeuTtsTestModels::speakerFile(int codes) {
    zuruduve::NeuTtsPrompt::SpeakerReference r;
    for (int i = 0; i < codes; ++i) r.codes.push_back(i + 1);
    r.text = "Hi.";
    return r.encode();
}

NeuTtsTestModels::Files NeuTtsTestModels::bundleFiles(const Options& o) {
    // The model writer works on paths, so the models go to a temporary folder first and are read
    // back into the map before the function returns.
    TempDirectory dir;
    writePrefill(dir / names::prefillFile, o);
    writeDecode(dir / names::decodeFile, o);
    writeCodec(dir / names::codecFile, o);
    Files files = ChatterboxTestModels::readTree(dir.path());
    files[names::tokenizerFile] = tokenizerJson();
    for (const auto& s : zuruduve::NeuTtsConstants::speakers())
        files["samples/" + s + ".json"] = speakerFile(o.referenceCodes);
    return files;
}

void NeuTtsTestModels::writeBundle(const fs::path& repoDir, const Options& o) {
    ChatterboxTestModels::writeFiles(repoDir, bundleFiles(o));
}

void NeuTtsTestModels::serveBundle(FakeHub& hub, const Options& o) {
    ChatterboxTestModels::serveFiles(hub, zuruduve::Repo(zuruduve::Repo::neuTts).remotePath(), bundleFiles(o));
}

}  // namespace testsupport
