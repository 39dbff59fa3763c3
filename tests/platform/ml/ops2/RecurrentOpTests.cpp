// lstm, gru and rnn against reference cells stepped by hand (plain loops in
// double precision, written from the cell equations) over several steps.
#include <cmath>
#include <functional>

#include "tests/platform/ml/OpTestSupport.hpp"

using optest::expectValues;
using optest::OneOp;

namespace {

// Checks recurrent layers by building small repeatable inputs and weights, stepping a plain
// reference cell over them, and giving the same arrays to a one-op model whose outputs must agree.
// The numbers come from scaled sine samples, which vary in sign and size but stay within the
// scale. The LSTM cell is a struct of its own, as a bidirectional layer needs two of them; the GRU
// and RNN checks write the cell inline. The reference carries its state from step to step in
// double and rounds to float when it stores an expected value. Reference and op must read the
// weight blocks in the same order.
std::vector<float> series(std::size_t n, float scale, float phase) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(std::sin(0.7 * static_cast<double>(i) + phase));
    return v;
}

double sigmoidRef(double v) { return 1 / (1 + std::exp(-v)); }
// Slope 0.2 around 0.5, clamped to 0..1: an input of 1 gives 0.7, and beyond 2.5 or -2.5 the
// result stays at 1 or 0.
double hardSigm(double v) { return std::min(std::max(0.2 * v + 0.5, 0.0), 1.0); }

// Row r of W [rows, cols] dotted with v.
double dot(const std::vector<float>& W, std::size_t r, std::size_t cols, const double* v) {
    // W is row-major: with cols = 3, row 2 uses elements 6, 7 and 8. Summing in double keeps the
    // reference's own rounding small although the weights are float.
    double s = 0;
    for (std::size_t c = 0; c < cols; ++c) s += W[r * cols + c] * v[c];
    return s;
}

// Holds the weights and activations of one direction; the caller owns the running h and c. wih is
// [4H, I], whh [4H, H] and bias [4H], each in four blocks of H rows. peep has 3H values in the
// order i, f, o, since z takes no peephole. An empty bias or peep counts as zeros.
struct LstmRef {
    std::size_t I, H;
    std::vector<float> wih, whh, bias, peep;
    std::function<double(double)> rec = sigmoidRef, cell = [](double v) { return std::tanh(v); },
                                  out = [](double v) { return std::tanh(v); };
    // Negative means no clipping; 0 is a real limit and would hold the cell state at 0.
    double clip = -1;
    // One step for one sequence; gate blocks i, f, o, z.
    void step(const double* x, std::vector<double>& h, std::vector<double>& c) const {
        // New values go to hn and cn because later units still read the whole old h: writing h[0]
        // in place would change the dot products of unit 1.
        std::vector<double> hn(H), cn(H);
        for (std::size_t j = 0; j < H; ++j) {
            auto gate = [&](std::size_t g) {
                // With H = 2, unit 1 of the o block (g = 2) is row 5, in wih, whh and bias alike.
                const std::size_t r = g * H + j;
                return dot(wih, r, I, x) + dot(whh, r, H, h.data()) + (bias.empty() ? 0 : bias[r]);
            };
            const double pi = peep.empty() ? 0 : peep[j], pf = peep.empty() ? 0 : peep[H + j], po = peep.empty() ? 0 : peep[2 * H + j];
            const double i = rec(gate(0) + pi * c[j]);
            const double f = rec(gate(1) + pf * c[j]);
            const double z = cell(gate(3));
            double cc = f * c[j] + i * z;
            // Clipping comes before cc is used below, so the output gate, the output activation
            // and the state carried to the next step see the limited value: with clip 0.3, a cc of
            // 0.5 becomes 0.3.
            if (clip >= 0) cc = std::min(std::max(cc, -clip), clip);
            // The i and f gates look at the old c[j], but this one looks at the new cell state, so
            // it can't be computed before cc is final.
            const double o = rec(gate(2) + po * cc);
            cn[j] = cc;
            hn[j] = o * out(cc);
        }
        h = hn;
        c = cn;
    }
};

