/*
 * Writes a toy CTC speech recogniser whose input audio spells out the answer: the sample level of
 * each encoder frame names one token id. The planting methods write ids as constant samples, the
 * mel model averages them per hop, and the encoder model averages again, divides by the step to
 * regain id + 1 and scores every class by its distance from that value. The vocabulary and
 * tokenizer files list the same pieces. All of these have to agree on the step, on blank being
 * zero and on the layout picked in the options.
 */
#include "tests/support/CtcTestModels.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/ModelWriter.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = "\xE2\x96\x81";
constexpr std::int64_t kHop = 160;
constexpr std::int64_t kHops = CtcTestModels::windowSamples / kHop;  // 1500

std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> letterPieces() {
    // The order fixes the ids: word-start letters are 0 to 25, plain letters 26 to 51, then the
    // bare marker 52, the apostrophe 53 and the hyphen 54.
    std::vector<std::string> p;
    for (char c = 'a'; c <= 'z'; ++c) p.push_back(std::string(kMarker) + c);
    for (char c = 'a'; c <= 'z'; ++c) p.push_back(std::string(1, c));
    p.push_back(kMarker);
    p.push_back("'");
    p.push_back("-");
    return p;
}

}  // namespace

CtcTestModels::CtcTestModels() : CtcTestModels(Options{}) {}

CtcTestModels::CtcTestModels(Options options) : options_(std::move(options)) {
    pieces_ = options_.pieces.empty() ? letterPieces() : options_.pieces;
}

float CtcTestModels::step() const { return classCount() < 128 ? 1.0f / 128.0f : 1.0f / 2048.0f; }

float CtcTestModels::amplitude(int id) const {
    // Silence stands for blank, so zeroed audio needs no planting to read as blank; this is also
    // why id 0 sits at one step instead of at zero.
    if (id == blankId()) return 0.0f;
    return static_cast<float>(id + 1) * step();
}

int CtcTestModels::id(const std::string& piece) const {
    for (std::size_t i = 0; i < pieces_.size(); ++i)
        if (pieces_[i] == piece) return static_cast<int>(i);
    throw std::invalid_argument("no piece " + piece);
}

// Goes byte by byte, so each letter must be a single byte with a piece of its own, or id throws.
// With the default pieces "ab c" gives 0, 27, 2.
std::vector<int> CtcTestModels::spell(const std::string& text) const {
    std::vector<int> ids;
    bool wordStart = true;
    for (char c : text) {
        if (c == ' ') {
            wordStart = true;
            continue;
        }
        ids.push_back(id(wordStart ? std::string(kMarker) + c : std::string(1, c)));
        wordStart = false;
    }
    return ids;
}

void CtcTestModels::setFrame(std::vector<float>& audio, int frame, int id) const {
    const std::size_t begin = static_cast<std::size_t>(frame) * frameSamples;
    for (std::size_t i = begin; i < begin + frameSamples && i < audio.size(); ++i) audio[i] = amplitude(id);
}

int CtcTestModels::plant(std::vector<float>& audio, const std::vector<int>& tokens, int startFrame,
                         int framesPerToken) const {
    int frame = startFrame;
    int end = startFrame;
    for (int token : tokens) {
        for (int k = 0; k < framesPerToken; ++k) setFrame(audio, frame++, token);
        // Noted before the closing blank, so the result is the frame just after the last token.
        // Two tokens of three frames from frame 2 fill 2 to 4 and 6 to 8, with blanks at 5 and 9,
        // and 9 is returned. An empty list returns startFrame.
        end = frame;
        setFrame(audio, frame++, blankId());
    }
    return end;
}

int CtcTestModels::plantDense(std::vector<float>& audio, const std::vector<int>& tokens, int startFrame) const {
    int frame = startFrame;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // CTC decoding merges equal neighbours, so only a repeated id needs a blank in between: 5,
        // 5, 7 from frame 0 becomes 5, blank, 5, 7 and returns 4.
        if (i > 0 && tokens[i] == tokens[i - 1]) setFrame(audio, frame++, blankId());
        setFrame(audio, frame++, tokens[i]);
    }
    return frame;
}

