/*
 * Model arrays pass through here on their way in and out of the runtime. Reading goes through
 * checkReadable, which settles type and stride, and then copyFloats, which walks the rows and
 * leaves the conversion to convertRun. Seeding the decode state uses the same two helpers, but
 * collects and checks all target buffers before it writes the first. The noise builders draw from
 * the caller's generator, so the order in which they are called decides the values each one gets.
 */
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"

#include <cstring>
#include <limits>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

namespace zuruduve {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

std::string listText(const std::vector<std::int64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// Refuses what floatBuffer cannot read, with its messages.
void checkReadable(const MLMultiArray& a) {
    const auto& strides = a.strides();
    // convertRun reads the innermost dimension as one block of neighbouring elements, which only a
    // stride of 1 allows. An array without dimensions has no such stride and is refused too.
    if (strides.empty() || strides.back() != 1)
        throw ChatterboxError::processingFailed("innermost stride " + listText(strides) + " unsupported");
    if (a.dataType() != MLMultiArrayDataType::Float32 && a.dataType() != MLMultiArrayDataType::Float16)
        throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                                std::to_string(ml::rawValue(a.dataType())));
}

// The storage argument counts elements, not bytes. Whatever is not Float32 is read as half
// precision, so checkReadable must have passed first.
void convertRun(const MLMultiArray& a, std::int64_t storage, std::int64_t n, float* out) {
    const auto count = static_cast<std::size_t>(n);
    if (a.dataType() == MLMultiArrayDataType::Float32)
        std::memcpy(out, static_cast<const float*>(a.dataPointer()) + storage, count * 4);
    else
        platform::accel::halfToFloat(static_cast<const std::uint16_t*>(a.dataPointer()) + storage, out, count);
}

// Elements [first, first + n) of the array in row-major order, as floats.
// Runs of the innermost dimension are located by their mixed-radix index
// over the outer dimensions, so padded rows read correctly.
void copyFloats(const MLMultiArray& a, std::int64_t first, std::int64_t n, float* out) {
    if (n <= 0) return;
    // Without padding the row-major index equals the storage index, so one run covers the whole
    // request.
    if (a.isContiguous()) {
        convertRun(a, first, n, out);
        return;
    }
    const auto& shape = a.shape();
    const auto& strides = a.strides();
    const std::int64_t inner = shape.back();
    // Capacity is in elements, to be comparable with offset + j + len below.
    const std::int64_t capacity = static_cast<std::int64_t>(a.byteCount() / ml::elementSize(a.dataType()));
    std::int64_t e = first;
    while (n > 0) {
        // Row number r is split into outer indices from the last outer dimension to the first.
        // With shape [2, 3, 4] and strides [24, 8, 1], element 18 gives r = 4 and j = 2; 4 % 3 = 1
        // adds 8, then 1 % 2 = 1 adds 24, so reading starts at 32 + 2 = 34.
        std::int64_t r = e / inner;
        const std::int64_t j = e % inner;
        std::int64_t offset = 0;
        for (std::size_t d = shape.size() - 1; d-- > 0;) {
            offset += (r % shape[d]) * strides[d];
            r /= shape[d];
        }
        // The first run may begin inside a row and the last may end early, so a run is the shorter
        // of the row's rest and what is still wanted.
        const std::int64_t len = std::min(inner - j, n);
        // The bound is tested before the run is read, so strides that disagree with the storage
        // end in an error instead of a stray read.
        if (offset < 0 || offset + j + len > capacity)
            throw ChatterboxError::processingFailed("array strides reach outside its storage");
        convertRun(a, offset + j, len, out);
        out += len;
        e += len;
        n -= len;
    }
}

std::string layerName(const char* prefix, int layer) { return prefix + std::to_string(layer); }

}  // namespace

std::vector<float> ChatterboxMLSupport::floatBuffer(const MLMultiArray& array) {
    checkReadable(array);
    const std::int64_t total = array.count();
    std::vector<float> out(static_cast<std::size_t>(total));
    copyFloats(array, 0, total, out.data());
    return out;
}

