#pragma once
// Duplex capture and playback over one device stream. Capture is converted
// continuously to mono blocks at the capture rate (16 kHz) with the player's
// echo removed; the player plays queued mono buffers (24 kHz) back to back
// and reports each one once it has been played. The device's real-time
// callback only copies between lock-free rings; conversion, echo
// cancellation and the player's resampling run on a worker thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioDevice.hpp"

namespace platform::audio {

struct AudioEngineConfiguration {
    bool capture = true;           // open the input and deliver its blocks
    bool echoCancellation = true;  // remove the player's sound from the capture
    double captureRate = 16000;
    std::size_t captureBlockFrames = 1600;  // samples per delivered block
    double playerRate = 24000;
    // 0 lets the device choose.
    double preferredSampleRate = 0;
    std::size_t preferredFramesPerBuffer = 0;
    // How far ahead of the device the worker keeps the player's output.
    // Stopping the player drops it at once, so it costs no reaction time.
    double playbackLead = 0.1;
    // False: no threads; the caller runs service() and checkDevices(), and
    // everything (blocks, completions, change handlers) happens inside them.
    bool threaded = true;
    std::chrono::milliseconds devicePollInterval{1000};
    // Threaded: a running stream whose callback stays away this long has failed.
    std::chrono::milliseconds stallTimeout{2000};
};

class AudioEngine {
public:
    using SamplesHandler = std::function<void(std::vector<float>)>;
    using ChangeHandler = std::function<void(const std::string& reason)>;
    struct Impl;

    // Plays mono buffers at the player rate, one after another.
    class Player {
    public:
        // Called once per buffer: true when it has been played back, false
        // when it was dropped (the player or the engine stopped first).
        using Completion = std::function<void(bool playedBack)>;

        // Queues `samples` behind what is already scheduled. Callable from
        // any thread, also while the engine is stopped (the buffer then
        // waits for start()).
        void scheduleBuffer(std::vector<float> samples, Completion onPlayedBack);
        // Drops every scheduled buffer and silences the output at once;
        // their completions run with false. Nothing plays until play().
        void stop();
        void play();
        bool isPlaying() const;

    private:
        friend class AudioEngine;
        explicit Player(Impl& engine) : engine_(engine) {}
        Impl& engine_;
    };

    struct Statistics {
        std::uint64_t callbacks = 0;
        std::uint64_t captureOverflows = 0;  // callbacks whose input found no room
        std::uint64_t deliveredBlocks = 0;
    };

    explicit AudioEngine(std::shared_ptr<AudioDevice> device, AudioEngineConfiguration configuration = {});
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Receives every captured block, in order, on the worker. It must not
    // stop the engine.
    void setSamplesHandler(SamplesHandler handler);
    // Called (on the engine's control thread) when the running stream fails
    // or the system's default devices change, also while the engine is
    // stopped; the handler usually stops and starts the engine again. An
    // empty handler stops the watching.
    void setConfigurationChangeHandler(ChangeHandler handler);
    // Scales what is played; 0 mutes without changing any timing.
    void setOutputVolume(float volume);
    float outputVolume() const;

    // Opens the device and starts the worker; throws AudioDeviceError. A
    // running engine is left alone. start, stop and the handlers' restarts
    // are serialised.
    void start();
    // Stops the device and the worker; the player's buffers are dropped.
    // Idempotent.
    void stop();
    bool isRunning() const;
    // What the device opened at the last start.
    DuplexFormat format() const;
    Player& player() { return player_; }
    Statistics statistics() const;

    // Caller-driven mode: one pass of the worker, and one look at the device.
    void service();
    void checkDevices();

private:
    std::unique_ptr<Impl> impl_;
    Player player_;
};

}  // namespace platform::audio
