/*
 * Connects the interfaces that the speaking queue and the listener work with to the concrete
 * audio, recogniser and detectors. Apart from the decoder state made for each recognition, the
 * methods forward their arguments and keep nothing between calls.
 */
#include "programs/lumenhall-voice/VoiceEngines.hpp"

#include "programs/lumenhall-voice/Audio.hpp"
#include "programs/lumenhall-voice/Output.hpp"
#include "programs/lumenhall-voice/SmartTurn.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "zuruduve/VAD/VadManager.hpp"

namespace lumenhall {

VoiceOutput VoiceOutput::standard() {
    return {[](const Event& event) { Output::emit(event); }, [](const std::string& line) { Output::log(line); }};
}

zuruduve::VadStreamState VadActivity::makeStreamState() { return vad_->makeStreamState(); }

// The stream state comes in with each chunk, so the caller has to carry it from one call to the
// next.
zuruduve::VadStreamResult VadActivity::processStreamingChunk(const std::vector<float>& chunk,
                                                             const zuruduve::VadStreamState& state,
                                                             const zuruduve::VadSegmentationConfig& config,
                                                             bool returnSeconds, int timeResolution) {
    return vad_->processStreamingChunk(chunk, state, config, returnSeconds, timeResolution);
}

std::string ParakeetRecogniser::transcribe(const std::vector<float>& samples) {
    // A fresh state for each call, so that one stretch of speech does not affect the decoding of
    // the next.
    zuruduve::TdtDecoderState state(2);
    return asr_->transcribe(samples, state, std::nullopt).text;
}

float SmartTurnDetector::probability(std::span<const float> audio) { return turn_->probability(audio); }

namespace {

// Shares ownership of the audio, so whoever holds the player keeps the audio alive even after the
// AudioPort is gone. The underlying player is looked up on each call instead of being stored.
class AudioPlayer final : public SpeechPlayer {
public:
    explicit AudioPlayer(std::shared_ptr<Audio> audio) : audio_(std::move(audio)) {}
    void scheduleBuffer(std::vector<float> samples, Completion completion) override {
        audio_->player().scheduleBuffer(std::move(samples), std::move(completion));
    }
    void stop() override { audio_->player().stop(); }
    void play() override { audio_->player().play(); }

private:
    std::shared_ptr<Audio> audio_;
};

}  // namespace

// The player is made from the member because the parameter has been moved from by then; this needs
// audio_ to be declared before player_.
AudioPort::AudioPort(std::shared_ptr<Audio> audio)
    : audio_(std::move(audio)), player_(std::make_shared<AudioPlayer>(audio_)) {}

void AudioPort::setOnSamples(Samples onSamples) { audio_->setOnSamples(std::move(onSamples)); }

void AudioPort::start() { audio_->start(); }

void AudioPort::stop() { audio_->stop(); }

bool AudioPort::usesMicrophone() const { return audio_->usesMicrophone(); }

}  // namespace lumenhall