// The defaults describe a forward layer that returns each step, without peephole or clip. rec
// drives the three gates, cell the candidate z, and act the cell state on its way to h.
struct LstmCase {
    std::size_t T = 3, B = 2, I = 3, H = 2;
    std::string direction = "forward";
    bool sequence = true, peephole = false;
    double clip = -1;
    std::string rec = "sigmoid", cell = "tanh", act = "tanh";
};

// Steps the reference over the case, runs the lstm op on the same arrays, and compares the output
// sequence, the last h and the last c. States are [B, D * H], with the forward half of each row
// first.
void checkLstm(const LstmCase& c) {
    SCOPED_TRACE(c.direction + (c.peephole ? " peephole" : "") + (c.clip >= 0 ? " clip" : "") + " " + c.rec + "/" + c.cell);
    const std::size_t D = c.direction == "bidirectional" ? 2 : 1, T = c.T, B = c.B, I = c.I, H = c.H;
    const auto x = series(T * B * I, 1.0f, 0.1f);
    const auto h0 = series(B * D * H, 0.5f, 0.3f), c0 = series(B * D * H, 0.5f, 0.9f);
    LstmRef f{I, H, series(4 * H * I, 0.6f, 0.2f), series(4 * H * H, 0.5f, 1.1f), series(4 * H, 0.3f, 0.4f),
              c.peephole ? series(3 * H, 0.4f, 2.0f) : std::vector<float>{}};
    // Other phases than in f, so swapping the two weight sets would change the numbers. Only the
    // second direction of a bidirectional layer reads bk; a plain reverse layer uses f.
    LstmRef bk{I, H, series(4 * H * I, 0.6f, 1.7f), series(4 * H * H, 0.5f, 2.3f), series(4 * H, 0.3f, 0.8f),
               c.peephole ? series(3 * H, 0.4f, 0.5f) : std::vector<float>{}};
    // Only these three names change the reference; another name would reach the op while the
    // reference kept its default. A case with a new activation therefore needs a line here too.
    for (LstmRef* r : {&f, &bk}) {
        r->clip = c.clip;
        if (c.rec == "hard_sigmoid") r->rec = hardSigm;
        if (c.cell == "relu") r->cell = [](double v) { return v > 0 ? v : 0; };
        if (c.act == "linear") r->out = [](double v) { return v; };
    }
    // Reference: per direction, per sequence.
    std::vector<float> wantY((c.sequence ? T : 1) * B * D * H), wantH(B * D * H), wantC(B * D * H);
    for (std::size_t d = 0; d < D; ++d) {
        const LstmRef& r = d == 0 ? f : bk;
        const bool reverse = c.direction == "reverse" || d == 1;
        for (std::size_t b = 0; b < B; ++b) {
            std::vector<double> h(H), cc(H);
            for (std::size_t j = 0; j < H; ++j) {
                // With D = 2 and H = 2, the backward half of sequence 1 starts at 1 * 4 + 2 = 6.
                h[j] = h0[b * D * H + d * H + j];
                cc[j] = c0[b * D * H + d * H + j];
            }
            for (std::size_t k = 0; k < T; ++k) {
                // k counts steps and t picks the input frame: with T = 3, a reversed pass reads
                // frames 2, 1, 0.
                const std::size_t t = reverse ? T - 1 - k : k;
                std::vector<double> xv(I);
                for (std::size_t i = 0; i < I; ++i) xv[i] = x[(t * B + b) * I + i];
                r.step(xv.data(), h, cc);
                // A reverse-only layer stores in processing order; the backward half of a
                // bidirectional one at the input frame.
                const std::size_t pos = c.direction == "bidirectional" ? t : k;
                if (c.sequence)
                    for (std::size_t j = 0; j < H; ++j) wantY[(pos * B + b) * D * H + d * H + j] = static_cast<float>(h[j]);
            }
            // h and cc now hold the state after the last step processed, which for a reversed pass
            // is the one that read frame 0.
            for (std::size_t j = 0; j < H; ++j) {
                wantH[b * D * H + d * H + j] = static_cast<float>(h[j]);
                wantC[b * D * H + d * H + j] = static_cast<float>(cc[j]);
            }
        }
    }
    // Without a sequence, the first output is the last h under a time axis of length 1, so both
    // expected arrays hold the same numbers.
    if (!c.sequence) wantY = wantH;
    OneOp op;
    const auto i64 = [](std::size_t v) { return static_cast<std::int64_t>(v); };
    op.in("x", "fp32", {i64(T), i64(B), i64(I)}, x)
        .in("initial_h", "fp32", {i64(B), i64(D * H)}, h0)
        .in("initial_c", "fp32", {i64(B), i64(D * H)}, c0)
        .cf("weight_ih", "fp32", {i64(4 * H), i64(I)}, f.wih)
        .cf("weight_hh", "fp32", {i64(4 * H), i64(H)}, f.whh)
        .cf("bias", "fp32", {i64(4 * H)}, f.bias)
        .cs("direction", c.direction)
        .cb("output_sequence", c.sequence)
        .cs("recurrent_activation", c.rec)
        .cs("cell_activation", c.cell)
        .cs("activation", c.act);
    // Optional arguments are added only when the case uses them, so the other cases also cover a
    // model that leaves them out.
    if (c.peephole) op.cf("peephole", "fp32", {i64(3 * H)}, f.peep);
    // The op gets the float nearest to 0.3 while the reference clips at the double; they differ by
    // about 1e-8, far less than the 2e-5 used below.
    if (c.clip >= 0) op.cscalar("clip", static_cast<float>(c.clip));
    if (D == 2) {
        op.cf("weight_ih_back", "fp32", {i64(4 * H), i64(I)}, bk.wih)
            .cf("weight_hh_back", "fp32", {i64(4 * H), i64(H)}, bk.whh)
            .cf("bias_back", "fp32", {i64(4 * H)}, bk.bias);
        if (c.peephole) op.cf("peephole_back", "fp32", {i64(3 * H)}, bk.peep);
    }
    const std::int64_t yT = c.sequence ? i64(T) : 1;
    const auto out = op.run("lstm", {{"fp32", {yT, i64(B), i64(D * H)}}, {"fp32", {i64(B), i64(D * H)}}, {"fp32", {i64(B), i64(D * H)}}});
    expectValues(out[0], {yT, i64(B), i64(D * H)}, wantY, 2e-5);
    expectValues(out[1], {i64(B), i64(D * H)}, wantH, 2e-5);
    expectValues(out[2], {i64(B), i64(D * H)}, wantC, 2e-5);
}

}  // namespace

