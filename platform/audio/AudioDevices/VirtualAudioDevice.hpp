#pragma once
// A duplex device made of nothing but a clock: tests tick it by hand (the
// callback runs on the ticking thread), or it runs itself in real time on a
// thread of its own. Its input is an optional near-end signal plus,
// optionally, its own output fed back after a chosen delay and gain, the way
// a loudspeaker reaches a microphone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioDevice.hpp"

namespace platform::audio {

class VirtualAudioDevice : public AudioDevice {
public:
    // At least one buffer of delay: sound cannot come back within the
    // callback that plays it.
    struct Loopback {
        double delaySeconds = 0.02;
        float gain = 0.5f;
    };
    struct Configuration {
        double sampleRate = 48000;
        unsigned inputChannels = 1;
        unsigned outputChannels = 2;
        std::size_t framesPerBuffer = 480;
        // Reported to the engine; they do not delay anything here.
        double inputLatency = 0;
        double outputLatency = 0;
        std::optional<Loopback> loopback;
        // Runs itself on a thread paced by the steady clock.
        bool realTime = false;
        std::string identity = "virtual";
    };

    VirtualAudioDevice();
    explicit VirtualAudioDevice(Configuration configuration);
    ~VirtualAudioDevice() override;

    DuplexFormat start(const DuplexRequest& request, DuplexCallback& callback, ErrorHandler onError) override;
    void stop() noexcept override;
    std::string defaultDeviceIdentity() override;
    std::string name() const override { return "virtual duplex device"; }

    // Runs the callback once for `frames` frames (the configured buffer size
    // when 0) on the calling thread; false when no stream runs.
    bool tick(std::size_t frames = 0);
    // Mono samples at the device rate, heard once from the next tick on.
    void setNearEnd(std::vector<float> samples);
    // Changes what defaultDeviceIdentity() answers: a "device change".
    void setIdentity(std::string identity);
    // The running stream fails: it stops calling back and reports `reason`.
    void failStream(const std::string& reason);
    // The next start() throws AudioDeviceError with `reason`.
    void failNextStart(std::string reason);
    // Keeps channel 0 of everything played from now on.
    void setRecording(bool on);
    std::vector<float> takeRecordedOutput();

    bool isRunning() const;
    std::size_t startCount() const;
    std::uint64_t framesProcessed() const;
    std::optional<DuplexRequest> lastRequest() const;
    // How long the last callback took.
    std::chrono::nanoseconds lastCallbackDuration() const;

private:
    void runLocked(std::size_t frames);
    void realTimeLoop();

    Configuration configuration_;
    mutable std::mutex mutex_;  // state below, and one tick at a time
    std::condition_variable wake_;
    DuplexCallback* callback_ = nullptr;
    ErrorHandler onError_;
    DuplexFormat format_;
    bool running_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    std::optional<std::string> failNextStart_;
    std::optional<DuplexRequest> lastRequest_;
    std::string identity_;
    std::size_t startCount_ = 0;
    std::uint64_t frames_ = 0;
    std::vector<float> nearEnd_;
    std::size_t nearEndPosition_ = 0;
    std::vector<float> history_;  // loopback: recent mono output, indexed by frame
    std::size_t delayFrames_ = 0;
    std::vector<float> input_, output_;
    bool recording_ = false;
    std::vector<float> recorded_;
    std::chrono::nanoseconds lastDuration_{0};
    std::thread thread_;
};

}  // namespace platform::audio
