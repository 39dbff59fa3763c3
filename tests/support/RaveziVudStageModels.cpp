/*
 * Builds miniature Core ML stage bundles and the data files around them, either in a folder or on
 * a FakeHub. Each stage writer declares inputs, flexible ranges and outputs on a ModelWriter;
 * writeRaveziVudStage picks the writer by bundle name, and the repository writer calls it for
 * every bundle before adding the vocabulary and a voice. Folder-shaped sets are served by writing
 * them to a temporary folder and handing that to serveFolder, so the disk and hub layouts agree.
 * The stages share tensor shapes through the hidden size and samples per frame, so a whole set has
 * to be written with the same values for both.
 */
#include "tests/support/RandomValues.hpp"
#include "tests/support/RaveziVudStageModels.hpp"

#include "platform/system/Unicode.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <random>

#include "tests/support/FakeHub.hpp"
#include "tests/support/G2pwTestModels.hpp"
#include "tests/support/G2PTestModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

const std::string kRepo = "Vuzudarad/kokoro-82m-coreml";
constexpr std::int64_t kTableSize = 256;  // ids the embedding and duration tables cover
constexpr std::int64_t kMaxTokens = 512;
// The alignment stage does not enforce this limit: if pred_dur sums to more than 2000, its outputs
// are longer than the range the prosody, noise, vocoder and tail inputs declare.
constexpr std::int64_t kMaxFrames = 2000;

// `layers` of linear + relu over the last axis of x [1, N, C] (fp16).
MilValue mlp(ModelWriter& w, MilValue x, const RaveziVudStageOptions& o, const std::string& prefix, unsigned seed) {
    const std::int64_t c = o.hidden;
    // Weights shrink with the width so that a sum over c products does not grow with it; hidden 8
    // gives a range of about -0.354 to 0.354.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c));
    // With layers at 0 the input comes back unchanged. Seeds count up from the caller's base, and
    // the bases 100, 200, 300 and 400 keep the stages' weights distinct for up to 100 layers.
    for (int l = 0; l < o.layers; ++l) {
        auto weight = w.constant(prefix + "_w" + std::to_string(l), "fp16", {c, c},
                                 randomValues(static_cast<std::size_t>(c * c), seed + static_cast<unsigned>(l), scale));
        auto bias = w.constant(prefix + "_b" + std::to_string(l), "fp16", {c},
                               std::vector<float>(static_cast<std::size_t>(c), 0.01f));
        auto y = w.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, "fp16", {1, -1, c});
        x = w.op("relu", {{"x", y}}, "fp16", {1, -1, c});
    }
    return x;
}

