/*
 * Builds small speech synthesis models and the table, voice and tokenizer files around them, with
 * outputs that follow simple arithmetic. Prefill supplies the first token and the caches, decode
 * turns the current length into the next token, flow spreads each token over two mel frames, and
 * the vocoder holds each frame for 480 samples, so a token can be read back from the audio.
 * Options carries the sizes shared by all stages, which have to agree. Bundles are gathered in
 * memory as path and bytes, then written to a folder or served from a fake hub.
 */
#include "tests/support/ChatterboxTestModels.hpp"

#include <nlohmann/json.hpp>

#include "tests/support/ByteLevelBpeFiles.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/SafetensorsWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "zuruduve/Repo.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using zuruduve::ChatterboxConstants;

namespace {


// A [1] fp32 zero computed from an int32 input, so constant outputs are
// still results of the program.
MilValue zeroOf(ModelWriter& w, const MilValue& intInput) {
    auto f = w.op("cast", {{"x", intInput}, {"dtype", w.string("fp32")}}, "fp32", {1});
    return w.op("mul", {{"x", f}, {"y", w.scalar(0.0f)}}, "fp32", {1});
}

// Zeros with `value` in column `at` of each row, so `at` wins in every row. spike(2, 4, 1, 30)
// gives 0 30 0 0, 0 30 0 0.
std::vector<float> spike(std::int64_t rows, std::int64_t vocab, std::int64_t at, float value) {
    std::vector<float> v(static_cast<std::size_t>(rows * vocab), 0.0f);
    for (std::int64_t r = 0; r < rows; ++r) v[static_cast<std::size_t>(r * vocab + at)] = value;
    return v;
}

// Scores of one row per guidance row ([rows, vocab]), or a plain [vocab]
// vector for the one-row Nano models.
std::vector<std::int64_t> logitsShape(const ChatterboxTestModels::Options& o) {
    if (o.rows == 1) return {o.vocab};
    return {o.rows, o.vocab};
}


// The order fixes the ids: vocabJson and tokenizerJson both number this list from 100, so "ar" is
// 100, "en" 104 and "tr" 117. A new entry in the middle shifts those after it in both places.
const char* kLanguages[] = {"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                            "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};

nlohmann::ordered_json vocabJson() {
    nlohmann::ordered_json v;
    v["[UNK]"] = 1;
    v["[SPACE]"] = 2;
    // Letters take 10 ... 35 and the punctuation 36 ... 41, which stays clear of the merged pairs
    // at 60 and 61 and the languages from 100.
    int id = 10;
    for (char c = 'a'; c <= 'z'; ++c) v[std::string(1, c)] = id++;
    for (const char* p : {".", ",", "!", "?", "-", "'"}) v[p] = id++;
    v["hi"] = 60;
    v["th"] = 61;
    id = 100;
    for (const char* l : kLanguages) v[std::string("[") + l + "]"] = id++;
    return v;
}

}  // namespace

// Two relations have to hold when these change: kvHeads x headDim equals hiddenSize (2 x 4 = 8),
// because decode reshapes an embedding into a cache row, and melFrameBucket is twice
// flowTokenBucket (80 = 2 x 40), because flow makes two frames per token.
ChatterboxConstants::Dims ChatterboxTestModels::tinyDims() {
    ChatterboxConstants::Dims d;
    d.layerCount = 2;
    d.kvHeads = 2;
    d.headDim = 4;
    d.hiddenSize = 8;
    d.prefillLength = 24;
    d.maxContext = 64;
    d.flowTokenBucket = 40;
    d.melFrameBucket = 80;
    return d;
}

// Full production shapes, with `cheap` replacing the large cache constants by fills and leaving
// the decode states untouched.
ChatterboxTestModels::Options ChatterboxTestModels::productionCheap() {
    Options o;
    o.dims = ChatterboxConstants::production();
    o.condRows = ChatterboxConstants::condLength;
    o.promptTokens = 150;
    o.cheap = true;
    return o;
}