void CtcTestModels::writeMelSpectrogram(const fs::path& modelFolder) const {
    ModelWriter w;
    const std::vector<std::int64_t> audioShape =
        options_.twoDimensionalAudio ? std::vector<std::int64_t>{1, windowSamples} : std::vector<std::int64_t>{windowSamples};
    auto audio = w.input("audio", options_.halfAudio ? "fp16" : "fp32", audioShape);
    auto length = w.input("audio_length", "int32", {1});
    MilValue samples = audio;
    if (options_.halfAudio)
        samples = w.op("cast", {{"x", audio}, {"dtype", w.string("fp32")}}, "fp32", audioShape);
    // One row per hop, so the mean over a constant stretch is the planted amplitude itself. The
    // reshape also drops the batch axis of two-dimensional audio, so both input shapes continue
    // alike.
    auto hops = w.op("reshape", {{"x", samples}, {"shape", w.ints({i32(kHops), i32(kHop)})}}, "fp32", {kHops, kHop});
    auto means = w.op("reduce_mean", {{"x", hops}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(false)}}, "fp32",
                      {kHops});
    auto padded = w.op("concat", {{"values", std::vector<MilValue>{means, w.floats({0.0f})}}, {"axis", w.scalarInt(0)},
                                  {"interleave", w.boolean(false)}},
                       "fp32", {melFrames});
    if (options_.fourDimensionalFeatures) {
        w.output(w.op("reshape", {{"x", padded}, {"shape", w.ints({1, 1, i32(melFrames), 1})}}, "fp32",
                      {1, 1, melFrames, 1}, "melspectrogram_features"));
    } else {
        auto row = w.op("reshape", {{"x", padded}, {"shape", w.ints({1, 1, i32(melFrames)})}}, "fp32", {1, 1, melFrames});
        const std::int64_t bins = options_.melBins;
        // Bin 0 keeps the exact mean and is the one the encoder slices out; the other bins hold
        // half of it. The multiplication broadcasts the single row over all bins.
        std::vector<float> scale(static_cast<std::size_t>(bins), 0.5f);
        scale[0] = 1.0f;
        w.output(w.op("mul", {{"x", row}, {"y", w.constant("mel_bins", "fp32", {1, bins, 1}, scale)}}, "fp32",
                      {1, bins, melFrames}, "melspectrogram_features"));
    }
    if (options_.melLengthOutput) {
        // Whole hops plus the one padded frame: 16000 samples give 16000 / 160 + 1 = 101.
        auto hopsDeclared = w.op("floor_div", {{"x", length}, {"y", w.ints({i32(kHop)})}}, "int32", {1});
        w.output(w.op("add", {{"x", hopsDeclared}, {"y", w.ints({1})}}, "int32", {1}, "mel_length"));
    }
    w.write(modelFolder);
}

