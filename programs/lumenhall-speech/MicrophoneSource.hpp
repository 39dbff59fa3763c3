#pragma once
// The microphone as the listener drives it: its input format, a tap that
// receives buffers in that format on the capture thread, start and stop.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "programs/lumenhall-speech/AudioBuffer.hpp"

namespace lumenhall {

struct InputFormat {
    double sampleRate = 0;
    int channels = 0;  // 0: there is no input device
};

// start()'s failure; what() is the system's description of the cause.
class MicrophoneStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MicrophoneSource {
public:
    using TapBlock = std::function<void(const AudioBuffer&)>;
    virtual ~MicrophoneSource() = default;
    virtual InputFormat inputFormat() = 0;
    // Buffers of `bufferSize` frames once started; one tap at a time. The
    // tap runs under no lock of the source, so it may remove or replace itself.
    virtual void installTap(std::size_t bufferSize, const InputFormat& format, TapBlock block) = 0;
    virtual void removeTap() = 0;
    // Throws MicrophoneStartError.
    virtual void start() = 0;
    // Stops capturing; no tap call is running or follows once it returns.
    // Stopping twice is harmless.
    virtual void stop() = 0;
};

}  // namespace lumenhall
