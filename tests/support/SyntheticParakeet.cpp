/*
 * Builds the graphs of a speech recogniser model set together with audio that drives it, so chosen
 * tokens come back at chosen frames. audio() turns each token into eight square-wave amplitudes;
 * the preprocessor graph measures them as RMS, the encoder graph rounds them back to digits and
 * recombines them, and the joint graph compares the result with the id the decoder was last fed.
 * Sender and receiver agree through the level constants and the hop order, so change both sides
 * together. write() must run before load(), with the same version, which sets file names, tensor
 * widths and the blank id.
 */
#include "tests/support/SyntheticParakeet.hpp"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace testsupport {

namespace {

using zuruduve::AsrModels;
using zuruduve::AsrModelVersion;
namespace fs = std::filesystem;

// Base of the digit code. Three digits reach 32 x 32 x 32 - 1 = 32767, which is also the
// anyContext value. The encoder's clip limit and its decode weights follow from this number.
constexpr int kLevels = 32;
// Half a level step, so a measured RMS may be off by almost this much and still round to the right
// level. Pure silence gives (0 - 0.0125) / 0.025 = -0.5, which rounding and the clip at 0 turn
// into level 0.
constexpr float kLevelBase = 0.0125f;
constexpr float kLevelStep = 0.025f;
constexpr std::int64_t kHop = 160;
// The division is exact, which the front end's reshape into whole hops relies on. One padding hop
// then makes the 1501 mel frames.
constexpr std::int64_t kHops = SyntheticParakeet::windowSamples / kHop;  // 1500
// Width of the LSTM state and of the decoder output; writeDecoder and writeJoint both take it from
// here so their tensors fit together.
constexpr std::int64_t kDecoderWidth = 640;
constexpr std::int64_t kMelBins = 128;

// Inverse of the subtract and scale steps in encoderBody. Level 2 becomes 0.0125 + 0.05 = 0.0625,
// and the encoder gets back (0.0625 - 0.0125) / 0.025 = 2.
float amplitude(int level) { return kLevelBase + kLevelStep * static_cast<float>(level); }

// Three base-32 digits, least significant first, in the order the encoder's decode weights 1, 32,
// 1024 expect. 7883 gives 11, 22, 7, since 11 + 22 x 32 + 7 x 1024 = 7883. Negative values and
// values from 32768 up throw.
std::vector<int> digits(std::int64_t v) {
    if (v < 0 || v >= kLevels * kLevels * kLevels) throw std::invalid_argument("value outside the synthetic code");
    return {static_cast<int>(v % kLevels), static_cast<int>(v / kLevels % kLevels),
            static_cast<int>(v / (kLevels * kLevels))};
}

std::vector<std::int32_t> iota(std::int64_t n) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
    return v;
}