void CtcTestModels::writeAudioEncoder(const fs::path& modelFolder) const {
    ModelWriter w;
    constexpr std::int64_t T = framesPerWindow;
    const std::int64_t V = classCount();
    MilValue mel;
    MilValue row;
    if (options_.fourDimensionalFeatures) {
        mel = w.input("melspectrogram_features", "fp32", {1, 1, melFrames, 1});
        row = w.op("reshape", {{"x", mel}, {"shape", w.ints({i32(melFrames)})}}, "fp32", {melFrames});
    } else {
        mel = w.input("melspectrogram_features", "fp32", {1, options_.melBins, melFrames});
        auto bin0 = w.op("slice_by_index", {{"x", mel}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 1, i32(melFrames)})}},
                         "fp32", {1, 1, melFrames});
        row = w.op("reshape", {{"x", bin0}, {"shape", w.ints({i32(melFrames)})}}, "fp32", {melFrames});
    }
    w.input("mel_length", "int32", {1});
    auto one = w.input("input_1", "fp16", {1, 1, 1, 1});
    auto oneF = w.op("cast", {{"x", one}, {"dtype", w.string("fp32")}}, "fp32", {1, 1, 1, 1});
    auto oneFlat = w.op("reshape", {{"x", oneF}, {"shape", w.ints({1, 1})}}, "fp32", {1, 1});

    // The mel model's 1500 hops and one zero frame make 1501; three more zeros fill the last group
    // of eight, 1504 = 188 * 8, so the reshape to [T, 8] works out.
    auto padded = w.op("concat", {{"values", std::vector<MilValue>{row, w.floats({0.0f, 0.0f, 0.0f})}},
                                  {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                       "fp32", {T * 8});
    auto frames = w.op("reshape", {{"x", padded}, {"shape", w.ints({i32(T), 8})}}, "fp32", {T, 8});
    // The first half of the frame only: a window that starts half a frame
    // late (every second chunk of long audio) still reads one clean frame.
    auto firstHalf = w.op("slice_by_index", {{"x", frames}, {"begin", w.ints({0, 0})}, {"end", w.ints({i32(T), 4})}},
                          "fp32", {T, 4});
    auto mean = w.op("reduce_mean", {{"x", firstHalf}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32",
                     {T, 1});
    // Undoes amplitude: a frame planted with id 2 has the mean 3 * step and yields u = 3, while
    // silence yields 0.
    auto u = w.op("mul", {{"x", mean}, {"y", w.scalar(1.0f / step())}}, "fp32", {T, 1});
    auto u2 = w.op("mul", {{"x", u}, {"y", u}}, "fp32", {T, 1});
    // The constant column is multiplied by input_1, so the scores are right only when the caller
    // feeds 1 there. With 0 the -s p^2 term vanishes and the highest position wins in every frame
    // with a positive mean.
    auto ones = w.op("mul", {{"x", w.constant("ones", "fp32", {T, 1}, std::vector<float>(T, 1.0f))}, {"y", oneFlat}},
                     "fp32", {T, 1});
    auto code = w.op("concat", {{"values", std::vector<MilValue>{u2, u, ones}}, {"axis", w.scalarInt(1)},
                                {"interleave", w.boolean(false)}},
                     "fp32", {T, 3});
    // -s (u - p)^2 = -s u^2 + 2 s p u - s p^2
    const float s = options_.sharpness;
    auto position = [&](std::int64_t v) {
        if (v == blankId()) return 0.0f;
        return static_cast<float>(v + 1);
    };
    MilValue features = code;
    std::int64_t width = 3;
    if (options_.hidden > 0) {
        width = options_.hidden;
        std::vector<float> spread(static_cast<std::size_t>(width * 3), 0.0f);
        // Copies the three code values into the first three channels and leaves the others at
        // zero, so a wider hidden layer does not change the logits. A hidden width other than 0
        // has to be at least 3 to hold them.
        for (int c = 0; c < 3; ++c) spread[static_cast<std::size_t>(c * 3 + c)] = 1.0f;
        features = w.op("linear", {{"x", code}, {"weight", w.constant("spread_w", "fp32", {width, 3}, spread)}}, "fp32",
                        {T, width});
    }
    std::vector<float> head(static_cast<std::size_t>(V * width), 0.0f);
    for (std::int64_t v = 0; v < V; ++v) {
        const float p = position(v);
        // Applied to (u^2, u, 1), a row gives the square above. At u = 3, p = 3 scores -9s + 18s -
        // 9s = 0 and p = 4 scores -9s + 24s - 16s = -s: the nearest position wins, and a larger
        // sharpness widens the gap.
        head[static_cast<std::size_t>(v * width + 0)] = -s;
        head[static_cast<std::size_t>(v * width + 1)] = 2 * s * p;
        head[static_cast<std::size_t>(v * width + 2)] = -s * p * p;
    }
    auto logits = w.op("linear", {{"x", features}, {"weight", w.constant("head_w", "fp32", {V, width}, head)}}, "fp32",
                       {T, V});

    auto shaped = [&](const MilValue& x, const std::string& name) {
        if (options_.rank4Head) {
            // A reshape keeps the order of the values, so the class axis has to be moved ahead of
            // time first; without the transpose, scores of different frames would mix.
            auto major = w.op("transpose", {{"x", x}, {"perm", w.ints({1, 0})}}, "fp32", {V, T});
            return w.op("reshape", {{"x", major}, {"shape", w.ints({1, i32(V), 1, i32(T)})}}, "fp32", {1, V, 1, T}, name);
        }
        return w.op("reshape", {{"x", x}, {"shape", w.ints({1, i32(T), i32(V)})}}, "fp32", {1, T, V}, name);
    };
    auto logProbs = [&]() {
        auto p = w.op("softmax", {{"x", logits}, {"axis", w.scalarInt(1)}}, "fp32", {T, V});
        return w.op("log", {{"x", p}}, "fp32", {T, V});
    };
    if (options_.bothHeads) {
        w.output(shaped(logits, "ctc_head_raw_output"));
        // A decoy that a reader preferring the wrong output would trip on.
        auto flat = w.op("mul", {{"x", logits}, {"y", w.scalar(0.0f)}}, "fp32", {T, V});
        w.output(shaped(flat, "ctc_head_output"));
    } else if (options_.rawHead) {
        w.output(shaped(logits, "ctc_head_raw_output"));
    } else {
        w.output(shaped(logProbs(), "ctc_head_output"));
    }
    w.write(modelFolder);
}

void CtcTestModels::writeVocabulary(const fs::path& folder) const {
    nlohmann::json vocab = nlohmann::json::object();
    for (std::size_t i = 0; i < pieces_.size(); ++i) vocab[std::to_string(i)] = pieces_[i];
    writeText(folder / "vocab.json", vocab.dump());
}

void CtcTestModels::writeTokenizer(const fs::path& folder) const {
    nlohmann::json vocab = nlohmann::json::object();
    for (std::size_t i = 0; i < pieces_.size(); ++i) vocab[pieces_[i]] = static_cast<int>(i);
    nlohmann::json merges = nlohmann::json::array();
    // Each merge joins the marker and one letter, such as the marker and c into the word-start c,
    // so BPE can reach those pieces. No merge joins two letters, so the rest of a word stays split
    // into single ones.
    for (char c = 'a'; c <= 'z'; ++c) merges.push_back(std::string(kMarker) + " " + c);
    nlohmann::json doc = {{"version", "1.0"},
                          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}, {"dropout", nullptr}}}};
    writeText(folder / "tokenizer.json", doc.dump());
}

fs::path CtcTestModels::write(const fs::path& folder) const {
    fs::create_directories(folder);
    writeMelSpectrogram(folder / "MelSpectrogram.mlmodelc");
    writeAudioEncoder(folder / "AudioEncoder.mlmodelc");
    writeVocabulary(folder);
    writeTokenizer(folder);
    return folder;
}

}  // namespace testsupport