// A style input's mean times `factor`, shaped [1, 1]; 0 uses the input
// without changing the result.
MilValue styleZero(ModelWriter& w, const MilValue& style, const std::string& dtype, float factor = 0) {
    // The [1, 1] result broadcasts over the token or frame axis of the caller's tensor. Even at
    // factor 0 the style has to be finite, since 0 times NaN or infinity is NaN and would spread
    // through the sum.
    auto m = w.op("reduce_mean", {{"x", style}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, dtype, {1, 1});
    return w.op("mul", {{"x", m}, {"y", w.scalar(factor)}}, dtype, {1, 1});
}

void writeAlbert(ModelWriter& w, const RaveziVudStageOptions& o) {
    const std::int64_t c = o.hidden;
    auto ids = w.input("input_ids", "int32", {1, -1});
    auto mask = w.input("attention_mask", "int32", {1, -1});
    w.rangeDims("input_ids", {{1, 1}, {1, kMaxTokens}});
    w.rangeDims("attention_mask", {{1, 1}, {1, kMaxTokens}});
    auto table = w.constant("embedding", "fp16", {kTableSize, c},
                            randomValues(static_cast<std::size_t>(kTableSize * c), 11, 0.5f));
    auto x = w.op("gather", {{"x", table}, {"indices", ids}, {"axis", w.scalarInt(0)}}, "fp16", {1, -1, c});
    auto m = w.op("cast", {{"x", mask}, {"dtype", w.string("fp16")}}, "fp16", {1, -1});
    auto m3 = w.op("expand_dims", {{"x", m}, {"axes", w.ints({-1})}}, "fp16", {1, -1, 1});
    // The mask acts before the extra layers here, so a padded row is zero only when layers is 0;
    // otherwise the bias of 0.01 makes it non-zero again.
    x = w.op("mul", {{"x", x}, {"y", m3}}, "fp16", {1, -1, c});
    x = mlp(w, x, o, "albert", 100);
    // The arithmetic is fp16 but the output is fp32, while the next stage declares bert_dur as
    // fp16, so the element type changes between the two.
    w.output(w.op("cast", {{"x", x}, {"dtype", w.string("fp32")}}, "fp32", {1, -1, c}, "bert_dur"));
}

// Durations come from a table lookup and never touch the hidden values, so a test can set the
// audio length exactly. They leave unrounded: a table value of 5 at speed 2 gives 2.5, and turning
// that into the whole numbers of pred_dur happens outside the model.
void writePostAlbert(ModelWriter& w, const RaveziVudStageOptions& o) {
    const std::int64_t c = o.hidden;
    auto bert = w.input("bert_dur", "fp16", {1, -1, c});
    auto ids = w.input("input_ids", "int32", {1, -1});
    auto style = w.input("style_s", "fp16", {1, 128});
    auto speed = w.input("speed", "fp16", {1});
    auto mask = w.input("attention_mask", "int32", {1, -1});
    w.rangeDims("bert_dur", {{1, 1}, {1, kMaxTokens}, {c, c}});
    w.rangeDims("input_ids", {{1, 1}, {1, kMaxTokens}});
    w.rangeDims("attention_mask", {{1, 1}, {1, kMaxTokens}});

    // Overrides for ids outside 0 to 255 are dropped without an error. The test vocabulary ends at
    // id 196, so each of its symbols has an entry.
    std::vector<float> table(static_cast<std::size_t>(kTableSize), o.defaultDuration);
    for (const auto& [id, frames] : o.durations)
        if (id >= 0 && id < kTableSize) table[static_cast<std::size_t>(id)] = frames;
    auto durTable = w.constant("duration_table", "fp32", {kTableSize}, table);
    auto raw = w.op("gather", {{"x", durTable}, {"indices", ids}, {"axis", w.scalarInt(0)}}, "fp32", {1, -1});
    auto sp = w.op("cast", {{"x", speed}, {"dtype", w.string("fp32")}}, "fp32", {1});
    auto duration = w.op("real_div", {{"x", raw}, {"y", sp}}, "fp32", {1, -1},
                         o.misnameDurationOutput ? "durations" : "duration");

    auto h = mlp(w, bert, o, "post", 200);
    auto m = w.op("cast", {{"x", mask}, {"dtype", w.string("fp16")}}, "fp16", {1, -1});
    auto m3 = w.op("expand_dims", {{"x", m}, {"axes", w.ints({-1})}}, "fp16", {1, -1, 1});
    // Masking after the extra layers clears what their bias put into padded rows, so padding is
    // zero in both d and t_en.
    auto hm = w.op("mul", {{"x", h}, {"y", m3}}, "fp16", {1, -1, c});
    auto d = w.op("add", {{"x", hm}, {"y", styleZero(w, style, "fp16")}}, "fp16", {1, -1, c}, "d");
    auto tEn = w.op("transpose", {{"x", hm}, {"perm", w.ints({0, 2, 1})}}, "fp16", {1, c, -1}, "t_en");
    w.output(duration);
    w.output(d);
    w.output(tEn);
}

// Repeats each token's column for as many frames as its duration. Durations [2, 0, 1] have
// cumulative sums [2, 2, 3]: frames 0 and 1 have reached no sum and take token 0, while frame 2
// has reached two sums and takes token 2, so a token of duration 0 gets no frame.
void writeAlignment(ModelWriter& w, const RaveziVudStageOptions& o) {
    const std::int64_t c = o.hidden;
    auto pred = w.input("pred_dur", "int32", {1, -1});
    auto d = w.input("d", "fp16", {1, -1, c});
    auto tEn = w.input("t_en", "fp16", {1, c, -1});
    w.rangeDims("pred_dur", {{1, 1}, {1, kMaxTokens}});
    w.rangeDims("d", {{1, 1}, {1, kMaxTokens}, {c, c}});
    w.rangeDims("t_en", {{1, 1}, {c, c}, {1, kMaxTokens}});
    // Token of frame f = number of cumulative durations <= f.
    auto pd = w.op("reshape", {{"x", pred}, {"shape", w.ints({-1})}}, "int32", {-1});
    auto cs = w.op("cumsum", {{"x", pd}, {"axis", w.scalarInt(0)}}, "int32", {-1});
    // The last frame is total - 1, which lies below the final cumulative sum, so with non-negative
    // durations the index stays within the tokens.
    auto total = w.op("reduce_sum", {{"x", pd}, {"axes", w.ints({0})}, {"keep_dims", w.boolean(false)}}, "int32", {});
    auto frames = w.op("range_1d", {{"start", w.scalarInt(0)}, {"end", total}, {"step", w.scalarInt(1)}}, "int32", {-1});
    auto f2 = w.op("expand_dims", {{"x", frames}, {"axes", w.ints({1})}}, "int32", {-1, 1});
    auto c2 = w.op("expand_dims", {{"x", cs}, {"axes", w.ints({0})}}, "int32", {1, -1});
    // Frames as a column against sums as a row broadcast to a frame-by-token table; adding up each
    // row counts the tokens already finished at that frame.
    auto ge = w.op("greater_equal", {{"x", f2}, {"y", c2}}, "bool", {-1, -1});
    auto gi = w.op("cast", {{"x", ge}, {"dtype", w.string("int32")}}, "int32", {-1, -1});
    auto idx = w.op("reduce_sum", {{"x", gi}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(false)}}, "int32", {-1});
    auto en = w.op("gather", {{"x", tEn}, {"indices", idx}, {"axis", w.scalarInt(2)}}, "fp16", {1, c, -1}, "en");
    // d has tokens on axis 1 and t_en on axis 2; transposing d lets both gathers use the same
    // index on the same axis.
    auto dT = w.op("transpose", {{"x", d}, {"perm", w.ints({0, 2, 1})}}, "fp16", {1, c, -1});
    auto asr = w.op("gather", {{"x", dT}, {"indices", idx}, {"axis", w.scalarInt(2)}}, "fp16", {1, c, -1}, "asr");
    w.output(en);
    w.output(asr);
}

