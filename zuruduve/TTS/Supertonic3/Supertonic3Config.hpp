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

    // Every member required and an integer; other members ignored. A value
    // of 0 or less, or a sample-count product beyond the 32-bit range, is
    // refused too: the file is downloaded data. Throws std::runtime_error.
    static Supertonic3Config decode(const std::string& json);
    // {"ae":{"sample_rate":..,"base_chunk_size":..},"ttl":{"chunk_compress_factor":..,"latent_dim":..}}
    std::string encode() const;

    bool operator==(const Supertonic3Config&) const = default;
};

}  // namespace zuruduve