// The embeddings are declared but not read: the logits favour firstToken whatever the prompt is,
// and the caches hold a fixed pattern.
fs::path ChatterboxTestModels::writePrefill(const fs::path& folder, const Options& o) {
    const auto& d = o.dims;
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const std::int64_t rows = o.rows, vocab = o.vocab;
    w.input("inputs_embeds", "fp32", {rows, d.prefillLength, d.hiddenSize});
    auto len = w.input("input_len", "int32", {1});
    auto zero = zeroOf(w, len);
    auto logitsConst = w.constant("logits_const", "fp32", logitsShape(o), spike(rows, vocab, o.firstToken, 30.0f));
    w.output(w.op("add", {{"x", logitsConst}, {"y", zero}}, "fp32", logitsShape(o), "logits"));
    const std::int64_t ctx = d.maxContext;
    if (o.alignAttn) {
        // All zeros, 3 x 2 x ctx values, so prefill's alignment has no peak.
        auto alignConst =
            w.constant("align_const", "fp32", {3, 2, ctx}, std::vector<float>(static_cast<std::size_t>(6 * ctx)));
        w.output(w.op("add", {{"x", alignConst}, {"y", zero}}, "fp32", {3, 2, ctx}, "align_attn"));
    }
    const std::vector<std::int64_t> kvShape{d.layerCount, rows, d.kvHeads, ctx, d.headDim};
    // A fill makes the cache when the model runs, so no full-size array has to be built and
    // stored. This branch yields fp16 whatever fp16Cache says.
    for (int kv = 0; kv < 2 && o.cheap; ++kv) {
        std::vector<std::int32_t> dims(kvShape.begin(), kvShape.end());
        w.output(w.op("fill", {{"shape", w.ints(dims)}, {"value", w.scalar(0.25f)}}, "fp16", kvShape, kv == 0 ? "kv_k" : "kv_v"));
    }
    // Each value tells its layer, position and cache: layer 1, position 20 holds 1.02 in kv_k and
    // 1.52 in kv_v. Rows, heads and elements do not change it. The loops nest in the order of
    // kvShape, which is how the flat constant is laid out.
    for (int kv = 0; kv < 2 && !o.cheap; ++kv) {
        std::vector<float> values;
        values.reserve(static_cast<std::size_t>(d.layerCount * d.layerElements(o.rows)));
        for (int l = 0; l < d.layerCount; ++l)
            for (int b = 0; b < rows; ++b)
                for (int h = 0; h < d.kvHeads; ++h)
                    for (int p = 0; p < ctx; ++p)
                        for (int e = 0; e < d.headDim; ++e)
                            values.push_back(static_cast<float>(l) + static_cast<float>(p) / 1000.0f + 0.5f * kv);
        const std::string name = kv == 0 ? "kv_k" : "kv_v";
        auto c = w.constant(name + "_const", "fp32", kvShape, values);
        // The output name belongs to the last operation. With fp16Cache the sum stays unnamed and
        // the cast takes the name, so it is not used twice.
        auto sum = w.op("add", {{"x", c}, {"y", zero}}, "fp32", kvShape, o.fp16Cache ? "" : name);
        if (o.fp16Cache) sum = w.op("cast", {{"x", sum}, {"dtype", w.string("fp16")}}, "fp16", kvShape, name);
        w.output(sum);
    }
    return w.write(folder);
}

