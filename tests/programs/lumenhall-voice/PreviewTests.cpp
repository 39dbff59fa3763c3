// The --say mode in-process over a synthesiser of the test's own and the
// virtual output device: the events around preparing and playing, and every
// way the mode fails.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/AudioDevices/VirtualAudioDevice.hpp"
#include "programs/lumenhall-voice/ModelPreparation.hpp"
#include "programs/lumenhall-voice/Preview.hpp"
#include "tests/programs/lumenhall-voice/EventLines.hpp"
#include "tests/programs/lumenhall-voice/VoiceFakes.hpp"
#include "tests/support/StandardStreamCapture.hpp"

using lumenhall::ModelPaths;
using lumenhall::Synthesiser;
using platform::audio::VirtualAudioDevice;
namespace Preview = lumenhall::Preview;

namespace {

using eventlines::lines;
using eventlines::withoutTime;

// What the fake was asked, shared with the test after the mode let it go.
struct Calls {
    // Set by the factory in SayMode::run, not by the fake. An empty folder after a run therefore
    // proves that the mode never asked for a synthesiser, and the refusal tests rely on that.
    std::filesystem::path folder;
    std::string madeWithVoice, spokenText, spokenVoice;
    std::set<std::string> preparedVoices;
    float speed = 0;
};

// Stands in for the real synthesiser. Each call notes its arguments before it may throw, so a test
// can see what was asked even when the call failed. The notes go into the shared Calls, because
// the mode owns this object and the test cannot reach it afterwards.
class FakeSynthesiser final : public Synthesiser {
public:
    FakeSynthesiser(std::shared_ptr<Calls> calls, std::vector<float> sound) : calls_(calls), sound_(std::move(sound)) {}
    // Empty means the call succeeds. Any other text is thrown as a std::runtime_error, and the
    // tests expect that very text as the message of the error event.
    std::string prepareFails, synthesisFails;

    void prepare(const std::set<std::string>& voices) override {
        calls_->preparedVoices = voices;
        if (!prepareFails.empty()) throw std::runtime_error(prepareFails);
    }
    std::vector<float> synthesize(const std::string& text, const std::string& voice, float speed) override {
        calls_->spokenText = text;
        calls_->spokenVoice = voice;
        calls_->speed = speed;
        if (!synthesisFails.empty()) throw std::runtime_error(synthesisFails);
        return sound_;
    }

private:
    std::shared_ptr<Calls> calls_;
    std::vector<float> sound_;
};

// 0.3 s of a 440 Hz tone at 24 kHz.
std::vector<float> tone() {
    // 7200 samples are 0.3 s times 24000 samples a second. The first test compares the recorded
    // length with this count.
    std::vector<float> s(7200);
    // The peak of 0.5 stays clear of full scale, so the loudness check can notice a gain change in
    // either direction.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * double(i) / 24000));
    return s;
}

struct SayRun {
    int status;
    std::vector<std::string> events;
};

// Runs the mode inside the test process with a fake synthesiser and a virtual device. A test keeps
// its own pointer to the device and reads `calls` after run() returns.
class SayMode : public ::testing::Test {
protected:
    std::shared_ptr<VirtualAudioDevice> realTimeDevice() {
        VirtualAudioDevice::Configuration c;
        // In real time the device plays on its own while run() waits for the end. Without it
        // nothing moves the stream, which the watchdog test uses on purpose.
        c.realTime = true;
        auto d = std::make_shared<VirtualAudioDevice>(c);
        // takeRecordedOutput in the first test needs recording switched on before anything plays.
        d->setRecording(true);
        return d;
    }

