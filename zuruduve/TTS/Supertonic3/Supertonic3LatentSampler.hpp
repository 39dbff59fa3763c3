#pragma once
// The initial Gaussian latent of a synthesis and its frame mask.
#include <cstdint>
#include <optional>
#include <vector>

namespace zuruduve {

// A uniform draw in [0, 1); the default reads the system's random source.
struct Supertonic3UniformGenerator {
    using Uniform = float (*)(void*);
    Uniform draw = nullptr;
    void* context = nullptr;
    float operator()() const;
};

struct Supertonic3LatentSampler {
    struct Sample {
        std::vector<float> noise;
        std::vector<float> mask;
        std::int64_t batch = 0, channels = 0, length = 0;
    };
    using Generator = Supertonic3UniformGenerator;
    // Throws Supertonic3Error::inferenceFailed("duration_predictor", ...) for
    // a duration whose sample count is not finite or does not fit.
    static Sample sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate,
                                    std::int64_t baseChunkSize, std::int64_t chunkCompress, std::int64_t latentDim,
                                    const Generator& rng = {});
    static std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);
    // The integer part of d * sampleRate in 32-bit floating point, or none
    // when it is not finite or beyond the 32-bit range.
    static std::optional<std::int64_t> sampleCount(float seconds, std::int64_t sampleRate);
};

}  // namespace zuruduve
