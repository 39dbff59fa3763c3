// The conformance models of tests/support run end to end and agree with
// plain-loop references of the same networks.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/MLModel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/ConformanceModels.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using optest::array;
using optest::expectValues;

namespace {

// The references compute in double, which keeps their own rounding far below the tolerances used
// in the comparisons. For a very negative v the exponential may become infinite, and the quotient
// is then 0 as it should be.
double sigm(double v) { return 1 / (1 + std::exp(-v)); }

// out[r, o] = b[o] + sum_k in[r, k] W[o, k]
std::vector<double> affine(const std::vector<double>& in, std::size_t rows, std::size_t k, const std::vector<float>& W,
                           const std::vector<float>& b, std::size_t outs) {
    // Inputs and results are flat and row-major. Nothing checks the sizes: in must hold rows * k
    // values, W outs * k and b outs.
    std::vector<double> y(rows * outs);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < outs; ++o) {
            double acc = b[o];
            for (std::size_t j = 0; j < k; ++j) acc += in[r * k + j] * W[o * k + j];
            y[r * outs + o] = acc;
        }
    return y;
}

}  // namespace

// The model gets its state as inputs and returns the new state as outputs. The test feeds the
// model's own outputs back, while the reference carries rh and rc separately, so a mistake in one
// step also shows in the following ones.
TEST(ConformanceModels, LstmDecoderStepsTokensWithExplicitState) {
    testsupport::TempDirectory dir;
    testsupport::LstmDecoderSpec spec;
    const auto wt = testsupport::writeLstmDecoder(dir / "Decoder.mlmodelc", spec);
    const MLModel model = MLModel::load(dir / "Decoder.mlmodelc");
    // These sizes must agree with the default spec and with the literal shapes {2, 1, 4} and {1,
    // 4, 1} below.
    const std::size_t H = 4, E = 5, L = 2;
    // Layer l occupies elements l * H to l * H + H - 1, which is the row-major layout of {2, 1,
    // 4}.
    std::vector<float> h(L * H, 0), c(L * H, 0);
    std::vector<std::vector<double>> rh(L, std::vector<double>(H, 0)), rc(L, std::vector<double>(H, 0));
    // Token 3 comes first and last, so the same embedding row is run from a zero state and from a
    // state built up by three steps. Token 0 reads the first row.
    for (int token : {3, 0, 5, 3}) {
        SCOPED_TRACE(token);
        const auto out = model.prediction(MLDictionaryFeatureProvider({{"targets", array({1, 1}, {static_cast<float>(token)}, MLMultiArrayDataType::Int32)},
                                                                       {"h_in", array({2, 1, 4}, h)},
                                                                       {"c_in", array({2, 1, 4}, c)}}));
        // Reference: embedding row, then each layer's cell (gates i, f, o, z).
        std::vector<double> x(wt.embedding.begin() + token * static_cast<long>(E), wt.embedding.begin() + (token + 1) * static_cast<long>(E));
        for (std::size_t l = 0; l < L; ++l) {
            // The input width is 5 for layer 0 and 4 for layer 1, because x is replaced by the
            // hidden state of the layer before.
            const std::size_t in = x.size();
            std::vector<double> g = affine(x, 1, in, wt.wih[l], wt.b[l], 4 * H);
            // The bias already went in with the input weights, so the recurrent product gets zeros
            // to avoid adding it twice.
            const std::vector<float> zeros(4 * H, 0);
            const auto gh = affine(rh[l], 1, H, wt.whh[l], zeros, 4 * H);
            for (std::size_t j = 0; j < 4 * H; ++j) g[j] += gh[j];
            for (std::size_t j = 0; j < H; ++j) {
                // The 16 sums form four blocks of H: i at j, f at 4 + j, o at 8 + j and z at 12 +
                // j. All of them were computed from the previous state before this loop, so
                // overwriting rc and rh here is harmless.
                const double i = sigm(g[j]), f = sigm(g[H + j]), o = sigm(g[2 * H + j]), z = std::tanh(g[3 * H + j]);
                // The cell must be updated before the hidden state, which reads the new cell
                // value.
                rc[l][j] = f * rc[l][j] + i * z;
                rh[l][j] = o * std::tanh(rc[l][j]);
            }
            x = rh[l];
        }
        // After the last layer x equals its hidden state, so the decoder output and the second
        // half of h_out are expected to hold the same numbers.
        std::vector<float> wantOut(x.begin(), x.end()), wantH, wantC;
        for (std::size_t l = 0; l < L; ++l) {
            wantH.insert(wantH.end(), rh[l].begin(), rh[l].end());
            wantC.insert(wantC.end(), rc[l].begin(), rc[l].end());
        }
        expectValues(*out.multiArray("decoder"), {1, 4, 1}, wantOut, 1e-5);
        expectValues(*out.multiArray("h_out"), {2, 1, 4}, wantH, 1e-5);
        expectValues(*out.multiArray("c_out"), {2, 1, 4}, wantC, 1e-5);
        h = out.multiArray("h_out")->toFloats();
        c = out.multiArray("c_out")->toFloats();
    }
}

