// The command protocol on a VoiceApp with scripted models and audio: what
// each command answers, the order it runs in, "prepare" after failures, the
// voice and speed checks of "say", and the sound stream to the listener.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "programs/lumenhall-voice/VoiceApp.hpp"
#include "tests/programs/lumenhall-voice/VoiceFakes.hpp"

using lumenhall::Command;
using lumenhall::LoadedModels;
using lumenhall::ModelPaths;
using lumenhall::VoiceApp;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Opens once the test says so.
class Gate {
public:
    // The flag is set under the lock but the notify comes after its release, so a woken thread
    // does not block again on the mutex. The gate stays open: a wait that begins later returns at
    // once.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both a spurious wakeup and a gate opened before the wait began,
        // when no notify would come any more.
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The result is dereferenced unchecked, so pass only lines the parser accepts.
Command parse(const std::string& line) { return *lumenhall::Commands::parse(line); }

// Builds a VoiceApp whose models, sound, output and exit are members the test can script and read.
// Set the members first, then call make(), then send commands. audioFailures and microphone are
// copied into the fake audio by make(), so later changes to them have no effect; prepareFails,
// withVoices, prepareGate and microphoneAllowed are read when the callbacks run and may change
// between commands.
class App : public ::testing::Test {
protected:
    void make(std::optional<fs::path> modelsDir = std::nullopt) {
        auto fakeAudio = std::make_unique<voicefakes::FakeAudio>();
        fakeAudio->failures = audioFailures;
        fakeAudio->microphone = microphone;
        // The app takes ownership below; this plain pointer is for the test to look at the same
        // object, and each make() replaces it.
        audio = fakeAudio.get();
        VoiceApp::Setup setup;
        setup.prepare = [this](const ModelPaths& paths, const std::vector<std::string>& voices) {
            {
                // The attempt is noted before it can wait or fail, so failed preparations count in
                // `prepared` too. The lock is released before the gate, or a held preparation
                // would keep the mutex with it.
                std::lock_guard lock(mutex);
                prepared.push_back(paths.root);
                preparedVoices.push_back(voices);
            }
            if (prepareGate) prepareGate->wait();
            // The app puts this text after "The voice couldn't start: " in its error event.
            if (prepareFails) throw std::runtime_error("the models are broken");
            LoadedModels m;
            m.vad = vad;
            m.asr = asr;
            m.turn = turn;
            // With withVoices false, tts stays unset; the app then reports voices as false in
            // "ready" and skips what it is told to say.
            if (withVoices) m.tts = tts;
            return m;
        };
        setup.output = recorder.output();
        // Records the status instead of ending the process, and takes the stop count at that
        // moment, so a stop that came only after the exit would not be counted.
        setup.exit = [this](int status) {
            exitStatus = status;
            stopsAtExit = audio->stops;
        };
        setup.microphoneAllowed = [this] { return microphoneAllowed; };
        // Fixed folders make the expansion predictable: "~/m" becomes /home/tester/m and "rel/m"
        // becomes /work/here/rel/m.
        setup.homeDirectory = "/home/tester";
        setup.currentDirectory = "/work/here";
        app = std::make_unique<VoiceApp>(std::move(fakeAudio), modelsDir, setup);
    }
    // Can return before the command has run: a "prepare" held at the gate does not block the
    // caller. Wait for an event before checking results.
    void send(const std::string& line) { app->handle(parse(line)); }
    // Sends a command and then waits for it to have run.
    void sendAndWait(const std::string& line) {
        // Counts the "say" events already there, since waitFor counts from the last clear. With 1
        // recorded, the wait below is for a 2nd; waiting for just 1 would succeed at once.
        std::size_t says = 0;
        for (const auto& e : recorder.events()) says += e.type == "say";
        send(line);
        send(R"({"cmd":"say","text":"marker","id":"marker"})");
        // A fatal assertion in a helper leaves only the helper; the calling test carries on after
        // it.
        ASSERT_TRUE(recorder.waitFor("say", says + 1)) << line;
    }