// The outputs are called F0 and N, but the later stages take them as F0_curve and N_pred, so
// chaining by equal names does not work here.
void writeProsody(ModelWriter& w, const RaveziVudStageOptions& o) {
    const std::int64_t c = o.hidden;
    auto en = w.input("en", "fp16", {1, c, -1});
    auto style = w.input("style_s", "fp16", {1, 128});
    w.rangeDims("en", {{1, 1}, {c, c}, {1, kMaxFrames}});
    auto x = w.op("transpose", {{"x", en}, {"perm", w.ints({0, 2, 1})}}, "fp16", {1, -1, c});
    x = mlp(w, x, o, "prosody", 300);
    auto m = w.op("reduce_mean", {{"x", x}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(false)}}, "fp16", {1, -1});
    auto ms = w.op("add", {{"x", m}, {"y", styleZero(w, style, "fp16")}}, "fp16", {1, -1});
    // A frame mean of 0.5 gives F0 = 20 x 0.5 + 120 = 130 and N = 0.25.
    auto f0a = w.op("mul", {{"x", ms}, {"y", w.scalar(20)}}, "fp16", {1, -1});
    auto f0 = w.op("add", {{"x", f0a}, {"y", w.scalar(120)}}, "fp16", {1, -1}, "F0");
    auto n = w.op("mul", {{"x", ms}, {"y", w.scalar(0.5f)}}, "fp16", {1, -1}, "N");
    w.output(f0);
    w.output(n);
}

