#pragma once
// The interactive mode's speech output: lines queued by "say" are
// synthesised one at a time (the next while the current one plays),
// scheduled on the player back to back, and reported by "say" start/end
// events and one "idle" once everything has been said. It also remembers
// the words it spoke in the last 20 s, so the listener can tell the
// program's own voice coming back through the microphone from the user.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "programs/lumenhall-voice/VoiceEngines.hpp"
#include "programs/lumenhall-voice/VoiceScheduler.hpp"

namespace lumenhall {

class Speaking final : public SpeechOutput, public std::enable_shared_from_this<Speaking> {
public:
    struct Setup {
        // Runs the synthesis loop.
        std::shared_ptr<VoiceScheduler> synthesis;
        // Runs the player's completions and their time-outs; its clock is the
        // queue's clock.
        std::shared_ptr<VoiceScheduler> callbacks;
        VoiceOutput output = VoiceOutput::standard();
        // A line whose playback has not been reported this long after it
        // should have ended (the device went away) counts as played.
        std::chrono::milliseconds completionGrace{2000};
    };

    static constexpr std::size_t fadeSamples = 4800;  // 0.2 s at 24 kHz
    static constexpr std::size_t saidLimit = 12;
    static constexpr double sampleRate = 24000;

    // `defaultVoice` speaks the lines that name none.
    static std::shared_ptr<Speaking> make(std::shared_ptr<Synthesiser> tts, std::shared_ptr<SpeechPlayer> player,
                                          std::string defaultVoice, Setup setup);

    // Queues a line; returns at once. No voice: the default one.
    void say(std::string id, std::string text, std::optional<std::string> voice, float speed);
    // Drops the queue and what is playing; emits nothing.
    void hush() override;
    bool isTalking() override;
    // Whether `text` is mostly words of lines scheduled in the last 20 s.
    bool isEcho(const std::string& text) override;

    // Lower-cased pieces between characters that are not letters, marks or
    // digits, of at least two characters each.
    static std::vector<std::string> words(std::string_view text);

    Speaking(std::shared_ptr<Synthesiser> tts, std::shared_ptr<SpeechPlayer> player, std::string defaultVoice,
             Setup setup);

private:
    struct Line {
        std::string id;
        std::string text;
        std::optional<std::string> voice;
        float speed;
    };
    struct Said {
        VoiceClock::TimePoint at;
        std::vector<std::string> words;
    };

    void startMaking();
    void makeLoop();
    // `line` is the scheduling number of the line that ended.
    void played(std::uint64_t line, std::uint64_t generation, bool timedOut);

    struct Playing {
        std::string id;
        std::uint64_t line;
    };
    // Reports the line as played; the lock is held.
    void end(std::vector<Playing>::iterator it);

    std::shared_ptr<Synthesiser> tts_;
    std::shared_ptr<SpeechPlayer> player_;
    std::string defaultVoice_;
    Setup setup_;

    std::mutex mutex_;
    std::deque<Line> queue_;
    bool making_ = false;
    std::vector<Playing> playing_;
    std::uint64_t scheduledLines_ = 0;
    std::uint64_t generation_ = 0;
    std::optional<VoiceClock::TimePoint> lastSound_;  // none: the distant past
    std::deque<Said> said_;
    // When what is scheduled should have finished playing.
    VoiceClock::TimePoint playbackEnd_{};
};

}  // namespace lumenhall
