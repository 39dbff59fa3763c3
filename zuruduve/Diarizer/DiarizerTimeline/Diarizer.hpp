#pragma once
// The common interface of the streaming end-to-end diarizers: feed audio in
// pieces or whole, read who spoke when from the diarizer's timeline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerSpeaker.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimeline.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineUpdate.hpp"

namespace zuruduve {

class Diarizer {
public:
    // (progress so far, total, chunks processed so far)
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

    virtual ~Diarizer() = default;

    virtual bool isAvailable() const = 0;
    // Output frames of the current session for which predictions exist.
    virtual std::int64_t numFramesProcessed() const = 0;
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    // Resets and whole-recording runs work on this object in place; loading
    // a model may replace it, so read it again after initialisation.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers samples (converted when the rate differs); runs no model.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Every complete chunk of buffered audio through the model; none when no chunk was ready.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // One whole recording as a fresh session; the result is timeline().
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    // A new session; the model stays loaded.
    virtual void reset() = 0;
    // Releases the model; unavailable until initialised again.
    virtual void cleanup() = 0;
    // Names the slot the model attributes a sample of one voice to; none when refused.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Flushes the buffered audio, finalizes the timeline and closes the
    // session; none when nothing was flushed or the session was closed already.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace zuruduve
