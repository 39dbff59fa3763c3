// --transcribe end to end on the synthetic Parakeet set written into the
// models folder: the program as a child process, and the mode in-process
// for the cases that differ only in the audio.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "programs/lumenhall-voice/ModelPaths.hpp"
#include "programs/lumenhall-voice/Transcribe.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardStreamCapture.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"

using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// "hello world." at frames 2, 5, 7 and 10.
const std::vector<PlantedToken> helloWorld{{100, 2, 1, 18}, {101, 5, 2, 16}, {102, 7, 1, 20}, {7883, 10, 1, 19}};

class TranscribeMode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new testsupport::TempDirectory("voice-transcribe");
        SyntheticParakeet::Options o;
        o.pieces = {{100, "\u2581hello"}, {101, "\u2581wor"}, {102, "ld"}, {7883, "."}, {400, "\n"}};
        SyntheticParakeet::write(*shared / "models/asr/ravavidu-devur", o);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    fs::path recording(const std::string& name, const std::vector<PlantedToken>& tokens, std::int64_t samples) {
        const auto audio = SyntheticParakeet::audio(tokens, samples);
        const fs::path path = dir / name;
        testsupport::writeAudioFile(
            path, 16000, 1, samples, [&](std::int64_t frame, int) { return audio[static_cast<std::size_t>(frame)]; },
            testsupport::AudioFileType::wavFloat());
        return path;
    }

    fs::path models() const { return *shared / "models"; }

    testsupport::ProcessResult runProgram(const std::vector<std::string>& args) {
        return testsupport::runProcess(testsupport::programPath("lumenhall-voice"), args);
    }

    // The mode in this process: the exit status and the event lines.
    std::pair<int, std::vector<std::string>> runHere(const fs::path& file, const fs::path& root) {
        testsupport::StandardStreamCapture out(1);
        const int status = lumenhall::Transcribe::run(file, lumenhall::ModelPaths{root});
        return {status, lines(out.text())};
    }

    static testsupport::TempDirectory* shared;
    testsupport::ScopedEnvironment env{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    testsupport::TempDirectory dir{"voice-transcribe-run"};
};

testsupport::TempDirectory* TranscribeMode::shared = nullptr;

// The event without its "t", which must be an integer in second place.
std::string withoutTime(const std::string& line) {
    static const std::regex t(R"(^(\{"type":"[a-z]+"),"t":[0-9]+(,.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, t)) return "no integer t in second place: " + line;
    return m[1].str() + m[2].str();
}

}  // namespace