// One step: it stores the embedding in each cache at position cur_len, then derives the logits
// from cur_len alone. The cache contents never reach an output, so they are checked through the
// states.
fs::path ChatterboxTestModels::writeDecode(const fs::path& folder, const Options& o) {
    const auto& d = o.dims;
    const std::int64_t ctx = d.maxContext;
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const std::int64_t rows = o.rows, kVocab = o.vocab;
    const auto rows32 = static_cast<std::int32_t>(rows);
    auto embeds = w.input("inputs_embeds", "fp32", {rows, 1, d.hiddenSize});
    auto cur = w.input("cur_len", "int32", {1});
    const std::vector<std::int64_t> stateShape{rows, d.kvHeads, ctx, d.headDim};
    const std::vector<std::int64_t> rowShape{rows, d.kvHeads, 1, d.headDim};
    // These stay empty in cheap mode; the `continue` in the layer loop is what keeps them from
    // being dereferenced there.
    std::optional<MilValue> row, begin, end;
    if (!o.cheap) {
        auto half = w.op("cast", {{"x", embeds}, {"dtype", w.string("fp16")}}, "fp16", {rows, 1, d.hiddenSize});
        // The embedding itself becomes the cache row, split over the heads: with 2 heads of 4,
        // elements 0 ... 3 go to head 0 and 4 ... 7 to head 1.
        row = w.op("reshape", {{"x", half}, {"shape", w.ints({rows32, d.kvHeads, 1, d.headDim})}}, "fp16", rowShape);
        auto next = w.op("add", {{"x", cur}, {"y", w.scalarInt(1)}}, "int32", {1});
        // The bounds depend on an input, so they are assembled inside the program. For cur_len 24,
        // begin is [0, 0, 24, 0] and end is [0, 0, 25, 0].
        begin = w.op("concat", {{"values", std::vector<MilValue>{w.ints({0, 0}), cur, w.ints({0})}}, {"axis", w.scalarInt(0)},
                                {"interleave", w.boolean(false)}},
                     "int32", {4});
        end = w.op("concat", {{"values", std::vector<MilValue>{w.ints({0, 0}), next, w.ints({0})}}, {"axis", w.scalarInt(0)},
                              {"interleave", w.boolean(false)}},
                   "int32", {4});
    }
    for (int l = 0; l < d.layerCount; ++l)
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            auto s = w.stateInput(prefix + std::to_string(l), "fp16", stateShape);
            // The state is already declared at this point, so a cheap model has the same states as
            // a full one but neither reads nor writes them.
            if (o.cheap) continue;
            auto old = w.op("read_state", {{"input", s}}, "fp16", stateShape);
            auto updated = w.op("slice_update",
                                {{"x", old},
                                 {"update", *row},
                                 {"begin", *begin},
                                 {"end", *end},
                                 {"begin_mask", w.bools({true, true, false, true})},
                                 {"end_mask", w.bools({true, true, false, true})}},
                                "fp16", stateShape);
            // Without this the update would stay a temporary value and the next step would see the
            // old cache.
            w.opN("write_state", {{"data", updated}, {"input", s}}, {});
        }
    // Logits: a spike at this step's token, and a higher one at 6562 from eosAt.
    auto iota = w.constantInts("ids", "int32", {kVocab}, [&] {
        std::vector<std::int32_t> v(static_cast<std::size_t>(kVocab));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i);
        return v;
    }());
    auto shifted = w.op("add", {{"x", cur}, {"y", w.scalarInt(o.tokenBase)}}, "int32", {1});
    // Successive lengths give successive tokens, starting again at 0 when the sum reaches
    // speechVocabSize. With tokenBase 0, cur_len 24 gives token 24.
    auto token = w.op("mod", {{"x", shifted}, {"y", w.scalarInt(ChatterboxConstants::speechVocabSize)}}, "int32", {1});
    // A negative specialAt turns this off. Otherwise the step at exactly that length yields the
    // start token in place of its regular one.
    if (o.specialAt >= 0) {
        auto isSpecial = w.op("equal", {{"x", cur}, {"y", w.scalarInt(o.specialAt)}}, "bool", {1});
        token = w.op("select", {{"cond", isSpecial}, {"a", w.ints({ChatterboxConstants::startSpeechToken})}, {"b", token}},
                     "int32", {1});
    }
    // Comparing all ids with the one token gives a one-hot vector, which is then scaled to 30.
    auto hot = w.op("equal", {{"x", iota}, {"y", token}}, "bool", {kVocab});
    auto hotF = w.op("cast", {{"x", hot}, {"dtype", w.string("fp32")}}, "fp32", {kVocab});
    auto tokenPart = w.op("mul", {{"x", hotF}, {"y", w.scalar(30.0f)}}, "fp32", {kVocab});
    // From eosAt on, the stop token's 60 is added beside the regular 30. The highest score is then
    // the stop token, while the regular token keeps its own score.
    auto late = w.op("greater_equal", {{"x", cur}, {"y", w.scalarInt(o.eosAt)}}, "bool", {1});
    auto lateF = w.op("cast", {{"x", late}, {"dtype", w.string("fp32")}}, "fp32", {1});
    auto eosConst = w.constant("eos", "fp32", {kVocab}, spike(1, kVocab, ChatterboxConstants::stopSpeechToken, 60.0f));
    auto eosPart = w.op("mul", {{"x", eosConst}, {"y", lateF}}, "fp32", {kVocab});
    auto one = w.op("add", {{"x", tokenPart}, {"y", eosPart}}, "fp32", {kVocab});
    if (rows == 1) {
        // The identity only gives the result its output name; the one-row form stays a plain
        // vector, as in prefill.
        w.output(w.op("identity", {{"x", one}}, "fp32", {kVocab}, "logits"));
    } else {
        auto oneRow = w.op("reshape", {{"x", one}, {"shape", w.ints({1, static_cast<std::int32_t>(kVocab)})}}, "fp32", {1, kVocab});
        // All guidance rows get the same scores, so the difference between rows is zero.
        w.output(w.op("tile", {{"x", oneRow}, {"reps", w.ints({rows32, 1})}}, "fp32", {rows, kVocab}, "logits"));
    }
    if (!o.alignAttn) return w.write(folder);
    // Attention: a one at min(cur_len - alignShift, alignMax) for all three heads.
    auto positions = w.constantInts("positions", "int32", {ctx}, [&] {
        std::vector<std::int32_t> v(static_cast<std::size_t>(ctx));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i);
        return v;
    }());
    // With alignShift 20, cur_len 24 peaks at position 4, and later steps move on by one until
    // alignMax holds the peak still. Below alignShift the peak is negative and matches no
    // position, so the rows are all zero.
    auto peak = w.op("sub", {{"x", cur}, {"y", w.scalarInt(o.alignShift)}}, "int32", {1});
    peak = w.op("minimum", {{"x", peak}, {"y", w.scalarInt(o.alignMax)}}, "int32", {1});
    auto at = w.op("equal", {{"x", positions}, {"y", peak}}, "bool", {ctx});
    auto atF = w.op("cast", {{"x", at}, {"dtype", w.string("fp32")}}, "fp32", {ctx});
    auto atRow = w.op("reshape", {{"x", atF}, {"shape", w.ints({1, static_cast<std::int32_t>(ctx)})}}, "fp32", {1, ctx});
    w.output(w.op("tile", {{"x", atRow}, {"reps", w.ints({3, 1})}}, "fp32", {3, ctx}, "align_attn"));
    return w.write(folder);
}