TEST(RecurrentOps, LstmMatchesSteppedReferenceCell) {
    // Case 0 keeps the defaults. A new case needs the vector size raised as well as its own index.
    std::vector<LstmCase> cases(9);
    cases[1].direction = "reverse";
    cases[2].direction = "bidirectional";
    cases[3].peephole = true;
    // Clip and peephole together check that the output gate sees the clipped cell state, not the
    // raw one.
    cases[4].clip = 0.3;
    cases[4].peephole = true;
    // One output frame must then hold the final state of both directions: forward after frame T -
    // 1, backward after frame 0.
    cases[5].sequence = false;
    cases[5].direction = "bidirectional";
    cases[6].rec = "hard_sigmoid";
    cases[6].cell = "relu";
    cases[6].act = "linear";
    cases[7].B = 1;  // the matrix-vector path
    cases[7].T = 5;
    cases[7].H = 4;
    cases[8].sequence = false;
    cases[8].direction = "reverse";
    for (const auto& c : cases) checkLstm(c);
}

TEST(RecurrentOps, LstmRejectsMisshapenWeightsAndUnknownActivations) {
    OneOp bad;
    // Eight rows are 4 * H, so H is 2 and the states fit; the mismatch is in the second axis of
    // weight_ih, which has 2 columns for the 3 features of x.
    bad.in("x", "fp32", {1, 1, 3}, {1, 2, 3})
        .in("initial_h", "fp32", {1, 2}, {0, 0})
        .in("initial_c", "fp32", {1, 2}, {0, 0})
        .cf("weight_ih", "fp32", {8, 2}, std::vector<float>(16, 0.1f))  // I is 3
        .cf("weight_hh", "fp32", {8, 2}, std::vector<float>(16, 0.1f));
    EXPECT_THROW(bad.run("lstm", {{"fp32", {1, 1, 2}}, {"fp32", {1, 2}}, {"fp32", {1, 2}}}), ml::MLModelError);
    // Here the weights fit I = 2 and H = 2, so the activation name is what is left to refuse.
    OneOp act;
    act.in("x", "fp32", {1, 1, 2}, {1, 2})
        .in("initial_h", "fp32", {1, 2}, {0, 0})
        .in("initial_c", "fp32", {1, 2}, {0, 0})
        .cf("weight_ih", "fp32", {8, 2}, std::vector<float>(16, 0.1f))
        .cf("weight_hh", "fp32", {8, 2}, std::vector<float>(16, 0.1f))
        .cs("activation", "swish");
    // A plain EXPECT_THROW would not show the exception's kind and reason. FAIL catches a load
    // that accepts the name.
    try {
        act.load("lstm", {{"fp32", {1, 1, 2}}, {"fp32", {1, 2}}, {"fp32", {1, 2}}});
        FAIL();
    } catch (const ml::MLModelError& e) {
        EXPECT_EQ(e.kind(), ml::MLModelError::Kind::malformedModel);
        EXPECT_NE(e.reason().find("swish"), std::string::npos);
    }
}