    SayRun run(std::shared_ptr<VirtualAudioDevice> device, std::vector<float> sound,
            std::function<void(FakeSynthesiser&)> adjust = nullptr,
            std::chrono::milliseconds slack = std::chrono::milliseconds(5000), const std::string& voice = "bf_emma") {
        Preview::Setup setup;
        setup.device = std::move(device);
        setup.playbackSlack = slack;
        // Everything but the sound is captured by reference, which holds because `setup` does not
        // outlive this function. The lambda's own `voice` hides the outer one, so madeWithVoice is
        // what the mode passed in and not merely what the test asked for.
        setup.synthesiser = [&, sound](const std::filesystem::path& folder, const std::string& voice) {
            calls->folder = folder;
            calls->madeWithVoice = voice;
            auto s = std::make_unique<FakeSynthesiser>(calls, sound);
            // The fake is adjusted before the mode gets it, so a failure set here already applies
            // to the first prepare(). A null `adjust` tests false and is skipped.
            if (adjust) adjust(*s);
            return s;
        };
        // The events go to descriptor 1, so the capture has to start before the mode runs and be
        // read after it returns.
        testsupport::StandardStreamCapture out(1);
        const int status = Preview::run("Hello there.", voice, ModelPaths{"/models"}, setup);
        return {status, lines(out.text())};
    }

    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

}  // namespace

// The good path: both progress events, then "said" with exit status 0, and the device must have
// played the whole sound by then.
TEST_F(SayMode, PreparesSpeaksPlaysToTheEndThenSaysSaid) {
    auto device = realTimeDevice();
    const auto sound = tone();
    auto r = run(device, sound);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(withoutTime(r.events[0]), R"({"type":"progress","what":"voices","fraction":0})");
    EXPECT_EQ(withoutTime(r.events[1]), R"({"type":"progress","what":"voices","fraction":1})");
    // The milliseconds depend on the run, so just their shape is checked. withoutTime has already
    // taken out the "t" field.
    static const std::regex said(R"(^\{"type":"said","ms":[0-9]+\}$)");
    EXPECT_TRUE(std::regex_match(withoutTime(r.events[2]), said)) << r.events[2];

    EXPECT_EQ(calls->folder, std::filesystem::path("/models/kokoro"));
    EXPECT_EQ(calls->madeWithVoice, "bf_emma");
    EXPECT_EQ(calls->preparedVoices, std::set<std::string>{"bf_emma"});
    EXPECT_EQ(calls->spokenText, "Hello there.");
    EXPECT_EQ(calls->spokenVoice, "bf_emma");
    EXPECT_EQ(calls->speed, 1.0f);

    // By the time "said" is written the whole tone has gone out, at the
    // device's 48 kHz: twice the samples, as loud as it was made.
    const auto played = device->takeRecordedOutput();
    // Starting `first` at the size means "nothing loud found". A silent recording then stops at
    // the ASSERT_LT below instead of reaching the subtraction.
    std::size_t first = played.size(), last = 0;
    float loudest = 0;
    for (std::size_t i = 0; i < played.size(); ++i) {
        // The threshold leaves out the silence before and after the tone. Zero crossings inside
        // the tone fall below it too, but they do not matter because just the outermost loud
        // samples count.
        if (std::abs(played[i]) > 0.05f) {
            first = std::min(first, i);
            last = i;
        }
        loudest = std::max(loudest, std::abs(played[i]));
    }
    ASSERT_LT(first, played.size());
    // 7200 samples at 24 kHz become 14400 at 48 kHz, so the loud span must be at least 14200. The
    // 200 allow for the quiet edges of the sine.
    EXPECT_GE(last - first, 2 * sound.size() - 200);
    EXPECT_NEAR(loudest, 0.5f, 0.05f);
}

// Of the versions listed, macOS 26.4 and 26.5 are refused, while the older 26.3 and 25.5 pass, as
// do 26.6 and Linux. A plain "below 26.6" comparison would break this table.
TEST_F(SayMode, TheSystemVersionGateIsTheOneOfModelPreparation) {
    struct Case {
        int major, minor;
        const char* name;
        bool refused;
    };
    for (const Case c : {Case{26, 4, "macOS", true}, Case{26, 5, "macOS", true}, Case{26, 6, "macOS", false},
                         Case{26, 3, "macOS", false}, Case{25, 5, "macOS", false}, Case{0, 0, "Linux", false}}) {
        *calls = Calls{};
        // Must stay in scope for both the direct question to naturalVoicesWork and the run below,
        // so that the two are held to the same answer.
        voicefakes::SystemVersion system(c.major, c.minor, c.name);
        EXPECT_EQ(lumenhall::Models::naturalVoicesWork(), !c.refused) << c.major << "." << c.minor;
        auto r = run(realTimeDevice(), tone());
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << c.minor;
            // The refusal comes before any progress event, so the error is the sole line.
            ASSERT_EQ(r.events.size(), 1u) << c.minor;
            EXPECT_EQ(withoutTime(r.events[0]),
                      R"({"type":"error","message":"Natural voices need macOS 26.6 or newer.","fatal":true})");
            EXPECT_TRUE(calls->folder.empty()) << "no synthesiser is made";
        } else {
            EXPECT_EQ(r.status, 0) << c.major << "." << c.minor;
            EXPECT_EQ(calls->spokenText, "Hello there.") << c.major << "." << c.minor;
        }
    }
}

