// lumenhall-voice --say as a child process: tiny Kokoro stage models and the
// English front end from the fake hub, played on the virtual output device.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/programs/lumenhall-voice/EventLines.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/TempDirectory.hpp"

namespace fs = std::filesystem;

namespace {

using eventlines::lines;
using eventlines::withoutTime;

// Runs the built program as a child that inherits this environment, so every setting has to be in
// place before say() is called. The hub is declared first and so outlives the environment that
// points to it.
class SayProcess : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("REGISTRY_URL", hub.baseURL()).unset("MODEL_REGISTRY_URL");
        // Tokens, proxies and CI settings of the machine running the tests would otherwise reach
        // the child and could change how it talks to the loopback hub.
        env.unset("HF_TOKEN").unset("HUGGING_FACE_HUB_TOKEN").unset("HUGGINGFACEHUB_API_TOKEN");
        env.unset("https_proxy").unset("http_proxy").unset("CI");
        env.set("XDG_CACHE_HOME", (dir / "cache").string()).set("HOME", (dir / "home").string());
        env.set("ZURUDUVE_AUDIO_DEVICE", "virtual");
    }
    void serve() {
        testsupport::serveRaveziVudRepository(hub);
        // "hello" and "world" from the lexicon; other words spelled by the G2P models.
        testsupport::serveRaveziVudEnglishFrontEnd(
            hub, {{"hello", {"h", "\u0259", "l", "\u02c8", "O"}}, {"world", {"w", "\u02c8", "\u025c", "\u0279", "l", "d"}}});
    }
    testsupport::ProcessResult say(const std::vector<std::string>& extra) {
        // --models goes first so that `extra` ends the command line. The first test needs that to
        // leave --voice without a value.
        std::vector<std::string> args{"--models", (dir / "models").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return testsupport::runProcess(testsupport::programPath("lumenhall-voice"), args);
    }

    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env;
    testsupport::TempDirectory dir{"voice-say"};
};

}  // namespace

TEST_F(SayProcess, SpeaksOnTheVirtualDeviceThenSaysSaidAndExitsZero) {
    serve();
    // --voice as the last argument has no value: the default voice speaks.
    auto r = say({"--say", "Hello world.", "--voice"});
    EXPECT_EQ(r.exitCode, 0) << r.standardOutput << r.standardError;
    auto events = lines(r.standardOutput);
    ASSERT_EQ(events.size(), 3u) << r.standardOutput;
    EXPECT_EQ(withoutTime(events[0]), R"({"type":"progress","what":"voices","fraction":0})");
    EXPECT_EQ(withoutTime(events[1]), R"({"type":"progress","what":"voices","fraction":1})");
    static const std::regex said(R"(^\{"type":"said","ms":[0-9]+\}$)");
    EXPECT_TRUE(std::regex_match(withoutTime(events[2]), said)) << events[2];
    EXPECT_TRUE(fs::exists(dir / "models" / "kokoro")) << "the models go into <models>/kokoro";
    // The request for this file shows which voice the default is.
    EXPECT_FALSE(hub.requestsMatching("af_heart.bin").empty());
}

// The hub has the models but no such voice, so the failure comes during preparation, between the
// two progress events.
TEST_F(SayProcess, AVoiceTheHubDoesNotHaveIsOneErrorAfterTheFirstProgress) {
    serve();
    auto r = say({"--say", "Hello world.", "--voice", "zz_nobody"});
    EXPECT_EQ(r.exitCode, 1) << r.standardError;
    auto events = lines(r.standardOutput);
    ASSERT_EQ(events.size(), 2u) << r.standardOutput;
    EXPECT_EQ(withoutTime(events[0]), R"({"type":"progress","what":"voices","fraction":0})");
    // The error is parsed rather than compared as text because its wording is left open; it just
    // has to be a non-empty message.
    auto error = nlohmann::json::parse(events[1]);
    EXPECT_EQ(error.at("type"), "error");
    EXPECT_EQ(error.at("fatal"), true);
    EXPECT_FALSE(error.at("message").get<std::string>().empty());
}