void ChatterboxMLSupport::seedState(const ml::MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV,
                                    int layerCount, std::int64_t layerElements, const SeedFailure& fail,
                                    bool allowLonger) {
    // The throw after the callback keeps refuse from ever returning, even when fail is empty or
    // comes back. The code below depends on that, since it dereferences buf right after the null
    // check.
    const auto refuse = [&](const std::string& name, const std::string& detail) {
        if (fail) fail(name, detail);
        throw ChatterboxError::processingFailed(detail);
    };
    std::int64_t need = 0;
    // A product that wraps around would make the size comparison below meaningless, so overflow is
    // refused together with negative counts.
    if (layerCount < 0 || layerElements < 0 || __builtin_mul_overflow(std::int64_t{layerCount}, layerElements, &need))
        throw ChatterboxError::processingFailed("key/value layout out of range");
    const std::pair<const char*, const MLMultiArray*> sources[] = {{"kv_k", &kvK}, {"kv_v", &kvV}};
    for (const auto& [name, a] : sources) {
        // The readability error is caught and sent through refuse so that the callback also learns
        // which source array it concerns.
        try {
            checkReadable(*a);
        } catch (const ChatterboxError& e) {
            refuse(name, e.detail());
        }
        if (allowLonger ? a->count() < need : a->count() != need)
            refuse(name, std::string(name) + " holds " + std::to_string(a->count()) + " values, expected " +
                             std::to_string(layerCount) + " x " + std::to_string(layerElements) + " = " +
                             std::to_string(need));
    }
    // Every buffer is checked before the first one is written.
    std::vector<MLMultiArray> buffers;
    // Buffers are stored as k0, v0, k1, v1 and so on; the write loop finds them again at 2 * i +
    // kv, so both loops must keep this order.
    buffers.reserve(static_cast<std::size_t>(layerCount) * 2);
    for (int i = 0; i < layerCount; ++i) {
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            const std::string name = layerName(prefix, i);
            const auto buf = state.multiArray(name);
            if (!buf) refuse(name, "decode state has no buffer '" + name + "'");
            // The write below fills the target as one block of n half values, so a padded,
            // differently sized or differently typed buffer cannot be accepted.
            if (buf->dataType() != MLMultiArrayDataType::Float16 || buf->count() != layerElements ||
                !buf->isContiguous())
                refuse(name, "state buffer '" + name + "' holds " + std::to_string(buf->count()) + " " +
                                 (buf->dataType() == MLMultiArrayDataType::Float16 ? "half-precision"
                                                                                   : "non-half-precision") +
                                 " values, expected " + std::to_string(layerElements) + " half-precision values");
            buffers.push_back(*buf);
        }
    }
    // One layer at a time: no whole-cache float copy is made.
    std::vector<float> scratch;
    for (int i = 0; i < layerCount; ++i) {
        for (int kv = 0; kv < 2; ++kv) {
            const MLMultiArray& src = kv == 0 ? kvK : kvV;
            auto* dst = static_cast<std::uint16_t*>(buffers[static_cast<std::size_t>(2 * i + kv)].dataPointer());
            // Layers lie one after the other in the source: with 1000 elements per layer, layer 3
            // starts at element 3000.
            const std::int64_t first = static_cast<std::int64_t>(i) * layerElements;
            const auto n = static_cast<std::size_t>(layerElements);
            if (n == 0) continue;
            // Half-precision sources are copied bit for bit and dense Float32 ones converted
            // straight into the buffer. Only padded sources take the detour through scratch, which
            // is reused from layer to layer.
            if (src.isContiguous() && src.dataType() == MLMultiArrayDataType::Float16) {
                std::memcpy(dst, static_cast<const std::uint16_t*>(src.dataPointer()) + first, n * 2);
            } else if (src.isContiguous()) {
                platform::accel::floatToHalf(static_cast<const float*>(src.dataPointer()) + first, dst, n);
            } else {
                scratch.resize(n);
                copyFloats(src, first, layerElements, scratch.data());
                platform::accel::floatToHalf(scratch.data(), dst, n);
            }
        }
    }
}

