#pragma once
// Plays an audio file into the listening path in real time, in place of the
// microphone: 1 s of silence, the file at 16 kHz mono, then silence for as
// long as the program runs, in blocks of 1600 samples every 0.1 s.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace lumenhall {

class FilePump {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The pump's sense of time; tests substitute one that moves by hand.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual TimePoint now() = 0;
        // Returns once `deadline` has come, or as soon as `stop` is requested.
        virtual void waitUntil(TimePoint deadline, std::stop_token stop) = 0;
    };
    // The steady clock.
    static std::shared_ptr<Clock> systemClock();

    static constexpr std::size_t blockSamples = 1600;
    static constexpr std::size_t leadingSilence = 16000;
    static constexpr std::chrono::milliseconds blockInterval{100};

    // The file's samples at 16 kHz, its channels averaged into one. Throws
    // the decoder's own error when the file cannot be opened or decoded, and
    // VoiceError ("can't read " and the path) when it does not fit in memory.
    static std::vector<float> load(const std::filesystem::path& file);
    // Block `index` of the endless stream made from `samples`.
    static std::vector<float> block(const std::vector<float>& samples, std::uint64_t index);

    using Deliver = std::function<void(std::vector<float>)>;
    FilePump(std::vector<float> samples, Deliver deliver, std::shared_ptr<Clock> clock = systemClock());
    ~FilePump();
    FilePump(const FilePump&) = delete;
    FilePump& operator=(const FilePump&) = delete;

    // Starts the feeding thread; the first block goes out at once.
    void start();
    // Ends the thread and waits for it. Idempotent.
    void cancel();

private:
    void run(std::stop_token stop);

    std::vector<float> samples_;
    Deliver deliver_;
    std::shared_ptr<Clock> clock_;
    std::jthread thread_;
};

}  // namespace lumenhall
