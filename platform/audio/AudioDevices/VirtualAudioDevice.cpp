/*
 * Runs a DuplexCallback on synthesised input, with no sound hardware. start() fixes the format and
 * sizes the loopback history; then tick() or the realTimeLoop() thread calls runLocked(), which
 * mixes near-end samples with past output, invokes the callback and stores the result for later
 * echo and recording. mutex_ is held throughout the callback, so a callback that calls a locking
 * method of this device would deadlock. The frame count and the near-end position carry on across
 * stop() and start().
 */
#include "platform/audio/AudioDevices/VirtualAudioDevice.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform::audio {

VirtualAudioDevice::VirtualAudioDevice() : VirtualAudioDevice(Configuration{}) {}

// identity_ is copied from the member, as the parameter has been moved from by then; this needs
// configuration_ to be declared first.
VirtualAudioDevice::VirtualAudioDevice(Configuration configuration)
    : configuration_(std::move(configuration)), identity_(configuration_.identity) {}

VirtualAudioDevice::~VirtualAudioDevice() { stop(); }

DuplexFormat VirtualAudioDevice::start(const DuplexRequest& request, DuplexCallback& callback,
                                       ErrorHandler onError) {
    std::unique_lock lock(mutex_);
    // Stored before the checks, so lastRequest() also shows a request that was refused.
    lastRequest_ = request;
    if (running_) throw AudioDeviceError("the virtual device is already running");
    if (failNextStart_) {
        auto reason = std::move(*failNextStart_);
        // Cleared before the throw, so just one start fails.
        failNextStart_.reset();
        throw AudioDeviceError(reason);
    }
    if (!request.input && !request.output) throw AudioDeviceError("a stream needs an input or an output");
    format_ = DuplexFormat{};
    format_.sampleRate = request.preferredSampleRate > 0 ? request.preferredSampleRate : configuration_.sampleRate;
    format_.inputChannels = request.input ? configuration_.inputChannels : 0;
    format_.outputChannels = request.output ? configuration_.outputChannels : 0;
    format_.inputLatency = configuration_.inputLatency;
    format_.outputLatency = configuration_.outputLatency;
    if (request.input && format_.inputChannels == 0) throw AudioDeviceError("the virtual device has no input");
    if (request.output && format_.outputChannels == 0) throw AudioDeviceError("the virtual device has no output");

    callback_ = &callback;
    onError_ = std::move(onError);
    running_ = true;
    failed_ = false;
    stopping_ = false;
    ++startCount_;
    history_.clear();
    delayFrames_ = 0;
    if (configuration_.loopback) {
        // Sound cannot come back within the buffer that plays it.
        const auto delay = std::lround(std::max(0.0, configuration_.loopback->delaySeconds) * format_.sampleRate);
        delayFrames_ = std::max<std::size_t>(static_cast<std::size_t>(delay), configuration_.framesPerBuffer);
        // A power of two lets a bit mask wrap the frame index. At 48000 Hz a delay of 0.02 s is
        // 960 frames, so 961 rounds up to 1024. A delay of 0.005 s is 240 frames, raised to a
        // 480-frame buffer, and gives 512.
        std::size_t size = 1;
        while (size < delayFrames_ + 1) size <<= 1;
        history_.assign(size, 0.0f);
    }
    // Started last, because realTimeLoop() reads format_ before it takes the lock.
    if (configuration_.realTime) thread_ = std::thread([this] { realTimeLoop(); });
    return format_;
}

void VirtualAudioDevice::stop() noexcept {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        running_ = false;
        callback_ = nullptr;
        onError_ = nullptr;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    // Joined without the lock: the loop needs mutex_ to see stopping_ and leave, so joining under
    // it would deadlock.
    if (thread.joinable()) thread.join();
}

std::string VirtualAudioDevice::defaultDeviceIdentity() {
    std::lock_guard lock(mutex_);
    return identity_;
}

bool VirtualAudioDevice::tick(std::size_t frames) {
    std::lock_guard lock(mutex_);
    if (!running_ || failed_ || callback_ == nullptr) return false;
    runLocked(frames == 0 ? configuration_.framesPerBuffer : frames);
    return true;
}

