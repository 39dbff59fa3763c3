#pragma once
// The interactive mode's listener. It cuts the 16 kHz stream into the
// detector's 4096-sample chunks, opens a thought 0.3 s before detected
// speech, transcribes the thought so far every 0.6 s while the user talks
// ("partial"), ends the turn on the turn model's word at the first pause,
// after 2 s of silence or at the latest after 28 s, and emits the whole
// thought as "final" unless it is only the program's own voice. 0.5 s of
// speech over the program's own hushes it ("bargein").
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "programs/lumenhall-voice/VoiceEngines.hpp"
#include "programs/lumenhall-voice/VoiceScheduler.hpp"

namespace lumenhall {

class Hearing {
public:
    static constexpr std::int64_t chunk = 4096;
    static constexpr std::int64_t preRoll = 4800;
    static constexpr std::int64_t bargeIn = 8000;
    static constexpr std::int64_t partialInterval = 9600;
    static constexpr std::int64_t longestThought = 448000;
    static constexpr std::int64_t turnWindow = 128000;
    static constexpr float turnThreshold = 0.5f;
    static constexpr std::int64_t endingSilence = 32000;
    static constexpr std::int64_t finalTail = 1600;
    static constexpr std::int64_t shortestTranscription = 16000;
    static constexpr std::int64_t retention = 160000;
    static constexpr std::int64_t trimStep = 80000;
    static constexpr std::int64_t slowStepMs = 151;

    struct Setup {
        std::shared_ptr<VoiceClock> clock;  // none: the steady clock
        VoiceOutput output = VoiceOutput::standard();
    };

    // `speaking` may be null (no synthesis).
    Hearing(std::shared_ptr<VoiceActivity> vad, std::shared_ptr<Recogniser> asr, std::shared_ptr<TurnDetector> turn,
            std::shared_ptr<SpeechOutput> speaking, Setup setup);
    Hearing(const Hearing&) = delete;
    Hearing& operator=(const Hearing&) = delete;

    // One block of any length; returns when every whole chunk in it has been
    // handled, transcriptions included. One caller at a time.
    void feed(const std::vector<float>& block);
    // Off also forgets the thought in progress, without a "final".
    void setListening(bool on);
    bool isListening();

    // The detector settings the listener runs with.
    static const zuruduve::VadSegmentationConfig& segmentation();

    // For tests: what is retained and where a thought stands.
    struct Snapshot {
        std::int64_t heard = 0;
        std::int64_t recentStart = 0;
        std::int64_t recentCount = 0;
        std::optional<std::int64_t> thoughtStart;
        bool talking = false;
    };
    Snapshot snapshot();

private:
    using Lock = std::unique_lock<std::mutex>;

    void step(Lock& lock, const std::vector<float>& chunk, std::int64_t chunkStart);
    void decide(Lock& lock);
    void finish(Lock& lock, std::int64_t end);
    void reset();
    std::string words(Lock& lock, std::int64_t from, std::int64_t to);
    void trim();
    std::vector<float> slice(std::int64_t from, std::int64_t to) const;
    VoiceClock::TimePoint now();

    std::shared_ptr<VoiceActivity> vad_;
    std::shared_ptr<Recogniser> asr_;
    std::shared_ptr<TurnDetector> turn_;
    std::shared_ptr<SpeechOutput> speaking_;
    Setup setup_;

    std::mutex mutex_;
    zuruduve::VadStreamState vadState_;
    bool listening_ = false;
    std::vector<float> recent_;
    std::int64_t recentStart_ = 0;
    std::int64_t heard_ = 0;
    std::optional<std::int64_t> thoughtStart_;
    bool talking_ = false;
    std::int64_t stretchStart_ = 0;
    std::optional<std::int64_t> pausedAt_;
    bool turnChecked_ = false;
    std::int64_t lastPartialAt_ = 0;
    std::string lastPartial_;
    bool bargedIn_ = false;
    // Changes whenever a thought opens or is forgotten, so a step that waited
    // on an engine can tell that its thought is gone.
    std::uint64_t thought_ = 0;
};

}  // namespace lumenhall