TEST_F(TranscribeMode, PrintsTheTranscriptAndExitsZero) {
    const fs::path file = recording("talk.wav", helloWorld, 24000);  // 1.5 s
    auto r = runProgram({"--models", models().string(), "--transcribe", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.standardError;
    auto events = lines(r.standardOutput);
    ASSERT_EQ(events.size(), 1u) << r.standardOutput;
    static const std::regex transcript(R"(^\{"type":"transcript","t":[0-9]+,"text":"hello world\.","seconds":2,"ms":[0-9]+\}$)");
    EXPECT_TRUE(std::regex_match(events[0], transcript)) << events[0];
    auto j = nlohmann::json::parse(events[0]);
    EXPECT_LE(j.at("t").get<std::int64_t>(), j.at("ms").get<std::int64_t>() + 1000);
}

TEST_F(TranscribeMode, SecondsCountTheRecordingNotThePadding) {
    struct Case {
        const char* name;
        std::int64_t samples;
        std::int64_t seconds;
    };
    // 0.4 s is padded to one second for recognition and still reports 0.
    const Case cases[] = {{"0.4 s", 6400, 0}, {"1.49 s", 23840, 1}, {"1.5 s", 24000, 2}, {"2.6 s", 41600, 3}};
    for (const auto& c : cases) {
        const std::vector<PlantedToken> tokens{{100, 1, 1, 18}, {7883, 3, 1, 18}};
        auto [status, events] = runHere(recording("r.wav", tokens, c.samples), models());
        EXPECT_EQ(status, 0) << c.name;
        ASSERT_EQ(events.size(), 1u) << c.name;
        const std::regex expected(R"(^\{"type":"transcript","text":"hello\.","seconds":)" +
                                  std::to_string(c.seconds) + R"(,"ms":[0-9]+\}$)");
        EXPECT_TRUE(std::regex_match(withoutTime(events[0]), expected)) << c.name << ": " << events[0];
    }
}

TEST_F(TranscribeMode, RoundedSecondsRoundHalfAwayFromZero) {
    EXPECT_EQ(lumenhall::Transcribe::roundedSeconds(0), 0);
    EXPECT_EQ(lumenhall::Transcribe::roundedSeconds(7999), 0);
    EXPECT_EQ(lumenhall::Transcribe::roundedSeconds(8000), 1);
    EXPECT_EQ(lumenhall::Transcribe::roundedSeconds(23999), 1);
    EXPECT_EQ(lumenhall::Transcribe::roundedSeconds(24000), 2);
}

TEST_F(TranscribeMode, AWhiteSpaceResultGivesAnEmptyText) {
    auto [status, events] = runHere(recording("blank.wav", {{400, 2, 1, 18}}, 16000), models());
    EXPECT_EQ(status, 0);
    ASSERT_EQ(events.size(), 1u);
    static const std::regex expected(R"(^\{"type":"transcript","text":"","seconds":1,"ms":[0-9]+\}$)");
    EXPECT_TRUE(std::regex_match(withoutTime(events[0]), expected)) << events[0];
}

TEST_F(TranscribeMode, AFileThatIsNotAudioIsOneErrorAndExitOne) {
    const fs::path notAudio = dir / "notes.wav";
    testsupport::writeFile(notAudio, "these are notes, not a recording\n");
    for (const fs::path& file : {notAudio, dir / "missing.wav"}) {
        auto r = runProgram({"--models", models().string(), "--transcribe", file.string()});
        EXPECT_EQ(r.exitCode, 1) << file;
        auto events = lines(r.standardOutput);
        ASSERT_EQ(events.size(), 1u) << r.standardOutput;
        EXPECT_EQ(withoutTime(events[0]),
                  R"({"type":"error","message":"this kind of recording can't be read on this Mac","fatal":true})");
        static const std::regex diagnostic(R"(^\[[0-9]+\] couldn't read )");
        bool found = false;
        for (const auto& line : lines(r.standardError))
            found = found || (std::regex_search(line, diagnostic) &&
                              line.find("couldn't read " + file.filename().string() + ": ") != std::string::npos &&
                              line.size() > line.find(": ") + 2);
        EXPECT_TRUE(found) << r.standardError;
    }
}

TEST_F(TranscribeMode, AModelsFolderThatCannotBeCreatedFailsBeforeAnything) {
    const fs::path blocked = dir / "blocked";
    testsupport::writeFile(blocked, "a file where the folder should be");
    const fs::path file = recording("talk.wav", helloWorld, 16000);
    auto r = runProgram({"--models", (blocked / "voice").string(), "--transcribe", file.string()});
    EXPECT_EQ(r.exitCode, 1);
    auto events = lines(r.standardOutput);
    ASSERT_EQ(events.size(), 1u) << r.standardOutput;
    auto j = nlohmann::json::parse(events[0]);
    EXPECT_EQ(j.at("type"), "error");
    EXPECT_EQ(j.at("fatal"), true);
    EXPECT_NE(j.at("message").get<std::string>().find("Not a directory"), std::string::npos) << events[0];
    EXPECT_EQ(r.standardError.find("couldn't read"), std::string::npos);
}

TEST_F(TranscribeMode, MissingRecogniserModelsAreOneErrorAndExitOne) {
    const fs::path file = recording("talk.wav", helloWorld, 16000);
    auto r = runProgram({"--models", (dir / "empty-models").string(), "--transcribe", file.string()});
    EXPECT_EQ(r.exitCode, 1);
    auto events = lines(r.standardOutput);
    ASSERT_EQ(events.size(), 1u) << r.standardOutput;
    auto j = nlohmann::json::parse(events[0]);
    EXPECT_EQ(j.at("type"), "error");
    EXPECT_EQ(j.at("fatal"), true);
    EXPECT_EQ(j.at("message").get<std::string>().rfind("ASR model '", 0), 0u) << events[0];
    EXPECT_NE(j.at("message").get<std::string>().find((dir / "empty-models/asr/ravavidu-devur").string()),
              std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir / "empty-models"));
}

TEST_F(TranscribeMode, AnEmptyFileValueFailsLikeAnUnreadableRecording) {
    auto r = runProgram({"--models", models().string(), "--transcribe", ""});
    EXPECT_EQ(r.exitCode, 1);
    auto events = lines(r.standardOutput);
    ASSERT_EQ(events.size(), 1u) << r.standardOutput;
    EXPECT_EQ(withoutTime(events[0]),
              R"({"type":"error","message":"this kind of recording can't be read on this Mac","fatal":true})");
}
