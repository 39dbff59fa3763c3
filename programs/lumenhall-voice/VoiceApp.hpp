#pragma once
// The interactive mode's root object. It owns the audio and, once a
// "prepare" has loaded the models, the speaking queue and the listener; it
// runs commands strictly one after another ("quit" overtakes them all) and
// carries the 16 kHz blocks from the audio to the listener, keeping only
// the newest 400 when the listener lags.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/AsyncChannel.hpp"
#include "programs/lumenhall-voice/Commands.hpp"
#include "programs/lumenhall-voice/Hearing.hpp"
#include "programs/lumenhall-voice/ModelPaths.hpp"
#include "programs/lumenhall-voice/ModelPreparation.hpp"
#include "programs/lumenhall-voice/Speaking.hpp"
#include "programs/lumenhall-voice/VoiceEngines.hpp"

namespace lumenhall {

class VoiceApp {
public:
    static constexpr std::size_t soundBlocks = 400;

    struct Setup {
        // Models::prepare unless replaced.
        std::function<LoadedModels(const ModelPaths&, const std::vector<std::string>&)> prepare;
        // Makes the speaking queue around a synthesiser and the audio's
        // player; one with two threads of its own and `output` unless replaced.
        std::function<std::shared_ptr<Speaking>(std::shared_ptr<Synthesiser>, std::shared_ptr<SpeechPlayer>,
                                                const std::string& defaultVoice)>
            makeSpeaking;
        // Its output is replaced by `output`.
        Hearing::Setup hearing;
        VoiceOutput output = VoiceOutput::standard();
        // Ends the process; Output::exitProcess unless replaced.
        std::function<void(int)> exit;
        // This system asks nobody for the microphone.
        std::function<bool()> microphoneAllowed;
        std::filesystem::path homeDirectory;  // empty: the user's
        std::filesystem::path currentDirectory;  // empty: the process's
    };

    // The program's own audio from the command line.
    VoiceApp(std::optional<std::filesystem::path> inputFile, bool mute,
             std::optional<std::filesystem::path> modelsDir);
    VoiceApp(std::unique_ptr<VoiceAudio> audio, std::optional<std::filesystem::path> modelsDir, Setup setup);
    // Stops the audio and the two tasks; pending commands are dropped.
    ~VoiceApp();
    VoiceApp(const VoiceApp&) = delete;
    VoiceApp& operator=(const VoiceApp&) = delete;

    // Callable from any thread; never blocks, except "quit", which stops the
    // audio and ends the process on the calling thread.
    void handle(const Command& command);

    // Blocks lost because the listener was behind.
    std::size_t droppedBlocks() const { return sound_.droppedCount(); }
    // For tests: the listener once prepared.
    std::shared_ptr<Hearing> hearing() const;

private:
    void commandLoop();
    void soundLoop();
    void run(const Command& command);
    void prepare(const Command& command);
    // Starts the audio and reports "ready", or a fatal "error".
    void startAudio(std::chrono::steady_clock::time_point started);
    void say(const Command& command);

    std::unique_ptr<VoiceAudio> audio_;
    std::optional<std::filesystem::path> defaultModels_;
    Setup setup_;

    mutable std::mutex hearingMutex_;
    std::shared_ptr<Hearing> hearing_;
    // Only the command task touches these.
    std::shared_ptr<Speaking> speaking_;
    bool listenWhenReady_ = false;
    bool audioStarted_ = false;
    bool microphoneRefused_ = false;

    platform::system::AsyncChannel<Command> commands_;
    platform::system::AsyncChannel<std::vector<float>> sound_{soundBlocks};
    std::thread commandTask_;
    std::thread soundTask_;
};

// The interactive mode: reads commands from standard input until "quit" or
// its end, then ends the process with status 0. Never returns.
[[noreturn]] void runInteractive(std::optional<std::filesystem::path> inputFile, bool mute,
                                 std::optional<std::filesystem::path> modelsDir);

}  // namespace lumenhall
