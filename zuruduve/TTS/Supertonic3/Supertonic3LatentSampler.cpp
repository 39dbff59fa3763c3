/*
 * Turns predicted durations into the starting noise of a batch. Each duration becomes a sample
 * count, then a count of latent frames rounded up, and the longest one sets the common length.
 * Noise is drawn for the full batch x channels x length block, a mask marks the real frames of
 * each item, and the noise beyond them is cleared.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3LatentSampler.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"

namespace zuruduve {

float Supertonic3UniformGenerator::operator()() const {
    if (draw) return draw(context);
    // One engine per thread, seeded once, so draws on different threads need no lock.
    static thread_local std::mt19937 engine{std::random_device{}()};
    // generate_canonical can round up to exactly 1.0 in some libraries. The factor just below 1
    // keeps the result under 1.
    return std::generate_canonical<float, 24>(engine) * 0.99999994f;
}

std::optional<std::int64_t> Supertonic3LatentSampler::sampleCount(float seconds, std::int64_t sampleRate) {
    const float product = seconds * static_cast<float>(sampleRate);
    // The bound is 2^31, which a float holds exactly. The test comes before the cast because
    // converting an out-of-range float to an integer is undefined.
    if (!std::isfinite(product) || product >= 2147483648.0f || product <= -2147483648.0f) return std::nullopt;
    return static_cast<std::int64_t>(product);
}

std::vector<float> Supertonic3LatentSampler::mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen) {
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(maxLen, 0));
    std::vector<float> out(lengths.size() * width, 0.0f);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // Clamping keeps the fill inside its own row: a negative length gives no ones, and one
        // past the width fills the row.
        const auto ones = static_cast<std::size_t>(std::clamp<std::int64_t>(lengths[i], 0, static_cast<std::int64_t>(width)));
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * width), ones, 1.0f);
    }
    return out;
}

Supertonic3LatentSampler::Sample Supertonic3LatentSampler::sampleNoisyLatent(const std::vector<float>& durations,
                                                                              std::int64_t sampleRate,
                                                                              std::int64_t baseChunkSize,
                                                                              std::int64_t chunkCompress,
                                                                              std::int64_t latentDim,
                                                                              const Generator& rng) {
    Sample s;
    const std::int64_t chunk = baseChunkSize * chunkCompress;
    s.batch = static_cast<std::int64_t>(durations.size());
    s.channels = latentDim * chunkCompress;
    if (chunk <= 0 || s.channels <= 0)
        throw Supertonic3Error::inferenceFailed("duration_predictor", "invalid latent configuration");
    std::vector<std::int64_t> lengths;
    std::int64_t longest = 0;
    for (float d : durations) {
        const auto n = sampleCount(d, sampleRate);
        if (!n) throw Supertonic3Error::inferenceFailed("duration_predictor", "duration is not a usable sample count");
        // A negative duration counts as an empty item, not as an error.
        const std::int64_t samples = std::max<std::int64_t>(*n, 0);
        longest = std::max(longest, samples);
        // Rounds up so the last partial frame is kept: 1.5 s at 44100 Hz is 66150 samples, and
        // with 3072 per frame that gives 22 frames, not 21.
        lengths.push_back((samples + chunk - 1) / chunk);
    }
    s.length = longest == 0 ? 0 : (longest + chunk - 1) / chunk;
    const std::int64_t total = s.batch * s.channels * s.length;
    s.noise.resize(static_cast<std::size_t>(total));
    for (auto& v : s.noise) {
        float u1 = rng();
        const float u2 = rng();
        // Keeps the logarithm finite when the draw is 0, and caps the magnitude of a noise value
        // at about 4.29.
        u1 = std::max(u1, 0.0001f);
        // The Box-Muller transform: two uniform draws make one normal value, and the sine partner
        // is not used.
        v = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.283185f * u2);
    }
    s.mask = mask(lengths, s.length);
    // Clearing after drawing keeps the number of draws tied to the block size alone, so a padded
    // item does not shift the random sequence of the items after it.
    for (std::int64_t i = 0; i < s.batch; ++i)
        for (std::int64_t c = 0; c < s.channels; ++c)
            for (std::int64_t t = lengths[static_cast<std::size_t>(i)]; t < s.length; ++t)
                s.noise[static_cast<std::size_t>((i * s.channels + c) * s.length + t)] = 0.0f;
    return s;
}

}  // namespace zuruduve