namespace {

// resetAfter selects where the reset gate acts, and it brings in the input bias whether or not
// inputBias is set.
struct GruCase {
    std::string opset = "ios17";
    std::string direction = "forward";
    bool sequence = true, resetAfter = false, inputBias = false;
    std::size_t T = 4, B = 2, I = 3, H = 3;
};

// Same plan as checkLstm with a single direction and no cell state. Weights have three blocks of H
// rows, so unit j of block g is row g * H + j.
void checkGru(const GruCase& c) {
    SCOPED_TRACE(c.opset + " " + c.direction + (c.resetAfter ? " reset_after" : ""));
    const std::size_t T = c.T, B = c.B, I = c.I, H = c.H;
    const auto x = series(T * B * I, 1.0f, 0.2f), h0 = series(B * H, 0.5f, 0.7f);
    const auto wih = series(3 * H * I, 0.6f, 0.3f), whh = series(3 * H * H, 0.5f, 1.3f);
    const auto bias = series(3 * H, 0.3f, 0.6f), ib = series(3 * H, 0.2f, 2.2f);
    std::vector<float> wantY((c.sequence ? T : 1) * B * H), wantH(B * H);
    for (std::size_t b = 0; b < B; ++b) {
        // Copies row b of h0 into doubles; each sequence starts from its own state.
        std::vector<double> h(h0.begin() + static_cast<std::ptrdiff_t>(b * H), h0.begin() + static_cast<std::ptrdiff_t>((b + 1) * H));
        for (std::size_t k = 0; k < T; ++k) {
            const std::size_t t = c.direction == "reverse" ? T - 1 - k : k;
            std::vector<double> xv(I);
            for (std::size_t i = 0; i < I; ++i) xv[i] = x[(t * B + b) * I + i];
            // Blocks r (0), o (1), z (2).
            auto wx = [&](std::size_t g, std::size_t j) { return dot(wih, g * H + j, I, xv.data()); };
            auto rh = [&](std::size_t g, std::size_t j, const std::vector<double>& v) { return dot(whh, g * H + j, H, v.data()); };
            std::vector<double> hn(H);
            // Reset before the product: r scales the old state, and the candidate's recurrent
            // weights then see the scaled state.
            if (!c.resetAfter) {
                // Two loops are needed because each candidate o multiplies a row of whh with the
                // whole of hr, so r must be known for all units first.
                std::vector<double> r(H), z(H), hr(H);
                for (std::size_t j = 0; j < H; ++j) {
                    const double extra = c.inputBias ? ib[j] : 0, extraZ = c.inputBias ? ib[2 * H + j] : 0;
                    r[j] = sigmoidRef(wx(0, j) + rh(0, j, h) + bias[j] + extra);
                    z[j] = sigmoidRef(wx(2, j) + rh(2, j, h) + bias[2 * H + j] + extraZ);
                    hr[j] = r[j] * h[j];
                }
                for (std::size_t j = 0; j < H; ++j) {
                    const double o = std::tanh(wx(1, j) + rh(1, j, hr) + bias[H + j] + (c.inputBias ? ib[H + j] : 0));
                    // z is the share of the old state that is kept: with z = 0.25, o = -0.2 and h
                    // = 0.5 the new value is -0.15 + 0.125 = -0.025.
                    hn[j] = (1 - z[j]) * o + z[j] * h[j];
                }
            } else {
                // Reset after the product: r[j] scales the finished recurrent sum, including its
                // bias but not the input bias. Each unit needs just its own r, so one loop is
                // enough.
                for (std::size_t j = 0; j < H; ++j) {
                    const double r = sigmoidRef(wx(0, j) + ib[j] + rh(0, j, h) + bias[j]);
                    const double z = sigmoidRef(wx(2, j) + ib[2 * H + j] + rh(2, j, h) + bias[2 * H + j]);
                    const double o = std::tanh(wx(1, j) + ib[H + j] + r * (rh(1, j, h) + bias[H + j]));
                    hn[j] = (1 - z) * o + z * h[j];
                }
            }
            h = hn;
            // Stored by step k, not frame t, so a reverse layer has the result for frame T - 1 at
            // position 0.
            if (c.sequence)
                for (std::size_t j = 0; j < H; ++j) wantY[(k * B + b) * H + j] = static_cast<float>(h[j]);
        }
        for (std::size_t j = 0; j < H; ++j) wantH[b * H + j] = static_cast<float>(h[j]);
    }
    if (!c.sequence) wantY = wantH;
    const auto i64 = [](std::size_t v) { return static_cast<std::int64_t>(v); };
    OneOp op(c.opset);
    op.in("x", "fp32", {i64(T), i64(B), i64(I)}, x)
        .in("initial_h", "fp32", {i64(B), i64(H)}, h0)
        .cf("weight_ih", "fp32", {i64(3 * H), i64(I)}, wih)
        .cf("weight_hh", "fp32", {i64(3 * H), i64(H)}, whh)
        .cf("bias", "fp32", {i64(3 * H)}, bias)
        .cs("direction", c.direction)
        .cb("output_sequence", c.sequence);
    if (c.resetAfter) op.cb("reset_after", true);
    // The reset-after branch above adds ib unconditionally, so the op must receive it there too or
    // the two would differ.
    if (c.inputBias || c.resetAfter) op.cf("input_bias", "fp32", {i64(3 * H)}, ib);
    const std::int64_t yT = c.sequence ? i64(T) : 1;
    const auto out = op.run("gru", {{"fp32", {yT, i64(B), i64(H)}}, {"fp32", {i64(B), i64(H)}}});
    expectValues(out[0], {yT, i64(B), i64(H)}, wantY, 2e-5);
    expectValues(out[1], {i64(B), i64(H)}, wantH, 2e-5);
}

}  // namespace

