#include "zuruduve/ASR/Shared/LogitsArgmax.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/accel/Half.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

namespace zuruduve::LogitsArgmax {

namespace {

// Index of the first strictly greatest value; 0 when none beats -infinity.
// The maximum comes from eight independent lanes (which the compiler turns
// into vector instructions), then one scan finds its first position.
int argmaxContiguous(const float* v, std::int64_t n) {
    float lanes[8] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) lanes[k] = v[i + k] > lanes[k] ? v[i + k] : lanes[k];
    float best = -INFINITY;
    for (int k = 0; k < 8; ++k) best = lanes[k] > best ? lanes[k] : best;
    for (; i < n; ++i) best = v[i] > best ? v[i] : best;
    if (!(best > -INFINITY)) return 0;
    for (std::int64_t j = 0; j < n; ++j)
        if (v[j] == best) return static_cast<int>(j);
    return 0;
}

int argmaxStrided(const float* v, std::int64_t n, std::int64_t stride) {
    float best = -INFINITY;
    std::int64_t index = 0;
    for (std::int64_t i = 0; i < n; ++i)
        if (v[i * stride] > best) {
            best = v[i * stride];
            index = i;
        }
    return static_cast<int>(index);
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

}  // namespace

std::vector<int> argmaxPerFrame(const ml::MLMultiArray& logits, std::int64_t frames) {
    const auto& shape = logits.shape();
    const auto& strides = logits.strides();
    if (shape.size() < 3)
        throw ASRError::processingFailed("Logits must have at least 3 dimensions, got " + shapeText(shape));
    const auto type = logits.dataType();
    if (type != ml::MLMultiArrayDataType::Float32 && type != ml::MLMultiArrayDataType::Float16)
        throw ASRError::processingFailed("Unsupported logits type: " + std::string(ml::dataTypeName(type)));

    // Never past the array: at most the frames it has, and none of an empty batch.
    const std::int64_t available = shape[0] > 0 ? shape[1] : 0;
    const std::int64_t n = std::clamp<std::int64_t>(frames, 0, available);
    const std::int64_t vocabulary = shape[2];
    const std::int64_t frameStride = strides[1];
    const std::int64_t scoreStride = strides[2];
    // Any further axes (size 1 in practice) are read at index 0.

    std::vector<int> result;
    result.reserve(static_cast<std::size_t>(n));
    if (n == 0) return result;
    if (vocabulary <= 0) {
        result.assign(static_cast<std::size_t>(n), 0);
        return result;
    }

    if (type == ml::MLMultiArrayDataType::Float32) {
        const auto* base = static_cast<const float*>(logits.dataPointer());
        for (std::int64_t f = 0; f < n; ++f) {
            const float* row = base + f * frameStride;
            result.push_back(scoreStride == 1 ? argmaxContiguous(row, vocabulary)
                                              : argmaxStrided(row, vocabulary, scoreStride));
        }
        return result;
    }

    // Half precision: one bulk conversion of each frame's scores into a
    // buffer reused for every frame.
    const auto* base = static_cast<const std::uint16_t*>(logits.dataPointer());
    std::vector<float> row(static_cast<std::size_t>(vocabulary));
    std::vector<std::uint16_t> gathered(scoreStride == 1 ? 0 : static_cast<std::size_t>(vocabulary));
    for (std::int64_t f = 0; f < n; ++f) {
        const std::uint16_t* scores = base + f * frameStride;
        if (scoreStride != 1) {
            for (std::int64_t i = 0; i < vocabulary; ++i) gathered[static_cast<std::size_t>(i)] = scores[i * scoreStride];
            scores = gathered.data();
        }
        platform::accel::halfToFloat(scores, row.data(), static_cast<std::size_t>(vocabulary));
        result.push_back(argmaxContiguous(row.data(), vocabulary));
    }
    return result;
}

}  // namespace zuruduve::LogitsArgmax
