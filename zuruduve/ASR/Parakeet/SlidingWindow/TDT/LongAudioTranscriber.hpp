#pragma once
// The recogniser's way into the long-audio path: audio of more than one
// model window (and every memory-mapped file) is transcribed in overlapping
// chunks decoded on the manager and its worker clones (ChunkProcessor).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zuruduve/ASR/Parakeet/ASRResult.hpp"
#include "zuruduve/Shared/AudioSampleSource.hpp"
#include "zuruduve/Shared/Language.hpp"

namespace zuruduve {

class AsrManager;

class LongAudioTranscriber {
public:
    using ProgressHandler = std::function<void(double)>;

    struct Request {
        const AudioSampleSource& source;
        std::int64_t totalSamples;
        // When the caller began; the result's processing time counts from it.
        std::chrono::steady_clock::time_point startTime;
        // Fractions in [0, 1] as chunks are dispatched; may be empty.
        ProgressHandler progressHandler;
        std::optional<Language> language;
    };

    virtual ~LongAudioTranscriber() = default;
    // Transcribes the whole source with `manager` (which owns the result and
    // lends its models to worker clones). Errors and cancellation propagate.
    virtual ASRResult process(AsrManager& manager, const Request& request) const = 0;
};

// The transcriber every new manager starts with.
std::shared_ptr<const LongAudioTranscriber> defaultLongAudioTranscriber();

}  // namespace zuruduve