void writeNoise(ModelWriter& w, const RaveziVudStageOptions&) {
    auto f0 = w.input("F0_curve", "fp32", {1, -1});
    auto style = w.input("style_timbre", "fp32", {1, 128});
    w.rangeDims("F0_curve", {{1, 1}, {1, kMaxFrames}});
    // An F0 of 120 becomes a phase of 1.2, so the two sources are about 0.932 and 0.362. Phase is
    // not accumulated: a frame's values depend on that frame's F0 alone.
    auto phase = w.op("mul", {{"x", f0}, {"y", w.scalar(0.01f)}}, "fp32", {1, -1});
    auto p = w.op("add", {{"x", phase}, {"y", styleZero(w, style, "fp32")}}, "fp32", {1, -1});
    auto s = w.op("sin", {{"x", p}}, "fp32", {1, -1});
    auto co = w.op("cos", {{"x", p}}, "fp32", {1, -1});
    w.output(w.op("expand_dims", {{"x", s}, {"axes", w.ints({1})}}, "fp32", {1, 1, -1}, "x_source_0"));
    w.output(w.op("expand_dims", {{"x", co}, {"axes", w.ints({1})}}, "fp32", {1, 1, -1}, "x_source_1"));
}

// Turns each frame into one row of hop samples: a random projection of the aligned features, plus
// an offset from the noise sources and one from the timbre. Both offsets are constant within a
// frame. A timbre mean of 0.05 moves every sample by 0.05 x 4 = 0.2 before the tail's tanh.
void writeVocoder(ModelWriter& w, const RaveziVudStageOptions& o) {
    const std::int64_t c = o.hidden, hop = o.samplesPerFrame;
    auto asr = w.input("asr", "fp16", {1, c, -1});
    auto f0 = w.input("F0_curve", "fp16", {1, -1});
    auto n = w.input("N_pred", "fp16", {1, -1});
    auto s0 = w.input("x_source_0", "fp16", {1, 1, -1});
    auto s1 = w.input("x_source_1", "fp16", {1, 1, -1});
    auto style = w.input("style_timbre", "fp16", {1, 128});
    w.rangeDims("asr", {{1, 1}, {c, c}, {1, kMaxFrames}});
    w.rangeDims("F0_curve", {{1, 1}, {1, kMaxFrames}});
    w.rangeDims("N_pred", {{1, 1}, {1, kMaxFrames}});
    w.rangeDims("x_source_0", {{1, 1}, {1, 1}, {1, kMaxFrames}});
    w.rangeDims("x_source_1", {{1, 1}, {1, 1}, {1, kMaxFrames}});
    auto a = w.op("transpose", {{"x", asr}, {"perm", w.ints({0, 2, 1})}}, "fp16", {1, -1, c});
    a = mlp(w, a, o, "vocoder", 400);
    auto weight = w.constant("vocoder_out", "fp16", {hop, c},
                             randomValues(static_cast<std::size_t>(hop * c), 12, 0.3f / std::sqrt(static_cast<float>(c))));
    auto proj = w.op("linear", {{"x", a}, {"weight", weight}}, "fp16", {1, -1, hop});
    auto src = w.op("add", {{"x", s0}, {"y", s1}}, "fp16", {1, 1, -1});
    auto srcT = w.op("transpose", {{"x", src}, {"perm", w.ints({0, 2, 1})}}, "fp16", {1, -1, 1});
    auto fn = w.op("mul", {{"x", f0}, {"y", n}}, "fp16", {1, -1});
    // Makes F0 and N take part in the graph without changing the waveform. Their product must stay
    // finite in fp16, because infinity times 0 is NaN.
    auto fz = w.op("mul", {{"x", fn}, {"y", w.scalar(0)}}, "fp16", {1, -1});
    auto fz3 = w.op("expand_dims", {{"x", fz}, {"axes", w.ints({-1})}}, "fp16", {1, -1, 1});
    // A sine plus a cosine of the same phase stays within about 1.414, so the scaled source adds
    // at most about 0.354 either way.
    auto srcScaled = w.op("mul", {{"x", srcT}, {"y", w.scalar(0.25f)}}, "fp16", {1, -1, 1});
    auto x = w.op("add", {{"x", proj}, {"y", srcScaled}}, "fp16", {1, -1, hop});
    auto x2 = w.op("add", {{"x", x}, {"y", fz3}}, "fp16", {1, -1, hop});
    // The voice's timbre shifts the waveform, so voices sound different.
    w.output(w.op("add", {{"x", x2}, {"y", styleZero(w, style, "fp16", 4.0f)}}, "fp16", {1, -1, hop}, "x_pre"));
}

