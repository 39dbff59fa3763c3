#pragma once
// The default input device through PortAudio, read on a capture thread of
// its own in blocks of the tap's size.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "programs/lumenhall-speech/MicrophoneSource.hpp"

namespace lumenhall {

class PortAudioMicrophone final : public MicrophoneSource {
public:
    PortAudioMicrophone();
    ~PortAudioMicrophone() override;
    PortAudioMicrophone(const PortAudioMicrophone&) = delete;
    PortAudioMicrophone& operator=(const PortAudioMicrophone&) = delete;

    // No channels when PortAudio has no default input device.
    InputFormat inputFormat() override;
    void installTap(std::size_t bufferSize, const InputFormat& format, TapBlock block) override;
    void removeTap() override;
    void start() override;
    void stop() override;

private:
    void capture();

    bool initialized_ = false;
    int device_ = -1;
    InputFormat format_;
    std::size_t bufferSize_ = 1024;
    std::mutex tapMutex_;
    // Shared with a call in progress, which runs without the lock.
    std::shared_ptr<const TapBlock> tap_;
    void* stream_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace lumenhall
