#pragma once
// What the speech-token synthesizers share around the model runtime: model
// outputs read as dense floats, the prefill's key/value cache moved into the
// decode model's state, the seeded noise inputs of the flow model and the
// HiFT vocoder, and the weighted pick that ends every token draw.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/MLState.hpp"

namespace ml {
class MLDictionaryFeatureProvider;
}

namespace zuruduve {

struct SplitMix64;

struct ChatterboxMLSupport {
    ChatterboxMLSupport() = delete;

    // Float16 or Float32 with an innermost stride of 1, read in row-major
    // order; other layouts fail with ChatterboxError::processingFailed.
    static std::vector<float> floatBuffer(const ml::MLMultiArray& array);

    // Writes layer i of kvK/kvV into the state buffers "kv_k_<i>"/"kv_v_<i>".
    // Both arrays must hold layerCount x layerElements values and every
    // buffer exactly layerElements half-precision values; anything else
    // (a buffer the model does not declare included) fails with
    // processingFailed before anything is written.
    //
    // `fail` reports a source or buffer that cannot be used (the array or
    // buffer name and the reason) and must throw; by default it throws
    // processingFailed(reason). With `allowLonger` the sources may hold
    // more values than the layers take.
    using SeedFailure = std::function<void(const std::string& name, const std::string& detail)>;
    static void seedState(const ml::MLState& state, const ml::MLMultiArray& kvK, const ml::MLMultiArray& kvV,
                          int layerCount, std::int64_t layerElements, const SeedFailure& fail = nullptr,
                          bool allowLonger = false);

    // The named output as floats, holding at least `minimum` values; a
    // missing, non-array or short output fails with processingFailed(`missing`).
    static std::vector<float> outputFloats(const ml::MLDictionaryFeatureProvider& outputs, const std::string& name,
                                           std::size_t minimum, const std::string& missing);

    // Flow noise "z" [1, 80, melFrames]: per channel, the first 2 x tokens
    // frames are Gaussian draws, channel by channel; the rest stay 0.
    static ml::MLMultiArray flowNoise(SplitMix64& rng, std::int64_t tokens, std::int64_t melFrames);
    // "phase_vec" [1, 9, 1]: 0, then eight uniform phases in [-pi, pi].
    static ml::MLMultiArray phaseVector(SplitMix64& rng);
    // "noise" [1, 9, melFrames x 480]: Gaussian draws in flat order.
    static ml::MLMultiArray vocoderNoise(SplitMix64& rng, std::int64_t melFrames);

    // Walks the weights upwards, skipping those not above 0 and subtracting
    // the rest from r; the index where r reaches 0 or below, else the last
    // positive index, else 0.
    static int weightedPick(const float* weights, std::size_t count, float r);

    // An int32 [1] array holding v ("input_len", "cur_len", "token_len").
    static ml::MLMultiArray int32Scalar(std::int32_t v);

    // 3.1415925: one unit in the last place below the float nearest pi.
    static constexpr float piPrime = 3.1415925f;
};

}  // namespace zuruduve