void writeTail(ModelWriter& w, const RaveziVudStageOptions& o) {
    const std::int64_t hop = o.samplesPerFrame;
    auto x = w.input("x_pre", "fp32", {1, -1, hop});
    w.rangeDims("x_pre", {{1, 1}, {1, kMaxFrames}, {hop, hop}});
    auto t = w.op("tanh", {{"x", x}}, "fp32", {1, -1, hop});
    // Flattening keeps frames in order: sample k of frame f lands at f x hop + k, so with 600
    // samples per frame, sample 5 of frame 2 is at 1205.
    w.output(w.op("reshape", {{"x", t}, {"shape", w.ints({1, -1})}}, "fp32", {1, -1}, "audio"));
}

}  // namespace

// The order matters beyond the listing: writeRaveziVudStage pairs these names with the stage
// writers by index, so moving an entry here means moving its branch there.
const std::vector<std::string>& raveziVudBundleNames() {
    static const std::vector<std::string> names = {
        "KokoroAlbert.mlmodelc",     "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
        "KokoroProsody_v2.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
        "KokoroTail_v2.mlmodelc"};
    return names;
}

// Ids are handed out by a running counter, so inserting a symbol anywhere but at the end renumbers
// everything after it, including ids that tests use as keys in durations. A symbol listed twice
// would keep only its later id. Id 0 belongs to no symbol.
const std::map<std::string, std::int32_t>& raveziVudTestVocabulary() {
    static const std::map<std::string, std::int32_t> vocab = [] {
        std::map<std::string, std::int32_t> v;
        std::int32_t id = 1;
        // Punctuation takes ids 1 to 14, capitals 15 to 40, small letters 41 to 66 and the IPA
        // block 67 to 123; 'a' is therefore 41.
        for (const char* s : {" ", ";", ":", ",", ".", "!", "?", "\u2014", "\u2026", "\"", "(", ")", "\u201c", "\u201d"})
            v[s] = id++;
        for (char ch = 'A'; ch <= 'Z'; ++ch) v[std::string(1, ch)] = id++;
        for (char ch = 'a'; ch <= 'z'; ++ch) v[std::string(1, ch)] = id++;
        for (const char* s : {"\u0251", "\u0250", "\u0252", "\u00e6", "\u03b2", "\u0254", "\u00e7", "\u00f0", "\u02a4",
                              "\u0259", "\u025a", "\u025b", "\u025c", "\u025f", "\u0261", "\u0265", "\u0268", "\u026a",
                              "\u029d", "\u026f", "\u0270", "\u014b", "\u0273", "\u0272", "\u0274", "\u00f8", "\u0278",
                              "\u03b8", "\u0153", "\u0279", "\u027e", "\u027b", "\u0281", "\u027d", "\u0282", "\u0283",
                              "\u0288", "\u02a7", "\u028a", "\u028b", "\u028c", "\u0263", "\u0264", "\u03c7", "\u028e",
                              "\u0292", "\u0294", "\u02c8", "\u02cc", "\u02d0", "\u02b0", "\u02b2", "\u2193", "\u2192",
                              "\u2197", "\u2198", "\u1d7b"})
            v[s] = id++;
        // Appended so the ids above stay: the combining tilde of the French nasal vowels.
        for (const char* s : {"\u0303"}) v[s] = id++;
        // And the Japanese affricates, ɕ, ᵝ and the guillemets.
        for (const char* s : {"\u02a6", "\u02a8", "\u02a5", "\u02a3", "\u0255", "\u1d5d", "\u00ab", "\u00bb"})
            v[s] = id++;
        // Appended likewise: the Mandarin bopomofo letters, compound-final symbols and tone digits.
        for (char32_t c = 0x3105; c <= 0x3129; ++c) v[platform::system::unicode::fromScalar(c)] = id++;
        // These take ids 170 to 196, after the 37 bopomofo letters at 133 to 169. Growing the list
        // past 255 would leave symbols without a row in the embedding and duration tables.
        for (const char* s : {"\u312D", "十", "月", "压", "言", "阳", "要", "文", "我", "云", "阴", "应", "用", "又", "中",
                              "穵", "外", "万", "王", "为", "瓮", "元", "1", "2", "3", "4", "5"})
            v[s] = id++;
        return v;
    }();
    return vocab;
}

