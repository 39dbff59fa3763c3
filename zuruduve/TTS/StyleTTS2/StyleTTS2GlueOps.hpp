#pragma once
// The host arithmetic between the StyleTTS2 stages: style blend, duration
// rounding, the token-to-frame alignment and its products, and the one-frame
// shift before the decoder. Sizes that do not agree throw
// StyleTTS2Error::invalidTensorShape instead of reading past an array.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

struct StyleTTS2GlueOps {
    StyleTTS2GlueOps() = delete;

    // The token-to-frame alignment: token i covers durations[i] frames in order.
    struct Alignment {
        std::vector<std::uint32_t> tokenOfFrame;  // one entry per frame
        std::int64_t totalFrames = 0;
    };
    struct BlendedStyle {
        std::vector<float> ref128;
        std::vector<float> s128;
    };

    // Logits [1, n, bins]: per token the sum of the sigmoids, rounded half
    // away from zero, at least 1. Another rank throws invalidTensorShape
    // ("duration_logits"); a sum that is NaN throws inferenceFailed
    // ("duration_predictor", "non-finite duration logits").
    static std::vector<std::int64_t> roundDurations(const ml::MLMultiArray& logits);
    // A negative duration throws invalidTensorShape ("alignment"); more than
    // maxAlignmentFrames in all throws inferenceFailed ("duration_predictor").
    static Alignment buildAlignment(const std::vector<std::int64_t>& durations);
    // features [channels, realN] spread over the frames, [channels, totalFrames]:
    // each frame copies its token's column (the product with the 0/1
    // alignment matrix, without its multiplications).
    static std::vector<float> expandAligned(const std::vector<float>& features, std::size_t channels,
                                            std::size_t realN, const Alignment& alignment);
    static std::vector<float> transposeLast2D(const std::vector<float>& x, std::size_t rows, std::size_t cols);
    // Each channel's row one frame later: a, b, c gives a, a, b.
    static std::vector<float> hifiganShift(const std::vector<float>& x, std::size_t channels, std::size_t frames);
    // ref128 = alpha sPred + (1 - alpha) refS over the first half; s128 the
    // same with beta over the second half. Both styles must hold 256 values.
    static BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha,
                                   float beta);
};

}  // namespace zuruduve