// Of the inputs only `tokens` and `z` shape the mel; the others are declared so that callers can
// pass them. The frame bucket has to be twice the token bucket for the final sum to fit.
fs::path ChatterboxTestModels::writeFlow(const fs::path& folder, const Options& o) {
    const std::int64_t b = o.dims.flowTokenBucket, f = o.dims.melFrameBucket;
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto tokens = w.input("tokens", "int32", {1, b});
    w.input("token_len", "int32", {1});
    w.input("prompt_len", "int32", {1});
    w.input("prompt_feat", "fp32", {1, f, 80});
    w.input("embedding", "fp32", {1, 192});
    auto z = w.input("z", "fp32", {1, 80, f});
    auto tf = w.op("cast", {{"x", tokens}, {"dtype", w.string("fp32")}}, "fp32", {1, b});
    auto t4 = w.op("reshape", {{"x", tf}, {"shape", w.ints({1, 1, static_cast<std::int32_t>(b), 1})}}, "fp32", {1, 1, b, 1});
    // Repeating along a new last axis and then flattening keeps the copies next to each other:
    // tokens 5, 9 become frames 5, 5, 9, 9 in each of the 80 channels.
    auto tiled = w.op("tile", {{"x", t4}, {"reps", w.ints({1, 80, 1, 2})}}, "fp32", {1, 80, b, 2});
    auto mel = w.op("reshape", {{"x", tiled}, {"shape", w.ints({1, 80, static_cast<std::int32_t>(2 * b)})}}, "fp32", {1, 80, 2 * b});
    // The noise enters at a thousandth, enough to show that it arrived while the token still
    // dominates the value.
    auto small = w.op("mul", {{"x", z}, {"y", w.scalar(0.001f)}}, "fp32", {1, 80, f});
    w.output(w.op("add", {{"x", mel}, {"y", small}}, "fp32", {1, 80, f}, "mel"));
    return w.write(folder);
}

