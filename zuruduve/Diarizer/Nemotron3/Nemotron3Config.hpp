#pragma once
// Configuration of the Nemotron 3 diarizer: the model's fixed dimensions, the
// chunk geometry in encoder frames (80 ms), the FIFO and speaker-cache sizes,
// the cache-compression settings and the model folder. Callers set the
// chunk and cache fields, so every derived value is computed with checked
// arithmetic and an overflow throws invalidState.
#include <cstdint>
#include <optional>
#include <string>

namespace zuruduve {

struct Nemotron3Config {
    // The model's fixed dimensions.
    static constexpr std::int64_t numSpeakers = 8;
    static constexpr std::int64_t preEncoderDims = 512;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t upsampleFactor = 8;
    static constexpr std::int64_t maxIndex = 99999;
    static constexpr float outputFrameSeconds = 0.01f;
    // The most encoder frames any chunk, context, FIFO or cache count may hold.
    static constexpr std::int64_t maxFrames = 4096;

    std::int64_t chunkLen = 0;
    std::int64_t chunkLeftContext = 0;
    std::int64_t chunkRightContext = 0;
    std::int64_t fifoLen = 0;
    std::int64_t spkcacheLen = 0;
    std::int64_t spkcacheUpdatePeriod = 0;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t spkcacheSilFramesPerSpk = 1;
    bool debugMode = false;
    std::string modelFileName;
    bool splitGraph = false;

    Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                    std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                    std::string modelFileName, bool splitGraph);

    // chunkLen + chunkLeftContext + chunkRightContext.
    std::int64_t chunkEncFrames() const;
    // chunkEncFrames x subsamplingFactor.
    std::int64_t chunkMelFrames() const;
    // fifoLen + spkcacheLen + chunkEncFrames.
    std::int64_t packedFrames() const;
    // "split" or "monolithic/v2".
    std::string hubSubdirectory() const;
    double chunkSeconds() const;
    double latencySeconds() const;

    // Throws invalidState unless chunkLen is at least 1, the contexts, FIFO,
    // cache and silence-frame counts are not negative (the chunk loops would
    // not advance otherwise), no count exceeds maxFrames and every derived
    // size fits.
    void validate() const;

    static const Nemotron3Config offline;
    static const Nemotron3Config low;
    static const Nemotron3Config veryLow;
    static const Nemotron3Config ultraLow;
    static const Nemotron3Config fast;
    static const Nemotron3Config efficient;
    static const Nemotron3Config fast24;
    static const Nemotron3Config fast32;
    static const Nemotron3Config fast128;

    // A preset by its exact name; a trailing "-int8" (repeatable) selects the
    // "_int8" build of the preset named by the rest.
    static std::optional<Nemotron3Config> preset(const std::string& name);

    // a x b and a + b, throwing invalidState("<what> overflows") instead of wrapping.
    static std::int64_t checkedMultiply(std::int64_t a, std::int64_t b, const char* what);
    static std::int64_t checkedAdd(std::int64_t a, std::int64_t b, const char* what);

    bool operator==(const Nemotron3Config&) const = default;
};

}  // namespace zuruduve