std::string raveziVudVocabJson() {
    // Starts as an explicit object, since a default json value is null. dump throws on invalid
    // UTF-8, so the symbols have to be well formed.
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [symbol, id] : raveziVudTestVocabulary()) j[symbol] = id;
    return j.dump();
}

// The floats follow a slow sine of amplitude 0.1 whose phase is the seed, so packs with different
// small seeds hold different values. Any slice of it averages within -0.1 to 0.1, which limits the
// vocoder's timbre offset to 0.4 either way.
std::string raveziVudVoicePackBytes(int seed) {
    constexpr std::size_t count = 510 * 256;
    std::string bytes(count * 4, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const float v = 0.1f * std::sin(0.001f * static_cast<float>(i) + static_cast<float>(seed));
        std::memcpy(bytes.data() + i * 4, &v, 4);  // little-endian hosts only, as the runtime
    }
    return bytes;
}

fs::path writeRaveziVudStage(const fs::path& repoFolder, const std::string& bundleName,
                             const RaveziVudStageOptions& options) {
    ModelWriter w;
    const auto& names = raveziVudBundleNames();
    // Names must match exactly, including the "_v2" and ".mlmodelc" parts. An unknown name throws
    // before anything is written.
    if (bundleName == names[0]) writeAlbert(w, options);
    else if (bundleName == names[1]) writePostAlbert(w, options);
    else if (bundleName == names[2]) writeAlignment(w, options);
    else if (bundleName == names[3]) writeProsody(w, options);
    else if (bundleName == names[4]) writeNoise(w, options);
    else if (bundleName == names[5]) writeVocoder(w, options);
    else if (bundleName == names[6]) writeTail(w, options);
    else throw std::invalid_argument("not a Kokoro stage bundle: " + bundleName);
    return w.write(repoFolder / bundleName);
}

// The subfolder only selects the voice file and the extras; it is not appended to repoFolder, so
// the caller passes the variant's own folder. A name other than "ANE-zh" or "ANE-ja" gets the
// "ANE" layout.
void writeRaveziVudRepository(const fs::path& repoFolder, const RaveziVudStageOptions& options,
                              const std::string& subfolder) {
    fs::create_directories(repoFolder);
    for (const auto& name : raveziVudBundleNames()) writeRaveziVudStage(repoFolder, name, options);
    writeFile(repoFolder / "vocab.json", raveziVudVocabJson());
    if (subfolder == "ANE-zh") {
        writeFile(repoFolder / "voices" / "zf_001.bin", raveziVudVoicePackBytes(1));
        // The polyphone model; its vocab.txt and POLYPHONIC_CHARS.txt are
        // left to the tests that want it loaded.
        sampleG2pwModel().write(repoFolder / "g2pw" / "g2pw.mlmodelc");
    } else if (subfolder == "ANE-ja") {
        writeFile(repoFolder / "voices" / "jf_alpha.bin", raveziVudVoicePackBytes(1));
    } else {
        writeFile(repoFolder / "af_heart.bin", raveziVudVoicePackBytes(1));
    }
}

void serveFolder(FakeHub& hub, const std::string& repo, const fs::path& folder, const std::string& prefix) {
    // The walk is recursive because an .mlmodelc bundle is itself a folder. Only regular files are
    // added, so an empty folder leaves no trace on the hub.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // generic_string gives forward slashes on every platform, as hub paths need. Without a
        // prefix no leading slash is added: "vocab.json" rather than "/vocab.json".
        const std::string rel = fs::relative(entry.path(), folder).generic_string();
        hub.addFile(repo, prefix.empty() ? rel : prefix + "/" + rel, readFile(entry.path()));
    }
}

