#pragma once
// The system's default input and output through one PortAudio full-duplex
// stream. PortAudio is initialised per stream, so every start() sees the
// device list as it is now (after a headset was plugged in, say).
#include <atomic>
#include <mutex>
#include <string>

#include "platform/audio/AudioDevice.hpp"

namespace platform::audio {

class PortAudioDevice : public AudioDevice {
public:
    PortAudioDevice();
    ~PortAudioDevice() override;
    PortAudioDevice(const PortAudioDevice&) = delete;
    PortAudioDevice& operator=(const PortAudioDevice&) = delete;

    DuplexFormat start(const DuplexRequest& request, DuplexCallback& callback, ErrorHandler onError) override;
    void stop() noexcept override;
    // The kernel's list of sound cards: it changes when a card comes or goes.
    std::string defaultDeviceIdentity() override;
    std::string name() const override { return "PortAudio default devices"; }

    // Called by PortAudio.
    void streamFinished() noexcept;
    DuplexCallback* callback() const noexcept { return callback_; }
    unsigned outputChannels() const noexcept { return outputChannels_; }

private:
    std::mutex mutex_;
    void* stream_ = nullptr;  // PaStream
    bool initialised_ = false;
    DuplexCallback* callback_ = nullptr;
    unsigned outputChannels_ = 0;
    ErrorHandler onError_;
    std::atomic<bool> stopping_{false};
};

}  // namespace platform::audio