    // The engines are shared with the LoadedModels handed to the app, so a test can script them
    // before make() and read their records afterwards.
    std::shared_ptr<voicefakes::ScriptedVad> vad = std::make_shared<voicefakes::ScriptedVad>();
    std::shared_ptr<voicefakes::ScriptedRecogniser> asr = std::make_shared<voicefakes::ScriptedRecogniser>();
    std::shared_ptr<voicefakes::FixedTurn> turn = std::make_shared<voicefakes::FixedTurn>();
    std::shared_ptr<voicefakes::FakeSynthesiser> tts = std::make_shared<voicefakes::FakeSynthesiser>();
    voicefakes::Recorder recorder;
    voicefakes::FakeAudio* audio = nullptr;
    int audioFailures = 0;
    bool microphone = false;
    bool microphoneAllowed = true;
    bool prepareFails = false;
    bool withVoices = true;
    std::shared_ptr<Gate> prepareGate;
    // Guards `prepared` and `preparedVoices` while the prepare callback adds to them.
    std::mutex mutex;
    std::vector<fs::path> prepared;
    std::vector<std::vector<std::string>> preparedVoices;
    std::optional<int> exitStatus;
    // -1 means the exit callback has not run, as distinct from an exit with 0 stops.
    int stopsAtExit = -1;
    // Declared last and therefore destroyed first, while the recorder, gate and flags its
    // callbacks refer to still exist.
    std::unique_ptr<VoiceApp> app;
};

// Needs an event that has an integer loadMs: the field is dereferenced unchecked, and std::get
// throws for another type.
std::int64_t loadMs(const lumenhall::Event& e) {
    return std::get<std::int64_t>(voicefakes::Recorder::field(e, "loadMs")->storage());
}

}  // namespace

TEST_F(App, PrepareAnswersReadyAndASecondPrepareDoesNotReload) {
    withVoices = false;
    make();
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready"));
    // The other folder is ignored, since the models are already loaded: one entry in `prepared`,
    // one audio start and a load time of 0.
    send(R"({"cmd":"prepare","dir":"/elsewhere"})");
    ASSERT_TRUE(recorder.waitFor("ready", 2));
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(voicefakes::Recorder::field(events[0], "voices")->storage(), lumenhall::EventValue(false).storage());
    EXPECT_EQ(loadMs(events[1]), 0);
    EXPECT_EQ(prepared.size(), 1u);
    EXPECT_EQ(audio->starts, 1);
}

TEST_F(App, TheModelsFolderAndTheVoices) {
    struct Case {
        const char* command;
        std::optional<fs::path> modelsOption;
        fs::path folder;
        std::vector<std::string> voices;
    };
    // The command's "dir" wins over the models option, which wins over the folder under home. An
    // empty voices list stays empty, while a list with something other than strings in it, such as
    // ["x",1], gives way to the default af_heart.
    const Case cases[] = {
        {R"({"cmd":"prepare"})", std::nullopt, "/home/tester/.lumen-hall/models/voice", {"af_heart"}},
        {R"({"cmd":"prepare"})", fs::path("/opt/models"), "/opt/models", {"af_heart"}},
        {R"({"cmd":"prepare","dir":"~/m","voices":[]})", fs::path("/opt/models"), "/home/tester/m", {}},
        {R"({"cmd":"prepare","dir":"rel/m","voices":["bf_emma","af_heart"]})", std::nullopt, "/work/here/rel/m",
         {"bf_emma", "af_heart"}},
        {R"({"cmd":"prepare","dir":"/abs","voices":["x",1]})", std::nullopt, "/abs", {"af_heart"}},
    };
    for (const auto& c : cases) {
        prepared.clear();
        preparedVoices.clear();
        // Without this, waitFor("ready") would be met by the previous round's event and the checks
        // could run before this preparation.
        recorder.clear();
        make(c.modelsOption);
        send(c.command);
        ASSERT_TRUE(recorder.waitFor("ready")) << c.command;
        ASSERT_EQ(prepared.size(), 1u);
        EXPECT_EQ(prepared[0], c.folder) << c.command;
        EXPECT_EQ(preparedVoices[0], c.voices) << c.command;
    }
}