// Sample s is channel 0 of mel frame s / 480, plus a thousandth of the first noise channel. Sample
// 1000 reads frame 2, which flow made from token 1. A bucket of 80 frames gives 38400 samples.
fs::path ChatterboxTestModels::writeVocoder(const fs::path& folder, const Options& o) {
    const std::int64_t f = o.dims.melFrameBucket, n = f * 480;
    const auto f32 = static_cast<std::int32_t>(f), n32 = static_cast<std::int32_t>(n);
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto mel = w.input("mel", "fp32", {1, 80, f});
    w.input("phase_vec", "fp32", {1, 9, 1});
    auto noise = w.input("noise", "fp32", {1, 9, n});
    auto ch0 = w.op("slice_by_index", {{"x", mel}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 1, f32})}}, "fp32", {1, 1, f});
    auto col = w.op("reshape", {{"x", ch0}, {"shape", w.ints({1, f32, 1})}}, "fp32", {1, f, 1});
    // The frames are first turned into a column so that the repeats run along time; flattening
    // then gives 480 equal samples per frame.
    auto rep = w.op("tile", {{"x", col}, {"reps", w.ints({1, 1, 480})}}, "fp32", {1, f, 480});
    auto audio = w.op("reshape", {{"x", rep}, {"shape", w.ints({1, n32})}}, "fp32", {1, n});
    auto n0 = w.op("slice_by_index", {{"x", noise}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 1, n32})}}, "fp32", {1, 1, n});
    auto n0r = w.op("reshape", {{"x", n0}, {"shape", w.ints({1, n32})}}, "fp32", {1, n});
    auto small = w.op("mul", {{"x", n0r}, {"y", w.scalar(0.001f)}}, "fp32", {1, n});
    w.output(w.op("add", {{"x", audio}, {"y", small}}, "fp32", {1, n}, "audio"));
    return w.write(folder);
}

namespace {

// Values cycle through 17 steps from 0 to `scale`, so neighbouring rows differ and a wrong row
// shows. Row 1, column 2 is (7 + 6) / 16 = 0.8125 of the scale. Rows 17 apart are equal.
std::vector<float> patternTable(std::int64_t rows, std::int64_t h, float scale) {
    std::vector<float> v(static_cast<std::size_t>(rows * h));
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t k = 0; k < h; ++k)
            v[static_cast<std::size_t>(r * h + k)] = scale * static_cast<float>((r * 7 + k * 3) % 17) / 16.0f;
    return v;
}

}  // namespace

// The four tables share one pattern and differ in scale, so a sum of a token and a position row
// shows both parts. Position tables have one row per prefill slot for text and one per context
// slot for speech.
std::string ChatterboxTestModels::tablesFile(const Options& o) {
    const std::int64_t h = o.dims.hiddenSize;
    auto table = [&](std::int64_t rows, float scale) { return patternTable(rows, h, scale); };
    const std::int64_t textRows = ChatterboxConstants::textVocabSize, speechRows = ChatterboxConstants::outputVocabSize;
    SafetensorsWriter s;
    s.f16("text_emb", {textRows, h}, table(textRows, 1.0f))
        .f16("speech_emb", {speechRows, h}, table(speechRows, 0.5f))
        .f32("text_pos_emb", {o.dims.prefillLength, h}, table(o.dims.prefillLength, 0.25f))
        .f32("speech_pos_emb", {o.dims.maxContext, h}, table(o.dims.maxContext, 0.125f));
    return s.bytes();
}

