// The interactive mode end to end: lumenhall-voice as a child process with
// an --input recording, its models served by the fake hub (the voice-activity
// and turn models and the tiny Kokoro stages) or written into the models
// folder (the synthetic Parakeet set), commands on its standard input and assertions on its events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "programs/lumenhall-voice/SmartTurn.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/InteractiveProcess.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/support/TurnModel.hpp"
#include "tests/support/VadModelWriter.hpp"

using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const std::string commit = testsupport::FakeHub::defaultCommit();

// "hello world how are you." and "goodbye now."
const std::vector<PlantedToken> firstWords{{100, 5}, {101, 6}, {102, 7}, {103, 8}, {104, 9}, {105, 10}, {7883, 11}};
const std::vector<PlantedToken> secondWords{{106, 5}, {107, 6}, {108, 7}, {7883, 8}};
const std::string firstText = "hello world how are you.";
const std::string secondText = "goodbye now.";

// Where the listener opens a thought whose speech begins at the start of
// detector chunk `k` (the detector pads 0.1 s, rounds to 0.01 s, and the
// thought starts 0.3 s earlier).
std::int64_t thoughtStartFor(std::int64_t k) {
    const double time = std::round(static_cast<double>(4096 * k - 1600) / 160.0) / 100.0;
    return static_cast<std::int64_t>(time * 16000.0) - 4800;
}

