// Array routines of the multilingual chunk engine: the mel cache, the
// one-frame views of the encoder outputs, the decoder slice and the one
// argmax rule every decode path ranks its scores by.
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/accel/Half.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

namespace zuruduve {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Pipeline = NemotronMultilingualChunkPipeline;

namespace {

constexpr const char* encoderShapeFailure = "Encoder output shape does not match the model configuration";
constexpr const char* melShapeFailure = "Mel features do not match the model configuration";

// A rank-3 Float32 or Float16 array with a first dimension of at least 1.
void requireRank3(const MLMultiArray& a, const char* failure) {
    const auto& s = a.shape();
    if (s.size() != 3 || s[0] < 1 || s[1] < 0 || s[2] < 0 ||
        (a.dataType() != MLMultiArrayDataType::Float32 && a.dataType() != MLMultiArrayDataType::Float16))
        throw ASRError::processingFailed(failure);
}

// dst[r × rowStep + c × colStep] = src(row0 + r, col0 + c) for r < rows,
// c < cols: element (i, j) of src lies at i × stride[1] + j × stride[2].
void copyPlane(const MLMultiArray& src, std::int64_t row0, std::int64_t col0, std::int64_t rows, std::int64_t cols,
               float* dst, std::int64_t rowStep, std::int64_t colStep) {
    if (rows <= 0 || cols <= 0) return;
    const std::int64_t rs = src.strides()[1], cs = src.strides()[2];
    if (src.dataType() == MLMultiArrayDataType::Float32) {
        const auto* in = static_cast<const float*>(src.dataPointer()) + row0 * rs + col0 * cs;
        for (std::int64_t r = 0; r < rows; ++r) {
            const float* row = in + r * rs;
            float* out = dst + r * rowStep;
            if (cs == 1 && colStep == 1)
                std::memcpy(out, row, static_cast<std::size_t>(cols) * sizeof(float));
            else
                for (std::int64_t c = 0; c < cols; ++c) out[c * colStep] = row[c * cs];
        }
        return;
    }
    const auto* in = static_cast<const std::uint16_t*>(src.dataPointer()) + row0 * rs + col0 * cs;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint16_t* row = in + r * rs;
        float* out = dst + r * rowStep;
        if (cs == 1 && colStep == 1)
            platform::accel::halfToFloat(row, out, static_cast<std::size_t>(cols));
        else
            for (std::int64_t c = 0; c < cols; ++c) out[c * colStep] = platform::accel::halfToFloat(row[c * cs]);
    }
}

float* floats(const MLMultiArray& a) { return static_cast<float*>(a.dataPointer()); }

// A Float32 buffer that can take n values.
void requireBuffer(const MLMultiArray& buffer, std::int64_t n) {
    if (buffer.dataType() != MLMultiArrayDataType::Float32 || !buffer.isContiguous() || buffer.count() < n)
        throw ASRError::processingFailed(encoderShapeFailure);
}

}  // namespace

// ---- Mel cache ---------------------------------------------------------------------

MLMultiArray Pipeline::prependMelCachePure(const std::optional<MLMultiArray>& melCache, const MLMultiArray& chunkMel,
                                           std::int64_t totalMelFrames, std::int64_t melFeatures,
                                           std::int64_t preEncodeCache) {
    if (preEncodeCache < 0 || preEncodeCache > totalMelFrames) throw ASRError::processingFailed(melShapeFailure);
    requireRank3(chunkMel, melShapeFailure);
    MLMultiArray input({1, melFeatures, totalMelFrames}, MLMultiArrayDataType::Float32);  // zero-filled
    if (melCache) {
        requireRank3(*melCache, melShapeFailure);
        copyPlane(*melCache, 0, 0, std::min(melFeatures, melCache->shape()[1]),
                  std::min(melCache->shape()[2], totalMelFrames), floats(input), totalMelFrames, 1);
    }
    const std::int64_t n = std::min(totalMelFrames - preEncodeCache, chunkMel.shape()[2]);
    copyPlane(chunkMel, 0, 0, std::min(melFeatures, chunkMel.shape()[1]), n, floats(input) + preEncodeCache,
              totalMelFrames, 1);
    return input;
}

