/*
 * Runs the interactive mode on two threads, each fed by a channel: one runs commands in order, the
 * other passes sound blocks to the listener. A "prepare" loads the models, builds the speaking
 * queue and the listener, and then starts the audio; before that, lines to say are reported as
 * skipped and sound blocks are discarded. The command thread sets the listener and both threads
 * read it, so it sits behind a mutex. "quit" bypasses the command channel.
 */
#include "programs/lumenhall-voice/VoiceApp.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

#include "platform/system/Error.hpp"
#include "platform/system/Paths.hpp"
#include "programs/lumenhall-voice/Audio.hpp"
#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/Output.hpp"

namespace lumenhall {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t millisecondsSince(Clock::time_point started) {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

VoiceApp::Setup completed(VoiceApp::Setup setup) {
    if (!setup.prepare)
        setup.prepare = [](const ModelPaths& paths, const std::vector<std::string>& voices) {
            return Models::prepare(paths, voices);
        };
    if (!setup.makeSpeaking)
        setup.makeSpeaking = [output = setup.output](std::shared_ptr<Synthesiser> tts,
                                                     std::shared_ptr<SpeechPlayer> player,
                                                     const std::string& defaultVoice) {
            Speaking::Setup speaking;
            // Two schedulers, because the synthesis loop keeps its thread busy while a line is
            // being made; completions and time-outs of the line now playing must still run
            // meanwhile.
            speaking.synthesis = std::make_shared<ThreadScheduler>();
            speaking.callbacks = std::make_shared<ThreadScheduler>();
            speaking.output = output;
            return Speaking::make(std::move(tts), std::move(player), defaultVoice, std::move(speaking));
        };
    setup.hearing.output = setup.output;
    if (!setup.exit) setup.exit = [](int status) { Output::exitProcess(status); };
    if (!setup.microphoneAllowed) setup.microphoneAllowed = [] { return true; };
    return setup;
}

}  // namespace

VoiceApp::VoiceApp(std::optional<fs::path> inputFile, bool mute, std::optional<fs::path> modelsDir)
    : VoiceApp(std::make_unique<AudioPort>(std::make_shared<Audio>(std::move(inputFile), mute)),
               std::move(modelsDir), Setup{}) {}

VoiceApp::VoiceApp(std::unique_ptr<VoiceAudio> audio, std::optional<fs::path> modelsDir, Setup setup)
    : audio_(std::move(audio)), defaultModels_(std::move(modelsDir)), setup_(completed(std::move(setup))) {
    // The callback only queues the block. Feeding the listener happens on the sound thread, so
    // recognition work does not hold up whoever delivers the audio.
    audio_->setOnSamples([this](std::vector<float> block) { sound_.yield(std::move(block)); });
    // The threads start last, when the members they use are constructed and the defaults are
    // filled in.
    commandTask_ = std::thread([this] { commandLoop(); });
    soundTask_ = std::thread([this] { soundLoop(); });
}

VoiceApp::~VoiceApp() {
    // The order matters: the source is stopped and the callback that captures this object is
    // removed, then finishing the channels lets both loops end, and only then can the joins
    // return. A command already running is waited for.
    audio_->stop();
    audio_->setOnSamples(nullptr);
    commands_.finish();
    sound_.finish();
    if (commandTask_.joinable()) commandTask_.join();
    if (soundTask_.joinable()) soundTask_.join();
}

std::shared_ptr<Hearing> VoiceApp::hearing() const {
    // Hands out a shared pointer of its own, so the lock covers the copy alone and not the
    // caller's work with the listener.
    std::lock_guard lock(hearingMutex_);
    return hearing_;
}

void VoiceApp::handle(const Command& command) {
    // Handled on the calling thread, so a "prepare" that is still loading cannot delay it. A
    // replaced exit function may return, and the command must not be queued then.
    if (command.cmd == "quit") {
        audio_->stop();
        setup_.exit(0);
        return;
    }
    commands_.yield(command);
}

void VoiceApp::commandLoop() {
    while (auto command = commands_.next()) {
        try {
            run(*command);
        } catch (const std::exception& e) {
            // A command must not take the command task down with it.
            setup_.output.log(std::string("internal error in \"") + command->cmd + "\": " + e.what());
        }
    }
}

void VoiceApp::soundLoop() {
    std::size_t reported = 0;
    std::optional<Clock::time_point> lastReport;
    while (auto block = sound_.next()) {
        const std::size_t dropped = sound_.droppedCount();
        // The dropped count is a running total, logged at most once a second. If 30 are logged and
        // the total is 50 half a second later, nothing is written; at 80, after a full second, the
        // line says 50 blocks (80 in all).
        if (dropped > reported && (!lastReport || Clock::now() - *lastReport >= std::chrono::seconds(1))) {
            setup_.output.log("audio: the listener fell behind; dropped " + std::to_string(dropped - reported) +
                              " blocks (" + std::to_string(dropped) + " in all)");
            reported = dropped;
            lastReport = Clock::now();
        }
        if (auto listener = hearing()) {
            try {
                listener->feed(*block);
            } catch (const zuruduve::CancellationError&) {
                // A cancellation ends this loop; after other exceptions the next block is tried.
                return;
            } catch (const std::exception& e) {
                setup_.output.log(std::string("internal error while listening: ") + e.what());
            }
        }
    }
}

void VoiceApp::run(const Command& command) {
    const std::string& cmd = command.cmd;
    if (cmd == "prepare") {
        prepare(command);
    } else if (cmd == "listen") {
        // Remembered even when there is no listener yet: startAudio() applies the wish once the
        // sound runs, unless a "pause" has cleared it by then.
        listenWhenReady_ = true;
        if (auto listener = hearing()) listener->setListening(true);
    } else if (cmd == "pause") {
        listenWhenReady_ = false;
        if (auto listener = hearing()) listener->setListening(false);
    } else if (cmd == "say") {
        say(command);
    } else if (cmd == "hush") {
        if (speaking_) speaking_->hush();
    }
}

void VoiceApp::say(const Command& command) {
    if (!command.text || command.text->empty()) return;
    const std::string id = command.id ? *command.id : Commands::newIdentifier();
    // There is no speaking queue before a successful load, nor when the loaded models include no
    // synthesiser. The skipped event still carries an id, made up if the caller gave none.
    if (!speaking_) {
        setup_.output.emit(events::saySkipped(id));
        return;
    }
    speaking_->say(id, *command.text, command.voice, Commands::speed(command.speed));
}

void VoiceApp::prepare(const Command& command) {
    const auto started = Clock::now();
    // The listener exists only once the models have loaded, so after a failed load the next
    // "prepare" goes through everything again. Once it exists, the folder and voices of a further
    // "prepare" are ignored.
    if (hearing()) {
        // Prepared already. Audio that failed to start is tried again; the
        // listener is never ready without its sound.
        if (audioStarted_ || microphoneRefused_) {
            setup_.output.emit(events::ready(0, speaking_ != nullptr));
        } else {
            startAudio(started);
        }
        return;
    }

    fs::path folder;
    const fs::path home = setup_.homeDirectory.empty() ? platform::system::homeDirectory() : setup_.homeDirectory;
    if (command.dir) {
        fs::path dir = *command.dir;
        if (!command.dir->empty() && (*command.dir)[0] == '~') {
            // "~" becomes the home folder and "~/m" becomes m inside it; the slash is cut off
            // because joining an absolute path would replace the home part. "~x/m" stays as
            // written and is then treated as a relative path.
            const std::string rest = command.dir->substr(1);
            dir = rest.empty() ? home : (rest[0] == '/' ? home / rest.substr(1) : dir);
        }
        if (dir.is_relative()) {
            std::error_code ec;
            // An empty folder name counts as relative too, and so means the current directory. If
            // that directory can't be determined, the path stays relative.
            const fs::path cwd = setup_.currentDirectory.empty() ? fs::current_path(ec) : setup_.currentDirectory;
            if (!ec) dir = cwd / dir;
        }
        folder = dir;
    } else if (defaultModels_) {
        folder = *defaultModels_;
    } else {
        folder = ModelPaths::defaultFor(home).root;
    }
    const std::vector<std::string> voices = command.voices ? *command.voices : std::vector<std::string>{"af_heart"};

    LoadedModels loaded;
    try {
        loaded = setup_.prepare(ModelPaths{folder}, voices);
    } catch (const zuruduve::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        setup_.output.emit(events::error(std::string("The voice couldn't start: ") + e.what(), true));
        return;
    }

    // Made before the listener, which takes the speaking queue as an argument; it is null when
    // there is no synthesiser.
    speaking_ = loaded.tts ? setup_.makeSpeaking(loaded.tts, audio_->player(), loaded.defaultVoice) : nullptr;
    auto listener = std::make_shared<Hearing>(loaded.vad, loaded.asr, loaded.turn, speaking_, setup_.hearing);
    {
        // From here on the sound thread can find the listener, so it is published only when fully
        // built.
        std::lock_guard lock(hearingMutex_);
        hearing_ = listener;
    }

    if (audio_->usesMicrophone() && !setup_.microphoneAllowed()) {
        microphoneRefused_ = true;
        setup_.output.emit(events::error(
            "Microphone access is off for Orvandine — turn it on in System Settings → Privacy & Security → "
            "Microphone.",
            true));
        return;
    }
    startAudio(started);
}

void VoiceApp::startAudio(Clock::time_point started) {
    try {
        audio_->start();
    } catch (const zuruduve::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        // audioStarted_ stays false, so the next "prepare" retries just the audio, with the loaded
        // models kept.
        setup_.output.emit(events::error(std::string("The voice couldn't start: ") + e.what(), true));
        return;
    }
    audioStarted_ = true;
    // hearing() is not null here, as prepare() calls this only with a listener in place. Listening
    // is switched on before "ready" goes out.
    if (listenWhenReady_) hearing()->setListening(true);
    setup_.output.emit(events::ready(millisecondsSince(started), speaking_ != nullptr));
}

void runInteractive(std::optional<fs::path> inputFile, bool mute, std::optional<fs::path> modelsDir) {
    // Lives until the process ends; never destroyed, as threads still use it.
    auto* app = new VoiceApp(std::move(inputFile), mute, std::move(modelsDir));
    Commands::read(STDIN_FILENO, [app](const Command& command) { app->handle(command); });
    // read() ends with "quit", which does not return.
    Output::exitProcess(0);
}

}  // namespace lumenhall