class Interactive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new testsupport::TempDirectory("voice-interactive");
        SyntheticParakeet::Options o;
        o.pieces = {{100, "\u2581hello"}, {101, "\u2581wor"}, {102, "ld"}, {103, "\u2581how"}, {104, "\u2581are"},
                    {105, "\u2581you"}, {106, "\u2581good"}, {107, "bye"}, {108, "\u2581now"}, {7883, "."}};
        SyntheticParakeet::write(*shared / "asr", o);
        testsupport::VadModelWriter().write(*shared / "vad");
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        fs::create_directories(models / "asr/ravavidu-devur");
        fs::copy(*shared / "asr", models / "asr/ravavidu-devur", fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(*shared / "vad")) {
            if (!entry.is_regular_file()) continue;
            hub.addFile("Vuzudarad/silero-vad-coreml", entry.path().lexically_relative(*shared / "vad").string(),
                        testsupport::readFile(entry.path()));
        }
        // An unpinned build trusts the hub's current commit on first use. A
        // pinned one fetches the real model at its own pin, so it gets the
        // tiny one on disk under its marker and loads it without the network.
        if (pinnedBuild()) {
            testsupport::TurnModel::write(models / "smart-turn", testsupport::TurnModel::Answer::lastSample);
            testsupport::writeFile(models / "smart-turn" / (".ready-" + lumenhall::SmartTurn::Source::builtIn().revision), "");
        } else {
            testsupport::FakeHub::FileOptions at;
            at.revision = commit;
            for (const auto& [path, bytes] : testsupport::TurnModel::files(testsupport::TurnModel::Answer::lastSample))
                hub.addFile(testsupport::TurnModel::repository, path, bytes, at);
        }
        testsupport::serveRaveziVudRepository(hub, {}, {"bf_emma"});
        testsupport::serveRaveziVudEnglishFrontEnd(
            hub, {{"hello", {"h", "\u0259", "l", "\u02c8", "O"}}, {"world", {"w", "\u02c8", "\u025c", "\u0279", "l", "d"}}});
    }

    // A recording with each utterance's speech starting at detector chunk k
    // of the stream (which begins with the pump's 1 s of silence), laid out
    // so that its encoder frames line up with the thought the listener opens.
    fs::path recording(const std::vector<std::pair<std::int64_t, std::vector<PlantedToken>>>& utterances,
                       double seconds) {
        std::vector<float> file(static_cast<std::size_t>(seconds * 16000), 0.0f);
        for (const auto& [k, tokens] : utterances) {
            const std::int64_t start = thoughtStartFor(k);
            EXPECT_EQ((4096 * k - start) % 1280, 0) << k;
            const auto audio = SyntheticParakeet::audio(tokens, 20 * 1280);
            std::copy(audio.begin(), audio.end(), file.begin() + (start - 16000));
        }
        const fs::path path = dir / "speech.wav";
        testsupport::writeAudioFile(
            path, 16000, 1, static_cast<std::int64_t>(file.size()),
            [&](std::int64_t frame, int) { return file[static_cast<std::size_t>(frame)]; },
            testsupport::AudioFileType::wavFloat());
        return path;
    }

    void start(const fs::path& input) {
        process = std::make_unique<testsupport::InteractiveProcess>(
            testsupport::programPath("lumenhall-voice"),
            std::vector<std::string>{"--models", models.string(), "--input", input.string(), "--mute"});
    }
    void send(const std::string& line) { ASSERT_TRUE(process->write(line + "\n")); }

    // Reads events until one of `type` (and, when given, that "text") comes;
    // every event read is kept in `events`.
    std::optional<Json> waitFor(const std::string& type, const std::optional<std::string>& text = std::nullopt) {
        for (;;) {
            auto line = process->readLine(60);
            if (!line) return std::nullopt;
            Json event = Json::parse(*line);
            events.push_back(event);
            if (event.at("type") == type && (!text || event.value("text", "") == *text)) return event;
        }
    }
    // Reads events until one of `type` with "id" `id` (and "state" `state`) comes.
    std::optional<Json> waitForSay(const std::string& id, const std::string& state) {
        std::optional<Json> event;
        while ((event = waitFor("say")) && (event->at("id") != id || event->at("state") != state)) {
        }
        return event;
    }
    // The events after `from` of a type other than "progress" and "partial",
    // as their JSON text without "t".
    std::vector<std::string> heardSince(std::size_t from) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].at("type") == "progress" || events[i].at("type") == "partial") continue;
            Json e = events[i];
            e.erase("t");
            out.push_back(e.dump());
        }
        return out;
    }
    static bool pinnedBuild() { return lumenhall::SmartTurn::Source::builtIn().pinned(); }
    std::size_t turnRequests() const { return hub.requestsMatching("Smart-Turn-v3.2-CoreML").size(); }

    std::string failure() { return "events so far: " + Json(events).dump() + "\nstderr:\n" + process->standardError(); }

    static testsupport::TempDirectory* shared;
    testsupport::TempDirectory dir{"voice-interactive-run"};
    fs::path models = dir / "models";
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment registry{"REGISTRY_URL", hub.baseURL()};
    testsupport::ScopedEnvironment device{"ZURUDUVE_AUDIO_DEVICE", "virtual"};
    testsupport::ScopedEnvironment pin{"LUMENHALL_SMART_TURN_REVISION", std::nullopt};
    testsupport::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    testsupport::ScopedEnvironment cache{"XDG_CACHE_HOME", (dir / "cache").string()};
    testsupport::ScopedEnvironment ci{"CI", std::nullopt};
    std::unique_ptr<testsupport::InteractiveProcess> process;
    std::vector<Json> events;
};

testsupport::TempDirectory* Interactive::shared = nullptr;

}  // namespace

