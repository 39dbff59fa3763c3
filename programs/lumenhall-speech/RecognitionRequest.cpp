/*
 * Passes audio buffers through a mutex-guarded queue from an appending thread to one waiting in
 * next(). It finishes in two ways: endAudio() lets the reader take what is left, while close()
 * discards it. Neither flag is ever cleared, so a request serves one stretch of audio.
 */
#include "programs/lumenhall-speech/RecognitionRequest.hpp"

#include <utility>

namespace lumenhall {

void RecognitionRequest::setShouldReportPartialResults(bool value) {
    std::lock_guard lock(mutex_);
    partialResults_ = value;
}
void RecognitionRequest::setRequiresOnDeviceRecognition(bool value) {
    std::lock_guard lock(mutex_);
    onDevice_ = value;
}
void RecognitionRequest::setAddsPunctuation(bool value) {
    std::lock_guard lock(mutex_);
    punctuation_ = value;
}
bool RecognitionRequest::shouldReportPartialResults() const {
    std::lock_guard lock(mutex_);
    return partialResults_;
}
bool RecognitionRequest::requiresOnDeviceRecognition() const {
    std::lock_guard lock(mutex_);
    return onDevice_;
}
bool RecognitionRequest::addsPunctuation() const {
    std::lock_guard lock(mutex_);
    return punctuation_;
}

void RecognitionRequest::append(AudioBuffer buffer) {
    {
        std::lock_guard lock(mutex_);
        if (ended_ || closed_) return;
        queue_.push_back(std::move(buffer));
        // Counts accepted buffers only; taking or discarding them does not lower it.
        ++appended_;
    }
    // Notified after the lock is released, so the woken reader need not wait for it.
    changed_.notify_all();
}

void RecognitionRequest::endAudio() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

bool RecognitionRequest::audioEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::optional<AudioBuffer> RecognitionRequest::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || ended_ || !queue_.empty(); });
    // With two buffers queued at endAudio(), two calls return them and the third returns nullopt.
    // After close() the very next call does.
    if (closed_ || queue_.empty()) return std::nullopt;
    AudioBuffer buffer = std::move(queue_.front());
    queue_.pop_front();
    return buffer;
}

void RecognitionRequest::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    changed_.notify_all();
}

std::size_t RecognitionRequest::appendedBufferCount() const {
    std::lock_guard lock(mutex_);
    return appended_;
}

}  // namespace lumenhall
