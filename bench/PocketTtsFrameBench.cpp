// One PocketTTS generation frame (flow-LM step with its 512-position cache
// passed in and out, fused flow decoder, streaming Mimi decoder) on synthetic
// stage models of realistic size with random fp16 weights:
// - flow LM: L layers 1024 wide, 16 x 64 heads, MLP 4096; the new cache row
//   is written with one_hot and select;
// - flow decoder: 8 unrolled MLP steps 512 wide;
// - Mimi: 512 wide, two attention layers over a 250-step state cache, then
//   transposed convolutions 512 -> 32 channels up to 1920 samples.
// BM_Frame/L/T (T threads, 0: every core): counters "rtf" (wall / 80 ms),
// "allocs_per_frame" (and "flowlm_allocs" of the flow-LM step), the ms of
// each stage per frame and "over_products", the flow LM's time over its bare
// products (fp16 dot products of the same shapes, timed after the frames at
// the same thread count). The step's cache is its own output's backing, so
// the row is written in place. BM_TimeToFirstAudio: one sentence through a
// session until its first frame. BM_CloneKVCache/L: MB/s of the deep copy.
//
// The stateful path: a multifunction pocket_state of the same transformer
// (6 layers, fp16 "k_cache<i>"/"v_cache<i>" states; "generate" also runs the
// flow decoder) with the same Mimi decoder. BM_StateFrame: "rtf" of one
// generate step plus Mimi (BM_StateFrame/T: T threads, 0: every core); BM_StateTimeToFirstAudio; BM_StateSnapshotRestore/24
// (48 MiB) against BM_RestoreReferenceMemcpy/24; BM_Clone10s: 10 s through a
// convolutional Mimi encoder (1920x downsampling, 512 wide) and the
// re-projection, with "rtf" against the recording's length;
// BM_InitializeCached: loadIfNeeded() of a fresh store on a cached pack.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <cmath>
#include <cstring>

#include "bench/RandomFp16Weight.hpp"
#include "bench/AllocationCounter.hpp"
#include "bench/BenchSupport.hpp"
#include "bench/DecodeStepProducts.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/PocketTtsModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"

using namespace zuruduve;
using testsupport::MilValue;
using testsupport::ModelWriter;
namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;