TEST_F(Interactive, HearsTheSpeechAndItsFinalThenEndsWithItsInput) {
    start(recording({{10, firstWords}}, 8));
    send(R"({"cmd":"listen"})");
    send(R"({"cmd":"prepare","voices":["af_heart"]})");
    auto ready = waitFor("ready");
    ASSERT_TRUE(ready) << failure();
    EXPECT_TRUE(ready->at("loadMs").is_number_integer());
    EXPECT_EQ(ready->at("voices"), true);
    auto final = waitFor("final");
    ASSERT_TRUE(final) << failure();
    EXPECT_EQ(final->at("text"), firstText);
    EXPECT_GE(final->at("endpointMs").get<std::int64_t>(), 2000);
    EXPECT_TRUE(final->at("asrMs").is_number_integer());

    std::vector<std::string> heard;
    for (const auto& e : events)
        if (e.at("type") != "progress" && e.at("type") != "error") heard.push_back(e.at("type"));
    ASSERT_GE(heard.size(), 5u) << failure();
    EXPECT_EQ(heard[0], "ready");
    EXPECT_EQ(heard[1], "speech");
    EXPECT_EQ(heard.back(), "final");
    EXPECT_EQ(heard[heard.size() - 2], "speech");
    std::size_t partials = 0;
    for (const auto& e : events)
        if (e.at("type") == "partial") {
            ++partials;
            EXPECT_FALSE(e.at("text").get<std::string>().empty());
        }
    EXPECT_GE(partials, 1u) << failure();
    // The turn model was trusted on first use (a pinned build found it on
    // disk), and the detector's model was fetched too.
    if (pinnedBuild()) {
        EXPECT_EQ(turnRequests(), 0u);
    } else {
        EXPECT_EQ(hub.requestsMatching("/bellwright/Smart-Turn-v3.2-CoreML/resolve/" + commit + "/").size(), 4u);
        const auto trust = lumenhall::SmartTurn::recordedTrust(models / "smart-turn");
        ASSERT_TRUE(trust.has_value());
        EXPECT_EQ(trust->commit, commit);
        EXPECT_NE(process->standardError().find("the turn model was trusted on first use at commit " + commit),
                  std::string::npos)
            << process->standardError();
    }
    EXPECT_FALSE(hub.requestsMatching("silero-vad-coreml").empty());
    EXPECT_FALSE(hub.requestsMatching("af_heart.bin").empty());
    EXPECT_TRUE(fs::exists(models / "kokoro"));
    for (const auto& e : events) EXPECT_NE(e.at("type"), "error") << e.dump();
    EXPECT_NE(process->standardError().find("turn: p=0.0 in "), std::string::npos) << process->standardError();

    process->closeInput();
    EXPECT_EQ(process->wait(30), 0);
}

TEST_F(Interactive, PauseSilencesTheThoughtInProgressAndQuitExitsZero) {
    start(recording({{10, firstWords}, {40, secondWords}}, 14));
    send(R"({"cmd":"prepare"})");
    send(R"({"cmd":"listen"})");
    ASSERT_TRUE(waitFor("ready")) << failure();
    ASSERT_TRUE(waitFor("speech")) << failure();
    // The "say" marks when the pause has run: commands run in order.
    send(R"({"cmd":"pause"})");
    send(R"({"cmd":"say","text":"mark","id":"after-pause"})");
    std::optional<Json> mark;
    while ((mark = waitFor("say")) && mark->at("id") != "after-pause") {
    }
    ASSERT_TRUE(mark) << failure();
    const std::size_t paused = events.size();
    send(R"({"cmd":"listen"})");
    auto final = waitFor("final");
    ASSERT_TRUE(final) << failure();
    EXPECT_EQ(final->at("text"), secondText);
    // Nothing of the first thought after the pause: the next partial or
    // final follows a new thought's start.
    bool opened = false;
    for (std::size_t i = paused; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.at("type") == "speech" && e.at("state") == "start") opened = true;
        if (e.at("type") == "partial" || e.at("type") == "final") {
            EXPECT_TRUE(opened) << e.dump();
        }
    }
    send(R"({"cmd":"quit"})");
    EXPECT_EQ(process->wait(30), 0);
    EXPECT_TRUE(process->readRemainingLines(5).empty());
}