TEST_F(App, AFailedPreparationIsFatalAndCanBeTriedAgain) {
    prepareFails = true;
    make();
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("error"));
    // Changed only once the error has arrived, because the callback reads the flag while it runs;
    // clearing it earlier could let the first attempt succeed.
    prepareFails = false;
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready"));
    auto events = recorder.events();
    EXPECT_EQ(voicefakes::Recorder::describe(events[0]), "error:The voice couldn't start: the models are broken");
    EXPECT_EQ(voicefakes::Recorder::field(events[0], "fatal")->storage(), lumenhall::EventValue(true).storage());
    // Two entries: a failed load is not taken for a finished one, so the second command runs the
    // callback again.
    EXPECT_EQ(prepared.size(), 2u);
}

TEST_F(App, AfterAFailedAudioStartPrepareTriesTheAudioAgain) {
    // The first two starts throw and take the count from 2 to 0; the third succeeds. That gives
    // two errors, one "ready" and 3 starts.
    audioFailures = 2;
    make();
    send(R"({"cmd":"listen"})");
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("error", 1));
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("error", 2));
    // The early "listen" is remembered but does not take effect while the sound isn't running.
    EXPECT_FALSE(app->hearing()->isListening());
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready"));
    EXPECT_EQ(recorder.summary(), (Strings{"error:The voice couldn't start: no sound device",
                                           "error:The voice couldn't start: no sound device", "ready"}));
    EXPECT_EQ(audio->starts, 3);
    // Models are loaded once; listening follows once the sound runs.
    EXPECT_EQ(prepared.size(), 1u);
    EXPECT_TRUE(app->hearing()->isListening());
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready", 2));
    // Still 3: a further "prepare" does not start audio that already runs.
    EXPECT_EQ(audio->starts, 3);
}

TEST_F(App, ARefusedMicrophoneKeepsTheModelsAndAnswersReadyLater) {
    microphone = true;
    microphoneAllowed = false;
    make();
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("error"));
    EXPECT_EQ(recorder.summary()[0],
              "error:Microphone access is off for Orvandine — turn it on in System Settings → Privacy & Security → "
              "Microphone.");
    EXPECT_EQ(audio->starts, 0);
    // Permission is still refused here, yet this "prepare" answers "ready". The load time of 0
    // shows that the models were kept from the first attempt, and the audio is still not started.
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready"));
    EXPECT_EQ(loadMs(recorder.events()[1]), 0);
    EXPECT_EQ(audio->starts, 0);
}

TEST_F(App, ListenBeforePrepareListensBeforeReady) {
    make();
    bool listeningAtReady = false;
    // Samples the state inside the emission of "ready". A check after waitFor could not tell
    // listening that began before the event from listening that began just after it. The recorder
    // stores the event after this hook, so the flag is set by the time the wait ends.
    recorder.onEvent = [&](const lumenhall::Event& e) {
        if (e.type == "ready") listeningAtReady = app->hearing()->isListening();
    };
    send(R"({"cmd":"listen"})");
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready"));
    EXPECT_TRUE(listeningAtReady);
    sendAndWait(R"({"cmd":"pause"})");
    EXPECT_FALSE(app->hearing()->isListening());
}

TEST_F(App, SayBeforePrepareOrWithoutVoicesIsSkipped) {
    withVoices = false;
    make();
    send(R"({"cmd":"say","text":"early","id":"e1"})");
    send(R"({"cmd":"say","text":"no id"})");
    send(R"({"cmd":"say","text":""})");
    send(R"({"cmd":"say"})");
    send(R"({"cmd":"prepare"})");
    send(R"({"cmd":"say","text":"   ","id":"blank"})");
    // Three "say" events for five "say" commands: the two without both text and an id get no
    // answer. The line that has text but no id is answered under a fresh one.
    ASSERT_TRUE(recorder.waitFor("say", 3));
    auto summary = recorder.summary();
    ASSERT_EQ(summary.size(), 4u);
    EXPECT_EQ(summary[0], "say:e1 end skipped");
    // A made-up id has the shape of a UUID in upper-case hex, 8-4-4-4-12 digits; its value differs
    // per run, so only the form can be checked.
    static const std::regex fresh("^say:[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} end skipped$");
    EXPECT_TRUE(std::regex_match(summary[1], fresh)) << summary[1];
    EXPECT_EQ(summary[2], "ready");
    EXPECT_EQ(summary[3], "say:blank end skipped");
}