// Each layer maps length T to (T - 1) * 2 + 4 - 2 = 2T, so 5 steps become 10 and then 20.
TEST(ConformanceModels, TransposedConvUpsamplerGrowsByTheStridePerLayer) {
    testsupport::TempDirectory dir;
    testsupport::UpsamplerSpec spec;
    const auto wt = testsupport::writeUpsampler(dir / "Up.mlmodelc", spec);
    const MLModel model = MLModel::load(dir / "Up.mlmodelc");
    const auto mel = testsupport::conformanceWeights(4 * 5, 1.0f, 77);
    const auto y = *model.prediction(MLDictionaryFeatureProvider({{"mel", array({1, 4, 5}, mel)}})).multiArray("audio");
    // Reference: scatter-add per layer, crop (K - s) / 2 each side, bias, activation.
    std::vector<double> x(mel.begin(), mel.end());
    std::size_t C = 4, T = 5;
    const std::size_t s = 2, K = 4, pad = 1;
    for (std::size_t l = 0; l < 2; ++l) {
        // Channels go 4, 2, 1. The uncropped lengths are 12 and 22, and cropping one step at each
        // side leaves 10 and 20.
        const std::size_t Co = l == 1 ? 1 : C / 2, full = (T - 1) * s + K, To = full - 2 * pad;
        std::vector<double> out(Co * To, 0);
        for (std::size_t ci = 0; ci < C; ++ci)
            for (std::size_t co = 0; co < Co; ++co)
                for (std::size_t t = 0; t < T; ++t)
                    for (std::size_t k = 0; k < K; ++k) {
                        // The position is signed because t = 0, k = 0 gives -1, which would wrap
                        // to a huge index in an unsigned type. In the first layer t = 4, k = 3
                        // gives 10, one past the end, and is cropped as well.
                        const long o = static_cast<long>(t * s + k) - static_cast<long>(pad);
                        if (o >= 0 && o < static_cast<long>(To))
                            out[co * To + static_cast<std::size_t>(o)] += x[ci * T + t] * wt.weight[l][(ci * Co + co) * K + k];
                    }
        for (std::size_t co = 0; co < Co; ++co)
            for (std::size_t t = 0; t < To; ++t) {
                double& v = out[co * To + t];
                // Bias and activation wait until the scatter is complete: several input steps add
                // into one output step, and the activation of a sum is not the sum of activations.
                v += wt.bias[l][co];
                // The last layer ends in tanh; the one before it uses a leaky slope of 0.1 for
                // negatives.
                v = l == 1 ? std::tanh(v) : (v >= 0 ? v : 0.1 * v);
            }
        x = out;
        C = Co;
        T = To;
    }
    expectValues(y, {1, 1, 20}, std::vector<float>(x.begin(), x.end()), 1e-5);
}

