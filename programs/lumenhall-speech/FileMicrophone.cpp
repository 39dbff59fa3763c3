#include "programs/lumenhall-speech/FileMicrophone.hpp"

#include <sndfile.h>

#include <utility>

namespace lumenhall {

FileMicrophone::FileMicrophone(std::filesystem::path path, Clock& clock) : path_(std::move(path)), clock_(clock) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path_.c_str(), SFM_READ, &info);
    if (!file) {
        openError_ = sf_strerror(nullptr);
        return;
    }
    format_ = InputFormat{static_cast<double>(info.samplerate), info.channels};
    sf_close(file);
    if (format_.channels <= 0) openError_ = "The file holds no audio.";
    // Checked before the pace of its blocks is computed from it.
    else if (!isPlausibleSampleRate(format_.sampleRate))
        openError_ = implausibleSampleRateMessage("The file's", format_.sampleRate);
}

FileMicrophone::~FileMicrophone() { stop(); }

InputFormat FileMicrophone::inputFormat() {
    // A file that does not open still reports a format, so that the failure
    // surfaces when capture starts, with the file library's message.
    if (!openError_.empty()) return InputFormat{16000, 1};
    return format_;
}

void FileMicrophone::installTap(std::size_t bufferSize, const InputFormat&, TapBlock block) {
    std::lock_guard lock(tapMutex_);
    bufferSize_ = bufferSize == 0 ? 1024 : bufferSize;
    tap_ = std::make_shared<const TapBlock>(std::move(block));
}

void FileMicrophone::removeTap() {
    std::lock_guard lock(tapMutex_);
    tap_ = nullptr;
}

void FileMicrophone::start() {
    if (running_) return;
    if (!openError_.empty()) throw MicrophoneStartError(openError_);
    SF_INFO info{};
    SNDFILE* file = sf_open(path_.c_str(), SFM_READ, &info);
    if (!file) throw MicrophoneStartError(sf_strerror(nullptr));
    running_ = true;
    thread_ = std::thread([this, file] { pump(file); });
}

void FileMicrophone::pump(void* handle) {
    auto* file = static_cast<SNDFILE*>(handle);
    const auto channels = static_cast<std::size_t>(format_.channels);
    const std::size_t frames = bufferSize_;
    const Clock::Duration blockDuration = secondsToDuration(static_cast<double>(frames) / format_.sampleRate);
    Clock::TimePoint due = clock_.now();
    bool atEnd = false;
    AudioBuffer buffer;
    buffer.sampleRate = format_.sampleRate;
    buffer.channels = format_.channels;
    while (running_) {
        // A block is handed over once its last frame would have been heard.
        due += blockDuration;
        clock_.sleepUntil(due);
        if (!running_) break;
        buffer.samples.assign(frames * channels, 0.0f);
        if (!atEnd) {
            sf_count_t got = sf_readf_float(file, buffer.samples.data(), static_cast<sf_count_t>(frames));
            if (got < static_cast<sf_count_t>(frames)) atEnd = true;
        }
        // The tap runs without the lock: it may remove or replace itself,
        // or wait for a thread that does.
        std::shared_ptr<const TapBlock> tap;
        {
            std::lock_guard lock(tapMutex_);
            tap = tap_;
        }
        if (running_ && tap && *tap) (*tap)(buffer);
    }
    sf_close(file);
}

void FileMicrophone::stop() {
    running_ = false;
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

}  // namespace lumenhall
