// --transcribe end to end: the synthetic Parakeet set served by the fake
// hub, fetched into the models folder and recognised; the program as a
// child process, and the mode in-process for the cases that differ only in
// the audio.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "programs/lumenhall-voice/ModelPaths.hpp"
#include "programs/lumenhall-voice/Transcribe.hpp"
#include "tests/programs/lumenhall-voice/EventLines.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardStreamCapture.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "zuruduve/Repo.hpp"

using eventlines::lines;
using eventlines::withoutTime;
using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;
namespace fs = std::filesystem;

namespace {

// "hello world." at frames 2, 5, 7 and 10.
const std::vector<PlantedToken> helloWorld{{100, 2, 1, 18}, {101, 5, 2, 16}, {102, 7, 1, 20}, {7883, 10, 1, 19}};

// Every file of a set folder on the hub, under the ultra repository's paths.
void publish(testsupport::FakeHub& hub, const fs::path& set) {
    // The path comes from the model version class, so the hub serves the files where the program
    // will ask for them.
    const std::string repo = zuruduve::AsrModelVersion(zuruduve::AsrModelVersion::ultra).repo().remotePath();
    for (const auto& entry : fs::recursive_directory_iterator(set))
        if (entry.is_regular_file())
            hub.addFile(repo, fs::relative(entry.path(), set).generic_string(), testsupport::readFile(entry.path()));
}

// The synthetic model set is written once for the suite, then published to a hub of each test's
// own, so request counts start at zero. The models folder is per test too: the first run
// downloads, later runs in the same test find the set there. runProgram gives exit code, standard
// error and memory; runHere saves the child process where status and events are enough.
class TranscribeMode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new testsupport::TempDirectory("voice-transcribe");
        SyntheticParakeet::Options o;
        // U+2581 marks the start of a word, so pieces 100, 101, 102 and 7883 join to "hello
        // world.": 102 has no mark and sticks to 101. Piece 400 is a lone newline for the
        // white-space test.
        o.pieces = {{100, "\u2581hello"}, {101, "\u2581wor"}, {102, "ld"}, {7883, "."}, {400, "\n"}};
        SyntheticParakeet::write(*shared / "staged", o);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        publish(hub, *shared / "staged");
        // Nothing reaches past the fake hub.
        env.set("REGISTRY_URL", hub.baseURL()).unset("MODEL_REGISTRY_URL");
        // Tokens, proxies and the delay setting could be set in the shell that runs the tests; a
        // proxy, for one, could take the requests for the local hub elsewhere.
        env.unset("HF_TOKEN").unset("HUGGING_FACE_HUB_TOKEN").unset("HUGGINGFACEHUB_API_TOKEN");
        env.unset("https_proxy").unset("http_proxy").unset("TDT_EMISSION_DELAY_FRAMES");
    }

    // Plants the tokens in a 16 kHz mono recording; samples sets its length, so 24000 is 1.5 s.
    // Float samples avoid rounding to 16 bits.
    fs::path recording(const std::string& name, const std::vector<PlantedToken>& tokens, std::int64_t samples) {
        const auto audio = SyntheticParakeet::audio(tokens, samples);
        const fs::path path = dir / name;
        testsupport::writeAudioFile(
            path, 16000, 1, samples, [&](std::int64_t frame, int) { return audio[static_cast<std::size_t>(frame)]; },
            testsupport::AudioFileType::wavFloat());
        return path;
    }

    // This test's models folder: the set is fetched into it by the first run.
    fs::path models() const { return dir / "models"; }

    // The child has to inherit the environment set through env, or it wouldn't find the fake hub.
    testsupport::ProcessResult runProgram(const std::vector<std::string>& args) {
        return testsupport::runProcess(testsupport::programPath("lumenhall-voice"), args);
    }

    // The mode in this process: the exit status and the event lines after
    // any progress.
    std::pair<int, std::vector<std::string>> runHere(const fs::path& file, const fs::path& root);

    // Runs the mode once so that the set is on disk, and drops its events.
    void fetchTheSet() {
        auto [status, events] = runHere(recording("warm-up.wav", helloWorld, 16000), models());
        ASSERT_EQ(status, 0) << (events.empty() ? "" : events.back());
    }

    static testsupport::TempDirectory* shared;
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env;
    testsupport::TempDirectory dir{"voice-transcribe-run"};
};

