#pragma once
// The reading steps both Nemotron metadata.json readers share: integral
// numbers only, fallbacks for absent keys and values of another kind, and
// the bounds that keep a hostile file from steering loops and allocations.
// Include only from .cpp files: it pulls in nlohmann/json.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuruduve {

class NemotronMetadataReader {
public:
    static constexpr std::int64_t maxSize = std::int64_t{1} << 20;
    static constexpr std::int64_t maxShapeElements = std::int64_t{1} << 28;

    // `what` is "metadata.json" or "multilingual metadata.json". A top level
    // other than an object throws ASRError::processingFailed "Invalid <what> format".
    NemotronMetadataReader(const std::filesystem::path& file, std::string what);

    const nlohmann::json& document() const noexcept { return document_; }
    // The integral number under `key`, or nothing for an absent key or a value of another kind.
    std::optional<std::int64_t> integer(const char* key) const;
    std::int64_t integer(const char* key, std::int64_t fallback) const { return integer(key).value_or(fallback); }
    // An array of integral numbers, or the fallback.
    std::vector<std::int64_t> shape(const char* key, const std::vector<std::int64_t>& fallback) const;

    // ASRError::processingFailed "Invalid <what> value for <key>".
    [[noreturn]] void invalid(const char* key) const;
    void checkSize(const char* key, std::int64_t value) const;
    void checkCache(const char* key, std::int64_t value, std::int64_t total) const;
    void checkId(const char* key, std::int64_t value) const;
    void checkShape(const char* key, const std::vector<std::int64_t>& shape) const;

    // A JSON number with an integral value; one beyond 64 bits saturates so
    // that every range test rejects it.
    static std::optional<std::int64_t> integral(const nlohmann::json& value);

    // The thirteen fields both configurations share, in the English reading
    // order, checked. With `derived` (the multilingual file) chunk_ms falls
    // back to chunk_mel_frames × 10, total_mel_frames to chunk_mel_frames + 9
    // and blank_idx to vocab_size; otherwise `fallback` gives them all.
    template <class Config>
    void readGeometry(Config& c, const Config& fallback, bool derived) const {
        c.sampleRate = integer("sample_rate", fallback.sampleRate);
        c.melFeatures = integer("mel_features", fallback.melFeatures);
        c.chunkMelFrames = integer("chunk_mel_frames", fallback.chunkMelFrames);
        checkSize("chunk_mel_frames", c.chunkMelFrames);
        c.chunkMs = integer("chunk_ms", derived ? c.chunkMelFrames * 10 : fallback.chunkMs);
        c.preEncodeCache = integer("pre_encode_cache", fallback.preEncodeCache);
        c.totalMelFrames = integer("total_mel_frames", derived ? c.chunkMelFrames + 9 : fallback.totalMelFrames);
        c.vocabSize = integer("vocab_size", fallback.vocabSize);
        c.blankIdx = integer("blank_idx", derived ? c.vocabSize : fallback.blankIdx);
        c.encoderDim = integer("encoder_dim", fallback.encoderDim);
        c.decoderHidden = integer("decoder_hidden", fallback.decoderHidden);
        c.decoderLayers = integer("decoder_layers", fallback.decoderLayers);
        c.cacheChannelShape = shape("cache_channel_shape", fallback.cacheChannelShape);
        c.cacheTimeShape = shape("cache_time_shape", fallback.cacheTimeShape);

        checkSize("sample_rate", c.sampleRate);
        checkSize("mel_features", c.melFeatures);
        checkSize("chunk_ms", c.chunkMs);
        checkSize("total_mel_frames", c.totalMelFrames);
        checkCache("pre_encode_cache", c.preEncodeCache, c.totalMelFrames);
        checkSize("vocab_size", c.vocabSize);
        checkId("blank_idx", c.blankIdx);
        checkSize("encoder_dim", c.encoderDim);
        checkSize("decoder_hidden", c.decoderHidden);
        checkSize("decoder_layers", c.decoderLayers);
        checkShape("cache_channel_shape", c.cacheChannelShape);
        checkShape("cache_time_shape", c.cacheTimeShape);
    }

private:
    std::string what_;
    nlohmann::json document_;
};

}  // namespace zuruduve
