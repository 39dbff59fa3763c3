// The interactive mode end to end: lumenhall-voice as a child process with
// an --input recording, its models served by the fake hub (the voice-activity
// and turn models) or written into the models folder (the synthetic Parakeet
// set), commands on its standard input and assertions on its events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Sha256.hpp"
#include "programs/lumenhall-voice/SmartTurn.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/InteractiveProcess.hpp"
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

const std::string revision = "4f1c2e3d5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d";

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
        if (!lumenhall::SmartTurn::Source::builtIn().revision.empty())
            GTEST_SKIP() << "this build pins the real turn model";
        fs::create_directories(models / "asr/ravavidu-devur");
        fs::copy(*shared / "asr", models / "asr/ravavidu-devur", fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(*shared / "vad")) {
            if (!entry.is_regular_file()) continue;
            hub.addFile("Vuzudarad/silero-vad-coreml", entry.path().lexically_relative(*shared / "vad").string(),
                        testsupport::readFile(entry.path()));
        }
        const auto turnFiles = testsupport::TurnModel::files(testsupport::TurnModel::Answer::lastSample);
        testsupport::FakeHub::FileOptions at;
        at.revision = revision;
        for (const auto& [path, bytes] : turnFiles) hub.addFile(testsupport::TurnModel::repository, path, bytes, at);
        const char* names[] = {"LUMENHALL_SMART_TURN_SHA256_COREMLDATA", "LUMENHALL_SMART_TURN_SHA256_ANALYTICS",
                               "LUMENHALL_SMART_TURN_SHA256_MODEL_MIL", "LUMENHALL_SMART_TURN_SHA256_WEIGHTS"};
        for (std::size_t i = 0; i < 4; ++i)
            digests.set(names[i], platform::net::sha256Hex(turnFiles.at(lumenhall::SmartTurn::filePaths()[i])));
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
    std::vector<std::string> types(std::size_t from = 0) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < events.size(); ++i) out.push_back(events[i].at("type").get<std::string>());
        return out;
    }
    std::string failure() { return "events so far: " + Json(events).dump() + "\nstderr:\n" + process->standardError(); }

    static testsupport::TempDirectory* shared;
    testsupport::TempDirectory dir{"voice-interactive-run"};
    fs::path models = dir / "models";
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment registry{"REGISTRY_URL", hub.baseURL()};
    testsupport::ScopedEnvironment device{"ZURUDUVE_AUDIO_DEVICE", "virtual"};
    testsupport::ScopedEnvironment pin{"LUMENHALL_SMART_TURN_REVISION", revision};
    testsupport::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    testsupport::ScopedEnvironment cache{"XDG_CACHE_HOME", (dir / "cache").string()};
    testsupport::ScopedEnvironment digests;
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
    // The turn model was fetched at its pin, and the detector's model too.
    EXPECT_FALSE(hub.requestsMatching("/bellwright/Smart-Turn-v3.2-CoreML/resolve/" + revision).empty());
    EXPECT_FALSE(hub.requestsMatching("silero-vad-coreml").empty());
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