std::string ChatterboxTestModels::voiceFile(const Options& o) {
    const std::int64_t h = o.dims.hiddenSize, c = o.condRows, p = o.promptTokens;
    std::vector<float> cond(static_cast<std::size_t>(c * h));
    for (std::size_t i = 0; i < cond.size(); ++i) cond[i] = static_cast<float>(i % 5) * 0.1f;
    std::vector<std::int32_t> prompt(static_cast<std::size_t>(p));
    // Prompt token i is 10 + i, so its place in the prompt can be read from its value.
    for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::int32_t>(10 + i);
    SafetensorsWriter s;
    s.f32("t3_cond_emb", {1, c, h}, cond)
        .f32("prompt_feat", {1, 2 * p, 80}, std::vector<float>(static_cast<std::size_t>(2 * p * 80), 0.5f))
        .i32("prompt_token", {1, p}, prompt)
        .f32("embedding", {1, 192}, std::vector<float>(192, 0.25f));
    return s.bytes();
}

std::string ChatterboxTestModels::tokenizerJson() {
    nlohmann::ordered_json added = nlohmann::ordered_json::array();
    added.push_back({{"id", 1}, {"content", "[UNK]"}});
    added.push_back({{"id", 2}, {"content", "[SPACE]"}});
    int id = 100;
    // These ids have to match vocabJson, which counts through the same list from the same start.
    for (const char* l : kLanguages) added.push_back({{"id", id++}, {"content", std::string("[") + l + "]"}});
    nlohmann::ordered_json j;
    j["version"] = "1.0";
    j["added_tokens"] = added;
    // The two merges produce "hi" and "th", both of which have entries in the vocabulary; a merge
    // whose result had none could not be given an id.
    j["model"] = {{"type", "BPE"}, {"vocab", vocabJson()}, {"merges", {"h i", "t h"}}};
    return j.dump();
}

// Looks up the id in a freshly built vocabulary; an unknown symbol throws.
std::int64_t ChatterboxTestModels::tokenId(const std::string& symbol) { return vocabJson().at(symbol).get<std::int64_t>(); }

// The models are written to disk first and read back as bytes, because each is a folder of files.
// The tree has to be read while `dir` still exists; the tables, voice and tokenizer are added
// straight from memory.
ChatterboxTestModels::Files ChatterboxTestModels::bundleFiles(const Options& o) {
    namespace names = zuruduve::ModelNames::Chatterbox;
    TempDirectory dir;
    writePrefill(dir / names::prefillFile, o);
    writeDecode(dir / names::decodeFile, o);
    writeFlow(dir / names::flowFile, o);
    writeVocoder(dir / names::vocoderFile, o);
    Files files = readTree(dir.path());
    files[names::tablesFile] = tablesFile(o);
    files[names::defaultVoiceFile] = voiceFile(o);
    files[names::tokenizerFile] = tokenizerJson();
    return files;
}

ChatterboxTestModels::Files ChatterboxTestModels::readTree(const fs::path& dir) {
    Files files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).generic_string()] = readFile(e.path());
    return files;
}

void ChatterboxTestModels::writeFiles(const fs::path& repoDir, const Files& files) {
    for (const auto& [path, bytes] : files) {
        // Files inside a model lie in subfolders, which have to exist before the write.
        fs::create_directories((repoDir / path).parent_path());
        writeFile(repoDir / path, bytes);
    }
}

// Takes the files by value so that their bytes can be moved into the hub rather than copied; a
// caller that passes a temporary pays for no copy.
void ChatterboxTestModels::serveFiles(FakeHub& hub, const std::string& repo, Files files) {
    for (auto& [path, bytes] : files) hub.addFile(repo, path, std::move(bytes));
}

