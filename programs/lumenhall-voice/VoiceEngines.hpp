#pragma once
// What the interactive mode's listener and speaking queue need of the
// engines and the audio, as small interfaces, with adapters for the real
// ones: the voice-activity detector, the recogniser, the turn model and the
// player (the synthesiser's is the say mode's). Tests put scripted ones in their place.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/Synthesiser.hpp"
#include "zuruduve/VAD/VadSegmentationConfig.hpp"
#include "zuruduve/VAD/VadTypes.hpp"

namespace zuruduve {
class AsrManager;
class VadManager;
}  // namespace zuruduve

namespace lumenhall {

class Audio;
class SmartTurn;

// Where events and diagnostic lines go; standard() is Output's.
struct VoiceOutput {
    std::function<void(const Event&)> emit;
    std::function<void(const std::string&)> log;
    static VoiceOutput standard();
};

class VoiceActivity {
public:
    virtual ~VoiceActivity() = default;
    virtual zuruduve::VadStreamState makeStreamState() = 0;
    // Throws when the model call fails.
    virtual zuruduve::VadStreamResult processStreamingChunk(const std::vector<float>& chunk,
                                                            const zuruduve::VadStreamState& state,
                                                            const zuruduve::VadSegmentationConfig& config,
                                                            bool returnSeconds, int timeResolution) = 0;
};

class Recogniser {
public:
    virtual ~Recogniser() = default;
    // The transcript of 16 kHz mono samples (at least 1 s), untrimmed; each
    // call starts from a fresh decoder state. Throws on failure.
    virtual std::string transcribe(const std::vector<float>& samples) = 0;
};

class TurnDetector {
public:
    virtual ~TurnDetector() = default;
    // Never throws: a failure answers 1.
    virtual float probability(std::span<const float> audio) = 0;
};

class SpeechPlayer {
public:
    using Completion = std::function<void(bool playedBack)>;
    virtual ~SpeechPlayer() = default;
    // 24 kHz mono samples behind what is already scheduled; the completion
    // runs once, after playback or when the buffer is dropped.
    virtual void scheduleBuffer(std::vector<float> samples, Completion completion) = 0;
    virtual void stop() = 0;
    virtual void play() = 0;
};

// What the listener asks of the speaking queue.
class SpeechOutput {
public:
    virtual ~SpeechOutput() = default;
    virtual bool isTalking() = 0;
    virtual void hush() = 0;
    virtual bool isEcho(const std::string& text) = 0;
};

// The interactive mode's sound: a stream of 16 kHz blocks in, a player out.
class VoiceAudio {
public:
    using Samples = std::function<void(std::vector<float>)>;
    virtual ~VoiceAudio() = default;
    // Set before start(); called from the audio's own thread.
    virtual void setOnSamples(Samples onSamples) = 0;
    // Throws when the device or the input file cannot be opened.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool usesMicrophone() const = 0;
    virtual std::shared_ptr<SpeechPlayer> player() = 0;
};

// ---- Adapters -------------------------------------------------------------

class VadActivity final : public VoiceActivity {
public:
    explicit VadActivity(std::shared_ptr<zuruduve::VadManager> vad) : vad_(std::move(vad)) {}
    zuruduve::VadStreamState makeStreamState() override;
    zuruduve::VadStreamResult processStreamingChunk(const std::vector<float>& chunk,
                                                    const zuruduve::VadStreamState& state,
                                                    const zuruduve::VadSegmentationConfig& config, bool returnSeconds,
                                                    int timeResolution) override;

private:
    std::shared_ptr<zuruduve::VadManager> vad_;
};

// Two decoder layers, a fresh state for every call, no language hint.
class ParakeetRecogniser final : public Recogniser {
public:
    explicit ParakeetRecogniser(std::shared_ptr<zuruduve::AsrManager> asr) : asr_(std::move(asr)) {}
    std::string transcribe(const std::vector<float>& samples) override;

private:
    std::shared_ptr<zuruduve::AsrManager> asr_;
};

class SmartTurnDetector final : public TurnDetector {
public:
    explicit SmartTurnDetector(std::shared_ptr<SmartTurn> turn) : turn_(std::move(turn)) {}
    float probability(std::span<const float> audio) override;

private:
    std::shared_ptr<SmartTurn> turn_;
};

// The program's Audio: the microphone or the --input file, and its player.
class AudioPort final : public VoiceAudio {
public:
    explicit AudioPort(std::shared_ptr<Audio> audio);
    void setOnSamples(Samples onSamples) override;
    void start() override;
    void stop() override;
    bool usesMicrophone() const override;
    std::shared_ptr<SpeechPlayer> player() override { return player_; }

private:
    std::shared_ptr<Audio> audio_;
    std::shared_ptr<SpeechPlayer> player_;
};

}  // namespace lumenhall
