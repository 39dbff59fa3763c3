// Single-layer recurrent ops over time-major input [T, B, I]: lstm (gate
// order i, f, o, z; peepholes; clip; forward, reverse and bidirectional),
// gru (gate order r, o, z; iOS18 reset_after and input_bias) and rnn.
//
// The input projections of all time steps are one sgemm up front; each step
// then adds the recurrent product (sgemv for one sequence) and applies the
// gates. The weights are read in place: a step is as memory-bound as the
// bare products over the same weights. Weights kept in their stored
// precision go through StoredWeight's kernels; one-row products split over
// the pool by output rows.
#include <cmath>
#include <cstring>

#include "platform/accel/Blas.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/StoredWeight.hpp"

namespace ml::ops {

namespace {

using platform::accel::Transpose;

enum class Act { sigmoid, tanh, relu, linear, scaledTanh, hardSigmoid };

// Names are resolved while the model loads, so the kernels carry only the enum and a misspelt
// activation is reported before any run.
Act activationOf(OpBuilder& b, std::string_view arg, const char* fallback) {
    const std::string s = b.constString(arg, std::string(fallback));
    if (s == "sigmoid") return Act::sigmoid;
    if (s == "tanh") return Act::tanh;
    if (s == "relu") return Act::relu;
    if (s == "linear") return Act::linear;
    if (s == "scaled_tanh") return Act::scaledTanh;  // alpha = beta = 1
    if (s == "hard_sigmoid" || s == "sigmoid_hard") return Act::hardSigmoid;
    b.fail("unknown activation '" + s + "' for '" + std::string(arg) + "'");
}

inline float apply(Act a, float v) {
    switch (a) {
        case Act::sigmoid: return 1.0f / (1.0f + std::exp(-v));
        case Act::tanh:
        case Act::scaledTanh: return std::tanh(v);
        case Act::relu: return v > 0 ? v : 0.0f;
        case Act::linear: return v;
        // A line of slope 0.2 through 0.5, clipped to [0, 1]: v = 1 gives 0.7, and it saturates at
        // v = -2.5 and v = 2.5.
        case Act::hardSigmoid: return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f);
    }
    return v;
}

// v[i] = a(v[i]) for i < n; the common activations as vector loops.
void applyRow(Act a, float* v, std::int64_t n) {
    const auto un = static_cast<std::size_t>(n);
    // Input and output are the same buffer here and in the tanh call, so the row is replaced in
    // place.
    if (a == Act::sigmoid) return platform::accel::sigmoid(v, v, un);
    if (a == Act::tanh || a == Act::scaledTanh) return platform::accel::hyperbolicTangent(v, v, un);
    if (a == Act::linear) return;
    // Only relu and the hard sigmoid get this far.
    for (std::size_t i = 0; i < un; ++i) v[i] = apply(a, v[i]);
}

// out[rows, n] = in[rows, k] * w[n, k]^T (+ beta * out).
void projectRows(const float* in, std::size_t rows, std::size_t k, const WeightRows& w, std::size_t n, float beta,
                 float* out, std::size_t ldo) {
    if (rows == 0 || n == 0) return;
    // With no input columns the product is zero. Under beta 0 the rows must still be cleared,
    // because out may be scratch memory with arbitrary contents. Callers otherwise pass beta 1,
    // for which leaving out as it stands is the right result.
    if (k == 0) {
        if (beta == 0.0f)
            for (std::size_t r = 0; r < rows; ++r) std::memset(out + r * ldo, 0, n * 4);
        return;
    }
    // ldo may exceed n, which lets gru write one gate's H-wide strip inside rows that are 3H wide.
    multiplyTransposed(in, rows, k, w, n, beta, out, ldo);
}

// A weight matrix, in its stored precision when the model keeps it so.
ValueRef weightInput(OpBuilder& b, std::string_view arg) {
    const ValueRef v = b.storedInput(arg);
    if (!v) b.fail("missing argument '" + std::string(arg) + "'");
    return v;
}

enum class Direction { forward, reverse, bidirectional };

// Only lstm allows "bidirectional"; for gru and rnn it ends in the failure below.
Direction directionOf(OpBuilder& b, bool allowBidirectional) {
    const std::string d = b.constString("direction", std::string("forward"));
    if (d == "forward") return Direction::forward;
    if (d == "reverse") return Direction::reverse;
    if (d == "bidirectional" && allowBidirectional) return Direction::bidirectional;
    b.fail("unsupported direction '" + d + "'");
}

struct Dims {
    std::int64_t T = 0, B = 0, I = 0, H = 0;
};

// Checks x [T, B, I] and a weight [gates*H, I]; returns the sizes.
Dims dimsOf(ExecContext& ctx, const Tensor& x, const Tensor& wih, const Tensor& whh, int gates) {
    if (x.rank() != 3) ctx.fail("x must be [T, B, I], not " + x.shape.text());
    if (wih.rank() != 2 || whh.rank() != 2) ctx.fail("weights must be matrices");
    // The hidden size comes from the columns of whh, and the checks below hold everything else to
    // it: an lstm with whh of [12, 3] has H = 3 and needs 4 * 3 = 12 rows in both matrices.
    Dims d{x.shape[0], x.shape[1], x.shape[2], whh.shape[1]};
    if (wih.shape[0] != gates * d.H || wih.shape[1] != d.I)
        ctx.fail("weight_ih " + wih.shape.text() + " does not fit x " + x.shape.text() + " and hidden size " + std::to_string(d.H));
    if (whh.shape[0] != gates * d.H) ctx.fail("weight_hh " + whh.shape.text() + " does not fit hidden size " + std::to_string(d.H));
    return d;
}

void expectVector(ExecContext& ctx, const Tensor* t, std::int64_t n, const char* what) {
    // An absent optional vector passes. Only the element count is compared, so a shape such as [1,
    // n] is accepted too.
    if (t && t->count() != n) ctx.fail(std::string(what) + " must have " + std::to_string(n) + " values, not " + t->shape.text());
}

void expectState(ExecContext& ctx, const Tensor& t, std::int64_t B, std::int64_t width, const char* what) {
    if (t.count() != B * width) ctx.fail(std::string(what) + " must be [" + std::to_string(B) + ", " + std::to_string(width) + "], not " + t.shape.text());
}

// A negative slot marks an argument the model did not give; the null result then travels through
// expectVector to the kernels.
const Tensor* optionalIn(ExecContext& ctx, int slot) { return slot >= 0 ? &ctx.in(slot) : nullptr; }

// Frame processed at step k and where its output goes.
std::int64_t frameAt(std::int64_t k, std::int64_t T, bool reverse) { return reverse ? T - 1 - k : k; }

// ---- lstm ------------------------------------------------------------------------

struct LstmConfig {
    // recurrent applies to the gates i, f and o, cell to the candidate z, and output to the cell
    // state on its way into h.
    Act recurrent = Act::sigmoid, cell = Act::tanh, output = Act::tanh;
    bool hasClip = false;
    float clip = 0;
};

// One direction's weights as views. The pointers refer to tensors of the current run and own
// nothing, so this must not outlive the kernel call. Rows of both matrices and the bias follow the
// order i, f, o, z; peep holds H values each for i, f and o.
struct LstmWeights {
    WeightRows wih;
    WeightRows whh;
    const float* bias;  // may be null
    const float* peep;  // may be null
};

// Runs one direction. h and c [B, H] hold the initial state and receive the
// final one; y (row stride ldy) receives per-step outputs when not null, at
// input-time positions when `alignToInput`, else in processing order.
void lstmDirection(ExecContext& ctx, const LstmConfig& cfg, const Dims& d, const float* x, const LstmWeights& w,
                   bool reverse, float* h, float* c, float* y, std::size_t ldy, bool alignToInput) {
    const std::int64_t T = d.T, B = d.B, H = d.H, G = 4 * H;
    const auto uG = static_cast<std::size_t>(G), uH = static_cast<std::size_t>(H);
    // Holds one row of 4H values per step and sequence. The extra element keeps the request above
    // zero when T or B is 0.
    float* gates = ctx.scratchFloats(static_cast<std::size_t>(T * B * G) + 1);
    // Input projections of every step, bias included.
    const std::size_t rows = static_cast<std::size_t>(T * B);
    // The bias is laid down first and the product added to it with beta 1. Without a bias nothing
    // initialises the buffer, so beta must be 0 to overwrite it.
    if (w.bias)
        for (std::size_t r = 0; r < rows; ++r) std::memcpy(gates + r * uG, w.bias, uG * 4);
    projectRows(x, rows, static_cast<std::size_t>(d.I), w.wih, uG, w.bias ? 1.0f : 0.0f, gates, uG);
    for (std::int64_t k = 0; k < T; ++k) {
        const std::int64_t t = frameAt(k, T, reverse);
        // gates stays in input-time order, so reverse only changes the order in which the blocks
        // are visited.
        float* g = gates + t * B * G;
        // Runs for the whole batch before the loop below overwrites h, since every row needs the
        // previous step's state. Each block is visited once, so adding into it in place is
        // harmless.
        projectRows(h, static_cast<std::size_t>(B), uH, w.whh, uG, 1.0f, g, uG);
        for (std::int64_t bi = 0; bi < B; ++bi) {
            // Gate by gate over the whole row, so the activations run as vector loops.
            float* gb = g + bi * G;
            float* hb = h + bi * H;
            float* cb = c + bi * H;
            // With H = 2 a row of 8 values holds i at 0-1, f at 2-3, o at 4-5 and z at 6-7.
            float *gi = gb, *gf = gb + H, *go = gb + 2 * H, *gz = gb + 3 * H;
            // The i and f peepholes look at the previous cell state, so they are added before cb
            // is updated and before the gates are activated.
            if (w.peep)
                for (std::int64_t j = 0; j < H; ++j) {
                    gi[j] += w.peep[j] * cb[j];
                    gf[j] += w.peep[H + j] * cb[j];
                }
            applyRow(cfg.recurrent, gi, 2 * H);  // i and f together
            applyRow(cfg.cell, gz, H);
            for (std::int64_t j = 0; j < H; ++j) {
                // Old state kept by f plus candidate let in by i: f = 0.5, c = 2, i = 0.25 and z =
                // 0.4 give 1.1, which a clip of 1 cuts to 1. The clipped value feeds both h and
                // the next step.
                float cn = gf[j] * cb[j] + gi[j] * gz[j];
                if (cfg.hasClip) cn = std::min(std::max(cn, -cfg.clip), cfg.clip);
                cb[j] = cn;
                // h is free for reuse by now, because its recurrent product is already in the
                // gates. It carries the raw cell state until the output activation and the
                // multiplication by o below.
                hb[j] = cn;
            }
            // Unlike i and f, the o gate looks at the new cell state, which is why its activation
            // waits until after the update.
            if (w.peep)
                for (std::int64_t j = 0; j < H; ++j) go[j] += w.peep[2 * H + j] * cb[j];
            applyRow(cfg.recurrent, go, H);
            applyRow(cfg.output, hb, H);
            for (std::int64_t j = 0; j < H; ++j) hb[j] *= go[j];
        }
        if (y) {
            // For T = 3 in reverse, the first step handles frame 2. Aligned output puts it in row
            // 2, otherwise in row 0. Bidirectional runs need the alignment so that both halves of
            // a row describe the same frame.
            const std::int64_t pos = alignToInput ? t : k;
            // ldy is the width of both directions together, so each copy fills H values and leaves
            // the other direction's half alone.
            for (std::int64_t bi = 0; bi < B; ++bi) std::memcpy(y + (pos * B + bi) * static_cast<std::int64_t>(ldy), h + bi * H, uH * 4);
        }
    }
}

std::unique_ptr<Kernel> prepareLstm(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef h0 = b.input("initial_h");
    const ValueRef c0 = b.input("initial_c");
    const ValueRef wih = weightInput(b, "weight_ih");
    const ValueRef whh = weightInput(b, "weight_hh");
    const ValueRef bias = b.optionalInput("bias");
    const ValueRef peep = b.optionalInput("peephole");
    const Direction dir = directionOf(b, true);
    const bool bi = dir == Direction::bidirectional;
    // These stay empty for a single direction: the storage check below skips them, and the kernel
    // reads their slots only when bi is set.
    ValueRef wihB, whhB, biasB, peepB;
    if (bi) {
        wihB = weightInput(b, "weight_ih_back");
        whhB = weightInput(b, "weight_hh_back");
        biasB = b.optionalInput("bias_back");
        peepB = b.optionalInput("peephole_back");
    }
    for (const ValueRef* v : std::initializer_list<const ValueRef*>{&x, &h0, &c0, &wih, &whh, &bias, &peep, &wihB, &whhB, &biasB, &peepB})
        if (*v) b.expectStorage(*v, "lstm argument", {Storage::f32});
    b.expectOutputs(3);
    for (std::size_t i = 0; i < 3; ++i) b.expectOutputStorage(i, {Storage::f32});
    const bool sequence = b.constBool("output_sequence", false);
    LstmConfig cfg;
    cfg.recurrent = activationOf(b, "recurrent_activation", "sigmoid");
    cfg.cell = activationOf(b, "cell_activation", "tanh");
    cfg.output = activationOf(b, "activation", "tanh");
    if (b.has("clip")) {
        cfg.hasClip = true;
        cfg.clip = static_cast<float>(b.constFloat("clip"));
        // Written as a negation so that NaN fails too. A clip of 0 is accepted and holds the cell
        // state at zero.
        if (!(cfg.clip >= 0)) b.fail("clip must not be negative");
    }
    // Filled by position, so the member order and the initialiser order must change together.
    struct Slots {
        int x, h0, c0, wih, whh, bias, peep, wihB, whhB, biasB, peepB;
    } s{x.slot, h0.slot, c0.slot, wih.slot, whh.slot, bias.slot, peep.slot, wihB.slot, whhB.slot, biasB.slot, peepB.slot};
    return makeKernel([s, cfg, dir, bi, sequence](ExecContext& ctx) {
        const Tensor& xt = ctx.in(s.x);
        const Dims d = dimsOf(ctx, xt, ctx.in(s.wih), ctx.in(s.whh), 4);
        // W is the width of a state row over all directions: H = 8 gives 16 when bidirectional.
        // States and outputs put the forward half first, then the backward one.
        const std::int64_t D = bi ? 2 : 1, H = d.H, B = d.B, T = d.T, W = D * H;
        const Tensor* bias = optionalIn(ctx, s.bias);
        const Tensor* peep = optionalIn(ctx, s.peep);
        expectVector(ctx, bias, 4 * H, "bias");
        expectVector(ctx, peep, 3 * H, "peephole");
        const Tensor& h0 = ctx.in(s.h0);
        const Tensor& c0 = ctx.in(s.c0);
        expectState(ctx, h0, B, W, "initial_h");
        expectState(ctx, c0, B, W, "initial_c");
        // Filled only for bidirectional models, the only case in which the loop below reaches pass
        // 1.
        LstmWeights back{};
        if (bi) {
            const Dims db = dimsOf(ctx, xt, ctx.in(s.wihB), ctx.in(s.whhB), 4);
            // Both directions share d and the H-wide scratch states, so their hidden sizes must
            // agree.
            if (db.H != H) ctx.fail("the backward weights have another hidden size");
            const Tensor* bb = optionalIn(ctx, s.biasB);
            const Tensor* pb = optionalIn(ctx, s.peepB);
            expectVector(ctx, bb, 4 * H, "bias_back");
            expectVector(ctx, pb, 3 * H, "peephole_back");
            back = {WeightRows::of(ctx.in(s.wihB)), WeightRows::of(ctx.in(s.whhB)), bb ? bb->f() : nullptr, pb ? pb->f() : nullptr};
        }
        const LstmWeights fwd{WeightRows::of(ctx.in(s.wih)), WeightRows::of(ctx.in(s.whh)), bias ? bias->f() : nullptr,
                              peep ? peep->f() : nullptr};
        Tensor& y = ctx.out(0, Shape{sequence ? T : 1, B, W});
        Tensor& hOut = ctx.out(1, Shape{B, W});
        Tensor& cOut = ctx.out(2, Shape{B, W});
        // lstmDirection wants one direction's state packed as [B, H], while the tensors interleave
        // both directions in each row. These buffers bridge the two layouts and are reused by the
        // second pass.
        float* h = ctx.scratchFloats(static_cast<std::size_t>(B * H) + 1);
        float* c = ctx.scratchFloats(static_cast<std::size_t>(B * H) + 1);
        const auto uH = static_cast<std::size_t>(H);
        for (std::int64_t pass = 0; pass < D; ++pass) {
            for (std::int64_t bj = 0; bj < B; ++bj) {
                // With H = 3 and two directions, batch row 1 in pass 1 starts at 1 * 6 + 3 = 9.
                std::memcpy(h + bj * H, h0.f() + bj * W + pass * H, uH * 4);
                std::memcpy(c + bj * H, c0.f() + bj * W + pass * H, uH * 4);
            }
            const bool reverse = dir == Direction::reverse || pass == 1;
            // Null tells lstmDirection to skip the per-step copies when only the last output is
            // wanted.
            float* ys = sequence ? y.f() + pass * H : nullptr;
            lstmDirection(ctx, cfg, d, xt.f(), pass == 0 ? fwd : back, reverse, h, c, ys, static_cast<std::size_t>(W),
                          /*alignToInput=*/bi);
            // Must happen before the next pass reloads h and c. With T = 0 no step runs, and the
            // initial state comes back unchanged.
            for (std::int64_t bj = 0; bj < B; ++bj) {
                std::memcpy(hOut.f() + bj * W + pass * H, h + bj * H, uH * 4);
                std::memcpy(cOut.f() + bj * W + pass * H, c + bj * H, uH * 4);
            }
        }
        // Here y is [1, B, W], the same number of values as the final h, so it is filled from
        // there.
        if (!sequence) std::memcpy(y.f(), hOut.f(), static_cast<std::size_t>(B * W) * 4);
    });
}

// ---- gru -------------------------------------------------------------------------

std::unique_ptr<Kernel> prepareGru(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef h0 = b.input("initial_h");
    const ValueRef wih = weightInput(b, "weight_ih");
    const ValueRef whh = weightInput(b, "weight_hh");
    const ValueRef bias = b.optionalInput("bias");
    // Below opset 18 neither input_bias nor reset_after is read, and the layer runs as plain gru
    // with the reset applied before the product.
    const bool ios18 = b.opset() >= 18;
    const ValueRef inputBias = ios18 ? b.optionalInput("input_bias") : ValueRef{};
    const bool resetAfter = ios18 && b.constBool("reset_after", false);
    const Direction dir = directionOf(b, false);
    for (const ValueRef* v : std::initializer_list<const ValueRef*>{&x, &h0, &wih, &whh, &bias, &inputBias})
        if (*v) b.expectStorage(*v, "gru argument", {Storage::f32});
    b.expectOutputs(2);
    b.expectOutputStorage(0, {Storage::f32});
    b.expectOutputStorage(1, {Storage::f32});
    const bool sequence = b.constBool("output_sequence", false);
    const Act rec = activationOf(b, "recurrent_activation", "sigmoid");
    const Act act = activationOf(b, "activation", "tanh");
    return makeKernel([xs = x.slot, hs = h0.slot, is = wih.slot, rs = whh.slot, bs = bias.slot, ibs = inputBias.slot,
                       resetAfter, reverse = dir == Direction::reverse, sequence, rec, act](ExecContext& ctx) {
        const Tensor& xt = ctx.in(xs);
        const Tensor& R = ctx.in(rs);
        const Dims d = dimsOf(ctx, xt, ctx.in(is), R, 3);
        const std::int64_t T = d.T, B = d.B, H = d.H, G = 3 * H;
        const Tensor* bias = optionalIn(ctx, bs);
        const Tensor* inBias = optionalIn(ctx, ibs);
        expectVector(ctx, bias, G, "bias");
        expectVector(ctx, inBias, G, "input_bias");
        const Tensor& h0 = ctx.in(hs);
        expectState(ctx, h0, B, H, "initial_h");
        Tensor& y = ctx.out(0, Shape{sequence ? T : 1, B, H});
        Tensor& hOut = ctx.out(1, Shape{B, H});
        const auto uG = static_cast<std::size_t>(G), uH = static_cast<std::size_t>(H), uB = static_cast<std::size_t>(B);
        const std::size_t rows = static_cast<std::size_t>(T * B);
        // gx holds the input projections of all steps, while gh is rewritten at each step with the
        // recurrent side.
        float* gx = ctx.scratchFloats(rows * uG + 1);
        float* gh = ctx.scratchFloats(uB * uG + 1);
        float* h = ctx.scratchFloats(uB * uH + 1);
        float* rh = ctx.scratchFloats(uB * uH + 1);
        // Input side: x W^T plus the biases that sit outside the reset gate.
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t j = 0; j < uG; ++j) {
                // With reset_after, bias belongs to the recurrent side, where the reset gate
                // scales its o part, so it is left out here and added to gh at each step.
                // input_bias goes on the input side in both modes.
                float v = inBias ? inBias->f()[j] : 0.0f;
                // Without reset_after every bias is an input-side bias.
                if (bias && !resetAfter) v += bias->f()[j];
                gx[r * uG + j] = v;
            }
        projectRows(xt.f(), rows, static_cast<std::size_t>(d.I), WeightRows::of(ctx.in(is)), uG, 1.0f, gx, uG);
        std::memcpy(h, h0.f(), uB * uH * 4);
        const WeightRows Rall = WeightRows::of(R);
        // Separate views per gate, because without reset_after the o rows multiply the reset state
        // while the r and z rows multiply the plain one.
        const WeightRows Rr = WeightRows::of(R, 0);      // rows [0, H)
        const WeightRows Ro = WeightRows::of(R, H);      // rows [H, 2H)
        const WeightRows Rz = WeightRows::of(R, 2 * H);  // rows [2H, 3H)
        for (std::int64_t k = 0; k < T; ++k) {
            const std::int64_t t = frameAt(k, T, reverse);
            float* g = gx + t * B * G;
            if (resetAfter) {
                // gh = h R^T + bias, all three gates at once.
                for (std::size_t r = 0; r < uB; ++r)
                    for (std::size_t j = 0; j < uG; ++j) gh[r * uG + j] = bias ? bias->f()[j] : 0.0f;
                // The reset comes after the product here, so all gates can use the unscaled h in
                // one multiplication. It finishes before the loop below changes h.
                projectRows(h, uB, uH, Rall, uG, 1.0f, gh, uG);
                for (std::int64_t bi = 0; bi < B; ++bi)
                    for (std::int64_t j = 0; j < H; ++j) {
                        const float* gb = g + bi * G;
                        const float* hb = gh + bi * G;
                        const float r = apply(rec, gb[j] + hb[j]);
                        const float z = apply(rec, gb[2 * H + j] + hb[2 * H + j]);
                        // r scales the recurrent part of the candidate, its bias included, but not
                        // the input part.
                        const float o = apply(act, gb[H + j] + r * hb[H + j]);
                        float& hv = h[bi * H + j];
                        // z is the share of the old state that is kept: z = 0.25, o = 0.8 and h =
                        // 0.4 give 0.75 * 0.8 + 0.25 * 0.4 = 0.7.
                        hv = (1 - z) * o + z * hv;
                    }
            } else {
                // The reset gate scales h before the recurrent product of o.
                for (std::int64_t bi = 0; bi < B; ++bi) {
                    // Only the r and z strips are seeded with the input side here; the o strip
                    // between them follows once r is known.
                    std::memcpy(gh + bi * G, g + bi * G, uH * 4);
                    std::memcpy(gh + bi * G + 2 * H, g + bi * G + 2 * H, uH * 4);
                }
                projectRows(h, uB, uH, Rr, uH, 1.0f, gh, uG);
                // Has to use h before this step's update, so z's product is taken now although its
                // activation comes last.
                projectRows(h, uB, uH, Rz, uH, 1.0f, gh + 2 * H, uG);
                for (std::int64_t bi = 0; bi < B; ++bi)
                    for (std::int64_t j = 0; j < H; ++j) {
                        const float r = apply(rec, gh[bi * G + j]);
                        // The reset state goes to a buffer of its own, because the final blend
                        // still needs the unscaled h.
                        rh[bi * H + j] = r * h[bi * H + j];
                        // Seeds the o strip, to which the next product adds with beta 1.
                        gh[bi * G + H + j] = g[bi * G + H + j];
                    }
                projectRows(rh, uB, uH, Ro, uH, 1.0f, gh + H, uG);
                for (std::int64_t bi = 0; bi < B; ++bi)
                    for (std::int64_t j = 0; j < H; ++j) {
                        const float z = apply(rec, gh[bi * G + 2 * H + j]);
                        const float o = apply(act, gh[bi * G + H + j]);
                        float& hv = h[bi * H + j];
                        hv = (1 - z) * o + z * hv;
                    }
            }
            // Indexed by k, not t: a reverse gru returns its outputs in processing order, so row 0
            // belongs to the last input frame.
            if (sequence) std::memcpy(y.f() + k * B * H, h, uB * uH * 4);
        }
        // h holds the state after the last processed step, or the initial state when T is 0.
        std::memcpy(hOut.f(), h, uB * uH * 4);
        if (!sequence) std::memcpy(y.f(), h, uB * uH * 4);
    });
}