TEST_F(Interactive, SpeaksQueuedLinesInOrderThenSaysIdle) {
    start(recording({}, 12));
    send(R"({"cmd":"prepare","voices":["af_heart"]})");
    auto ready = waitFor("ready");
    ASSERT_TRUE(ready) << failure();
    ASSERT_EQ(ready->at("voices"), true);
    const std::size_t from = events.size();
    send(R"({"cmd":"say","text":"Hello world.","id":"one"})");
    send(R"({"cmd":"say","text":"Hello.","id":"two","speed":"fast"})");
    ASSERT_TRUE(waitFor("idle")) << failure();
    EXPECT_EQ(heardSince(from), (std::vector<std::string>{R"({"id":"one","state":"start","type":"say"})",
                                                         R"({"id":"one","state":"end","type":"say"})",
                                                         R"({"id":"two","state":"start","type":"say"})",
                                                         R"({"id":"two","state":"end","type":"say"})",
                                                         R"({"type":"idle"})"}))
        << failure();
    EXPECT_NE(process->standardError().find("voice: 12 characters in "), std::string::npos) << failure();
    // Without an id the line gets a fresh upper-case one.
    send(R"({"cmd":"say","text":"Hello."})");
    auto said = waitFor("say");
    ASSERT_TRUE(said) << failure();
    EXPECT_TRUE(std::regex_match(said->at("id").get<std::string>(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << said->dump();
    ASSERT_TRUE(waitFor("idle")) << failure();
    send(R"({"cmd":"quit"})");
    EXPECT_EQ(process->wait(30), 0);
}

TEST_F(Interactive, TalkingOverTheVoiceHushesItAndHushSilencesTheQueue) {
    // The user starts talking about 5 s in, while a slow line still plays.
    start(recording({{20, firstWords}}, 14));
    send(R"({"cmd":"prepare"})");
    send(R"({"cmd":"listen"})");
    ASSERT_TRUE(waitFor("ready")) << failure();
    const std::size_t from = events.size();
    // About 15 s at the slowest speed: still playing when a slow machine's
    // listener gets to the speech.
    send(R"({"cmd":"say","text":"Hello world. Hello world. Hello world. Hello world. Hello world. Hello world.","id":"long","speed":0.1})");
    ASSERT_TRUE(waitForSay("long", "start")) << failure();
    ASSERT_TRUE(waitFor("bargein")) << failure();
    auto final = waitFor("final");
    ASSERT_TRUE(final) << failure();
    // Barged in once, and the hushed line never ends: no "end", no "idle".
    EXPECT_EQ(final->at("text"), firstText);
    std::vector<std::string> seen;
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].at("type") != "progress" && events[i].at("type") != "partial")
            seen.push_back(events[i].at("type").get<std::string>() +
                           (events[i].contains("state") ? ":" + events[i].at("state").get<std::string>() : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"say:start", "speech:start", "bargein", "speech:end", "final"}))
        << failure();

    // "hush" while two lines are queued: the playing line is cut, the next never starts.
    const std::size_t hushed = events.size();
    send(R"({"cmd":"say","text":"Hello world. Hello world.","id":"a","speed":0.1})");
    send(R"({"cmd":"say","text":"Hello world.","id":"b"})");
    ASSERT_TRUE(waitForSay("a", "start")) << failure();
    send(R"({"cmd":"hush"})");
    // The queue still works after a hush.
    send(R"({"cmd":"say","text":"Hello.","id":"c"})");
    // Wait for the new line itself: the hush may already have reported "idle"
    // before the next command was read.
    ASSERT_TRUE(waitForSay("c", "end")) << failure();
    std::vector<std::string> after;
    for (std::size_t i = hushed; i < events.size(); ++i)
        if (events[i].at("type") == "say")
            after.push_back(events[i].at("id").get<std::string>() + ":" + events[i].at("state").get<std::string>());
    EXPECT_EQ(after, (std::vector<std::string>{"a:start", "c:start", "c:end"})) << failure();
    send(R"({"cmd":"quit"})");
    EXPECT_EQ(process->wait(30), 0);
}