TEST_F(App, SayChecksTheVoiceAndTheSpeed) {
    make();
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready"));
    struct Case {
        const char* command;
        std::string voice;
        float speed;
    };
    // A speed that is no number, zero or negative becomes 1.0, and others are held to 0.25 to 4.0:
    // 100 gives 4.0, 0.01 gives 0.25 and 1.25 stays. A voice that is not a string falls back to
    // af_heart.
    const Case spoken[] = {
        {R"({"cmd":"say","text":"a","speed":"fast"})", "af_heart", 1.0f},
        {R"({"cmd":"say","text":"b","speed":0})", "af_heart", 1.0f},
        {R"({"cmd":"say","text":"c","speed":-1.5})", "af_heart", 1.0f},
        {R"({"cmd":"say","text":"d","speed":-1e300})", "af_heart", 1.0f},
        {R"({"cmd":"say","text":"e","speed":100})", "af_heart", 4.0f},
        {R"({"cmd":"say","text":"f","speed":0.01,"voice":"bf_emma"})", "bf_emma", 0.25f},
        {R"({"cmd":"say","text":"g","speed":1.25,"voice":7})", "af_heart", 1.25f},
    };
    for (const auto& c : spoken) send(c.command);
    for (const char* bad : {"../../etc/passwd", "af heart", "", "...", "a/b"})
        send(std::string(R"({"cmd":"say","text":"h","voice":")") + bad + "\"}");
    // Plays everything to the end.
    for (int tries = 0; tries < 3000 && !recorder.waitForNow("idle"); ++tries) {
        if (audio->fakePlayer->scheduled() > 0) {
            audio->fakePlayer->finishOldest();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(recorder.waitForNow("idle"));
    std::size_t n = 0;
    for (const auto& s : recorder.summary())
        if (s.rfind("error:Couldn't say that: RaveziVud download failed: Invalid voice name: ", 0) == 0) ++n;
    // One error for each of the five bad names; they don't stop the good lines from being spoken.
    EXPECT_EQ(n, 5u);
    // Everything well-formed reached the synthesiser, nothing else did.
    ASSERT_EQ(tts->calls.size(), std::size(spoken));
    for (std::size_t i = 0; i < std::size(spoken); ++i) {
        EXPECT_EQ(tts->calls[i].voice, spoken[i].voice) << spoken[i].command;
        // Exact comparison is fine here, as 1.0, 4.0, 0.25 and 1.25 have exact float values.
        EXPECT_EQ(tts->calls[i].speed, spoken[i].speed) << spoken[i].command;
    }
}

TEST_F(App, ASayDuringALongPrepareWaitsForIt) {
    prepareGate = std::make_shared<Gate>();
    make();
    send(R"({"cmd":"prepare"})");
    send(R"({"cmd":"say","text":"after","id":"late"})");
    // Opened only after both commands are sent, so the "say" is certain to arrive while the
    // preparation is pending. It must be spoken after "ready", not skipped as it would be with no
    // "prepare" before it.
    prepareGate->open();
    ASSERT_TRUE(recorder.waitFor("say"));
    EXPECT_EQ(recorder.summary(), (Strings{"ready", "say:late start"}));
    // "start" is sent just before the buffer is handed to the player.
    for (int tries = 0; tries < 3000 && audio->fakePlayer->scheduled() == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // finishOldest throws when nothing is scheduled, hence the wait above.
    audio->fakePlayer->finishOldest();
    ASSERT_TRUE(recorder.waitFor("idle"));
    EXPECT_EQ(recorder.summary(), (Strings{"ready", "say:late start", "say:late end", "idle"}));
}

TEST_F(App, HushStopsTheLine) {
    make();
    send(R"({"cmd":"prepare"})");
    send(R"({"cmd":"say","text":"long line","id":"L"})");
    ASSERT_TRUE(recorder.waitFor("say"));
    // Waits for a further "say" event before the stop count is read.
    sendAndWait(R"({"cmd":"hush"})");
    EXPECT_EQ(audio->fakePlayer->stops, 1);
}

TEST_F(App, QuitStopsTheAudioThenExitsZero) {
    make();
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready"));
    send(R"({"cmd":"quit"})");
    // Read with no wait: the exit callback has run by the time handle() returns for "quit".
    EXPECT_EQ(exitStatus, 0);
    EXPECT_EQ(stopsAtExit, 1);
}

TEST_F(App, SoundReachesTheListenerOnlyOncePrepared) {
    make();
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready"));
    // No "listen" was sent; after "prepare" the detector is given the sound anyway, one call per
    // 4096-sample block.
    for (int i = 0; i < 3; ++i) audio->push(std::vector<float>(4096, 0.0f));
    for (int tries = 0; vad->calls.load() < 3 && tries < 3000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vad->calls.load(), 3);
}

TEST_F(App, BlocksDroppedWhileTheListenerLagsAreCountedAndLogged) {
    auto gate = std::make_shared<Gate>();
    // Holds the listener inside its first detector call, so that the blocks after it pile up.
    vad->during = [gate] { gate->wait(); };
    make();
    send(R"({"cmd":"prepare"})");
    ASSERT_TRUE(recorder.waitFor("ready"));
    audio->push(std::vector<float>(4096, 0.0f));  // holds the listener
    // The first block must have left the queue before the flood; otherwise it could still fill a
    // place there and the number dropped would not be fixed.
    for (int tries = 0; vad->calls.load() < 1 && tries < 3000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 450; ++i) audio->push(std::vector<float>(4096, 0.0f));
    // One block is held in the detector and 400 of the next 450 find a place, which leaves 50
    // dropped. Once the gate opens, the detector has seen 1 + 400 = 401 blocks.
    EXPECT_EQ(app->droppedBlocks(), 50u);
    gate->open();
    for (int tries = 0; vad->calls.load() < 401 && tries < 3000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vad->calls.load(), 401);
    auto lines = recorder.logsStartingWith("audio: the listener fell behind; dropped 50 blocks (50 in all)");
    // The 50 drops are reported in one line, not one line each.
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(App, TalkingOverTheProgramHushesItAndItsOwnWordsAreNoFinal) {
    // Speech starts in the second block and ends in the fifth, as chunks count from 0. The script
    // is set before make() because the listener reads it on its own thread.
    vad->start(1, 0.25);
    vad->end(4, 1.0);
    turn->p = 0.9f;
    // The same words as the spoken line, differing only in case and punctuation, so they must be
    // recognised as the program's own voice.
    asr->text = "hello there, how are you";
    make();
    send(R"({"cmd":"prepare"})");
    send(R"({"cmd":"listen"})");
    send(R"({"cmd":"say","text":"Hello there! How are you?","id":"greet"})");
    ASSERT_TRUE(recorder.waitFor("say"));
    for (int i = 0; i < 8; ++i) audio->push(std::vector<float>(4096, 0.0f));
    // Polls the log because the dropped text produces no event to wait for.
    for (int tries = 0; tries < 3000 && recorder.logsStartingWith("dropped as echo: ").empty(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(recorder.logsStartingWith("dropped as echo: hello there, how are you").size(), 1u);
    // The barge-in and the partial still go out; only the "final" is held back.
    EXPECT_EQ(recorder.summary(), (Strings{"ready", "say:greet start", "speech:start", "bargein",
                                           "partial:hello there, how are you", "speech:end"}));
    EXPECT_EQ(audio->fakePlayer->stops, 1);
}
