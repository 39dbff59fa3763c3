#pragma once
// The common interface of the streaming recognisers (end-of-utterance,
// unified, Nemotron), so that a caller can feed audio, read partial text and
// finish an utterance without knowing which engine runs, and the optional
// per-token interfaces that only some engines have (found with dynamic_cast).
//
// Contract of every engine:
// - appendAudio converts a buffer to 16 kHz mono samples and appends them to
//   the pending audio; it runs no model and, on a conversion error, appends
//   nothing.
// - processBufferedAudio runs every complete chunk, oldest first; a shorter
//   rest stays pending.
// - finish runs the complete chunks, then the rest padded with zeros, and
//   returns the final transcript.
// - reset clears the pending audio, the tokens, the chunk count and the model
//   state but keeps the models; cleanup releases the models too.
// - The partial-transcript callback receives the whole current transcript,
//   never a difference, and may be called from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/PcmBuffer.hpp"

namespace zuruduve {

class StreamingAsrManager {
public:
    using PartialTranscriptCallback = std::function<void(const std::string& transcript)>;

    virtual ~StreamingAsrManager() = default;

    // Model family and size, then the chunk length: "Parakeet EOU 120M (160ms)".
    virtual std::string displayName() const = 0;
    // Fetches the engine's models into the default per-user folder when they
    // are missing and loads them.
    virtual void loadModels() = 0;
    virtual void appendAudio(const platform::audio::PcmBuffer& buffer) = 0;
    virtual void processBufferedAudio() = 0;
    virtual std::string finish() = 0;
    virtual void reset() = 0;
    virtual void cleanup() noexcept = 0;
    // Replaces any earlier callback; an empty function removes it.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    // The accumulated tokens as text; empty before a vocabulary is loaded.
    virtual std::string getPartialTranscript() const = 0;
};

class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // One start time per accumulated token, in ms from the start of the stream.
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // One vocabulary piece per accumulated token, as stored ("▁" kept).
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    // Times, in ms from the start of the stream, of the confirmed ends of utterance.
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace zuruduve
