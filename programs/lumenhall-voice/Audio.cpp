/*
 * Feeds blocks from the engine's capture or from a file pump through deliver into one replaceable
 * callback, and keeps the engine's player running. start, stop and the rebuild after a device
 * change take turns on lifecycle_, while samplesMutex_ guards only the callback. observing_
 * records whether the audio is meant to run.
 */
#include "programs/lumenhall-voice/Audio.hpp"

#include <exception>
#include <string>
#include <utility>

#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/Output.hpp"

namespace lumenhall {

const Audio::Format& Audio::voiceFormat() {
    static const Format format{24000, 1};
    return format;
}

const Audio::Format& Audio::hearingFormat() {
    static const Format format{16000, 1};
    return format;
}

Audio::Audio(std::optional<std::filesystem::path> inputFile, bool mute) : Audio(std::move(inputFile), mute, Setup{}) {}

Audio::Audio(std::optional<std::filesystem::path> inputFile, bool mute, Setup setup)
    : inputFile_(std::move(inputFile)), mute_(mute), clock_(std::move(setup.clock)) {
    platform::audio::AudioEngineConfiguration configuration;
    // With an input file the engine runs only for the player.
    configuration.capture = usesMicrophone();
    configuration.echoCancellation = usesMicrophone();
    configuration.captureRate = hearingFormat().sampleRate;
    configuration.playerRate = voiceFormat().sampleRate;
    configuration.threaded = setup.threaded;
    auto device = setup.device ? std::move(setup.device) : platform::audio::makeSystemAudioDevice();
    engine_ = std::make_unique<platform::audio::AudioEngine>(std::move(device), configuration);
    engine_->setSamplesHandler([this](std::vector<float> block) { deliver(std::move(block)); });
}

Audio::~Audio() {
    stop();
    // The engine's threads end before the members they call into.
    engine_.reset();
}

void Audio::setOnSamples(Samples onSamples) {
    std::lock_guard lock(samplesMutex_);
    onSamples_ = std::move(onSamples);
}

void Audio::deliver(std::vector<float> block) {
    Samples callback;
    {
        std::lock_guard lock(samplesMutex_);
        // The copy is called outside the lock, so a slow callback does not hold up setOnSamples
        // and may even call it. A block already on its way can still reach the callback that was
        // just replaced.
        callback = onSamples_;
    }
    if (callback) callback(std::move(block));
}

void Audio::configure() {
    if (usesMicrophone() && !duckingNoted_) {
        // The echo-cancelled input cannot lower other programs' sound here.
        duckingNoted_ = true;
        Output::log("audio: ducking of other audio isn't available on this system; skipped");
    }
    // Muting only sets the volume to zero; the player is started either way.
    engine_->setOutputVolume(mute_ ? 0.0f : 1.0f);
    engine_->start();
    engine_->player().play();
}

void Audio::start() {
    std::lock_guard lock(lifecycle_);
    configure();
    // Reached only when configure() did not throw, so a failed engine start leaves no change
    // handler installed.
    if (!observing_) {
        observing_ = true;
        engine_->setConfigurationChangeHandler([this](const std::string&) { devicesChanged(); });
    }
    // A second start() without a stop() keeps the existing pump instead of playing the file again.
    if (inputFile_ && !filePump_) pumpFile(*inputFile_);
}

void Audio::stop() {
    std::lock_guard lock(lifecycle_);
    if (observing_) {
        observing_ = false;
        engine_->setConfigurationChangeHandler(nullptr);
    }
    if (filePump_) {
        filePump_->cancel();
        filePump_.reset();
    }
    engine_->stop();
}

void Audio::devicesChanged() {
    std::lock_guard lock(lifecycle_);
    // A change notice that waited for lifecycle_ while stop() ran must not start the engine again.
    if (!observing_) return;
    Output::log("audio devices changed: restarting");
    engine_->stop();
    try {
        configure();
    } catch (const std::exception& e) {
        // Stays stopped until the next change.
        Output::emit(events::error(std::string("The microphone stopped: ") + e.what(), false));
    }
}

void Audio::pumpFile(const std::filesystem::path& file) {
    // Loading comes first: if it throws, filePump_ stays null and a later start() can try again.
    auto samples = FilePump::load(file);
    filePump_ = std::make_unique<FilePump>(
        std::move(samples), [this](std::vector<float> block) { deliver(std::move(block)); }, clock_);
    filePump_->start();
}

}  // namespace lumenhall
