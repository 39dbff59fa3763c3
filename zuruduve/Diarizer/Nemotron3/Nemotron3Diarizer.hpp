#pragma once
// The eight-slot Nemotron 3 diarizer over 16 kHz mono audio: a whole
// recording (optionally limited by a per-mel-frame speech mask), a stream fed
// piece by piece, or single pre-cut chunk windows. Every path returns speaker
// probabilities at one row per 10 ms; `segments` turns them into runs. It
// writes no timeline, holds no lock and serves one caller at a time.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zuruduve/Diarizer/Nemotron3/Nemotron3ChunkResult.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Segment.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StreamingState.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class Nemotron3Diarizer {
public:
    // Where the time of the last whole-recording run went (wall-clock seconds).
    struct PipelineProfile {
        double melSeconds = 0;
        double chunkSliceSeconds = 0;
        double inferenceSeconds = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
        double stateUpdateSeconds = 0;
        double outputAppendSeconds = 0;
        double totalSeconds = 0;
        std::int64_t chunkCount = 0;     // windows run through the model
        std::int64_t skippedChunks = 0;  // windows the speech mask skipped
    };

    struct Probabilities {
        std::vector<float> probabilities;  // frameCount x numSpeakers
        std::int64_t frameCount = 0;
    };

    // Throws invalidState for an invalid configuration.
    Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);
    Nemotron3Diarizer(const Nemotron3Diarizer&) = delete;
    Nemotron3Diarizer& operator=(const Nemotron3Diarizer&) = delete;

    const Nemotron3Config& config() const noexcept { return config_; }
    std::int64_t streamedFrameCount() const noexcept { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const noexcept { return lastProfile_; }

    // Forgets all streaming progress (and results a failed call kept).
    void reset();

    // The whole recording; `speechMask` has one entry per 10 ms mel frame
    // (frames past its end count as silence). Windows without speech in
    // their core cost only their zero rows.
    Probabilities processComplete(std::span<const float> audio,
                                  const std::optional<std::vector<bool>>& speechMask = std::nullopt);

    // Streaming: appendAudio after finishStream() without reset() throws
    // invalidState("appendAudio after finishStream").
    void appendAudio(std::span<const float> samples);
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    std::vector<Nemotron3ChunkResult> finishStream();

    // One window of mel frames prepared by the caller; streaming progress
    // and the profile are not touched.
    Nemotron3ChunkResult step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                              std::int64_t leftOffsetMel, std::int64_t rightOffsetMel);

    // Maximal runs of frames with probability > threshold, per speaker, at
    // least minDurationSeconds long, sorted stably by start. Throws
    // std::invalid_argument for negative counts or too few probabilities.
    static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                  std::int64_t numSpeakers, float threshold, float frameSeconds,
                                                  float minDurationSeconds);

private:
    struct WindowRun {
        Nemotron3Models::Output output;
        std::int64_t lc = 0;
        std::int64_t rc = 0;
    };
    WindowRun runModel(std::span<const float> features, std::int64_t length, std::int64_t leftOffset,
                       std::int64_t rightOffset) const;
    Nemotron3ChunkResult updateState(const WindowRun& run);
    std::vector<Nemotron3ChunkResult> runChunks(bool final);

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    AppLogger logger_{"Nemotron3Diarizer"};
    Nemotron3StreamingFrontend frontend_;
    bool streamFinished_ = false;
    std::int64_t streamedFrameCount_ = 0;
    PipelineProfile lastProfile_;
    // Results of chunks a failed streaming call completed: handed out first
    // by the next one, as streamedFrameCount already counts them.
    std::vector<Nemotron3ChunkResult> pending_;
};

}  // namespace zuruduve
