/*
 * Does the array arithmetic between model stages on row-major float vectors. Duration logits
 * become whole frame counts, buildAlignment turns the counts into one token index per frame, and
 * expandAligned uses those indices to stretch per-token features to frame length. The transpose,
 * the one-frame shift and the style blend are independent helpers. None of them keeps state, and
 * each returns new storage.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "zuruduve/Shared/StringUtils.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace zuruduve {

namespace {

constexpr std::size_t kInt32Max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

std::string valuesText(std::size_t n) { return std::to_string(n) + " values"; }

// rows x cols values, each extent within int32 (the BLAS interface).
void requireMatrix(const char* stage, const std::vector<float>& x, std::size_t rows, std::size_t cols) {
    // The product is tested by division, so rows * cols below cannot wrap. A zero cols is handled
    // first to avoid dividing by it, and then only an empty vector passes.
    const bool fits = rows <= kInt32Max && cols <= kInt32Max && (cols == 0 || rows <= kInt32Max / cols);
    if (!fits || x.size() != rows * cols)
        throw StyleTTS2Error::invalidTensorShape(stage, "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]",
                                                 valuesText(x.size()));
}

}  // namespace

std::vector<std::int64_t> StyleTTS2GlueOps::roundDurations(const ml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    // An empty batch holds no values whatever T and C say: the loop below
    // reads the first T x C of them.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 0 || shape[2] < 0)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", StringUtils::formatIntegerList(shape));
    const auto n = static_cast<std::size_t>(shape[1]), k = static_cast<std::size_t>(shape[2]);
    const std::vector<float> values = logits.toFloats();
    std::vector<std::int64_t> durations(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        // Each bin adds between 0 and 1, so the sum is a soft frame count of at most k: three
        // logits of 0 give 1.5, which rounds to 2.
        float sum = 0.0f;
        for (std::size_t j = 0; j < k; ++j) sum += 1.0f / (1.0f + std::exp(-values[i * k + j]));
        // NaN has no defined conversion to an integer, so it must stop here. Infinite logits do no
        // harm: they add exactly 0 or 1.
        if (std::isnan(sum))
            throw StyleTTS2Error::inferenceFailed("duration_predictor", "non-finite duration logits");
        const auto rounded = static_cast<std::int64_t>(std::round(sum));
        // A sum of 0.3 rounds to 0 and is raised to 1, so each token keeps at least one frame.
        durations[i] = rounded < 1 ? 1 : rounded;
    }
    return durations;
}

StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignment(const std::vector<std::int64_t>& durations) {
    constexpr auto cap = static_cast<std::size_t>(StyleTTS2Constants::maxAlignmentFrames);
    // Stays at or below cap after each pass, which keeps the unsigned cap - total from wrapping.
    std::size_t total = 0;
    for (std::int64_t d : durations) {
        if (d < 0)
            throw StyleTTS2Error::invalidTensorShape("alignment", "durations of at least 0 frames",
                                                     "a duration of " + std::to_string(d));
        // Checked term by term, so the sum never wraps.
        if (static_cast<std::uint64_t>(d) > cap - total)
            throw StyleTTS2Error::inferenceFailed("duration_predictor", "predicted durations exceed " +
                                                                            std::to_string(cap) + " frames");
        total += static_cast<std::size_t>(d);
    }
    Alignment out;
    out.totalFrames = static_cast<std::int64_t>(total);
    out.tokenOfFrame.reserve(total);
    // Durations 2, 0, 3 give tokens 0, 0, 2, 2, 2 and 5 total frames. A zero duration is accepted
    // and leaves its token without a frame.
    for (std::size_t i = 0; i < durations.size(); ++i)
        out.tokenOfFrame.insert(out.tokenOfFrame.end(), static_cast<std::size_t>(durations[i]),
                                static_cast<std::uint32_t>(i));
    return out;
}

std::vector<float> StyleTTS2GlueOps::expandAligned(const std::vector<float>& features, std::size_t channels,
                                                   std::size_t realN, const Alignment& alignment) {
    requireMatrix("alignment.features", features, channels, realN);
    // Taken from the index list and not from totalFrames, so the copy loop below runs exactly over
    // the entries that exist.
    const std::size_t frames = alignment.tokenOfFrame.size();
    // Checked once for the whole list, so the copy loop can index per channel without testing
    // again.
    for (std::uint32_t token : alignment.tokenOfFrame)
        if (token >= realN)
            throw StyleTTS2Error::invalidTensorShape("alignment", "tokens below " + std::to_string(realN),
                                                     "token " + std::to_string(token));
    // Refused before the allocation: every later stage holds at most int32 values.
    if (frames != 0 && channels > kInt32Max / frames)
        throw StyleTTS2Error::invalidTensorShape("alignment.product", "at most 2147483647 values",
                                                 std::to_string(channels) + " x " + std::to_string(frames));
    std::vector<float> out(channels * frames);
    for (std::size_t c = 0; c < channels; ++c) {
        const float* column = features.data() + c * realN;
        float* row = out.data() + c * frames;
        // With tokens 0, 0, 2 a channel holding 5, 6, 7 becomes 5, 5, 7.
        for (std::size_t f = 0; f < frames; ++f) row[f] = column[alignment.tokenOfFrame[f]];
    }
    return out;
}

std::vector<float> StyleTTS2GlueOps::transposeLast2D(const std::vector<float>& x, std::size_t rows, std::size_t cols) {
    requireMatrix("transpose", x, rows, cols);
    std::vector<float> out(x.size());
    // The value at (r, c) moves to (c, r): in a 2 x 3 input, index 1 (row 0, column 1) lands at
    // index 2.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = x[r * cols + c];
    return out;
}

std::vector<float> StyleTTS2GlueOps::hifiganShift(const std::vector<float>& x, std::size_t channels,
                                                  std::size_t frames) {
    // Without a frame there is no first value to repeat, and the unsigned frames - 1 below would
    // wrap.
    if (frames < 1) throw StyleTTS2Error::invalidTensorShape("hifigan_shift", "at least 1 frame", "0 frames");
    requireMatrix("hifigan_shift", x, channels, frames);
    std::vector<float> out(x.size());
    for (std::size_t c = 0; c < channels; ++c) {
        // The shift starts afresh at each channel's row, so the last value of one channel does not
        // leak into the next.
        const float* in = x.data() + c * frames;
        float* row = out.data() + c * frames;
        // The first value is repeated and the last one dropped, which keeps the frame count
        // unchanged.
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
    // A weight of 0 keeps the reference and 1 the prediction; with alpha 0.3, a predicted 1 and a
    // reference 2 give 1.7. Weights are not clamped, so values outside 0 to 1 extrapolate.
    for (std::size_t i = 0; i < half; ++i) out.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
    // The output starts at 0 while both inputs are read from the second half on: i = 0 reads index
    // 128.
    for (std::size_t i = 0; i < dim - half; ++i)
        out.s128[i] = beta * sPred256[half + i] + (1.0f - beta) * refS256[half + i];
    return out;
}

}  // namespace zuruduve
