#pragma once
// Framing, vocabulary and cache geometry of the English Nemotron streaming
// model, as its metadata.json states them. A plain value: the default is
// the 2240 ms model.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace zuruduve {

struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 224;  // 10 ms frames of new audio per chunk
    std::int64_t chunkMs = 2240;
    std::int64_t preEncodeCache = 9;  // frames of the previous chunk put in front
    std::int64_t totalMelFrames = 233;  // frames per encoder call, cache included
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    NemotronStreamingConfig() = default;

    // Reads a metadata.json. Absent keys and values of another kind (a
    // number with a fraction, a string) take the 1120 ms model's values. A
    // read failure throws the file-system error and bad JSON the parser's; a
    // top level other than an object throws ASRError::processingFailed
    // "Invalid metadata.json format", and a value no model can have (a size
    // outside 1 ... 2^20, a cache outside 0 ... total_mel_frames, a shape
    // other than four positive dimensions of at most 2^28 elements, a blank
    // id outside 32 bits) "Invalid metadata.json value for <key>".
    static NemotronStreamingConfig fromFile(const std::filesystem::path& metadataFile);

    // chunkMelFrames × 160 (one 10 ms hop at 16 kHz).
    std::int64_t chunkSamples() const noexcept { return chunkMelFrames * 160; }

    bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace zuruduve
