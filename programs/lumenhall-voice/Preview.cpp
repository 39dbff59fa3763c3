/*
 * Runs one text through voice check, synthesis and playback on the calling thread, and turns the
 * outcome into events and an exit status. run makes every sample first and then hands the whole
 * buffer to play, which blocks until the player's completion arrives or a deadline passes. A
 * Playback object carries that completion to the waiting thread. Failures inside the try block of
 * run travel as exceptions and become a single error event there.
 */
#include "programs/lumenhall-voice/Preview.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/audio/AudioEngine.hpp"
#include "platform/system/Error.hpp"
#include "programs/lumenhall-voice/Audio.hpp"
#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/ModelPreparation.hpp"
#include "programs/lumenhall-voice/Output.hpp"
#include "programs/lumenhall-voice/VoiceError.hpp"
#include "programs/lumenhall-voice/VoiceNames.hpp"

namespace lumenhall::Preview {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the player's one completion of the line.
class Playback {
public:
    // The result stays in result_, so a completion that arrives before waitUntil is called is not
    // lost.
    void done(bool playedBack) {
        std::lock_guard lock(mutex_);
        result_ = playedBack;
        cv_.notify_all();
    }
    // nullopt: nothing came by `deadline`.
    std::optional<bool> waitUntil(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping and after each wake, so a spurious wake does not
        // end the wait early.
        cv_.wait_until(lock, deadline, [&] { return result_.has_value(); });
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<bool> result_;
};

// Plays `samples` (24 kHz mono) on a private engine of its own and returns
// once they have been heard. Throws the device's error when it cannot start.
void play(std::vector<float> samples, const Setup& setup) {
    platform::audio::AudioEngineConfiguration configuration;
    configuration.capture = false;
    configuration.echoCancellation = false;
    configuration.playerRate = Audio::voiceFormat().sampleRate;
    auto device = setup.device ? setup.device : platform::audio::makeSystemAudioDevice();
    platform::audio::AudioEngine engine(std::move(device), configuration);

    // For example, 48000 samples at 24000 per second last 2 s; with the default slack of 5000 ms
    // the wait gives up after 7 s.
    const auto length = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(samples.size()) / configuration.playerRate));
    // Shared with the completion handler, so a completion that comes after the deadline still
    // finds a live object.
    auto playback = std::make_shared<Playback>();
    engine.start();
    engine.player().play();
    // Taken after the engine has started, so a slow device start does not use up the slack.
    const auto deadline = Clock::now() + length + setup.playbackSlack;
    engine.player().scheduleBuffer(std::move(samples), [playback](bool playedBack) { playback->done(playedBack); });
    const auto result = playback->waitUntil(deadline);
    // Stopped before the result is judged, so a failed playback ends the engine too.
    engine.stop();
    if (!result || !*result) throw VoiceError("the sound didn't finish playing");
}

}  // namespace

int run(const std::string& text, const std::string& voice, const ModelPaths& models) {
    return run(text, voice, models, Setup{});
}

int run(const std::string& text, const std::string& voice, const ModelPaths& models, Setup setup) {
    const auto started = Clock::now();
    if (!Models::naturalVoicesWork()) {
        Output::emit(events::error("Natural voices need macOS 26.6 or newer.", true));
        return 1;
    }
    Output::emit(events::progress("voices", 0));
    try {
        // Checked before a synthesiser is made, so a bad voice name costs no model load.
        if (auto problem = VoiceNames::problem(voice)) throw VoiceError(*problem);
        auto synthesiser = setup.synthesiser ? setup.synthesiser(models.kokoro(), voice)
                                             : makeKokoroSynthesiser(models.kokoro(), voice);
        synthesiser->prepare({voice});
        Output::emit(events::progress("voices", 1));

        auto samples = synthesiser->synthesize(text, voice, 1.0f);
        // The samples are complete, so the synthesiser is let go before playback instead of being
        // held throughout it.
        synthesiser.reset();
        // A sound of no length cannot be played, nor waited for.
        if (samples.empty()) throw VoiceError("couldn't make the sound");
        play(std::move(samples), setup);

        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        Output::emit(events::said(static_cast<std::int64_t>(ms.count())));
        return 0;
    } catch (const zuruduve::CancellationError&) {
        // Cancellation goes to the caller without an error event; this handler must stay ahead of
        // the general one.
        throw;
    } catch (const std::exception& e) {
        Output::emit(events::error(e.what(), true));
        return 1;
    }
}

}  // namespace lumenhall::Preview