// prepare() throws after fraction 0 was written, so fraction 1 never appears and the error is the
// second event. The empty spokenText shows that synthesize() was not reached.
TEST_F(SayMode, AVoiceThatCannotBeHadIsTheSynthesisersMessageAfterTheFirstProgress) {
    auto r = run(realTimeDevice(), tone(), [](FakeSynthesiser& s) { s.prepareFails = "no voice called bf_emma"; });
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(withoutTime(r.events[0]), R"({"type":"progress","what":"voices","fraction":0})");
    EXPECT_EQ(withoutTime(r.events[1]), R"({"type":"error","message":"no voice called bf_emma","fatal":true})");
    EXPECT_TRUE(calls->spokenText.empty());
}

// Two names hold a slash and one a space. Each is refused after one event but before the factory
// is called, so no synthesiser sees the name.
TEST_F(SayMode, AVoiceNameThatIsNoNameIsRefusedBeforeAnythingIsMade) {
    for (const std::string voice : {"../af_heart", "af heart", "a/b"}) {
        *calls = Calls{};
        auto r = run(realTimeDevice(), tone(), nullptr, std::chrono::milliseconds(5000), voice);
        EXPECT_EQ(r.status, 1) << voice;
        ASSERT_EQ(r.events.size(), 2u) << voice;
        // The name is spliced into the expected JSON as it stands. A new case with a quote or
        // backslash would have to be escaped here.
        EXPECT_EQ(withoutTime(r.events[1]), R"({"type":"error","message":"RaveziVud download failed: Invalid voice name: )" +
                                                voice + R"(","fatal":true})");
        EXPECT_TRUE(calls->folder.empty()) << "no synthesiser is made for " << voice;
    }
}

// Preparation has succeeded by the time synthesize() throws, so fraction 1 comes before the error.
TEST_F(SayMode, AFailedSynthesisIsOneErrorAfterBothProgressEvents) {
    auto r = run(realTimeDevice(), tone(), [](FakeSynthesiser& s) { s.synthesisFails = "the decoder stage failed"; });
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(withoutTime(r.events[1]), R"({"type":"progress","what":"voices","fraction":1})");
    EXPECT_EQ(withoutTime(r.events[2]), R"({"type":"error","message":"the decoder stage failed","fatal":true})");
}

// An empty result from synthesize() counts as a failure of its own. It is caught before the output
// is opened, hence the start count of zero.
TEST_F(SayMode, NoSamplesIsCouldntMakeTheSoundAndNothingPlays) {
    auto device = realTimeDevice();
    auto r = run(device, {});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(withoutTime(r.events[2]), R"({"type":"error","message":"couldn't make the sound","fatal":true})");
    EXPECT_EQ(device->startCount(), 0u);
}

TEST_F(SayMode, AnOutputThatWillNotStartIsOneError) {
    auto device = realTimeDevice();
    // The device's own text is expected back as the error message. Synthesis has already
    // succeeded, so both progress events come first.
    device->failNextStart("no output device");
    auto r = run(device, tone());
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(withoutTime(r.events[2]), R"({"type":"error","message":"no output device","fatal":true})");
}

TEST_F(SayMode, PlaybackThatNeverFinishesIsCutOffByTheWatchdog) {
    // Not real time and never ticked: the stream opens but nothing plays.
    auto device = std::make_shared<VirtualAudioDevice>();
    // The short slack keeps the test quick, because this run can end only by timing out; the
    // default would add five seconds.
    auto r = run(device, tone(), nullptr, std::chrono::milliseconds(50));
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(withoutTime(r.events[2]), R"({"type":"error","message":"the sound didn't finish playing","fatal":true})");
    // Giving up must also stop the device, not just report the error.
    EXPECT_FALSE(device->isRunning());
}