TEST(RecurrentOps, GruMatchesSteppedReferenceCell) {
    std::vector<GruCase> cases(6);
    cases[1].direction = "reverse";
    cases[2].sequence = false;
    cases[3].opset = "ios18";
    cases[3].resetAfter = true;
    cases[4].opset = "ios18";
    cases[4].inputBias = true;
    // A single sequence over more steps, the counterpart of the B = 1 case for lstm.
    cases[5].B = 1;
    cases[5].T = 6;
    for (const auto& c : cases) checkGru(c);
}

// The simplest cell: one block of H rows and h = f(Wx + Rh + bias), checked for each direction
// with each activation.
TEST(RecurrentOps, RnnMatchesSteppedReferenceCell) {
    // The loop variables are std::string rather than const char* so that the comparisons with ==
    // below compare text, not pointers.
    for (const std::string dir : {"forward", "reverse"})
        for (const std::string act : {"tanh", "relu", "sigmoid_hard"}) {
            SCOPED_TRACE(dir + " " + act);
            const std::size_t T = 4, B = 2, I = 3, H = 2;
            const auto x = series(T * B * I, 1.0f, 0.5f), h0 = series(B * H, 0.5f, 0.1f);
            const auto wih = series(H * I, 0.7f, 0.9f), whh = series(H * H, 0.6f, 1.9f), bias = series(H, 0.2f, 0.3f);
            // The names here must be those the rnn op takes: the hard sigmoid is "sigmoid_hard",
            // while the lstm cases write "hard_sigmoid". All returns must be double for the
            // lambda's return type to be deduced.
            auto f = [&](double v) {
                if (act == "relu") return v > 0 ? v : 0.0;
                if (act == "sigmoid_hard") return hardSigm(v);
                return std::tanh(v);
            };
            std::vector<float> wantY(T * B * H), wantH(B * H);
            for (std::size_t b = 0; b < B; ++b) {
                std::vector<double> h(h0.begin() + static_cast<std::ptrdiff_t>(b * H), h0.begin() + static_cast<std::ptrdiff_t>((b + 1) * H));
                for (std::size_t k = 0; k < T; ++k) {
                    const std::size_t t = dir == "reverse" ? T - 1 - k : k;
                    std::vector<double> xv(I), hn(H);
                    for (std::size_t i = 0; i < I; ++i) xv[i] = x[(t * B + b) * I + i];
                    for (std::size_t j = 0; j < H; ++j) hn[j] = f(dot(wih, j, I, xv.data()) + dot(whh, j, H, h.data()) + bias[j]);
                    // Replaced only after all units are done, since each one reads the full old h.
                    h = hn;
                    for (std::size_t j = 0; j < H; ++j) wantY[(k * B + b) * H + j] = static_cast<float>(h[j]);
                }
                for (std::size_t j = 0; j < H; ++j) wantH[b * H + j] = static_cast<float>(h[j]);
            }
            OneOp op;
            // The literal shapes repeat T = 4, B = 2, I = 3 and H = 2 from above; change them
            // together.
            op.in("x", "fp32", {4, 2, 3}, x)
                .in("initial_h", "fp32", {2, 2}, h0)
                .cf("weight_ih", "fp32", {2, 3}, wih)
                .cf("weight_hh", "fp32", {2, 2}, whh)
                .cf("bias", "fp32", {2}, bias)
                .cs("direction", dir)
                .cb("output_sequence", true)
                .cs("activation", act);
            const auto out = op.run("rnn", {{"fp32", {4, 2, 2}}, {"fp32", {2, 2}}});
            expectValues(out[0], {4, 2, 2}, wantY, 2e-5);
            expectValues(out[1], {2, 2}, wantH, 2e-5);
        }
}