namespace {

// Shared by all the model writers below and not reset between models. weight() hands it on for the
// random values, and masks() also takes the number in its constant's name from it.
unsigned seedCounter = 1;

// The caller passes the fan-in because its place in the shape depends on the op: a linear weight
// is {out, in}, a conv weight {out, in, kernel}, a conv_transpose weight {in, out, kernel}. The
// plain convolutions pass channels times kernel, such as 32 * 7 for the last one of Mimi.
MilValue weight(ModelWriter& w, std::vector<std::int64_t> shape, std::int64_t fanIn) {
    return benchsupport::randomFp16Weight(w, seedCounter, shape, fanIn);
}

// `shape` is the declared shape of the result, not of the weight, and its last axis must equal
// `out`. There is no bias. Callers pass a name where the result itself is a model output, such as
// "conditioning".
MilValue linear(ModelWriter& w, const MilValue& x, std::int64_t in, std::int64_t out, std::vector<std::int64_t> shape,
                const std::string& name = "") {
    return w.op("linear", {{"x", x}, {"weight", weight(w, {out, in}, in)}}, "fp32", std::move(shape), name);
}

// Normalises over the last axis alone, with no learned scale or offset. attention() and mlp()
// normalise their input first and add their result to the input as it was before the norm.
MilValue norm(ModelWriter& w, const MilValue& x, std::vector<std::int64_t> shape) {
    return w.op("layer_norm", {{"x", x}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", shape);
}

// One attention block over a cache of `len` positions: writes row `row` (a
// [1, len, 1, 1] bool mask) and attends to positions where `valid` holds.
struct Attn {
    // `out` goes on to the next block. `keys` and `values` are the whole updated caches, not just
    // the new row, and the caller has to emit them as outputs or write them to a state, or the
    // step is forgotten.
    MilValue out, keys, values;
};
// Handles one new position per call, so the query is a single row while keys and values span the
// whole cache. Both caches must come in as [1, len, heads, head width]; callers with another
// layout transpose before and after. The new row goes into the cache before the scores are taken,
// so the new position also attends to itself.
Attn attention(ModelWriter& w, const MilValue& x, const MilValue& keys, const MilValue& values, const MilValue& row,
               const MilValue& valid, std::int64_t width, std::int64_t heads, std::int64_t len) {
    // `width` must be a multiple of `heads`, or the reshapes below would not keep the element
    // count. The callers use 1024 / 16 and 512 / 8, both 64.
    const std::int64_t hd = width / heads;
    const std::int32_t h32 = static_cast<std::int32_t>(heads), d32 = static_cast<std::int32_t>(hd);
    auto h = norm(w, x, {1, 1, width});
    auto q = linear(w, h, width, width, {1, 1, width});
    auto k = linear(w, h, width, width, {1, 1, width});
    auto v = linear(w, h, width, width, {1, 1, width});
    auto k4 = w.op("reshape", {{"x", k}, {"shape", w.ints({1, 1, h32, d32})}}, "fp32", {1, 1, heads, hd});
    auto v4 = w.op("reshape", {{"x", v}, {"shape", w.ints({1, 1, h32, d32})}}, "fp32", {1, 1, heads, hd});
    // k4 has length 1 on the position axis and broadcasts over all `len` rows, so the select takes
    // the new key where the mask is true and the old row elsewhere. With the mask true at row 64
    // of 512, the other 511 rows pass through unchanged.
    auto newKeys = w.op("select", {{"cond", row}, {"a", k4}, {"b", keys}}, "fp32", {1, len, heads, hd});
    auto newValues = w.op("select", {{"cond", row}, {"a", v4}, {"b", values}}, "fp32", {1, len, heads, hd});
    auto q4 = w.op("reshape", {{"x", q}, {"shape", w.ints({1, 1, h32, d32})}}, "fp32", {1, 1, heads, hd});
    auto qt = w.op("transpose", {{"x", q4}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, heads, 1, hd});
    auto kt = w.op("transpose", {{"x", newKeys}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, heads, len, hd});
    auto vt = w.op("transpose", {{"x", newValues}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, heads, len, hd});
    // Per head this is a 1 x hd query times the transposed len x hd keys, one score per cache row.
    // Transposing inside the matmul lets the keys keep the same layout as the values.
    auto scores = w.op("matmul", {{"x", qt}, {"y", kt}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(true)}},
                       "fp32", {1, heads, 1, len});
    // After the softmax a score of -1e9 carries no weight, so rows not yet written add nothing to
    // the context. The product and the softmax still run over the full `len`, which keeps the
    // shapes fixed and the work of a step independent of how full the cache is.
    auto masked = w.op("select", {{"cond", valid}, {"a", scores}, {"b", w.scalar(-1e9f)}}, "fp32", {1, heads, 1, len});
    auto probs = w.op("softmax", {{"x", masked}, {"axis", w.scalarInt(-1)}}, "fp32", {1, heads, 1, len});
    auto ctx = w.op("matmul", {{"x", probs}, {"y", vt}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(false)}},
                    "fp32", {1, heads, 1, hd});
    auto ct = w.op("transpose", {{"x", ctx}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, 1, heads, hd});
    auto flat = w.op("reshape", {{"x", ct}, {"shape", w.ints({1, 1, static_cast<std::int32_t>(width)})}}, "fp32",
                     {1, 1, width});
    auto o = linear(w, flat, width, width, {1, 1, width});
    // The residual adds to `x`, not to the normalised `h`.
    return {w.op("add", {{"x", x}, {"y", o}}, "fp32", {1, 1, width}), newKeys, newValues};
}

// Feed-forward half of a block, with its own norm and residual. The callers make `hidden` four
// times `width`: 4096 for 1024 and 2048 for 512.
MilValue mlp(ModelWriter& w, const MilValue& x, std::int64_t width, std::int64_t hidden) {
    auto h = norm(w, x, {1, 1, width});
    auto up = linear(w, h, width, hidden, {1, 1, hidden});
    auto act = w.op("gelu", {{"x", up}}, "fp32", {1, 1, hidden});
    auto down = linear(w, act, hidden, width, {1, 1, width});
    return w.op("add", {{"x", x}, {"y", down}}, "fp32", {1, 1, width});
}

// Row mask [1, len, 1, 1] at `position` and the valid-position mask [1, 1, 1, len].
std::pair<MilValue, MilValue> masks(ModelWriter& w, const MilValue& position, std::int64_t len) {
    // The position arrives as a float because it is a model input that is also counted up in
    // floats, while one_hot needs an integer index. It has to lie in 0 to len - 1. For position 3,
    // `row` is true at row 3 alone and `valid` is true at 0, 1, 2 and 3.
    auto idx = w.op("cast", {{"x", position}, {"dtype", w.string("int32")}}, "int32", {1});
    auto hot = w.op("one_hot", {{"indices", idx}, {"one_hot_vector_size", w.scalarInt(static_cast<std::int32_t>(len))},
                                {"axis", w.scalarInt(-1)}, {"on_value", w.scalar(1.0f)}, {"off_value", w.scalar(0.0f)}},
                    "fp32", {1, len});
    // The unit axes at the end let the mask broadcast over heads and head width when attention()
    // selects between the new row and the old cache.
    auto hot4 = w.op("reshape", {{"x", hot}, {"shape", w.ints({1, static_cast<std::int32_t>(len), 1, 1})}}, "fp32",
                     {1, len, 1, 1});
    // Turns the 1.0 / 0.0 floats into the bool that select takes as its condition.
    auto row = w.op("greater", {{"x", hot4}, {"y", w.scalar(0.5f)}}, "bool", {1, len, 1, 1});
    std::vector<float> ramp(static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    // masks() runs once per layer, so a fixed name would occur several times in one model.
    const unsigned id = seedCounter++;
    auto r = w.constant("ramp" + std::to_string(id), "fp32", {1, 1, 1, len}, ramp);
    // The comparison includes the position itself, because attention() has already put the new row
    // there by the time the scores are masked.
    auto valid = w.op("less_equal", {{"x", r}, {"y", position}}, "bool", {1, 1, 1, len});
    return {row, valid};
}

// The model keeps nothing between calls: each layer takes its cache and position as inputs and
// returns both, in the same shapes, so the outputs of one step can serve as the inputs of the
// next. The two results of the step are declared first, then a cache and a position for each
// layer.
fs::path writeFlowLM(const fs::path& folder, int layers) {
    ModelWriter w;
    auto seq = w.input("sequence", "fp32", {1, 1, 32});
    auto bos = w.input("bos_emb", "fp32", {32});
    // NaN is the one value that differs from itself, so this marks the NaN elements of the
    // sequence. The select then puts the start embedding in their place, which is how BM_Frame's
    // first step, fed from createNaNSequence(), begins without a previous latent.
    auto isNaN = w.op("not_equal", {{"x", seq}, {"y", seq}}, "bool", {1, 1, 32});
    auto latent = w.op("select", {{"cond", isNaN}, {"a", bos}, {"b", seq}}, "fp32", {1, 1, 32});
    auto x = linear(w, latent, 32, 1024, {1, 1, 1024});
    std::vector<MilValue> outs;
    for (int i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        auto cache = w.input("cache" + n, "fp32", {2, 1, 512, 16, 64});
        auto position = w.input("position" + n, "fp32", {1});
        // Axis 0 of the cache holds the keys at index 0 and the values at index 1. The slice keeps
        // that axis with length 1, so the reshapes below drop it to reach the four axes
        // attention() expects.
        auto keys = w.op("slice_by_size", {{"x", cache}, {"begin", w.ints({0, 0, 0, 0, 0})}, {"size", w.ints({1, 1, 512, 16, 64})}},
                         "fp32", {1, 1, 512, 16, 64});
        auto values = w.op("slice_by_size", {{"x", cache}, {"begin", w.ints({1, 0, 0, 0, 0})}, {"size", w.ints({1, 1, 512, 16, 64})}},
                           "fp32", {1, 1, 512, 16, 64});
        auto k4 = w.op("reshape", {{"x", keys}, {"shape", w.ints({1, 512, 16, 64})}}, "fp32", {1, 512, 16, 64});
        auto v4 = w.op("reshape", {{"x", values}, {"shape", w.ints({1, 512, 16, 64})}}, "fp32", {1, 512, 16, 64});
        auto [row, valid] = masks(w, position, 512);
        auto a = attention(w, x, k4, v4, row, valid, 1024, 16, 512);
        x = mlp(w, a.out, 1024, 4096);
        // Puts the leading axis back so that the concat on axis 0 rebuilds {2, 1, 512, 16, 64},
        // keys first. The order must match the slices above, or keys and values would swap places
        // at each step.
        auto k5 = w.op("reshape", {{"x", a.keys}, {"shape", w.ints({1, 1, 512, 16, 64})}}, "fp32", {1, 1, 512, 16, 64});
        auto v5 = w.op("reshape", {{"x", a.values}, {"shape", w.ints({1, 1, 512, 16, 64})}}, "fp32", {1, 1, 512, 16, 64});
        // The names count in odd numbers: layer 0 gives new_cache_1, layer 1 new_cache_3, layer 5
        // new_cache_11.
        outs.push_back(w.op("concat", {{"values", std::vector<MilValue>{k5, v5}}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                            "fp32", {2, 1, 512, 16, 64}, "new_cache_" + std::to_string(2 * i + 1)));
        // The position moves on by one row per step. These names are spaced by 7, so layer 0 gives
        // var_1000 and layer 5 var_1035; Bench gets the names through
        // PocketTtsLayerKeys::discover() on the loaded model.
        outs.push_back(w.op("add", {{"x", position}, {"y", w.scalar(1.0f)}}, "fp32", {1}, "var_" + std::to_string(1000 + 7 * i)));
    }
    auto out = norm(w, x, {1, 1, 1024});
    // The identity does no arithmetic; it gives the hidden state an output name of its own while
    // `out` also feeds the end head.
    w.output(w.op("identity", {{"x", out}}, "fp32", {1, 1, 1024}, "var_90000"));
    w.output(linear(w, out, 1024, 1, {1, 1, 1}, "var_90001"));
    for (const auto& o : outs) w.output(o);
    return w.write(folder);
}

// Starts from the given latent and adds eight predicted steps of one eighth each, so the step
// sizes sum to 1. The transformer output is projected once and reused by all eight. Each step
// draws its own three weights, 32 x 512 + 512 x 512 + 512 x 32 = 294912 values, so the unrolled
// loop holds about 2.4 million of them.
fs::path writeFlowDecoder(const fs::path& folder) {
    ModelWriter w;
    auto t = w.input("transformer_out", "fp32", {1, 1024});
    auto x = w.input("latent_init", "fp32", {1, 32});
    auto cond = linear(w, t, 1024, 512, {1, 512});
    for (int s = 0; s < 8; ++s) {
        auto h = w.op("add", {{"x", linear(w, x, 32, 512, {1, 512})}, {"y", cond}}, "fp32", {1, 512});
        h = w.op("silu", {{"x", h}}, "fp32", {1, 512});
        h = w.op("silu", {{"x", linear(w, h, 512, 512, {1, 512})}}, "fp32", {1, 512});
        auto v = linear(w, h, 512, 32, {1, 32});
        auto step = w.op("mul", {{"x", v}, {"y", w.scalar(0.125f)}}, "fp32", {1, 32});
        // Each pass feeds the latent it made to the next; the last one alone carries the output
        // name.
        x = w.op("add", {{"x", x}, {"y", step}}, "fp32", {1, 32}, s == 7 ? "latent_final" : "");
    }
    w.output(x);
    return w.write(folder);
}

// Turns one latent into 1920 samples. The attention caches and their offsets go in and out like
// those of the flow LM, while the convolutions carry nothing over from one frame to the next.
fs::path writeMimi(const fs::path& folder) {
    ModelWriter w;
    auto latent = w.input("latent", "fp32", {1, 32});
    auto x = linear(w, latent, 32, 512, {1, 512});
    x = w.op("reshape", {{"x", x}, {"shape", w.ints({1, 1, 512})}}, "fp32", {1, 1, 512});
    std::vector<MilValue> stateOuts;
    for (int a = 0; a < 2; ++a) {
        const std::string n = std::to_string(a);
        // Here the heads come before the positions, the other way round from the flow LM's cache,
        // so keys and values are transposed to positions first for attention() and back again
        // before they are returned.
        auto cache = w.input("attn" + n + "_cache", "fp32", {2, 1, 8, 250, 64});
        auto offset = w.input("attn" + n + "_offset", "fp32", {1});
        auto keys = w.op("slice_by_size", {{"x", cache}, {"begin", w.ints({0, 0, 0, 0, 0})}, {"size", w.ints({1, 1, 8, 250, 64})}},
                         "fp32", {1, 1, 8, 250, 64});
        auto values = w.op("slice_by_size", {{"x", cache}, {"begin", w.ints({1, 0, 0, 0, 0})}, {"size", w.ints({1, 1, 8, 250, 64})}},
                           "fp32", {1, 1, 8, 250, 64});
        auto k4 = w.op("transpose", {{"x", w.op("reshape", {{"x", keys}, {"shape", w.ints({1, 8, 250, 64})}}, "fp32", {1, 8, 250, 64})},
                                     {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, 250, 8, 64});
        auto v4 = w.op("transpose", {{"x", w.op("reshape", {{"x", values}, {"shape", w.ints({1, 8, 250, 64})}}, "fp32", {1, 8, 250, 64})},
                                     {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, 250, 8, 64});
        // The cache is written as a ring: offset 249 goes to slot 249, offset 250 to slot 0 and
        // offset 251 to slot 1. The wrapped slot keeps the one_hot index in range however many
        // frames have been decoded.
        auto slot = w.op("mod", {{"x", offset}, {"y", w.scalar(250.0f)}}, "fp32", {1});
        auto [row, valid] = masks(w, slot, 250);
        auto at = attention(w, x, k4, v4, row, valid, 512, 8, 250);
        x = mlp(w, at.out, 512, 2048);
        auto kb = w.op("reshape", {{"x", w.op("transpose", {{"x", at.keys}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, 8, 250, 64})},
                                   {"shape", w.ints({1, 1, 8, 250, 64})}}, "fp32", {1, 1, 8, 250, 64});
        auto vb = w.op("reshape", {{"x", w.op("transpose", {{"x", at.values}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, 8, 250, 64})},
                                   {"shape", w.ints({1, 1, 8, 250, 64})}}, "fp32", {1, 1, 8, 250, 64});
        // Layer 0 returns var_500 and var_501, layer 1 var_510 and var_511: the cache, then its
        // offset.
        stateOuts.push_back(w.op("concat", {{"values", std::vector<MilValue>{kb, vb}}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                                 "fp32", {2, 1, 8, 250, 64}, "var_" + std::to_string(500 + 10 * a)));
        // The offset itself is not wrapped; it keeps counting, and the next call takes the
        // remainder again.
        stateOuts.push_back(w.op("add", {{"x", offset}, {"y", w.scalar(1.0f)}}, "fp32", {1}, "var_" + std::to_string(501 + 10 * a)));
    }
    // [1, 512, 1] channels first, then upsampling 2 x 8 x 6 x 5 x 4 = 1920.
    auto c = w.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, 512, 1});
    // `stride` is also the kernel width of the transposed convolution. With no padding the output
    // length is (len - 1) * stride + stride = len * stride, and neighbouring steps do not overlap.
    struct Up { std::int64_t in, out, stride; };
    std::int64_t len = 1;
    // The length goes 1, 2, 16, 96, 480, 1920. Each `in` must equal the `out` before it, and the
    // strides must multiply to 1920, the length declared for the audio output.
    for (const Up u : {Up{512, 512, 2}, Up{512, 256, 8}, Up{256, 128, 6}, Up{128, 64, 5}, Up{64, 32, 4}}) {
        len *= u.stride;
        c = w.op("conv_transpose", {{"x", c}, {"weight", weight(w, {u.in, u.out, u.stride}, u.in)},
                                    {"strides", w.ints({static_cast<std::int32_t>(u.stride)})}, {"pad_type", w.string("valid")},
                                    {"pad", w.ints({0, 0})}, {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                 "fp32", {1, u.out, len});
        c = w.op("elu", {{"x", c}, {"alpha", w.scalar(1.0f)}}, "fp32", {1, u.out, len});
        // A 3-wide convolution with "same" padding, which leaves the length as the upsampling made
        // it.
        c = w.op("conv", {{"x", c}, {"weight", weight(w, {u.out, u.out, 3}, u.out * 3)}, {"strides", w.ints({1})},
                          {"pad_type", w.string("same")}, {"pad", w.ints({0, 0})}, {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                 "fp32", {1, u.out, len});
    }
    auto audio = w.op("conv", {{"x", c}, {"weight", weight(w, {1, 32, 7}, 32 * 7)}, {"strides", w.ints({1})},
                               {"pad_type", w.string("same")}, {"pad", w.ints({0, 0})}, {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                      "fp32", {1, 1, 1920}, "audio");
    w.output(audio);
    for (const auto& o : stateOuts) w.output(o);
    return w.write(folder);
}

// Stage models, constants and one voice for a given layer count, put into a store by hand instead
// of being loaded through it. `dir` is declared first, so it is destroyed last and the folder
// outlives the store and the voice made from it.
struct Bench {
    testsupport::TempDirectory dir{"pockettts-bench"};
    std::shared_ptr<PocketTtsModelStore> store;
    PocketTtsVoiceData voice;
    explicit Bench(int layers) {
        // The level is process-wide and is not put back afterwards.
        AppLogger::setMinimumLevel(AppLogger::Level::error);
        testsupport::PocketTtsModels::Pack pack;
        pack.tableRows = 64;
        // The voice needs the same layer count as the flow LM, because BM_Frame reads its snapshot
        // with `layers`.
        pack.voices = {{"alba", testsupport::PocketTtsModels::Voice{layers, 64, 64, 1}}};
        testsupport::PocketTtsModels::writeConstants(dir.path(), pack);
        PocketTtsModelStore::Parts parts;
        auto cond = ml::MLModel::load(
            testsupport::PocketTtsModels::writeCondPrefill(dir / "cond_prefill.mlmodelc", {layers}));
        auto step = ml::MLModel::load(writeFlowLM(dir / "flowlm_step.mlmodelc", layers));
        auto mimi = ml::MLModel::load(writeMimi(dir / "mimi_decoder.mlmodelc"));
        // One conditioner serves both as the step and as the prefill model, which is why the keys
        // found for it are used twice below.
        parts.condStepModel = parts.condPrefillModel = cond;
        parts.flowlmStepModel = step;
        parts.flowDecoderModel = ml::MLModel::load(writeFlowDecoder(dir / "flow_decoder_fused.mlmodelc"));
        parts.mimiDecoderModel = mimi;
        // The keys are read from the loaded model, so each set has to be used with the model it
        // was found on.
        parts.condLayerKeys = PocketTtsLayerKeys::discover(cond, PocketTtsLayerKeys::ModelKind::conditioner, layers, "cond_prefill");
        parts.condPrefillLayerKeys = parts.condLayerKeys;
        parts.flowlmLayerKeys = PocketTtsLayerKeys::discover(step, PocketTtsLayerKeys::ModelKind::flowLM, layers, "flowlm_step");
        parts.mimiDecoderKeysCache = PocketTtsMimiKeys::discover(mimi);
        parts.constantsBundle = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(dir.path()));
        parts.languageRootDirectory = dir.path();
        store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16,
                                                      PocketTtsModelPlacement::gpu);
        // The voice is asked for after this, because the constants and the root folder reach the
        // store through `parts`.
        store->install(parts);
        voice = store->voiceData("alba");
    }
};

// Builds a Bench on first use and keeps it until the process ends, so the three 24-layer runs of
// BM_Frame share one set of models. Both the 6-layer and the 24-layer sets then stay in memory
// together. The reference stays valid when another count is added, since the map owns each Bench
// through a pointer.
Bench& bench(int layers) {
    static std::map<int, std::unique_ptr<Bench>> all;
    auto& b = all[layers];
    if (!b) b = std::make_unique<Bench>(layers);
    return *b;
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The flow LM step's bare products: the latent's 32 -> 1024, per layer q, k,
// v, o (1024 x 1024), the MLP's 4096 x 1024 and 1024 x 4096, and the 1-wide
// end head, as fp16 dot products.
// Made for each figure and dropped after it, so no later peak counts them.
std::unique_ptr<benchsupport::DecodeStepProducts> flowLmProducts(int layers) {
    auto p = std::make_unique<benchsupport::DecodeStepProducts>();
    p->add(32, 1024);
    // Per layer this makes 4 * 1024 * 1024 + 2 * 1024 * 4096 = 12582912 multiplications, about 302
    // million for 24 layers. The attention over the cache, the softmax and the cache write are not
    // in it, so their time shows up as part of the ratio above 1.
    for (int l = 0; l < layers; ++l) {
        for (int k = 0; k < 4; ++k) p->add(1024, 1024);
        p->add(1024, 4096);
        p->add(4096, 1024);
    }
    p->add(1024, 1);
    return p;
}

// Runs the three stages as a closed loop: the flow LM's output goes through the flow decoder to a
// latent, Mimi turns that latent into samples, and the same latent becomes the next step's
// sequence. Frames therefore depend on each other and cannot be reordered or skipped.
void BM_Frame(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    // The thread count is argument 1 here because argument 0 is the layer count.
    const benchsupport::Threads threads(state, 1);
    Bench& b = bench(layers);
    auto models = S::resolveKVModels(*b.store);
    const auto bos = S::createBosEmbedding(models.constants->bosEmbedding);
    // The cache starts from the voice's snapshot, so the first timed step continues after the
    // voice's rows.
    auto kv = S::kvCacheStateFromSnapshot(*b.voice.cacheSnapshot, layers, false);
    auto mimi = S::loadMimiInitialState(models.languageRoot, models.mimiKeys);
    SeededRNG rng(1);
    auto seq = S::createNaNSequence();
    double lm = 0, flow = 0, dec = 0, wall = 0;
    long allocs = 0, lmAllocs = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        // Each step fills one of 512 rows, and a step at position 512 would have no row to write.
        // Starting again from the snapshot at 500 stays clear of that. The refill lies outside
        // both the paused benchmark clock and the t0 to t3 span, so it reaches neither the
        // reported time nor the counters.
        if (S::kvCachePosition(kv.positions) >= 500) {
            state.PauseTiming();
            kv = S::kvCacheStateFromSnapshot(*b.voice.cacheSnapshot, layers, false);
            state.ResumeTiming();
        }
        // Read before t0 and used twice: for the flow-LM step alone and for the whole frame.
        const long a0 = benchsupport::allocationCount();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = S::runFlowLMStep(seq, bos, kv, *models.stepModel, *models.flowlmLayerKeys);
        const auto t1 = std::chrono::steady_clock::now();
        lmAllocs += benchsupport::allocationCount() - a0;
        auto latent = S::flowDecode(r.transformerOut, 0.7f, *models.flowModel, rng);
        const auto t2 = std::chrono::steady_clock::now();
        auto samples = S::runMimiDecoder(latent, mimi, *models.mimiModel, models.mimiKeys);
        const auto t3 = std::chrono::steady_clock::now();
        // Replaces the NaN sequence after the first frame. It comes after t3 but before the last
        // allocation count, so its allocations are part of allocs_per_frame while its time is not
        // part of rtf.
        seq = S::createSequenceFromLatent(latent);
        allocs += benchsupport::allocationCount() - a0;
        lm += ms(t1 - t0);
        flow += ms(t2 - t1);
        dec += ms(t3 - t2);
        wall += ms(t3 - t0);
        ++frames;
        benchmark::DoNotOptimize(samples.data());
    }
    // The floor of 1 keeps the divisions defined if no frame was run.
    const double n = static_cast<double>(std::max<std::int64_t>(frames, 1));
    // A frame is 80 ms of audio, so 40 ms of work gives 0.5, and values below 1 are faster than
    // real time.
    state.counters["rtf"] = wall / n / 80.0;
    state.counters["flowlm_ms"] = lm / n;
    state.counters["flowdec_ms"] = flow / n;
    state.counters["mimi_ms"] = dec / n;
    state.counters["allocs_per_frame"] = static_cast<double>(allocs) / n;
    state.counters["flowlm_allocs"] = static_cast<double>(lmAllocs) / n;
    // ru_maxrss is in KiB on Linux, hence the division for MiB. It is the highest value the
    // process has reached and does not fall again, so a later run also reports the peak of
    // whatever ran before it.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak_rss_mb"] = static_cast<double>(u.ru_maxrss) / 1024.0;
    // The flow LM's bare products at the same thread count, made after the
    // peak was read so their weights do not count in it.
    state.counters["over_products"] = lm / n / 1000.0 / flowLmProducts(layers)->secondsPerRun(5);
}
// Real time is used because the work may be spread over several threads, which the main thread's
// CPU time would not show. With eight fixed iterations the refill at 500 is reached only by a
// voice that starts at position 493 or later.
BENCHMARK(BM_Frame)->Args({6, 0})->Args({24, 0})->Args({24, 8})->Args({24, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_TimeToFirstAudio(benchmark::State& state) {
    Bench& b = bench(6);
    for (auto _ : state) {
        // makeSession() takes no store, so it is called inside withModelStore(), which is given
        // the one it should use.
        auto session = S::withModelStore(b.store, [&] { return S::makeSession(b.voice, 0.7f, 1, PocketTtsLanguage::english); });
        auto frames = session->frames();
        session->enqueue("Hello world, the smith arrived and sat.");
        benchmark::DoNotOptimize(frames.next());
        // Ends the session after its first frame instead of letting it speak the whole sentence.
        // Making, cancelling and destroying the session all happen inside the timed loop.
        session->cancel();
    }
}
BENCHMARK(BM_TimeToFirstAudio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloneKVCache(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    const auto kv = S::emptyKVCacheState(layers, false);
    for (auto _ : state) benchmark::DoNotOptimize(S::cloneKVCacheState(kv));
    // Keys and values, 512 rows of 16 * 64 = 1024 floats of 4 bytes: 4 MiB per layer, so 24 layers
    // make 100663296 bytes, or about 100.7 MB per copy. The rate is in units of 1e6 bytes.
    const double bytes = static_cast<double>(layers) * 2 * 512 * 1024 * 4;
    state.counters["MB_per_s"] =
        benchmark::Counter(bytes / 1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CloneKVCache)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same bytes copied with memcpy into freshly allocated blocks.
void BM_CloneReferenceMemcpy(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    // The size of one layer's keys and values together, as in BM_CloneKVCache.
    const std::size_t block = 2 * 512 * 1024 * 4;
    std::vector<char> source(block, 1);
    for (auto _ : state) {
        std::vector<std::unique_ptr<char[]>> copies;
        for (int i = 0; i < layers; ++i) {
            // Allocated inside the loop so that fresh memory is part of the cost. A plain new
            // char[] leaves the block unset; a vector would fill it first and write every byte
            // twice.
            copies.emplace_back(new char[block]);
            std::memcpy(copies.back().get(), source.data(), block);
        }
        benchmark::DoNotOptimize(copies.data());
    }
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(layers * block) / 1e6 *
                                                        static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CloneReferenceMemcpy)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The stateful path ----

fs::path writePocketState(const fs::path& folder, int layers) {
    // The layout attention() takes, so the states need no transposing. In fp16 one state is 512 *
    // 1024 * 2 bytes = 1 MiB, which makes 12 MiB for the six layers used here.
    const std::vector<std::int64_t> shape{1, 512, 16, 64};
    ModelWriter w("ios18", ModelWriter::Style::modern);
    // Called once inside each function, since each has to declare the states it uses. Names, type
    // and shape come out the same in both, so "prefill" and "generate" refer to the same set of
    // caches.
    auto states = [&] {
        std::vector<std::pair<MilValue, MilValue>> kv;
        for (int i = 0; i < layers; ++i)
            kv.emplace_back(w.stateInput("k_cache" + std::to_string(i), "fp16", shape),
                            w.stateInput("v_cache" + std::to_string(i), "fp16", shape));
        return kv;
    };
    w.renameFunction("prefill");
    {
        // The conditioning block has a fixed 256 rows, and all of them are projected whatever
        // valid_len says; valid_len goes only into the new position.
        auto cond = w.input("conditioning", "fp32", {1, 256, 1024});
        auto validLen = w.input("valid_len", "fp32", {1});
        auto position = w.input("position", "fp32", {1});
        for (const auto& [k, v] : states()) {
            for (const auto& st : {k, v}) {
                auto proj = linear(w, cond, 1024, 1024, {1, 256, 1024});
                auto rows = w.op("reshape", {{"x", proj}, {"shape", w.ints({1, 256, 16, 64})}}, "fp32", {1, 256, 16, 64});
                // The arithmetic runs in fp32 and the states are fp16, so values are cast on the
                // way in, and "generate" casts them both ways.
                auto rows16 = w.op("cast", {{"x", rows}, {"dtype", w.string("fp16")}}, "fp16", {1, 256, 16, 64});
                auto old = w.op("read_state", {{"input", st}}, "fp16", shape);
                auto rest = w.op("slice_by_size", {{"x", old}, {"begin", w.ints({0, 256, 0, 0})}, {"size", w.ints({1, 256, 16, 64})}},
                                 "fp16", {1, 256, 16, 64});
                // write_state replaces the whole state, so the 256 new rows are joined with old
                // rows 256 to 511 to give the full 512 again.
                auto next = w.op("concat", {{"values", std::vector<MilValue>{rows16, rest}}, {"axis", w.scalarInt(1)},
                                            {"interleave", w.boolean(false)}}, "fp16", shape);
                w.opN("write_state", {{"data", next}, {"input", st}}, {});
            }
        }
        w.output(w.op("add", {{"x", position}, {"y", validLen}}, "fp32", {1}, "new_position"));
    }
    w.beginFunction("generate", "ios18");
    {
        // Unlike writeFlowLM() there is no NaN test here: the caller passes the start embedding
        // itself as the first sequence, as BM_StateFrame does.
        auto seq = w.input("sequence", "fp32", {1, 1, 32});
        auto init = w.input("latent_init", "fp32", {1, 32});
        auto position = w.input("position", "fp32", {1});
        auto x = linear(w, seq, 32, 1024, {1, 1, 1024});
        for (const auto& [k, v] : states()) {
            auto keys = w.op("cast", {{"x", w.op("read_state", {{"input", k}}, "fp16", shape)}, {"dtype", w.string("fp32")}},
                             "fp32", shape);
            auto values = w.op("cast", {{"x", w.op("read_state", {{"input", v}}, "fp16", shape)}, {"dtype", w.string("fp32")}},
                               "fp32", shape);
            // The position is an input and "generate" returns no new one, so the caller has to
            // keep count between frames.
            auto [row, valid] = masks(w, position, 512);
            auto a = attention(w, x, keys, values, row, valid, 1024, 16, 512);
            // The write comes after attention() has built the updated cache from the value read
            // above. All 512 rows are stored although a single one has changed.
            w.opN("write_state", {{"data", w.op("cast", {{"x", a.keys}, {"dtype", w.string("fp16")}}, "fp16", shape)}, {"input", k}}, {});
            w.opN("write_state", {{"data", w.op("cast", {{"x", a.values}, {"dtype", w.string("fp16")}}, "fp16", shape)}, {"input", v}}, {});
            x = mlp(w, a.out, 1024, 4096);
        }
        auto out = norm(w, x, {1, 1, 1024});
        auto eos = linear(w, out, 1024, 1, {1, 1, 1});
        w.output(w.op("reshape", {{"x", eos}, {"shape", w.ints({1})}}, "fp32", {1}, "is_eos"));
        auto t = w.op("reshape", {{"x", out}, {"shape", w.ints({1, 1024})}}, "fp32", {1, 1024});
        // From here on the steps are those of writeFlowDecoder(), built into the same function, so
        // one prediction yields both the end score and the finished latent.
        auto c = linear(w, t, 1024, 512, {1, 512});
        MilValue lat = init;
        for (int s = 0; s < 8; ++s) {
            auto h = w.op("add", {{"x", linear(w, lat, 32, 512, {1, 512})}, {"y", c}}, "fp32", {1, 512});
            h = w.op("silu", {{"x", h}}, "fp32", {1, 512});
            h = w.op("silu", {{"x", linear(w, h, 512, 512, {1, 512})}}, "fp32", {1, 512});
            auto step = w.op("mul", {{"x", linear(w, h, 512, 32, {1, 32})}, {"y", w.scalar(0.125f)}}, "fp32", {1, 32});
            lat = w.op("add", {{"x", lat}, {"y", step}}, "fp32", {1, 32}, s == 7 ? "latent_final" : "");
        }
        w.output(lat);
    }
    return w.write(folder);
}

// Counterpart of Bench for the stateful path, fixed at six layers. The store gets the state
// models, Mimi and the constants but no separate flow LM, flow decoder or conditioner. `models` is
// also kept outside the store because BM_StateFrame builds its engine straight from it.
struct StateBench {
    testsupport::TempDirectory dir{"pockettts-state-bench"};
    std::shared_ptr<PocketTtsModelStore> store;
    PocketTtsVoiceData voice;
    std::optional<PocketTtsStateModels> models;
    StateBench() {
        AppLogger::setMinimumLevel(AppLogger::Level::error);
        testsupport::PocketTtsModels::Pack pack;
        pack.tableRows = 64;
        // The 6 must agree with the layer count given to writePocketState() below and to the
        // engine and the snapshot in BM_StateFrame.
        pack.voices = {{"alba", testsupport::PocketTtsModels::Voice{6, 64, 64, 1}}};
        testsupport::PocketTtsModels::writeConstants(dir.path(), pack);
        models = testsupport::PocketTtsModels::loadPocketState(writePocketState(dir / "pocket_state.mlmodelc", 6));
        auto mimi = ml::MLModel::load(writeMimi(dir / "mimi_decoder.mlmodelc"));
        PocketTtsModelStore::Parts parts;
        parts.stateModelsStore = *models;
        parts.mimiDecoderModel = mimi;
        parts.mimiDecoderKeysCache = PocketTtsMimiKeys::discover(mimi);
        parts.constantsBundle = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(dir.path()));
        parts.languageRootDirectory = dir.path();
        store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16,
                                                      PocketTtsModelPlacement::aneState);
        store->install(parts);
        voice = store->voiceData("alba");
    }
};

// Built on the first call, which both users make before their timed loop, so writing and loading
// the models is not measured.
StateBench& stateBench() {
    static StateBench b;
    return b;
}

void BM_StateFrame(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    StateBench& b = stateBench();
    const auto keys = b.store->mimiDecoderKeys();
    const auto mimiModel = b.store->mimiDecoder();
    auto mimi = S::loadMimiInitialState(b.dir.path(), keys);
    PocketTtsStateEngine engine(*b.models, 6);
    // Converted to fp16 once, ahead of the loop, so that a later reset() starts from data already
    // in the states' type.
    const auto snapshot = PocketTtsStateEngine::fp16Snapshot(*b.voice.cacheSnapshot, 6);
    engine.reset(snapshot);
    SeededRNG rng(1);
    std::vector<float> seq = b.store->constants()->bosEmbedding;
    double gen = 0, dec = 0, wall = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        // The same margin below the 512 rows as in BM_Frame, again refilled with the clock paused.
        if (engine.position() >= 500) {
            state.PauseTiming();
            engine.reset(snapshot);
            state.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        // Two stages are timed instead of three, since the flow decoder runs inside "generate".
        // The noise is drawn in the call's argument, so it counts towards generate_ms.
        auto frame = engine.generateFrame(seq, S::drawNoise(0.7f, rng));
        const auto t1 = std::chrono::steady_clock::now();
        auto samples = S::runMimiDecoder(frame.latent, mimi, mimiModel, keys);
        const auto t2 = std::chrono::steady_clock::now();
        // Has to follow the Mimi call, which still reads the latent that is moved away here.
        seq = std::move(frame.latent);
        gen += ms(t1 - t0);
        dec += ms(t2 - t1);
        wall += ms(t2 - t0);
        ++frames;
        benchmark::DoNotOptimize(samples.data());
    }
    const double n = static_cast<double>(std::max<std::int64_t>(frames, 1));
    state.counters["rtf"] = wall / n / 80.0;
    state.counters["generate_ms"] = gen / n;
    state.counters["mimi_ms"] = dec / n;
}
BENCHMARK(BM_StateFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uses the same text, the same cancel after one frame and the same layer count as
// BM_TimeToFirstAudio, so the two times can be set side by side.
void BM_StateTimeToFirstAudio(benchmark::State& state) {
    StateBench& b = stateBench();
    for (auto _ : state) {
        auto session = S::withModelStore(b.store, [&] {
            return S::makeStateSession(b.voice, 0.7f, 1, PocketTtsLanguage::english, PocketTtsConstants::maxTokensPerChunk);
        });
        auto frames = session->frames();
        session->enqueue("Hello world, the smith arrived and sat.");
        benchmark::DoNotOptimize(frames.next());
        session->cancel();
    }
}
BENCHMARK(BM_StateTimeToFirstAudio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StateSnapshotRestore(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    testsupport::TempDirectory dir{"pockettts-restore-bench"};
    testsupport::PocketTtsModels::StateModel m;
    m.layers = layers;
    PocketTtsStateEngine engine(
        testsupport::PocketTtsModels::loadPocketState(
            testsupport::PocketTtsModels::writePocketState(dir / "pocket_state.mlmodelc", m)),
        layers);
    // Taken once from the new engine; the loop then writes this one snapshot back again and again.
    const auto snapshot = engine.captureSnapshot();
    for (auto _ : state) engine.reset(snapshot);
    // Each state counts as 1048576 bytes, and there are two per layer: 24 layers give 48 MiB, or
    // about 50.3 MB per restore.
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(layers) * 2 * 1048576 / 1e6 *
                                                        static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StateSnapshotRestore)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same 2 x layers MiB copied with memcpy into existing blocks.
void BM_RestoreReferenceMemcpy(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    const std::size_t block = 1048576;
    // Each target has a source block of its own, so a pass reads 48 MiB and writes 48 MiB at 24
    // layers. Filling both sets here means that allocation and first use of the pages are over
    // before timing starts.
    std::vector<std::vector<char>> from(static_cast<std::size_t>(2 * layers), std::vector<char>(block, 1));
    std::vector<std::vector<char>> to(static_cast<std::size_t>(2 * layers), std::vector<char>(block, 0));
    for (auto _ : state) {
        for (std::size_t i = 0; i < from.size(); ++i) std::memcpy(to[i].data(), from[i].data(), block);
        benchmark::DoNotOptimize(to.data());
    }
}
BENCHMARK(BM_RestoreReferenceMemcpy)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fixed to 240000 samples, which is 125 frames of 1920. The length goes 240000, 60000, 12000,
// 2000, 250, 125, and one feed-forward block with a residual follows before the projection to
// 1024.
fs::path writeMimiEncoder(const fs::path& folder) {
    ModelWriter w;
    auto audio = w.input("audio", "fp32", {1, 1, 240000});
    struct Down { std::int64_t in, out, stride; };
    MilValue c = audio;
    std::int64_t len = 240000;
    for (const Down d : {Down{1, 64, 4}, Down{64, 128, 5}, Down{128, 256, 6}, Down{256, 512, 8}, Down{512, 512, 2}}) {
        // The kernel is twice the stride and the two pads add up to one stride, so the output is
        // exactly len / stride. For stride 5 the pads are 2 and 3: (60000 + 5 - 10) / 5 + 1 =
        // 12000. Splitting the pad this way also works for odd strides.
        len /= d.stride;
        c = w.op("conv", {{"x", c}, {"weight", weight(w, {d.out, d.in, d.stride * 2}, d.in * d.stride * 2)},
                          {"strides", w.ints({static_cast<std::int32_t>(d.stride)})}, {"pad_type", w.string("custom")},
                          {"pad", w.ints({static_cast<std::int32_t>(d.stride / 2), static_cast<std::int32_t>(d.stride - d.stride / 2)})},
                          {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                 "fp32", {1, d.out, len});
        c = w.op("elu", {{"x", c}, {"alpha", w.scalar(1.0f)}}, "fp32", {1, d.out, len});
    }
    auto frames = w.op("transpose", {{"x", c}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, 125, 512});
    auto up = w.op("gelu", {{"x", linear(w, frames, 512, 2048, {1, 125, 2048})}}, "fp32", {1, 125, 2048});
    auto h = w.op("add", {{"x", frames}, {"y", linear(w, up, 2048, 512, {1, 125, 512})}}, "fp32", {1, 125, 512});
    w.output(linear(w, h, 512, 1024, {1, 125, 1024}, "conditioning"));
    return w.write(folder);
}

void BM_Clone10s(benchmark::State& state) {
    testsupport::TempDirectory dir{"pockettts-clone-bench"};
    const auto encoder = ml::MLModel::load(writeMimiEncoder(dir / "mimi_encoderv2.mlmodelc"));
    const PocketTtsVoiceCloner::SpeakerProjection projection(testsupport::randomValues(32768, 5, 0.03f),
                                                             testsupport::randomValues(32768, 6, 0.03f));
    // Must be exactly as long as the encoder's fixed audio input.
    const auto samples = testsupport::randomValues(240000, 9, 0.1f);
    double wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(PocketTtsVoiceCloner::cloneVoice(samples, encoder, projection));
        wall += ms(std::chrono::steady_clock::now() - t0);
    }
    // The recording lasts 10000 ms, so 500 ms of work per clone gives 0.05.
    state.counters["rtf"] = wall / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 10000.0;
}
BENCHMARK(BM_Clone10s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InitializeCached(benchmark::State& state) {
    testsupport::TempDirectory dir{"pockettts-init-bench"};
    AppLogger::setMinimumLevel(AppLogger::Level::error);
    // Written under the folder that is passed to the store below, so the store finds its files
    // there. Writing the pack is not timed.
    testsupport::PocketTtsModels::writePackRepository(dir / "Models" / "pocket-tts", {});
    // Process-wide, so it is switched back after the loop for whatever runs next.
    HFClient::setOfflineMode(true);
    for (auto _ : state) {
        // A new store for each pass starts with nothing loaded, so loadIfNeeded() has its full
        // work to do each time. The store's destruction at the end of the pass is timed as well.
        PocketTtsModelStore store(PocketTtsLanguage::english, dir.path(), PocketTtsPrecision::fp16,
                                  PocketTtsModelPlacement::gpu);
        store.loadIfNeeded();
        benchmark::DoNotOptimize(store.constants());
    }
    HFClient::setOfflineMode(false);
}
BENCHMARK(BM_InitializeCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies main(), which also takes the library's flags such as --benchmark_filter. The shared
// models are built on demand, so a filtered run writes just the ones it needs.
BENCHMARK_MAIN();
