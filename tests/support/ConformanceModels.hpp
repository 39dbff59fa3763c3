#pragma once
// Small but complete models of the op families the engines run, written as
// compiled folders with deterministic weights, for the runtime's conformance
// tests and the engines' own tests (feature names are parameters):
//
//  - an LSTM prediction network: embedding gather of a token, stacked lstm
//    layers with explicit h/c state inputs and outputs;
//  - a transposed-convolution upsampler (vocoder style);
//  - a causal self-attention block with a feed-forward half.
//
// Each builder returns the weights it wrote so tests can compute the
// expected outputs independently.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Deterministic pseudo-random weights in [-scale, scale).
std::vector<float> conformanceWeights(std::size_t count, float scale, std::uint32_t seed);

struct LstmDecoderSpec {
    int vocabulary = 6, embedding = 5, hidden = 4, layers = 2;
    std::string tokenInput = "targets";  // int32 [1, 1]
    std::string hInput = "h_in", cInput = "c_in";  // fp32 [layers, 1, hidden]
    std::string output = "decoder";               // fp32 [1, hidden, 1]
    std::string hOutput = "h_out", cOutput = "c_out";
    std::string opset = "ios17";
    std::uint32_t seed = 1;
};

struct LstmDecoderWeights {
    std::vector<float> embedding;                // [vocabulary, embedding]
    std::vector<std::vector<float>> wih, whh, b;  // per layer: [4H, in], [4H, H], [4H]; gates i, f, o, z
};

LstmDecoderWeights writeLstmDecoder(const std::filesystem::path& folder, const LstmDecoderSpec& spec = {});

struct UpsamplerSpec {
    int channels = 4, frames = 5, stride = 2, kernel = 4;  // per layer; channels halve each layer
    int layers = 2;
    std::string input = "mel", output = "audio";
    std::uint32_t seed = 2;
};

struct UpsamplerWeights {
    std::vector<std::vector<float>> weight, bias;  // per layer: [Cin, Cout, K], [Cout]
};

// Each layer: conv_transpose (stride s, kernel K, custom pad (K - s) / 2 on
// both sides, so the length grows by s) then leaky_relu(0.1); the last layer
// ends in tanh instead.
UpsamplerWeights writeUpsampler(const std::filesystem::path& folder, const UpsamplerSpec& spec = {});

struct AttentionBlockSpec {
    int frames = 6, width = 8, heads = 2, ffn = 16;
    std::string input = "x", output = "y";
    bool layerNorm = true;
    std::uint32_t seed = 3;
};

struct AttentionBlockWeights {
    std::vector<float> wq, wk, wv, wo, bq, bk, bv, bo;  // [D, D], [D]
    std::vector<float> w1, b1, w2, b2;                  // [F, D], [F], [D, F], [D]
    std::vector<float> gamma, beta;                      // [D]
};

// y = h + W2 relu(W1 n(h) + b1) + b2 with h = x + Wo attn(x) + bo, where attn
// is causal multi-head scaled dot-product attention over the linear
// projections of x and n is layer_norm (or identity).
AttentionBlockWeights writeAttentionBlock(const std::filesystem::path& folder, const AttentionBlockSpec& spec = {});

}  // namespace testsupport
