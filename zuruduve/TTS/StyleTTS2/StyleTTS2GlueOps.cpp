#include "zuruduve/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "platform/accel/Blas.hpp"
#include "zuruduve/Shared/StringUtils.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace zuruduve {

namespace {

constexpr std::size_t kInt32Max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

std::string valuesText(std::size_t n) { return std::to_string(n) + " values"; }

// rows x cols values, each extent within int32 (the BLAS interface).
void requireMatrix(const char* stage, const std::vector<float>& x, std::size_t rows, std::size_t cols) {
    const bool fits = rows <= kInt32Max && cols <= kInt32Max && (cols == 0 || rows <= kInt32Max / cols);
    if (!fits || x.size() != rows * cols)
        throw StyleTTS2Error::invalidTensorShape(stage, "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]",
                                                 valuesText(x.size()));
}

}  // namespace

std::vector<std::int64_t> StyleTTS2GlueOps::roundDurations(const ml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[0] < 0 || shape[1] < 0 || shape[2] < 0)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", StringUtils::formatIntegerList(shape));
    const auto n = static_cast<std::size_t>(shape[1]), k = static_cast<std::size_t>(shape[2]);
    const std::vector<float> values = logits.toFloats();
    std::vector<std::int64_t> durations(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < k; ++j) sum += 1.0f / (1.0f + std::exp(-values[i * k + j]));
        if (std::isnan(sum))
            throw StyleTTS2Error::inferenceFailed("duration_predictor", "non-finite duration logits");
        const auto rounded = static_cast<std::int64_t>(std::round(sum));
        durations[i] = rounded < 1 ? 1 : rounded;
    }
    return durations;
}

StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignmentMatrix(const std::vector<std::int64_t>& durations) {
    Alignment out;
    std::size_t total = 0;
    for (std::int64_t d : durations) {
        if (d < 0 || static_cast<std::size_t>(d) > kInt32Max - total)
            throw StyleTTS2Error::invalidTensorShape("alignment", "durations summing to at most 2147483647 frames",
                                                     "a duration of " + std::to_string(d));
        total += static_cast<std::size_t>(d);
    }
    if (!durations.empty() && total > kInt32Max / durations.size())
        throw StyleTTS2Error::invalidTensorShape("alignment", "an alignment of at most 2147483647 values",
                                                 std::to_string(durations.size()) + " x " + std::to_string(total));
    out.totalFrames = static_cast<std::int64_t>(total);
    out.matrix.assign(durations.size() * total, 0.0f);
    std::size_t start = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        const auto d = static_cast<std::size_t>(durations[i]);
        std::fill_n(out.matrix.begin() + static_cast<std::ptrdiff_t>(i * total + start), d, 1.0f);
        start += d;
    }
    return out;
}

std::vector<float> StyleTTS2GlueOps::matmulAligned(const std::vector<float>& features, std::size_t channels,
                                                   std::size_t realN, const std::vector<float>& alignment,
                                                   std::size_t totalFrames) {
    requireMatrix("alignment.features", features, channels, realN);
    requireMatrix("alignment", alignment, realN, totalFrames);
    std::vector<float> out(channels * totalFrames, 0.0f);
    if (out.empty() || realN == 0) return out;
    if (out.size() > kInt32Max)
        throw StyleTTS2Error::invalidTensorShape("alignment.product", "at most 2147483647 values",
                                                 std::to_string(channels) + " x " + std::to_string(totalFrames));
    using platform::accel::Transpose;
    platform::accel::sgemm(Transpose::no, Transpose::no, channels, totalFrames, realN, 1.0f, features.data(), realN,
                           alignment.data(), totalFrames, 0.0f, out.data(), totalFrames);
    return out;
}

std::vector<float> StyleTTS2GlueOps::transposeLast2D(const std::vector<float>& x, std::size_t rows, std::size_t cols) {
    requireMatrix("transpose", x, rows, cols);
    std::vector<float> out(x.size());
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = x[r * cols + c];
    return out;
}

std::vector<float> StyleTTS2GlueOps::hifiganShift(const std::vector<float>& x, std::size_t channels,
                                                  std::size_t frames) {
    if (frames < 1) throw StyleTTS2Error::invalidTensorShape("hifigan_shift", "at least 1 frame", "0 frames");
    requireMatrix("hifigan_shift", x, channels, frames);
    std::vector<float> out(x.size());
    for (std::size_t c = 0; c < channels; ++c) {
        const float* in = x.data() + c * frames;
        float* row = out.data() + c * frames;
        row[0] = in[0];
        std::copy(in, in + frames - 1, row + 1);
    }
    return out;
}

StyleTTS2GlueOps::BlendedStyle StyleTTS2GlueOps::blendStyle(const std::vector<float>& sPred256,
                                                            const std::vector<float>& refS256, float alpha,
                                                            float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto half = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    for (const auto* style : {&sPred256, &refS256})
        if (style->size() != dim) throw StyleTTS2Error::invalidTensorShape("style", valuesText(dim), valuesText(style->size()));
    BlendedStyle out{std::vector<float>(half), std::vector<float>(dim - half)};
    for (std::size_t i = 0; i < half; ++i) out.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
    for (std::size_t i = 0; i < dim - half; ++i)
        out.s128[i] = beta * sPred256[half + i] + (1.0f - beta) * refS256[half + i];
    return out;
}

}  // namespace zuruduve