void ChatterboxTestModels::writeBundle(const fs::path& repoDir, const Options& o) { writeFiles(repoDir, bundleFiles(o)); }

void ChatterboxTestModels::serveBundle(FakeHub& hub, const Options& o) {
    serveFiles(hub, zuruduve::Repo(zuruduve::Repo::chatterbox).remotePath(), bundleFiles(o));
}

// Files with the right names and table shapes but no working speech: each of the six stages is a
// model that returns its input. nanoSpeakingFiles builds the set that can run.
ChatterboxTestModels::Files ChatterboxTestModels::nanoBundleFiles(const NanoOptions& o) {
    namespace names = zuruduve::ModelNames::ChatterboxNano;
    TempDirectory dir;
    for (const char* stage : {names::prefillFile, names::decodeFile, names::flowFile, names::vocoderFile,
                              names::flowFileExtended, names::vocoderFileExtended}) {
        ModelWriter w;
        auto x = w.input("x", "fp32", {1, 2});
        w.output(w.op("identity", {{"x", x}}, "fp32", {1, 2}, "y"));
        w.write(dir / stage);
    }
    Files files = readTree(dir.path());
    const std::int64_t h = o.hidden;
    SafetensorsWriter tables;
    tables.f16("text_emb", {50276, h}, std::vector<float>(static_cast<std::size_t>(50276 * h), 0.5f))
        .f16("speech_emb", {6563, h}, std::vector<float>(static_cast<std::size_t>(6563 * h), 0.25f));
    files[names::tablesFile] = tables.bytes();
    SafetensorsWriter voice;
    voice.f32("t3_cond_emb", {2, h}, std::vector<float>(static_cast<std::size_t>(2 * h), 1.0f))
        .f32("prompt_feat", {o.promptFrames, 80}, std::vector<float>(static_cast<std::size_t>(o.promptFrames * 80), 0.0f))
        .i32("prompt_token", {o.promptTokens}, std::vector<std::int32_t>(static_cast<std::size_t>(o.promptTokens), 5))
        .f32("embedding", {192}, std::vector<float>(192, 0.0f));
    files[names::defaultVoiceFile] = voice.bytes();
    files[names::vocabFile] = R"({"a":0})";
    files[names::mergesFile] = "#version: 0.2\n";
    files[names::addedTokensFile] = "{}";
    return files;
}

// Half the buckets of tinyDims, still two frames per token, so the doubled extended size is 40
// tokens and 80 frames.
ChatterboxConstants::Dims ChatterboxTestModels::tinyNanoDims() {
    ChatterboxConstants::Dims d = tinyDims();
    d.flowTokenBucket = 20;
    d.melFrameBucket = 40;
    return d;
}

// Doubling both buckets keeps the two frames per token that flow needs. The argument is a copy, so
// the caller's dims stay as they were.
ChatterboxConstants::Dims ChatterboxTestModels::extendedDims(ChatterboxConstants::Dims standard) {
    standard.flowTokenBucket *= 2;
    standard.melFrameBucket *= 2;
    return standard;
}

// One row means no guidance pair, so the logits become a plain vector, and there is no alignment
// output.
ChatterboxTestModels::Options ChatterboxTestModels::nano() {
    Options o;
    o.dims = tinyNanoDims();
    o.rows = 1;
    o.vocab = zuruduve::ChatterboxNanoConstants::outputVocabSize;
    o.alignAttn = false;
    return o;
}

// Starts from nano() to keep its row count, vocabulary and missing alignment, then replaces the
// tiny sizes.
ChatterboxTestModels::Options ChatterboxTestModels::nanoProductionCheap() {
    Options o = nano();
    o.dims = zuruduve::ChatterboxNanoConstants::dims();
    o.condRows = 34;
    o.promptTokens = 150;
    o.cheap = true;
    return o;
}