MLMultiArray Pipeline::extractMelCachePure(const MLMultiArray& chunkMel, std::int64_t melFeatures,
                                           std::int64_t preEncodeCache) {
    requireRank3(chunkMel, melShapeFailure);
    const std::int64_t F = chunkMel.shape()[2];
    const std::int64_t K = std::clamp<std::int64_t>(preEncodeCache, 0, F);
    MLMultiArray cache({1, melFeatures, K}, MLMultiArrayDataType::Float32);
    copyPlane(chunkMel, 0, F - K, std::min(melFeatures, chunkMel.shape()[1]), K, floats(cache), K, 1);
    return cache;
}

MLMultiArray Pipeline::prependMelCache(const NemotronMultilingualStreamState& state, const MLMultiArray& chunkMel) {
    const auto& c = state.config;
    return prependMelCachePure(state.melCache, chunkMel, c.totalMelFrames, c.melFeatures, c.preEncodeCache);
}

MLMultiArray Pipeline::extractMelCache(const NemotronMultilingualStreamState& state, const MLMultiArray& chunkMel) {
    return extractMelCachePure(chunkMel, state.config.melFeatures, state.config.preEncodeCache);
}

// ---- One-frame views ------------------------------------------------------------------

void Pipeline::fillEncoderStep(const MLMultiArray& buffer, const MLMultiArray& encoded, std::int64_t timeIndex) {
    requireRank3(encoded, encoderShapeFailure);
    const std::int64_t D = encoded.shape()[1];
    if (timeIndex < 0 || timeIndex >= encoded.shape()[2]) throw ASRError::processingFailed(encoderShapeFailure);
    requireBuffer(buffer, D);
    copyPlane(encoded, 0, timeIndex, D, 1, floats(buffer), 1, 1);
}

MLMultiArray Pipeline::extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) {
    requireRank3(encoded, encoderShapeFailure);
    MLMultiArray step({1, encoded.shape()[1], 1}, MLMultiArrayDataType::Float32);
    fillEncoderStep(step, encoded, timeIndex);
    return step;
}

void Pipeline::fillEncoderProjStep(const MLMultiArray& buffer, const MLMultiArray& encoderProj, std::int64_t timeIndex) {
    requireRank3(encoderProj, encoderShapeFailure);
    const std::int64_t P = encoderProj.shape()[2];
    if (timeIndex < 0 || timeIndex >= encoderProj.shape()[1]) throw ASRError::processingFailed(encoderShapeFailure);
    requireBuffer(buffer, P);
    copyPlane(encoderProj, timeIndex, 0, 1, P, floats(buffer), P, 1);
}

MLMultiArray Pipeline::extractEncoderProjStep(const MLMultiArray& encoderProj, std::int64_t timeIndex) {
    requireRank3(encoderProj, encoderShapeFailure);
    MLMultiArray step({1, 1, encoderProj.shape()[2]}, MLMultiArrayDataType::Float32);
    fillEncoderProjStep(step, encoderProj, timeIndex);
    return step;
}

// The English recogniser's step routines have the same rules.
MLMultiArray Pipeline::sliceDecoderOutput(const MLMultiArray& decoderOut) {
    return StreamingNemotronAsrManager::sliceDecoderOutput(decoderOut);
}

// ---- Argmax --------------------------------------------------------------------------