// Audio [1, 240000] and its length -> per-hop RMS [1501], masked beyond the
// declared length (and, with the switch, silent unless the whole buffer is declared).
MilValue frontEnd(ModelWriter& w, const MilValue& audio, const MilValue& length, bool needsFullLength,
                  MilValue& melLength) {
    // One row per hop, so the mean over axis 1 below is taken within a hop and neighbouring levels
    // do not mix.
    auto hops = w.op("reshape", {{"x", audio}, {"shape", w.ints({static_cast<std::int32_t>(kHops), static_cast<std::int32_t>(kHop)})}},
                     "fp32", {kHops, kHop});
    auto squares = w.op("mul", {{"x", hops}, {"y", hops}}, "fp32", {kHops, kHop});
    auto meanSquare = w.op("reduce_mean", {{"x", squares}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(false)}},
                           "fp32", {kHops});
    auto rms = w.op("sqrt", {{"x", meanSquare}}, "fp32", {kHops});
    // The zero appended here brings 1500 hops up to the 1501 mel frames; it lies past the last
    // audio sample and reads as silence.
    auto padded = w.op("concat", {{"values", std::vector<MilValue>{rms, w.floats({0.0f})}}, {"axis", w.scalarInt(0)},
                                  {"interleave", w.boolean(false)}},
                       "fp32", {SyntheticParakeet::melFrames});
    // Whole hops plus one: 240000 samples give 1501 mel frames, 16000 give 101, and 1280 give 9. A
    // partly filled last hop is not counted by the division but is still covered by the extra
    // frame.
    auto hopsDeclared = w.op("floor_div", {{"x", length}, {"y", w.ints({static_cast<std::int32_t>(kHop)})}}, "int32", {1});
    melLength = w.op("add", {{"x", hopsDeclared}, {"y", w.ints({1})}}, "int32", {1}, "mel_length");
    // Comparing each position with the length gives a 0/1 mask inside the graph. For 16000
    // declared samples, frames 0 to 100 keep their RMS and the rest become 0, whatever the buffer
    // holds there.
    auto index = w.constantInts("mel_index", "int32", {SyntheticParakeet::melFrames}, iota(SyntheticParakeet::melFrames));
    auto valid = w.op("less", {{"x", index}, {"y", melLength}}, "bool", {SyntheticParakeet::melFrames});
    auto validF = w.op("cast", {{"x", valid}, {"dtype", w.string("fp32")}}, "fp32", {SyntheticParakeet::melFrames});
    auto masked = w.op("mul", {{"x", padded}, {"y", validF}}, "fp32", {SyntheticParakeet::melFrames});
    // The factor is 1 for a length of exactly 240000 and 0 for any other, which silences the whole
    // output. The reported mel length is left alone, so the caller sees a plausible length with
    // nothing in it.
    if (needsFullLength) {
        auto full = w.op("equal", {{"x", length}, {"y", w.ints({static_cast<std::int32_t>(SyntheticParakeet::windowSamples)})}},
                         "bool", {1});
        auto fullF = w.op("cast", {{"x", full}, {"dtype", w.string("fp32")}}, "fp32", {1});
        masked = w.op("mul", {{"x", masked}, {"y", fullF}}, "fp32", {SyntheticParakeet::melFrames});
    }
    return masked;
}