// Ids run on from 1: a ... z are 1 ... 26, A ... Z 27 ... 52, punctuation and the space 53 ... 59,
// and a space with a lower-case letter 60 ... 85. The added token at 90 lies beyond them, so more
// entries here must not reach it.
ByteLevelBpeFiles ChatterboxTestModels::nanoTokenizer() {
    ByteLevelBpeFiles f;
    std::int64_t id = 1;
    for (char c = 'a'; c <= 'z'; ++c) f.vocab.push_back({std::string(1, c), id++});
    for (char c = 'A'; c <= 'Z'; ++c) f.vocab.push_back({std::string(1, c), id++});
    for (const char* p : {".", ",", "!", "?", "'", "-", " "}) f.vocab.push_back({p, id++});
    for (char c = 'a'; c <= 'z'; ++c) {
        f.vocab.push_back({" " + std::string(1, c), id++});
        // Joins a space to the letter after it, so " a" becomes the single id 60 instead of 59 and
        // 1. Capitals have no such merge and keep the space apart.
        f.merges.push_back({" ", std::string(1, c)});
    }
    f.added = {{"[laugh]", 90}};
    return f;
}

std::string ChatterboxTestModels::nanoTablesFile(const Options& o) {
    const std::int64_t h = o.dims.hiddenSize;
    const std::int64_t textRows = zuruduve::ChatterboxNanoConstants::textVocabSize;
    const std::int64_t speechRows = zuruduve::ChatterboxNanoConstants::outputVocabSize;
    SafetensorsWriter s;
    // Cheap tables: one half-precision value repeated (0x3000 = 0.125,
    // 0x3400 = 0.25), written straight as bytes.
    auto filled = [](std::int64_t n, char high) {
        std::string bytes(static_cast<std::size_t>(n) * 2, '\0');
        // Safetensors data is little-endian, so the high byte of each two-byte value sits at the
        // odd index and the low byte stays zero.
        for (std::size_t i = 1; i < bytes.size(); i += 2) bytes[i] = high;
        return bytes;
    };
    if (o.cheap)
        s.tensor("text_emb", "F16", {textRows, h}, filled(textRows * h, '\x30'))
            .tensor("speech_emb", "F16", {speechRows, h}, filled(speechRows * h, '\x34'));
    else
        s.f16("text_emb", {textRows, h}, patternTable(textRows, h, 1.0f))
            .f16("speech_emb", {speechRows, h}, patternTable(speechRows, h, 0.5f));
    return s.bytes();
}

// Only flow and vocoder exist in a second, doubled size; prefill, decode, tables and voice serve
// both. The extended models are written before the tree is read, or they would be left out of the
// result.
ChatterboxTestModels::Files ChatterboxTestModels::nanoSpeakingFiles(const Options& o) {
    namespace names = zuruduve::ModelNames::ChatterboxNano;
    TempDirectory dir;
    writePrefill(dir / names::prefillFile, o);
    writeDecode(dir / names::decodeFile, o);
    writeFlow(dir / names::flowFile, o);
    writeVocoder(dir / names::vocoderFile, o);
    Options extended = o;
    extended.dims = extendedDims(o.dims);
    writeFlow(dir / names::flowFileExtended, extended);
    writeVocoder(dir / names::vocoderFileExtended, extended);
    Files files = readTree(dir.path());
    files[names::tablesFile] = nanoTablesFile(o);
    files[names::defaultVoiceFile] = voiceFile(o);
    const ByteLevelBpeFiles tokenizer = nanoTokenizer();
    files[names::vocabFile] = tokenizer.vocabJson();
    files[names::mergesFile] = tokenizer.mergesTxt();
    files[names::addedTokensFile] = tokenizer.addedTokensJson();
    return files;
}

void ChatterboxTestModels::serveNano(FakeHub& hub, const Options& o) {
    serveFiles(hub, zuruduve::Repo(zuruduve::Repo::chatterboxNano).remotePath(), nanoSpeakingFiles(o));
}

}  // namespace testsupport
