#pragma once
// One chunk of Inflect token ids to 24 kHz audio: the encoder predicts a prior
// (mean, log standard deviation) and a log duration per token; the host
// expands the prior over the frames and samples it with seeded noise; the
// synthesizer of the matching frame bucket makes the waveform, whose edges
// are faded and whose samples are clamped to [-1, 1].
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"
#include "zuruduve/TTS/Inflect/InflectVariant.hpp"

namespace zuruduve {

class InflectModelStore;

class InflectSynthesizer {
public:
    // SplitMix64 draws of ((z >> 40) + 1) / 2^24, in (0, 1], through
    // Box-Muller in 32-bit floats: each pair gives the cosine value, then the
    // remembered sine value.
    class NoiseGenerator {
    public:
        static constexpr std::uint64_t zeroSeedReplacement = 0x9E3779B97F4A7C15ull;
        explicit NoiseGenerator(std::uint64_t seed) : rng_(seed == 0 ? zeroSeedReplacement : seed) {}
        float nextGaussian();
        std::uint64_t state() const noexcept { return rng_.state; }

    private:
        float nextUniform();
        SplitMix64 rng_;
        float spare_ = 0;
        bool hasSpare_ = false;
    };

    InflectSynthesizer(std::shared_ptr<InflectModelStore> store, InflectVariant variant);

    // `tokens` are already interspersed (1 to 512 ids).
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokens, float noiseScale, float speed,
                                  std::uint64_t noiseSeed) const;

    const std::shared_ptr<InflectModelStore>& store() const noexcept { return store_; }
    InflectVariant variant() const noexcept { return variant_; }

    // Frames per token: ceil(exp(logw) / speed), negatives as 0. A value that
    // is not finite throws inputProcessingFailed; the total saturates rather
    // than overflowing, so any huge total still reads as above 2048.
    static std::vector<std::int64_t> durations(const float* logw, std::size_t n, float speed, std::int64_t& total);
    // z_p [channels, frames] (zero-filled by the caller): each token's prior
    // column repeated over its frames, plus scaled noise drawn frame by
    // frame, channel by channel. `mP` and `logsP` are [channels, tokenStride].
    static void expandPrior(const float* mP, const float* logsP, std::size_t tokenStride,
                            const std::vector<std::int64_t>& durations, std::size_t channels, std::size_t frames,
                            float noiseScale, std::uint64_t noiseSeed, float* zP);
    // Linear fade over min(120, n / 2) samples at both ends, then clamp to
    // [-1, 1] (NaN becomes -1).
    static void finishAudio(std::vector<float>& samples);

private:
    std::shared_ptr<InflectModelStore> store_;
    InflectVariant variant_;
};

}  // namespace zuruduve