void VirtualAudioDevice::runLocked(std::size_t frames) {
    const unsigned inCh = format_.inputChannels;
    const unsigned outCh = format_.outputChannels;
    input_.assign(frames * inCh, 0.0f);
    output_.assign(frames * outCh, 0.0f);
    // Without loopback this wraps to a huge value, but each use is guarded by a check that
    // history_ is not empty.
    const std::size_t mask = history_.size() - 1;

    // What the microphone hears was said in the room before this callback:
    // the near-end signal and the loudspeaker's output of `delay` frames ago.
    if (inCh > 0) {
        for (std::size_t i = 0; i < frames; ++i) {
            float sample = 0.0f;
            if (nearEndPosition_ < nearEnd_.size()) sample = nearEnd_[nearEndPosition_++];
            const std::uint64_t now = frames_ + i;
            // The first bound keeps the unsigned subtraction from wrapping early on; the second
            // leaves out frames this callback has yet to produce. With a delay of 480, a tick of
            // 1000 and frames_ at 2000, i = 479 hears frame 1999, while i = 480 would need frame
            // 2000 and gets no echo.
            if (!history_.empty() && now >= delayFrames_ && now - delayFrames_ < frames_)
                sample += configuration_.loopback->gain * history_[(now - delayFrames_) & mask];
            for (unsigned c = 0; c < inCh; ++c) input_[i * inCh + c] = sample;
        }
    }

    const auto began = std::chrono::steady_clock::now();
    callback_->process(inCh > 0 ? input_.data() : nullptr, outCh > 0 ? output_.data() : nullptr, frames);
    lastDuration_ = std::chrono::steady_clock::now() - began;

    for (std::size_t i = 0; i < frames; ++i) {
        // The echo is the average of the channels: 0.4 and 0.2 give 0.3.
        float mono = 0.0f;
        for (unsigned c = 0; c < outCh; ++c) mono += output_[i * outCh + c];
        if (outCh > 0) mono /= static_cast<float>(outCh);
        if (!history_.empty()) history_[(frames_ + i) & mask] = mono;
        if (recording_ && outCh > 0) recorded_.push_back(output_[i * outCh]);
    }
    // Advanced last, as the reads and writes above take frames_ for this buffer's first frame.
    frames_ += frames;
}

void VirtualAudioDevice::realTimeLoop() {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(double(configuration_.framesPerBuffer) / format_.sampleRate));
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (running_ && !failed_ && callback_ != nullptr) runLocked(configuration_.framesPerBuffer);
        // Counted from the previous deadline, not from now, so late wake-ups don't add up to
        // drift.
        next += period;
        wake_.wait_until(lock, next, [this] { return stopping_; });
    }
}

void VirtualAudioDevice::setNearEnd(std::vector<float> samples) {
    std::lock_guard lock(mutex_);
    nearEnd_ = std::move(samples);
    nearEndPosition_ = 0;
}

void VirtualAudioDevice::setIdentity(std::string identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

// Reports at most once per stream. The handler is copied and called after the lock is released, so
// it can call stop(), which takes mutex_. The stream still counts as running until then.
void VirtualAudioDevice::failStream(const std::string& reason) {
    ErrorHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || failed_) return;
        failed_ = true;
        handler = onError_;
    }
    if (handler) handler(reason);
}

void VirtualAudioDevice::failNextStart(std::string reason) {
    std::lock_guard lock(mutex_);
    failNextStart_ = std::move(reason);
}

void VirtualAudioDevice::setRecording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

std::vector<float> VirtualAudioDevice::takeRecordedOutput() {
    std::lock_guard lock(mutex_);
    // Leaves the recording empty but switched on, so successive calls return successive stretches.
    return std::exchange(recorded_, {});
}

bool VirtualAudioDevice::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t VirtualAudioDevice::startCount() const {
    std::lock_guard lock(mutex_);
    return startCount_;
}

std::uint64_t VirtualAudioDevice::framesProcessed() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::optional<DuplexRequest> VirtualAudioDevice::lastRequest() const {
    std::lock_guard lock(mutex_);
    return lastRequest_;
}

std::chrono::nanoseconds VirtualAudioDevice::lastCallbackDuration() const {
    std::lock_guard lock(mutex_);
    return lastDuration_;
}

}  // namespace platform::audio