std::vector<float> ChatterboxMLSupport::outputFloats(const ml::MLDictionaryFeatureProvider& outputs,
                                                     const std::string& name, std::size_t minimum,
                                                     const std::string& missing) {
    const auto array = outputs.multiArray(name);
    if (!array) throw ChatterboxError::processingFailed(missing);
    // An output with an unsupported type or stride fails here with floatBuffer's own message, not
    // with the caller's text.
    std::vector<float> values = floatBuffer(*array);
    if (values.size() < minimum) throw ChatterboxError::processingFailed(missing);
    return values;
}

MLMultiArray ChatterboxMLSupport::flowNoise(SplitMix64& rng, std::int64_t tokens, std::int64_t melFrames) {
    const std::int64_t channels = ChatterboxConstants::melChannels;
    MLMultiArray z({1, channels, melFrames}, MLMultiArrayDataType::Float32);
    auto* p = static_cast<float*>(z.dataPointer());
    // Two frames belong to one token. With 100 tokens and 1000 mel frames, each channel gets draws
    // for frames 0 to 199, and the next channel starts 1000 values further on. The number of draws
    // therefore depends on the token count.
    const std::int64_t frames = std::min(2 * tokens, melFrames);
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t t = 0; t < frames; ++t) p[c * melFrames + t] = static_cast<float>(rng.nextGaussian());
    return z;
}

MLMultiArray ChatterboxMLSupport::phaseVector(SplitMix64& rng) {
    const std::int64_t harmonics = ChatterboxConstants::hiftHarmonics;
    MLMultiArray phases({1, harmonics, 1}, MLMultiArrayDataType::Float32);
    auto* p = static_cast<float*>(phases.dataPointer());
    p[0] = 0.0f;
    // The uniform draw is stretched and shifted: u = 0 gives -piPrime and u = 0.5 gives 0. The
    // first harmonic takes no draw, so the generator advances for the other eight only.
    for (std::int64_t k = 1; k < harmonics; ++k) {
        const float u = rng.nextUniformFloat();
        const float twice = u * 2.0f;
        const float scaled = twice * piPrime;
        p[k] = scaled - piPrime;
    }
    return phases;
}

MLMultiArray ChatterboxMLSupport::vocoderNoise(SplitMix64& rng, std::int64_t melFrames) {
    const std::int64_t samples = melFrames * ChatterboxConstants::samplesPerMelFrame;
    MLMultiArray noise({1, ChatterboxConstants::hiftHarmonics, samples}, MLMultiArrayDataType::Float32);
    auto* p = static_cast<float*>(noise.dataPointer());
    // The whole bucket is filled, whatever part of it the speech uses, so the number of draws
    // depends on melFrames alone.
    const std::int64_t n = noise.count();
    for (std::int64_t k = 0; k < n; ++k) p[k] = static_cast<float>(rng.nextGaussian());
    return noise;
}

MLMultiArray ChatterboxMLSupport::int32Scalar(std::int32_t v) {
    MLMultiArray a({1}, MLMultiArrayDataType::Int32);
    *static_cast<std::int32_t*>(a.dataPointer()) = v;
    return a;
}

// With weights 0.2, 0, 0.5, 0.3 and r = 0.6, the first leaves 0.4, the second is skipped and the
// third brings r to -0.1, so index 2 is returned. With r = 0 the first positive weight wins.
int ChatterboxMLSupport::weightedPick(const float* weights, std::size_t count, float r) {
    int lastPositive = -1;
    for (std::size_t i = 0; i < count; ++i) {
        // The negated comparison is also true for NaN, so such a weight is skipped and cannot
        // spoil r.
        if (!(weights[i] > 0.0f)) continue;
        lastPositive = static_cast<int>(i);
        r -= weights[i];
        if (r <= 0.0f) return static_cast<int>(i);
    }
    // Rounding can leave the weights summing to slightly less than r; the last positive index then
    // stands in, so a zero weight is not picked while a positive one exists.
    return lastPositive < 0 ? 0 : lastPositive;
}

}  // namespace zuruduve