testsupport::TempDirectory* TranscribeMode::shared = nullptr;

std::vector<std::string> withoutProgress(const std::string& output);

std::pair<int, std::vector<std::string>> TranscribeMode::runHere(const fs::path& file, const fs::path& root) {
    // The capture must be in place before run(), which prints its events to this process's
    // standard output, and be read while it still exists.
    testsupport::StandardStreamCapture out(1);
    const int status = lumenhall::Transcribe::run(file, lumenhall::ModelPaths{root});
    return {status, withoutProgress(out.text())};
}

// The fractions of the leading "progress" lines, which must be "words"
// events with a fraction from 0 to 1 of at most two decimals (download and
// load each report a run of their own); the lines after them stay in
// `lines`.
std::vector<double> takeProgress(std::vector<std::string>& lines) {
    // Matches the whole line, while the loop below picks lines by their prefix alone. A malformed
    // progress event is thus a test failure instead of ending the loop.
    static const std::regex progress(R"(^\{"type":"progress","t":[0-9]+,"what":"words","fraction":([0-9.e-]+)\}$)");
    std::vector<double> fractions;
    std::size_t i = 0;
    // Stops at the first other event. A progress line after the transcript therefore stays in
    // lines, where the callers' check for exactly one event catches it.
    for (; i < lines.size() && lines[i].rfind(R"({"type":"progress")", 0) == 0; ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, progress)) {
            ADD_FAILURE() << "not a words progress event: " << lines[i];
            continue;
        }
        const double f = std::stod(m[1].str());
        EXPECT_GE(f, 0.0) << lines[i];
        EXPECT_LE(f, 1.0) << lines[i];
        // Rounding to hundredths must change nothing: 0.37 passes, while 0.375 becomes 0.38 and
        // fails.
        EXPECT_DOUBLE_EQ(f, std::round(f * 100) / 100) << lines[i];
        fractions.push_back(f);
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
    return fractions;
}

std::vector<std::string> withoutProgress(const std::string& output) {
    auto out = lines(output);
    takeProgress(out);
    return out;
}

}  // namespace

