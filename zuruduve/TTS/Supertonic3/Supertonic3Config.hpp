#pragma once
// The model configuration of the repository's "tts.json".
#include <cstdint>
#include <string>

namespace zuruduve {

struct Supertonic3Config {
    struct AEConfig {
        std::int64_t sampleRate = 44100;
        std::int64_t baseChunkSize = 512;
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        std::int64_t chunkCompressFactor = 6;
        std::int64_t latentDim = 24;
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }

    // Plausible sizes, far beyond the released model's (44100 Hz, frames of
    // 512 x 6 samples and 24 x 6 channels): the noise of every latent frame
    // is sized from them.
    static constexpr std::int64_t minimumSampleRate = 1000;
    static constexpr std::int64_t maximumSampleRate = 768000;
    static constexpr std::int64_t maximumSamplesPerLatentFrame = 65536;
    static constexpr std::int64_t maximumLatentChannels = 4096;

    // Every member required and an integer; other members ignored. A value
    // of 0 or less, or sizes beyond the plausible ones above, are refused
    // too: the file is downloaded data. Throws std::runtime_error.
    static Supertonic3Config decode(const std::string& json);
    // {"ae":{"sample_rate":..,"base_chunk_size":..},"ttl":{"chunk_compress_factor":..,"latent_dim":..}}
    std::string encode() const;

    bool operator==(const Supertonic3Config&) const = default;
};

}  // namespace zuruduve