TEST_F(Interactive, ItsOwnWordsComingBackAreDroppedAsEcho) {
    // The line is over before the microphone "hears" it back; a real answer follows.
    start(recording({{40, firstWords}, {70, secondWords}}, 22));
    send(R"({"cmd":"prepare","voices":[]})");
    send(R"({"cmd":"listen"})");
    ASSERT_TRUE(waitFor("ready")) << failure();
    send(R"({"cmd":"say","text":"Hello world, how are you?","id":"q"})");
    ASSERT_TRUE(waitFor("idle")) << failure();
    auto final = waitFor("final");
    ASSERT_TRUE(final) << failure();
    EXPECT_EQ(final->at("text"), secondText);
    for (const auto& e : events) EXPECT_NE(e.at("type"), "bargein") << failure();
    EXPECT_NE(process->standardError().find("dropped as echo: " + firstText), std::string::npos) << failure();
    send(R"({"cmd":"quit"})");
    EXPECT_EQ(process->wait(30), 0);
}

TEST_F(Interactive, AVoiceTheHubLacksEndsPreparationAndSaysAreSkipped) {
    start(recording({}, 4));
    send(R"({"cmd":"prepare","voices":["af_heart","zz_nobody"]})");
    send(R"({"cmd":"say","text":"Hello.","id":"late"})");
    auto error = waitFor("error");
    ASSERT_TRUE(error) << failure();
    EXPECT_EQ(error->at("fatal"), true);
    EXPECT_EQ(error->at("message").get<std::string>().rfind("The voice couldn't start: ", 0), 0u) << error->dump();
    auto skipped = waitFor("say");
    ASSERT_TRUE(skipped) << failure();
    EXPECT_EQ(skipped->at("id"), "late");
    EXPECT_EQ(skipped->at("skipped"), true);
    for (const auto& e : events) EXPECT_NE(e.at("type"), "ready") << failure();
    send(R"({"cmd":"quit"})");
    EXPECT_EQ(process->wait(30), 0);
}

TEST_F(Interactive, QuitWhileAPrepareIsStillDownloadingEndsAtOnce) {
    hub.addFault("af_heart.bin", testsupport::FakeHub::Fault::stalledHead());
    start(recording({}, 4));
    send(R"({"cmd":"prepare"})");
    std::optional<Json> voices;
    while ((voices = waitFor("progress")) && voices->at("what") != "voices") {
    }
    ASSERT_TRUE(voices) << failure();
    // The voice's download hangs from here on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(R"({"cmd":"quit"})");
    EXPECT_EQ(process->wait(10), 0);
    for (const auto& line : process->readRemainingLines(5)) {
        const auto type = Json::parse(line).at("type");
        EXPECT_TRUE(type == "progress") << line;
    }
    hub.releaseStalls();
}

TEST_F(Interactive, ASecondStartFindsEveryModelOnDisk) {
    for (int run = 0; run < 2; ++run) {
        events.clear();
        const std::size_t requests = hub.requests().size();
        start(recording({}, 4));
        send(R"({"cmd":"prepare","voices":["af_heart","bf_emma"]})");
        ASSERT_TRUE(waitFor("ready")) << failure();
        send(R"({"cmd":"quit"})");
        EXPECT_EQ(process->wait(30), 0);
        if (run == 0) continue;
        // Nothing fetched again, the turn model's commit not even looked
        // up. The engines may report their loading; of the turn model and the
        // voices only the voices' 0 and 1 come.
        EXPECT_EQ(hub.requests().size(), requests);
        EXPECT_EQ(process->standardError().find("trusted on first use"), std::string::npos) << failure();
        std::vector<std::string> progress;
        for (const auto& e : events)
            if (e.at("type") == "progress" && e.at("what") != "vad" && e.at("what") != "words")
                progress.push_back(e.at("what").get<std::string>() + " " + e.at("fraction").dump());
        EXPECT_EQ(progress, (std::vector<std::string>{"voices 0", "voices 1"})) << failure();
    }
}

