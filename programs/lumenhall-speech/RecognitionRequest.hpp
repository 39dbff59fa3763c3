#pragma once
// Audio on its way to a recogniser, with the request's settings. The capture
// thread appends; the recogniser's thread takes buffers in order until the
// end of audio.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "programs/lumenhall-speech/AudioBuffer.hpp"

namespace lumenhall {

class RecognitionRequest {
public:
    void setShouldReportPartialResults(bool value);
    void setRequiresOnDeviceRecognition(bool value);
    void setAddsPunctuation(bool value);
    bool shouldReportPartialResults() const;
    bool requiresOnDeviceRecognition() const;
    bool addsPunctuation() const;

    // Buffers appended after endAudio() are dropped.
    void append(AudioBuffer buffer);
    void endAudio();
    bool audioEnded() const;

    // Blocks until a buffer is there or the audio has ended; nullopt once the
    // audio has ended and every buffer has been taken, or after close().
    std::optional<AudioBuffer> next();
    // Wakes and ends next() for good, dropping what is queued.
    void close();

    std::size_t appendedBufferCount() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AudioBuffer> queue_;
    bool partialResults_ = false;
    bool onDevice_ = false;
    bool punctuation_ = false;
    bool ended_ = false;
    bool closed_ = false;
    std::size_t appended_ = 0;
};

}  // namespace lumenhall