namespace {

// The first index of the greatest number among p[0 ..< n] and that number;
// index -1 when none is a number. A vector maximum per block of 64 (max(x,
// m) keeps m when x is NaN, so a NaN never enters); the first block whose
// maximum is strictly greater than every earlier one holds the answer, at
// the first index equal to it. Only strict comparisons: ties keep the
// lowest index.
std::pair<std::int64_t, float> argmaxDense(const float* p, std::int64_t n) {
    constexpr float lowest = -std::numeric_limits<float>::infinity();
    float top = lowest;
    std::int64_t best = -1, i = 0;
#if defined(__SSE2__)
    constexpr std::int64_t block = 64;
    std::int64_t bestBlock = -1;
    for (; i + block <= n; i += block) {
        __m128 m0 = _mm_set1_ps(lowest), m1 = m0;
        for (std::int64_t j = i; j < i + block; j += 8) {
            m0 = _mm_max_ps(_mm_loadu_ps(p + j), m0);
            m1 = _mm_max_ps(_mm_loadu_ps(p + j + 4), m1);
        }
        __m128 m = _mm_max_ps(m0, m1);
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 1));
        if (const float v = _mm_cvtss_f32(m); v > top) {
            top = v;
            bestBlock = i;
        }
    }
    if (bestBlock >= 0)
        for (std::int64_t j = bestBlock;; ++j)
            if (p[j] == top) {
                best = j;
                break;
            }
#endif
    for (; i < n; ++i)
        if (p[i] > top) {
            top = p[i];
            best = i;
        }
    if (best < 0)  // nothing above -inf: the first -inf, if any
        for (i = 0; i < n; ++i)
            if (p[i] == lowest) return {i, lowest};
    return {best, top};
}

}  // namespace

float Pipeline::ScoreRow::operator[](std::int64_t i) const {
    if (array) return static_cast<float>(array->value(i));
    if (half) return platform::accel::halfToFloat(static_cast<const std::uint16_t*>(data)[i * stride]);
    return static_cast<const float*>(data)[i * stride];
}

Pipeline::ScoreRow Pipeline::scoreRow(const MLMultiArray& logits, const char* failure) {
    const std::int64_t n = logits.count();
    if (n < 1 || (logits.dataType() != MLMultiArrayDataType::Float32 && logits.dataType() != MLMultiArrayDataType::Float16))
        throw ASRError::processingFailed(failure);
    ScoreRow row{logits.dataPointer(), logits.dataType() == MLMultiArrayDataType::Float16, n, 1, nullptr};
    if (logits.isContiguous()) return row;
    // One axis longer than 1 is read through its stride; any other layout by index.
    const auto& shape = logits.shape();
    int longAxes = 0;
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (shape[d] > 1) {
            ++longAxes;
            row.stride = logits.strides()[d];
        }
    if (longAxes > 1) row.array = &logits;
    return row;
}

std::int64_t Pipeline::argmaxScores(const ScoreRow& row) {
    if (!row.array && !row.half && row.stride == 1) {
        const std::int64_t best = argmaxDense(static_cast<const float*>(row.data), row.count).first;
        return best < 0 ? 0 : best;
    }
    // Blocks in Float32, each scanned as above; a later block needs a
    // strictly greater number, so ties keep the lowest id.
    constexpr std::int64_t blockSize = 512;
    float block[blockSize];
    std::int64_t best = -1;
    float bestValue = 0;
    for (std::int64_t base = 0; base < row.count; base += blockSize) {
        const std::int64_t n = std::min(blockSize, row.count - base);
        if (!row.array && row.half && row.stride == 1)
            platform::accel::halfToFloat(static_cast<const std::uint16_t*>(row.data) + base, block,
                                         static_cast<std::size_t>(n));
        else
            for (std::int64_t i = 0; i < n; ++i) block[i] = row[base + i];
        const auto [index, value] = argmaxDense(block, n);
        if (index >= 0 && (best < 0 || value > bestValue)) {
            best = base + index;
            bestValue = value;
        }
    }
    return best < 0 ? 0 : best;
}

std::int64_t Pipeline::argmaxLogits(const MLMultiArray& logits, const char* failure) {
    return argmaxScores(scoreRow(logits, failure));
}

}  // namespace zuruduve