void serveRaveziVudRepository(FakeHub& hub, const RaveziVudStageOptions& options,
                              const std::vector<std::string>& extraVoices, const std::string& subfolder) {
    TempDirectory tmp;
    writeRaveziVudRepository(tmp.path(), options, subfolder);
    serveFolder(hub, kRepo, tmp.path(), subfolder);
    // Extra voices go beside the default voice: directly in "ANE", but in "voices/" for the other
    // variants.
    const std::string voices = subfolder == "ANE" ? subfolder + "/" : subfolder + "/voices/";
    // The default voice was written with seed 1, so counting from 2 gives every extra voice
    // different data.
    int seed = 2;
    for (const auto& voice : extraVoices) hub.addFile(kRepo, voices + voice + ".bin", raveziVudVoicePackBytes(seed++));
}

void serveRaveziVudEnglishFrontEnd(FakeHub& hub, const std::map<std::string, std::vector<std::string>>& lexicon,
                                   const std::map<std::string, std::vector<std::string>>& caseSensitive) {
    TempDirectory tmp;
    writeRaveziVudEnglishFrontEnd(tmp.path(), lexicon, caseSensitive);
    serveFolder(hub, kRepo, tmp.path(), "");
}

// The lexicon answers for listed words, and the copy models stand behind it for the rest. Existing
// folders are accepted, so this can add to one that already holds other files.
void writeRaveziVudEnglishFrontEnd(const fs::path& folder, const std::map<std::string, std::vector<std::string>>& lexicon,
                                   const std::map<std::string, std::vector<std::string>>& caseSensitive) {
    const fs::path& tmp = folder;
    fs::create_directories(folder);
    G2PVocabulary v;
    // Letters spell themselves: the G2P fallback turns "cat" into "cat".
    std::int64_t id = 10;
    // Both maps use the same ids, a = 10 to z = 35, which is what lets a model that copies ids
    // spell: "cat" goes in as 12, 10, 29 and reads back as c, a, t.
    for (char ch = 'a'; ch <= 'z'; ++ch, ++id) {
        v.graphemeToId[std::string(1, ch)] = id;
        v.idToPhoneme[id] = std::string(1, ch);
    }
    writeG2PVocabulary(tmp / "g2p_vocab.json", v);
    writeG2PCopyEncoder(tmp / "G2PEncoder.mlmodelc", 64);
    writeG2PCopyDecoder(tmp / "G2PDecoder.mlmodelc");
    // Both sections are created as objects, so an empty map is written as {} rather than null.
    nlohmann::json lower = nlohmann::json::object();
    for (const auto& [word, tokens] : lexicon) lower[word] = tokens;
    nlohmann::json exact = nlohmann::json::object();
    for (const auto& [word, tokens] : caseSensitive) exact[word] = tokens;
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    nlohmann::json top = {{"lower", lower}, {"caseSensitive", exact}};
    writeFile(tmp / "us_lexicon_cache.json", top.dump());
}

// Adds the file to the hub directly, with no temporary folder. All three keys are present even
// when empty: caseSensitive is always {} and hAspire becomes [] by default.
void serveRaveziVudLexicon(FakeHub& hub, const std::string& fileName,
                           const std::map<std::string, std::vector<std::string>>& lower,
                           const std::vector<std::string>& hAspire) {
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [word, tokens] : lower) entries[word] = tokens;
    const nlohmann::json top = {{"lower", entries}, {"caseSensitive", nlohmann::json::object()}, {"hAspire", hAspire}};
    hub.addFile(kRepo, fileName, top.dump());
}

void serveRaveziVudMultilingualFrontEnd(FakeHub& hub) {
    TempDirectory tmp;
    writeMultilingualG2PCopyEncoder(tmp.path() / "MultilingualG2PEncoder.mlmodelc");
    // The 7 is the byte length of the "<fra>: " prompt, so a language tag of another length would
    // need a different count to return just the word.
    writeMultilingualG2PCopyDecoder(tmp.path() / "MultilingualG2PDecoder.mlmodelc", 300, 7);  // skips "<fra>: "
    serveFolder(hub, kRepo, tmp.path(), "");
}

}  // namespace testsupport
