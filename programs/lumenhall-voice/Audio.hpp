#pragma once
// The interactive mode's audio: the microphone (echo-cancelled, at 16 kHz)
// or an --input file played in real time into one sample callback, and the
// player the speaking queue schedules 24 kHz speech on, muted by --mute.
// When the system's audio devices change it rebuilds the stream.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/AudioEngine.hpp"
#include "programs/lumenhall-voice/FilePump.hpp"

namespace lumenhall {

class Audio {
public:
    struct Format {
        double sampleRate;
        std::uint32_t channels;  // 32-bit float samples, non-interleaved
        bool operator==(const Format& other) const = default;
    };
    // What the player plays (24 kHz mono) and what onSamples receives (16 kHz mono).
    static const Format& voiceFormat();
    static const Format& hearingFormat();

    using Samples = std::function<void(std::vector<float>)>;
    using Player = platform::audio::AudioEngine::Player;

    // Where sound comes from and goes to. The defaults are the system's
    // device, the engine's own threads and the steady clock; tests put a
    // virtual device, a caller-driven engine and a fake clock in.
    struct Setup {
        std::shared_ptr<platform::audio::AudioDevice> device;
        bool threaded = true;
        std::shared_ptr<FilePump::Clock> clock;
    };

    // Stores the options; nothing starts and no device is touched.
    Audio(std::optional<std::filesystem::path> inputFile, bool mute);
    Audio(std::optional<std::filesystem::path> inputFile, bool mute, Setup setup);
    ~Audio();
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    // Receives every 16 kHz block, on the capture worker or the pump's
    // thread; without one, blocks are dropped. Set it before start().
    void setOnSamples(Samples onSamples);
    Player& player() { return engine_->player(); }
    // False with an --input file: then no microphone is opened.
    bool usesMicrophone() const { return !inputFile_.has_value(); }

    // Starts the stream (and, with an --input file, the pump), then watches
    // for device changes. Throws what the device or the file throws.
    void start();
    // Idempotent.
    void stop();

    // The engine underneath, for a caller-driven setup.
    platform::audio::AudioEngine& engine() { return *engine_; }

private:
    void configure();
    void devicesChanged();
    void pumpFile(const std::filesystem::path& file);
    void deliver(std::vector<float> block);

    std::optional<std::filesystem::path> inputFile_;
    bool mute_;
    std::shared_ptr<FilePump::Clock> clock_;
    std::unique_ptr<platform::audio::AudioEngine> engine_;
    std::mutex samplesMutex_;
    Samples onSamples_;
    // start, stop and the rebuild after a device change, one at a time.
    std::recursive_mutex lifecycle_;
    bool observing_ = false;
    bool duckingNoted_ = false;
    std::unique_ptr<FilePump> filePump_;
};

}  // namespace lumenhall