// Mel hop RMS [1501] and the mel length -> "encoder" [1, hidden, 188] and
// "encoder_length".
void encoderBody(ModelWriter& w, MilValue rms, const MilValue& melLength, std::int64_t hidden, bool needsFullMelLength,
                 const MilValue* load = nullptr) {
    constexpr std::int64_t F = SyntheticParakeet::encoderFrames;
    // Same trick on the mel length. Zeroed RMS values decode to level 0 in hop 0 of each frame,
    // which the joint reads as no token, while the encoder length stays as computed.
    if (needsFullMelLength) {
        auto full = w.op("equal", {{"x", melLength}, {"y", w.ints({static_cast<std::int32_t>(SyntheticParakeet::melFrames)})}},
                         "bool", {1});
        auto fullF = w.op("cast", {{"x", full}, {"dtype", w.string("fp32")}}, "fp32", {1});
        rms = w.op("mul", {{"x", rms}, {"y", fullF}}, "fp32", {SyntheticParakeet::melFrames});
    }
    // Three more zeros make 1504 = 188 x 8, so the reshape can put the eight hops of one encoder
    // frame in one row.
    auto padded = w.op("concat", {{"values", std::vector<MilValue>{rms, w.floats({0.0f, 0.0f, 0.0f})}},
                                  {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                       "fp32", {F * 8});
    auto frames = w.op("reshape", {{"x", padded}, {"shape", w.ints({static_cast<std::int32_t>(F), 8})}}, "fp32", {F, 8});
    // Undoes amplitude(), then rounds, so small errors from the RMS arithmetic vanish and the
    // fields below are built from whole numbers.
    auto shifted = w.op("sub", {{"x", frames}, {"y", w.scalar(kLevelBase)}}, "fp32", {F, 8});
    auto scaled = w.op("mul", {{"x", shifted}, {"y", w.scalar(1.0f / kLevelStep)}}, "fp32", {F, 8});
    auto rounded = w.op("round", {{"x", scaled}}, "fp32", {F, 8});
    // Keeps louder or quieter input inside the digit range. Silence lands at or just below 0
    // before this step, and an amplitude above 0.7875 stays at level 31.
    auto levels = w.op("clip", {{"x", rounded}, {"alpha", w.scalar(0.0f)}, {"beta", w.scalar(kLevels - 1.0f)}}, "fp32", {F, 8});
    // Rows: token, context, probability, 1 + duration class.
    const float b = kLevels, b2 = kLevels * kLevels;
    // Each row is a dot product with the eight levels of a frame. Levels 2, 11, 22, 7 in hops 0 to
    // 3 give 11 + 22 x 32 + 7 x 1024 = 7883 for the token and 2 for the last field. The order of
    // the columns must match the order in which audio() writes its levels.
    std::vector<float> decode{0, 1, b, b2, 0, 0, 0, 0,   //
                              0, 0, 0, 0, 1, b, b2, 0,   //
                              0, 0, 0, 0, 0, 0, 0, 0.05f,  //
                              1, 0, 0, 0, 0, 0, 0, 0};
    auto fields = w.op("linear", {{"x", levels}, {"weight", w.constant("code_w", "fp32", {4, 8}, decode)},
                                  {"bias", w.constant("code_b", "fp32", {4}, {0, 0, 0, 0})}},
                       "fp32", {F, 4});
    // Rounds up to whole frames: 1501 gives 1508 / 8 = 188, 101 gives 13, and 9 gives 2. The
    // minimum afterwards keeps the length within the 188 frames that exist, even for a larger mel
    // length.
    auto plus7 = w.op("add", {{"x", melLength}, {"y", w.ints({7})}}, "int32", {1});
    auto frames8 = w.op("floor_div", {{"x", plus7}, {"y", w.ints({8})}}, "int32", {1});
    auto encoderLength = w.op("minimum", {{"x", frames8}, {"y", w.ints({static_cast<std::int32_t>(F)})}}, "int32", {1},
                              "encoder_length");
    // Frames from the encoder length on are zeroed in all four fields, so they hold duration field
    // 0 and cannot make the joint emit.
    auto index = w.constantInts("frame_index", "int32", {F}, iota(F));
    auto valid = w.op("less", {{"x", index}, {"y", encoderLength}}, "bool", {F});
    auto validF = w.op("cast", {{"x", valid}, {"dtype", w.string("fp32")}}, "fp32", {F});
    auto column = w.op("reshape", {{"x", validF}, {"shape", w.ints({static_cast<std::int32_t>(F), 1})}}, "fp32", {F, 1});
    auto kept = w.op("mul", {{"x", fields}, {"y", column}}, "fp32", {F, 4});
    // A hidden x 4 matrix with ones at (c, c): channels 0 to 3 carry the four fields unchanged and
    // the remaining channels are zero. writeJoint reads the fields back from these same four
    // channels.
    std::vector<float> spread(static_cast<std::size_t>(hidden * 4), 0.0f);
    for (int c = 0; c < 4; ++c) spread[static_cast<std::size_t>(c * 4 + c)] = 1.0f;
    auto wide = w.op("linear", {{"x", kept}, {"weight", w.constant("spread_w", "fp32", {hidden, 4}, spread)}}, "fp32",
                     {F, hidden});
    // The linear ops work on frames as rows, but the output has channels before frames, so the
    // axes are swapped before the batch dimension is added.
    auto hiddenMajor = w.op("transpose", {{"x", wide}, {"perm", w.ints({1, 0})}}, "fp32", {hidden, F});
    const auto shape = w.ints({1, static_cast<std::int32_t>(hidden), static_cast<std::int32_t>(F)});
    // The load value is tied into the output so its computation is part of the result. It must be
    // finite: infinity or NaN times zero is NaN, and the broadcast add would spread that over the
    // whole code.
    if (load) {
        auto code = w.op("reshape", {{"x", hiddenMajor}, {"shape", shape}}, "fp32", {1, hidden, F});
        auto nothing = w.op("mul", {{"x", *load}, {"y", w.scalar(0.0f)}}, "fp32", {1, 1, 1});
        w.output(w.op("add", {{"x", code}, {"y", nothing}}, "fp32", {1, hidden, F}, "encoder"));
    } else {
        w.output(w.op("reshape", {{"x", hiddenMajor}, {"shape", shape}}, "fp32", {1, hidden, F}, "encoder"));
    }
    w.output(encoderLength);
}

// The version decides where the graph ends. With a fused encoder the RMS goes straight into
// encoderBody and the mel never becomes an output; otherwise the RMS is spread over the mel bins
// for a separate encoder.
void writePreprocessor(const fs::path& path, const SyntheticParakeet::Options& o) {
    ModelWriter w;
    auto audio = w.input("audio_signal", "fp32", {1, SyntheticParakeet::windowSamples});
    auto length = w.input("audio_length", "int32", {1});
    MilValue melLength;
    auto rms = frontEnd(w, audio, length, o.preprocessorNeedsFullLength, melLength);
    if (o.version.hasFusedEncoder()) {
        encoderBody(w, rms, melLength, o.version.encoderHiddenSize(), o.encoderNeedsFullMelLength);
    } else {
        auto row = w.op("reshape", {{"x", rms}, {"shape", w.ints({1, 1, static_cast<std::int32_t>(SyntheticParakeet::melFrames)})}},
                        "fp32", {1, 1, SyntheticParakeet::melFrames});
        // Bin 0 has weight 1 and so carries the RMS unscaled, which encoderFromMel depends on. The
        // other bins are weaker copies, 0.5 for bin 1 and 0.25 for bin 2, and do not take part in
        // decoding.
        std::vector<float> bins(static_cast<std::size_t>(kMelBins));
        for (std::int64_t k = 0; k < kMelBins; ++k) bins[static_cast<std::size_t>(k)] = k == 0 ? 1.0f : 0.5f / static_cast<float>(k);
        w.output(w.op("mul", {{"x", row}, {"y", w.constant("mel_bins", "fp32", {1, kMelBins, 1}, bins)}}, "fp32",
                      {1, kMelBins, SyntheticParakeet::melFrames}, "mel"));
        w.output(melLength);
    }
    w.write(path);
}

// Recovers the front end's 1501 RMS values from mel bin 0 and hands them to encoderBody. Shared by
// writeEncoder and appendEncoder, so both produce the same code.
void encoderFromMel(ModelWriter& w, const MilValue& mel, const MilValue& melLength, const SyntheticParakeet::Options& o,
                    const MilValue* load) {
    auto bin0 = w.op("slice_by_index", {{"x", mel}, {"begin", w.ints({0, 0, 0})},
                                        {"end", w.ints({1, 1, static_cast<std::int32_t>(SyntheticParakeet::melFrames)})}},
                     "fp32", {1, 1, SyntheticParakeet::melFrames});
    auto rms = w.op("reshape", {{"x", bin0}, {"shape", w.ints({static_cast<std::int32_t>(SyntheticParakeet::melFrames)})}},
                    "fp32", {SyntheticParakeet::melFrames});
    encoderBody(w, rms, melLength, o.version.encoderHiddenSize(), o.encoderNeedsFullMelLength, load);
}

void writeEncoder(const fs::path& path, const SyntheticParakeet::Options& o) {
    ModelWriter w;
    auto mel = w.input("mel", "fp32", {1, kMelBins, SyntheticParakeet::melFrames});
    auto melLength = w.input("mel_length", "int32", {1});
    encoderFromMel(w, mel, melLength, o, nullptr);
    w.write(path);
}

// Draws advance the shared generator, so the order of calls decides which tensor gets which
// values. Adding or moving a call changes the weights that follow for the same seed.
std::vector<float> randomValues(std::size_t n, std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Runs a stacked LSTM over the fed token, but replaces its first output channel with the token id
// itself. That channel is what the joint looks at, so the random weights and the h and c states
// influence the other channels and the state outputs, not which token is emitted.
void writeDecoder(const fs::path& path, const SyntheticParakeet::Options& o) {
    const std::int64_t layers = o.version.decoderLayers(), H = kDecoderWidth;
    const auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
    ModelWriter w;
    auto targets = w.input("targets", "int32", {1, 1});
    w.input("target_length", "int32", {1});
    auto hIn = w.input("h_in", "fp32", {layers, 1, H});
    auto cIn = w.input("c_in", "fp32", {layers, 1, H});

    std::mt19937 rng(o.seed);
    // The embedding is sin(id x 0.001 x (k + 1)) for channel k, computed rather than looked up, so
    // it needs no table sized to the vocabulary.
    std::vector<float> freqs(static_cast<std::size_t>(H));
    for (std::int64_t k = 0; k < H; ++k) freqs[static_cast<std::size_t>(k)] = 0.001f * static_cast<float>(k + 1);
    auto target = w.op("cast", {{"x", targets}, {"dtype", w.string("fp32")}}, "fp32", {1, 1});
    auto phase = w.op("mul", {{"x", target}, {"y", w.constant("embed_freq", "fp32", {1, H}, freqs)}}, "fp32", {1, H});
    auto embedding = w.op("sin", {{"x", phase}}, "fp32", {1, H});
    MilValue x = w.op("reshape", {{"x", embedding}, {"shape", w.ints({1, 1, i32(H)})}}, "fp32", {1, 1, H});

    // About 0.04 for width 640. Shrinking the weights with the square root of the width keeps the
    // sums over 640 inputs moderate, so the gates are not driven to their limits.
    const float scale = 1.0f / std::sqrt(static_cast<float>(H));
    std::vector<MilValue> hs, cs;
    for (std::int64_t k = 0; k < layers; ++k) {
        // Takes layer k out of the [layers, 1, 640] state and drops the layer axis, because the
        // LSTM op wants its initial state as [batch, width].
        auto slice = [&](const MilValue& s) {
            auto part = w.op("slice_by_index", {{"x", s}, {"begin", w.ints({i32(k), 0, 0})}, {"end", w.ints({i32(k + 1), 1, i32(H)})}},
                             "fp32", {1, 1, H});
            return w.op("reshape", {{"x", part}, {"shape", w.ints({1, i32(H)})}}, "fp32", {1, H});
        };
        const std::string n = "lstm" + std::to_string(k);
        // The factor 4 in the weight shapes covers the LSTM's three gates and its cell input. Only
        // the last step is returned, which for this one-token sequence is the whole output.
        auto out = w.opN("lstm",
                         {{"x", x},
                          {"initial_h", slice(hIn)},
                          {"initial_c", slice(cIn)},
                          {"weight_ih", w.constant(n + "_ih", "fp32", {4 * H, H}, randomValues(static_cast<std::size_t>(4 * H * H), rng, scale))},
                          {"weight_hh", w.constant(n + "_hh", "fp32", {4 * H, H}, randomValues(static_cast<std::size_t>(4 * H * H), rng, scale))},
                          {"bias", w.constant(n + "_b", "fp32", {4 * H}, randomValues(static_cast<std::size_t>(4 * H), rng, 0.1f))},
                          {"direction", w.string("forward")},
                          {"output_sequence", w.boolean(false)},
                          {"recurrent_activation", w.string("sigmoid")},
                          {"cell_activation", w.string("tanh")},
                          {"activation", w.string("tanh")}},
                         {{"fp32", {1, 1, H}}, {"fp32", {1, H}}, {"fp32", {1, H}}});
        // The output of one layer is the input of the next; the final h and c are collected in
        // layer order so they can be fed back as h_in and c_in.
        x = out[0];
        hs.push_back(w.op("reshape", {{"x", out[1]}, {"shape", w.ints({1, 1, i32(H)})}}, "fp32", {1, 1, H}));
        cs.push_back(w.op("reshape", {{"x", out[2]}, {"shape", w.ints({1, 1, i32(H)})}}, "fp32", {1, 1, H}));
    }
    // Rebuilds the layer axis. With one layer there is nothing to join, so an identity op gives
    // the value its output name.
    auto stack = [&](const std::vector<MilValue>& parts, const char* name) {
        if (parts.size() == 1) return w.op("identity", {{"x", parts[0]}}, "fp32", {1, 1, H}, name);
        return w.op("concat", {{"values", parts}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                    {layers, 1, H}, name);
    };
    // Channel 0 carries the fed token; the rest is the network's output.
    auto flat = w.op("reshape", {{"x", x}, {"shape", w.ints({1, i32(H)})}}, "fp32", {1, H});
    auto rest = w.op("slice_by_index", {{"x", flat}, {"begin", w.ints({0, 1})}, {"end", w.ints({1, i32(H)})}}, "fp32", {1, H - 1});
    // Dropping LSTM channel 0 before the join keeps the width at 640. The id travels as fp32,
    // which holds whole numbers of this size exactly.
    auto joined = w.op("concat", {{"values", std::vector<MilValue>{target, rest}}, {"axis", w.scalarInt(1)},
                                  {"interleave", w.boolean(false)}},
                       "fp32", {1, H});
    w.output(w.op("reshape", {{"x", joined}, {"shape", w.ints({1, i32(H), 1})}}, "fp32", {1, H, 1}, "decoder"));
    w.output(stack(hs, "h_out"));
    w.output(stack(cs, "c_out"));
    w.write(path);
}

// Decides between the frame's token and blank without any learned weights. It reads encoder
// channels 0 to 3 and decoder channel 0, so it relies on the layouts made by encoderBody and
// writeDecoder.
void writeJoint(const fs::path& path, const SyntheticParakeet::Options& o) {
    const std::int64_t hidden = o.version.encoderHiddenSize();
    const float blank = static_cast<float>(o.version.blankId());
    ModelWriter w;
    auto enc = w.input("encoder_step", "fp32", {1, hidden, 1});
    auto dec = w.input("decoder_step", "fp32", {1, kDecoderWidth, 1});
    auto encFlat = w.op("reshape", {{"x", enc}, {"shape", w.ints({static_cast<std::int32_t>(hidden)})}}, "fp32", {hidden});
    auto decFlat = w.op("reshape", {{"x", dec}, {"shape", w.ints({static_cast<std::int32_t>(kDecoderWidth)})}}, "fp32", {kDecoderWidth});
    auto field = [&](const MilValue& v, int i) {
        return w.op("slice_by_index", {{"x", v}, {"begin", w.ints({i})}, {"end", w.ints({i + 1})}}, "fp32", {1});
    };
    auto token = field(encFlat, 0), context = field(encFlat, 1), prob = field(encFlat, 2), durPlus1 = field(encFlat, 3);
    auto last = field(decFlat, 0);
    // The last field is 1 + duration class, so a token of class 0 still gives 1 and passes, while
    // a silent or masked frame gives 0 and does not.
    auto speech = w.op("greater", {{"x", durPlus1}, {"y", w.floats({0.5f})}}, "bool", {1});
    // Equality test for whole numbers held as floats: a gap below 0.5 means the same id. A wrong
    // or stale fed token differs by at least 1 and yields blank.
    auto gap = w.op("abs", {{"x", w.op("sub", {{"x", context}, {"y", last}}, "fp32", {1})}}, "fp32", {1});
    auto matched = w.op("less", {{"x", gap}, {"y", w.floats({0.5f})}}, "bool", {1});
    // The threshold 32766.5 lets through just 32767, the largest value three digits can hold. An
    // ordinary context must therefore stay below it.
    auto wildcard = w.op("greater", {{"x", context}, {"y", w.floats({static_cast<float>(SyntheticParakeet::anyContext) - 0.5f})}},
                         "bool", {1});
    auto inContext = w.op("logical_or", {{"x", matched}, {"y", wildcard}}, "bool", {1});
    auto emit = w.op("logical_and", {{"x", speech}, {"y", inContext}}, "bool", {1});
    auto blankV = w.floats({blank});
    auto tokenOut = w.op("select", {{"cond", emit}, {"a", token}, {"b", blankV}}, "fp32", {1});
    auto probOut = w.op("select", {{"cond", emit}, {"a", prob}, {"b", w.floats({1.0f})}}, "fp32", {1});
    auto durClass = w.op("sub", {{"x", durPlus1}, {"y", w.floats({1.0f})}}, "fp32", {1});
    // A blank reports duration class 1 and probability 1. The subtracted value is -1 on silent
    // frames, and this select keeps it from getting out.
    auto durOut = w.op("select", {{"cond", emit}, {"a", durClass}, {"b", w.floats({1.0f})}}, "fp32", {1});
    // The values are already whole numbers, so the cast changes the type and loses nothing.
    auto asInt = [&](const MilValue& v) { return w.op("cast", {{"x", v}, {"dtype", w.string("int32")}}, "int32", {1}); };
    w.output(w.op("reshape", {{"x", asInt(tokenOut)}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "token_id"));
    w.output(w.op("reshape", {{"x", probOut}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1}, "token_prob"));
    w.output(w.op("reshape", {{"x", asInt(durOut)}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "duration"));
    if (o.version.isV3Family()) {
        // The runner-up is whichever candidate lost: blank when the token is emitted, otherwise
        // the frame's own token. On a silent frame that token field is 0, so id 0 appears second.
        auto other = w.op("select", {{"cond", emit}, {"a", blankV}, {"b", token}}, "fp32", {1});
        auto ids = w.op("concat", {{"values", std::vector<MilValue>{tokenOut, other}}, {"axis", w.scalarInt(0)},
                                   {"interleave", w.boolean(false)}},
                        "fp32", {2});
        auto idsInt = w.op("cast", {{"x", ids}, {"dtype", w.string("int32")}}, "int32", {2});
        w.output(w.op("reshape", {{"x", idsInt}, {"shape", w.ints({1, 1, 2})}}, "int32", {1, 1, 2}, "top_k_ids"));
        // Puts the winner first with ten times its probability against 0 for the runner-up: 9 for
        // confidence level 18, 10 for blank. At confidence level 0 the two logits are equal.
        auto best = w.op("mul", {{"x", probOut}, {"y", w.floats({10.0f})}}, "fp32", {1});
        auto logits = w.op("concat", {{"values", std::vector<MilValue>{best, w.floats({0.0f})}}, {"axis", w.scalarInt(0)},
                                      {"interleave", w.boolean(false)}},
                           "fp32", {2});
        w.output(w.op("reshape", {{"x", logits}, {"shape", w.ints({1, 1, 2})}}, "fp32", {1, 1, 2}, "top_k_logits"));
    }
    w.write(path);
}

}  // namespace

float SyntheticParakeet::probability(int confidenceLevel) {
    // The encoder's arithmetic: level x 0.05 in single precision.
    return static_cast<float>(confidenceLevel) * 0.05f;
}

// The leading U+2581 is the SentencePiece word-start mark, so each default piece begins a new
// word, while the three punctuation pieces attach to the word before them.
std::string SyntheticParakeet::defaultPiece(int id, AsrModelVersion version) {
    if (version.isV3Family()) {
        if (id == 7883) return ".";
        if (id == 7956) return "?";
        if (id == 8020) return "!";
    }
    return "\u2581w" + std::to_string(id);
}

// Defaults are filled in first and the chosen pieces overwrite them. Blank has no default piece. A
// chosen id at or above blank enters this map, but write() stores ids below blank and leaves it
// out of the file.
zuruduve::TokenVocabulary SyntheticParakeet::vocabulary(const Options& options) {
    zuruduve::TokenVocabulary v;
    for (int id = 0; id < options.version.blankId(); ++id) v.emplace(id, defaultPiece(id, options.version));
    for (const auto& [id, piece] : options.pieces) v[id] = piece;
    return v;
}

fs::path SyntheticParakeet::write(const fs::path& folder, const Options& options) {
    fs::create_directories(folder);
    const auto names = AsrModels::getModelFileNames(options.version);
    writePreprocessor(folder / zuruduve::ModelNames::ASR::preprocessorFile, options);
    // A fused preprocessor already ends in the encoder outputs, so no encoder file is written, and
    // load() makes the same test before looking for one.
    if (!options.version.hasFusedEncoder()) writeEncoder(folder / names.encoder, options);
    writeDecoder(folder / names.decoder, options);
    writeJoint(folder / names.joint, options);

    const auto vocab = vocabulary(options);
    // A plain JSON array in which the position is the id, so the pieces must be added in order and
    // without gaps.
    nlohmann::json pieces = nlohmann::json::array();
    for (int id = 0; id < options.version.blankId(); ++id) pieces.push_back(vocab.at(id));
    // The temporary stream closes at the end of this statement, so the file is complete when
    // make() goes on to load it.
    std::ofstream(folder / names.vocabulary) << pieces.dump();
    return folder;
}

// The version must be the one the folder was written with: it selects the file names and whether
// an encoder is opened. For a fused version the encoder stays empty.
AsrModels SyntheticParakeet::load(const fs::path& folder, AsrModelVersion version) {
    const auto names = AsrModels::getModelFileNames(version);
    std::optional<ml::MLModel> encoder;
    if (!version.hasFusedEncoder()) encoder = ml::MLModel::load(folder / names.encoder);
    return AsrModels(encoder, ml::MLModel::load(folder / zuruduve::ModelNames::ASR::preprocessorFile),
                     ml::MLModel::load(folder / names.decoder), ml::MLModel::load(folder / names.joint), std::nullopt,
                     ml::MLModelConfiguration{}, AsrModels::parseVocabulary(folder / names.vocabulary), version);
}

// Adds ops and outputs to the caller's writer and does not write a file; the caller still has to
// do that.
void SyntheticParakeet::appendEncoder(ModelWriter& w, const MilValue& mel, const MilValue& melLength,
                                      const Options& options, const MilValue* load) {
    encoderFromMel(w, mel, melLength, options, load);
}

AsrModels SyntheticParakeet::make(const fs::path& folder, const Options& options) {
    return load(write(folder, options), options.version);
}

// Writes the eight levels of each token as eight hops of square wave. Tokens are taken in list
// order, not sorted by frame, because each one's default context is the entry before it. If two
// share a frame, the later one overwrites it completely.
std::vector<float> SyntheticParakeet::audio(const std::vector<PlantedToken>& tokens, std::int64_t sampleCount,
                                            AsrModelVersion version) {
    if (sampleCount < 0) throw std::invalid_argument("negative sample count");
    std::vector<float> out(static_cast<std::size_t>(sampleCount), 0.0f);
    std::int64_t context = version.blankId();
    for (const PlantedToken& t : tokens) {
        // The whole frame must fit: frame 0 needs 1280 samples and frame 2 needs 3840.
        if (t.frame < 0 || (t.frame + 1) * frameSamples > sampleCount)
            throw std::invalid_argument("frame " + std::to_string(t.frame) + " does not fit the audio");
        // The class is stored plus one, so 30 is the highest that fits in a level. Token id and
        // context are range-checked by digits().
        if (t.durationClass < 0 || t.durationClass + 1 >= kLevels || t.confidenceLevel < 0 || t.confidenceLevel >= kLevels)
            throw std::invalid_argument("duration class or confidence level outside the synthetic code");
        const std::int64_t ctx = t.context.value_or(context);
        // One duration level, three token digits, three context digits and one confidence level
        // make exactly the eight hops of a frame.
        std::vector<int> levels{static_cast<int>(t.durationClass + 1)};
        for (int d : digits(t.tokenId)) levels.push_back(d);
        for (int d : digits(ctx)) levels.push_back(d);
        levels.push_back(t.confidenceLevel);
        for (std::size_t hop = 0; hop < levels.size(); ++hop) {
            const float a = amplitude(levels[hop]);
            const std::int64_t start = t.frame * frameSamples + static_cast<std::int64_t>(hop) * kHop;
            // Alternating between a and -a makes the RMS of the hop equal to a, with no dependence
            // on phase or on neighbouring hops.
            for (std::int64_t i = 0; i < kHop; ++i) out[static_cast<std::size_t>(start + i)] = (i % 2 == 0) ? a : -a;
        }
        // Follows the token just planted even if it had an explicit context, since that token is
        // what the decoder is fed next once it has been emitted.
        context = t.tokenId;
    }
    return out;
}

}  // namespace testsupport