TEST_F(TranscribeMode, FetchesTheSetReportingProgressThenPrintsTheTranscript) {
    const fs::path file = recording("talk.wav", helloWorld, 24000);  // 1.5 s
    auto r = runProgram({"--models", models().string(), "--transcribe", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.standardError;
    auto events = lines(r.standardOutput);
    const auto fractions = takeProgress(events);
    ASSERT_FALSE(fractions.empty()) << r.standardOutput;
    // Download and load each report their own run of fractions, so 1.0 is looked for anywhere
    // instead of at the end.
    EXPECT_NE(std::find(fractions.begin(), fractions.end(), 1.0), fractions.end()) << r.standardOutput;
    ASSERT_EQ(events.size(), 1u) << r.standardOutput;
    static const std::regex transcript(R"(^\{"type":"transcript","t":[0-9]+,"text":"hello world\.","seconds":2,"ms":[0-9]+\}$)");
    EXPECT_TRUE(std::regex_match(events[0], transcript)) << events[0];
    auto j = nlohmann::json::parse(events[0]);
    EXPECT_LE(j.at("t").get<std::int64_t>(), j.at("ms").get<std::int64_t>() + 1000);
    // Shows that the set came from the hub; Hugging Face download paths contain /resolve/.
    EXPECT_FALSE(hub.requestsMatching("/resolve/").empty());
}

TEST_F(TranscribeMode, ALaterRunUsesTheSetOnDiskWithoutTheHub) {
    fetchTheSet();
    // Counted after the fetch, so even a small check for newer files would show as an extra
    // request.
    const auto before = hub.requests().size();
    const fs::path file = recording("talk.wav", helloWorld, 16000);
    auto r = runProgram({"--models", models().string(), "--transcribe", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.standardError;
    auto events = withoutProgress(r.standardOutput);
    ASSERT_EQ(events.size(), 1u) << r.standardOutput;
    EXPECT_EQ(nlohmann::json::parse(events[0]).at("text"), "hello world.");
    EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(TranscribeMode, SecondsCountTheRecordingNotThePadding) {
    struct Case {
        const char* name;
        std::int64_t samples;
        std::int64_t seconds;
    };
    // 0.4 s is padded to one second for recognition and still reports 0.
    const Case cases[] = {{"0.4 s", 6400, 0}, {"1.49 s", 23840, 1}, {"1.5 s", 24000, 2}, {"2.6 s", 41600, 3}};
    // At 16000 samples a second, 23840 / 16000 = 1.49 gives 1 and 24000 / 16000 = 1.5 gives 2. Had
    // the padding counted, the 0.4 s case would report 1.
    for (const auto& c : cases) {
        // Frames 1 and 3 lie early enough to be heard in the 0.4 s recording as well, so one
        // expected text fits the four cases.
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
    // 8000 samples are exactly half a second. Rounding halves to even would give 0 here, while
    // 24000, or 1.5 s, gives 2 either way.
    EXPECT_EQ(lumenhall::Transcribe::roundedSeconds(8000), 1);
    EXPECT_EQ(lumenhall::Transcribe::roundedSeconds(23999), 1);
    EXPECT_EQ(lumenhall::Transcribe::roundedSeconds(24000), 2);
}

TEST_F(TranscribeMode, AWhiteSpaceResultGivesAnEmptyText) {
    // Token 400 is recognised, but its newline is trimmed away. That is still a success: a
    // transcript with empty text and exit 0, not an error.
    auto [status, events] = runHere(recording("blank.wav", {{400, 2, 1, 18}}, 16000), models());
    EXPECT_EQ(status, 0);
    ASSERT_EQ(events.size(), 1u);
    static const std::regex expected(R"(^\{"type":"transcript","text":"","seconds":1,"ms":[0-9]+\}$)");
    EXPECT_TRUE(std::regex_match(withoutTime(events[0]), expected)) << events[0];
}

TEST_F(TranscribeMode, AFileThatIsNotAudioIsOneErrorAndExitOne) {
    const fs::path notAudio = dir / "notes.wav";
    testsupport::writeFile(notAudio, "these are notes, not a recording\n");
    // One file exists but holds text, the other doesn't exist. Both must look the same on standard
    // output, and only the diagnostic names the file.
    for (const fs::path& file : {notAudio, dir / "missing.wav"}) {
        auto r = runProgram({"--models", models().string(), "--transcribe", file.string()});
        EXPECT_EQ(r.exitCode, 1) << file;
        auto events = withoutProgress(r.standardOutput);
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

// Recordings no encoder would write: no samples at all, or a header rate
// nothing records at. Each fails like any unreadable file (the diagnostic
// line, one fatal error event, exit 1), never as an empty transcript, and
// none makes the program take much memory.
TEST_F(TranscribeMode, UnusableRecordingsAreOneErrorAndExitOne) {
    // With the set on disk the runs below need no download, which keeps it out of their memory
    // peak.
    fetchTheSet();
    const fs::path flac = dir / "whole.flac";
    testsupport::writeAudioFile(
        flac, 16000, 1, 16000, [](std::int64_t i, int) { return 0.1f * std::sin(0.05f * float(i)); },
        testsupport::AudioFileType::flac16());
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A FLAC file opens with a 4-byte marker, a 4-byte block header and 34 bytes of stream
    // information, 42 in all, so the cut leaves no audio. AIFF keeps its rate as a floating-point
    // number, which is how NaN and infinity can appear; WAV keeps an integer. Resampling one hertz
    // to 16 kHz would multiply the length by 16000, which the memory limit below is there to
    // catch.
    const Case cases[] = {
        {"header-only.wav", testsupport::pcmWavImage(16000, 0)},
        {"cut-after-42-bytes.flac", testsupport::readFile(flac).substr(0, 42)},
        {"one-hertz.wav", testsupport::pcmWavImage(1, 64000)},
        {"zero-hertz.aiff", testsupport::pcmAiffImage(0, 64000)},
        {"1e9-hertz.wav", testsupport::pcmWavImage(1000000000, 64000)},
        {"1e9-hertz.aiff", testsupport::pcmAiffImage(1e9, 64000)},
        {"nan-hertz.aiff", testsupport::pcmAiffImage(std::nan(""), 64000)},
        {"infinite-hertz.aiff", testsupport::pcmAiffImage(HUGE_VAL, 64000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        testsupport::writeFile(file, c.bytes);
        auto r = runProgram({"--models", models().string(), "--transcribe", file.string()});
        EXPECT_EQ(r.exitCode, 1) << r.standardOutput;
        auto events = withoutProgress(r.standardOutput);
        ASSERT_EQ(events.size(), 1u) << r.standardOutput;
        EXPECT_EQ(withoutTime(events[0]),
                  R"({"type":"error","message":"this kind of recording can't be read on this Mac","fatal":true})");
        const std::string prefix = "couldn't read " + std::string(c.name) + ": ";
        const auto at = r.standardError.find(prefix);
        // Fatal, because the next check indexes from at, and npos would be out of range.
        ASSERT_NE(at, std::string::npos) << r.standardError;
        EXPECT_NE(r.standardError[at + prefix.size()], '\n') << r.standardError;
        // A peak of 0 would mean nothing was measured and would pass the upper limit unnoticed.
        EXPECT_GT(r.peakResidentBytes, 0);
        // 400 << 20 is 400 MiB, or 419,430,400 bytes; an emulator's own memory is added so that it
        // isn't held against the program.
        EXPECT_LT(r.peakResidentBytes, (std::int64_t(400) << 20) + testsupport::emulatorResidentBytes(testsupport::programPath("lumenhall-voice")))
            << r.peakResidentBytes;
    }
}

TEST_F(TranscribeMode, AModelsFolderThatCannotBeCreatedFailsBeforeAnything) {
    // A regular file stands where the parent folder should be, so creating voice under it fails
    // with "Not a directory".
    const fs::path blocked = dir / "blocked";
    testsupport::writeFile(blocked, "a file where the folder should be");
    const fs::path file = recording("talk.wav", helloWorld, 16000);
    auto r = runProgram({"--models", (blocked / "voice").string(), "--transcribe", file.string()});
    EXPECT_EQ(r.exitCode, 1);
    // Progress isn't stripped here: a single progress event would already break the count, since
    // the run must fail before fetching the set or reading the recording.
    auto events = lines(r.standardOutput);
    ASSERT_EQ(events.size(), 1u) << r.standardOutput;
    auto j = nlohmann::json::parse(events[0]);
    EXPECT_EQ(j.at("type"), "error");
    EXPECT_EQ(j.at("fatal"), true);
    EXPECT_NE(j.at("message").get<std::string>().find("Not a directory"), std::string::npos) << events[0];
    EXPECT_EQ(r.standardError.find("couldn't read"), std::string::npos);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(TranscribeMode, AHubWithoutTheSetIsOneErrorAndExitOne) {
    testsupport::FakeHub empty;
    // Replaces the address from SetUp, so the program asks a hub that has no files. This has to
    // precede runProgram.
    env.set("REGISTRY_URL", empty.baseURL());
    const fs::path file = recording("talk.wav", helloWorld, 16000);
    auto r = runProgram({"--models", (dir / "empty-models").string(), "--transcribe", file.string()});
    EXPECT_EQ(r.exitCode, 1);
    auto events = withoutProgress(r.standardOutput);
    ASSERT_EQ(events.size(), 1u) << r.standardOutput;
    auto j = nlohmann::json::parse(events[0]);
    EXPECT_EQ(j.at("type"), "error");
    EXPECT_EQ(j.at("fatal"), true);
    EXPECT_FALSE(j.at("message").get<std::string>().empty());
    // Tells this failure from the blocked folder: the folder was created and the hub was asked,
    // and the recording isn't blamed on standard error.
    EXPECT_FALSE(empty.requests().empty());
    EXPECT_TRUE(fs::is_directory(dir / "empty-models"));
    EXPECT_EQ(r.standardError.find("couldn't read"), std::string::npos);
}

// An empty value still counts as a given file, so this ends in the recording's error event and
// exit 1, not in a complaint about the options. Progress may come first and is stripped.
TEST_F(TranscribeMode, AnEmptyFileValueFailsLikeAnUnreadableRecording) {
    auto r = runProgram({"--models", models().string(), "--transcribe", ""});
    EXPECT_EQ(r.exitCode, 1);
    auto events = withoutProgress(r.standardOutput);
    ASSERT_EQ(events.size(), 1u) << r.standardOutput;
    EXPECT_EQ(withoutTime(events[0]),
              R"({"type":"error","message":"this kind of recording can't be read on this Mac","fatal":true})");
}
