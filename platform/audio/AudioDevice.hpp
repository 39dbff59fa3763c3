#pragma once
// A duplex audio device: one stream that captures the default input and plays
// to the default output, driving a real-time callback. The engine runs over
// this interface; PortAudioDevice talks to the sound system and
// VirtualAudioDevice stands in for it in tests and CI.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/system/Error.hpp"

namespace platform::audio {

// Starting a device failed, or the device cannot be had at all.
class AudioDeviceError : public zuruduve::Error {
public:
    explicit AudioDeviceError(std::string message) : zuruduve::Error(std::move(message)) {}
};

struct DuplexRequest {
    bool input = true;   // capture from the default input
    bool output = true;  // play to the default output
    // 0 lets the device choose its own rate and buffer size.
    double preferredSampleRate = 0;
    std::size_t preferredFramesPerBuffer = 0;
};

// What the device actually opened.
struct DuplexFormat {
    double sampleRate = 0;
    unsigned inputChannels = 0;   // 0: no capture
    unsigned outputChannels = 0;  // 0: no playback
    // Seconds from a sample's capture to its arrival in the callback, and
    // from the callback to the sample's sound.
    double inputLatency = 0;
    double outputLatency = 0;
};

// Runs on the device's real-time thread: it must not block, lock or allocate.
class DuplexCallback {
public:
    virtual ~DuplexCallback() = default;
    // `input`: frames × inputChannels interleaved samples (null without
    // capture); `output`: frames × outputChannels to fill, zeroed by the
    // device beforehand (null without playback).
    virtual void process(const float* input, float* output, std::size_t frames) noexcept = 0;
};

class AudioDevice {
public:
    using ErrorHandler = std::function<void(const std::string& reason)>;

    virtual ~AudioDevice() = default;

    // Opens and starts the stream; the callback runs until stop(). `onError`
    // may be called from any thread when the running stream fails. Throws
    // AudioDeviceError. A device runs one stream at a time.
    virtual DuplexFormat start(const DuplexRequest& request, DuplexCallback& callback, ErrorHandler onError) = 0;
    // Stops and closes the stream; no callback runs once it returns. Idempotent.
    virtual void stop() noexcept = 0;
    // A text that changes when the system's default devices change; polled
    // to notice a headset plugged in or a card removed.
    virtual std::string defaultDeviceIdentity() = 0;
    virtual std::string name() const = 0;
};

// The device the programs use: PortAudio's default devices, or the virtual
// device running in real time when ZURUDUVE_AUDIO_DEVICE is "virtual" (for
// runs without a sound card; "virtual-loopback" also feeds the output back
// into the input).
std::shared_ptr<AudioDevice> makeSystemAudioDevice();

}  // namespace platform::audio