// ---- rnn -------------------------------------------------------------------------

std::unique_ptr<Kernel> prepareRnn(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef h0 = b.input("initial_h");
    const ValueRef wih = weightInput(b, "weight_ih");
    const ValueRef whh = weightInput(b, "weight_hh");
    const ValueRef bias = b.optionalInput("bias");
    const Direction dir = directionOf(b, false);
    for (const ValueRef* v : std::initializer_list<const ValueRef*>{&x, &h0, &wih, &whh, &bias})
        if (*v) b.expectStorage(*v, "rnn argument", {Storage::f32});
    b.expectOutputs(2);
    b.expectOutputStorage(0, {Storage::f32});
    b.expectOutputStorage(1, {Storage::f32});
    const bool sequence = b.constBool("output_sequence", false);
    const Act act = activationOf(b, "activation", "tanh");
    return makeKernel([xs = x.slot, hs = h0.slot, is = wih.slot, rs = whh.slot, bs = bias.slot,
                       reverse = dir == Direction::reverse, sequence, act](ExecContext& ctx) {
        const Tensor& xt = ctx.in(xs);
        const Dims d = dimsOf(ctx, xt, ctx.in(is), ctx.in(rs), 1);
        const std::int64_t T = d.T, B = d.B, H = d.H;
        const Tensor* bias = optionalIn(ctx, bs);
        expectVector(ctx, bias, H, "bias");
        const Tensor& h0 = ctx.in(hs);
        expectState(ctx, h0, B, H, "initial_h");
        Tensor& y = ctx.out(0, Shape{sequence ? T : 1, B, H});
        Tensor& hOut = ctx.out(1, Shape{B, H});
        const auto uH = static_cast<std::size_t>(H), uB = static_cast<std::size_t>(B);
        const std::size_t rows = static_cast<std::size_t>(T * B);
        float* gx = ctx.scratchFloats(rows * uH + 1);
        float* h = ctx.scratchFloats(uB * uH + 1);
        // Zeros are written when there is no bias, since the product that follows always adds to
        // gx.
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t j = 0; j < uH; ++j) gx[r * uH + j] = bias ? bias->f()[j] : 0.0f;
        projectRows(xt.f(), rows, static_cast<std::size_t>(d.I), WeightRows::of(ctx.in(is)), uH, 1.0f, gx, uH);
        std::memcpy(h, h0.f(), uB * uH * 4);
        for (std::int64_t k = 0; k < T; ++k) {
            float* g = gx + frameAt(k, T, reverse) * B * H;
            // Adds the recurrent product onto this frame's input projection. h is read in full
            // here and replaced only by the loop below, so no sequence sees a half-updated state.
            projectRows(h, uB, uH, WeightRows::of(ctx.in(rs)), uH, 1.0f, g, uH);
            for (std::size_t j = 0; j < uB * uH; ++j) h[j] = apply(act, g[j]);
            // In processing order, as in gru.
            if (sequence) std::memcpy(y.f() + k * B * H, h, uB * uH * 4);
        }
        std::memcpy(hOut.f(), h, uB * uH * 4);
        if (!sequence) std::memcpy(y.f(), h, uB * uH * 4);
    });
}

}  // namespace

void registerRecurrentOps(OpRegistry& r) {
    r.add("lstm", 15, &prepareLstm);
    r.add("gru", 15, &prepareGru);
    // Both gru entries use the same function, which checks the model's opset itself to decide
    // whether the newer arguments apply.
    r.add("gru", 18, &prepareGru);  // adds reset_after and input_bias
    r.add("rnn", 15, &prepareRnn);
}

}  // namespace ml::ops