// The reference runs attention, a residual add, layer normalisation and a two-layer feed-forward
// part with a second residual add.
TEST(ConformanceModels, CausalAttentionBlockMatchesReference) {
    testsupport::TempDirectory dir;
    testsupport::AttentionBlockSpec spec;
    const auto wt = testsupport::writeAttentionBlock(dir / "Block.mlmodelc", spec);
    const MLModel model = MLModel::load(dir / "Block.mlmodelc");
    // Hh * Dh must equal D, since the heads split the 8 features between them: head 0 takes 0 to 3
    // and head 1 takes 4 to 7.
    const std::size_t T = 6, D = 8, Hh = 2, Dh = 4, F = 16;
    const auto xin = testsupport::conformanceWeights(T * D, 1.0f, 99);
    const auto y = *model.prediction(MLDictionaryFeatureProvider({{"x", array({1, 6, 8}, xin)}})).multiArray("y");
    const std::vector<double> x(xin.begin(), xin.end());
    const auto q = affine(x, T, D, wt.wq, wt.bq, D), k = affine(x, T, D, wt.wk, wt.bk, D), v = affine(x, T, D, wt.wv, wt.bv, D);
    std::vector<double> att(T * D, 0);
    for (std::size_t hd = 0; hd < Hh; ++hd)
        for (std::size_t i = 0; i < T; ++i) {
            std::vector<double> w(T);
            double m = -1e300, sum = 0;
            // Position i sees only positions up to itself. Row 0 therefore has a single weight of
            // 1 and copies its own v.
            for (std::size_t j = 0; j <= i; ++j) {
                double d = 0;
                for (std::size_t e = 0; e < Dh; ++e) d += q[i * D + hd * Dh + e] * k[j * D + hd * Dh + e];
                w[j] = d / std::sqrt(static_cast<double>(Dh));
                m = std::max(m, w[j]);
            }
            // Subtracting the largest score makes each exponent at most 0, so nothing overflows,
            // and the common factor cancels in the division by sum. The maximum has to be complete
            // first, which is why this is a second loop.
            for (std::size_t j = 0; j <= i; ++j) sum += (w[j] = std::exp(w[j] - m));
            for (std::size_t e = 0; e < Dh; ++e) {
                double acc = 0;
                for (std::size_t j = 0; j <= i; ++j) acc += w[j] / sum * v[j * D + hd * Dh + e];
                att[i * D + hd * Dh + e] = acc;
            }
        }
    auto h = affine(att, T, D, wt.wo, wt.bo, D);
    for (std::size_t i = 0; i < T * D; ++i) h[i] += x[i];
    std::vector<double> n(T * D);
    for (std::size_t i = 0; i < T; ++i) {
        double mean = 0, var = 0;
        for (std::size_t e = 0; e < D; ++e) mean += h[i * D + e] / D;
        // The variance divides by D, not D - 1, and needs the finished mean. The 1e-5 below is
        // added inside the square root.
        for (std::size_t e = 0; e < D; ++e) var += (h[i * D + e] - mean) * (h[i * D + e] - mean) / D;
        for (std::size_t e = 0; e < D; ++e) n[i * D + e] = (h[i * D + e] - mean) / std::sqrt(var + 1e-5) * wt.gamma[e] + wt.beta[e];
    }
    auto f1 = affine(n, T, D, wt.w1, wt.b1, F);
    for (auto& z : f1) z = z > 0 ? z : 0;
    const auto f2 = affine(f1, T, F, wt.w2, wt.b2, D);
    std::vector<float> want(T * D);
    // The second residual adds h, the values before normalisation, not n.
    for (std::size_t i = 0; i < T * D; ++i) want[i] = static_cast<float>(h[i] + f2[i]);
    expectValues(y, {1, 6, 8}, want, 2e-5);
}