TEST_F(Interactive, AMalformedCommitFromTheHubIsOneFatalError) {
    if (pinnedBuild()) fs::remove_all(models / "smart-turn");  // no pin can use the answer below
    hub.setCommit(testsupport::TurnModel::repository, "not-a-commit");
    start(recording({}, 4));
    send(R"({"cmd":"prepare"})");
    auto error = waitFor("error");
    ASSERT_TRUE(error) << failure();
    EXPECT_EQ(error->at("fatal"), true);
    if (!pinnedBuild()) {
        EXPECT_EQ(error->at("message"),
                  "The voice couldn't start: the model hub gave no valid commit for the turn model");
        EXPECT_EQ(hub.requestsMatching("/resolve/" + std::string("not-a-commit")).size(), 0u);
    }
    send(R"({"cmd":"quit"})");
    EXPECT_EQ(process->wait(30), 0);
    for (const auto& line : process->readRemainingLines(5)) {
        const auto e = Json::parse(line);
        EXPECT_NE(e.at("type"), "ready") << line;
        EXPECT_NE(e.at("type"), "error") << line;
    }
    for (const auto& e : events) EXPECT_NE(e.at("type"), "ready") << failure();
}

TEST(InteractiveProgram, WithoutArgumentsItReadsCommandsAndEndsWithItsInput) {
    testsupport::TempDirectory home("voice-home");
    testsupport::ScopedEnvironment env("HOME", home.path().string());
    // Nothing to answer: the end of input ends the program at once, as "quit" does.
    for (const std::string input : {"", "not json\n[1]\n{\"cmd\":\"dance\"}\n{\"cmd\":\"listen\"}\n{\"cmd\":\"quit\"}\n"}) {
        auto r = testsupport::runProcess(testsupport::programPath("lumenhall-voice"), {"--input", "missing.wav", "--mute"},
                                         input);
        EXPECT_EQ(r.exitCode, 0) << input << r.standardError;
        EXPECT_EQ(r.standardOutput, "") << input;
    }
    // Commands before a successful "prepare": a line is skipped, an empty one ignored.
    testsupport::InteractiveProcess voice(testsupport::programPath("lumenhall-voice"), {});
    ASSERT_TRUE(voice.write("{\"cmd\":\"say\",\"text\":\"\"}\r\n{\"cmd\":\"say\",\"text\":\"hi\",\"id\":\"a\"}\r\n"));
    auto line = voice.readLine(60);
    ASSERT_TRUE(line);
    auto e = Json::parse(*line);
    EXPECT_EQ(e.at("type"), "say");
    EXPECT_EQ(e.at("id"), "a");
    EXPECT_EQ(e.at("state"), "end");
    EXPECT_EQ(e.at("skipped"), true);
    voice.closeInput();
    EXPECT_EQ(voice.wait(30), 0);
    EXPECT_TRUE(voice.readRemainingLines(5).empty());
}

TEST(InteractiveProgram, AFailedPreparationIsOneFatalError) {
    testsupport::TempDirectory dir("voice-prepare-fails");
    // A file where the models folder should be.
    testsupport::writeFile(dir / "models", "not a folder");
    testsupport::InteractiveProcess voice(testsupport::programPath("lumenhall-voice"),
                                          {"--models", (dir / "models").string()});
    ASSERT_TRUE(voice.write("{\"cmd\":\"prepare\"}\n"));
    auto line = voice.readLine(60);
    ASSERT_TRUE(line) << voice.standardError();
    auto e = Json::parse(*line);
    EXPECT_EQ(e.at("type"), "error");
    EXPECT_EQ(e.at("fatal"), true);
    EXPECT_EQ(e.at("message").get<std::string>().rfind("The voice couldn't start: ", 0), 0u) << e.dump();
    ASSERT_TRUE(voice.write("{\"cmd\":\"quit\"}\n"));
    EXPECT_EQ(voice.wait(30), 0);
}
