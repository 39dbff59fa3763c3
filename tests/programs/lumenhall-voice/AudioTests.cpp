/*
 * Tests Audio on a VirtualAudioDevice, so no sound hardware is needed. With the setup from
 * manualSetup() threading is off, and run() drives everything by hand: it alternates between
 * servicing the engine and ticking the device, which brings captured sound to the Blocks sink and
 * scheduled lines to the device's output. Device changes are likewise noticed when a test calls
 * checkDevices(). The last test leaves threading on over a real-time device, and therefore waits
 * with deadlines instead of counting buffers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/audio/AudioDevices/VirtualAudioDevice.hpp"
#include "programs/lumenhall-voice/Audio.hpp"
#include "programs/lumenhall-voice/VoiceError.hpp"
#include "tests/programs/lumenhall-voice/FakePumpClock.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/StandardStreamCapture.hpp"
#include "tests/support/TempDirectory.hpp"

using lumenhall::Audio;
using lumenhall::FilePump;
using voicefakes::FakePumpClock;
using platform::audio::VirtualAudioDevice;
using namespace std::chrono_literals;

namespace {

// Collects the blocks that Audio hands over, under a lock because they may arrive on another
// thread. The sink keeps a pointer to this object, so delivery must have ended before it goes:
// tests call stop() first, and read `all` without the lock only after that.
struct Blocks {
    std::mutex mutex;
    std::vector<std::vector<float>> all;
    Audio::Samples sink() {
        return [this](std::vector<float> b) {
            std::lock_guard lock(mutex);
            all.push_back(std::move(b));
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return all.size();
    }
};

// A buffer of 480 frames at 48000 Hz lasts 10 ms, which is the unit behind the buffer counts given
// to run().
std::shared_ptr<VirtualAudioDevice> device(bool recording = false) {
    VirtualAudioDevice::Configuration c;
    c.sampleRate = 48000;
    c.framesPerBuffer = 480;
    auto d = std::make_shared<VirtualAudioDevice>(c);
    d->setRecording(recording);
    return d;
}

// The device is shared: the test keeps its own pointer to tick it, change its identity or make it
// fail while Audio uses it.
Audio::Setup manualSetup(std::shared_ptr<VirtualAudioDevice> d, std::shared_ptr<FilePump::Clock> clock = nullptr) {
    Audio::Setup s;
    s.device = std::move(d);
    s.threaded = false;
    s.clock = std::move(clock);
    return s;
}

// Nothing else drives the engine when threading is off, so it is serviced on both sides of each
// tick: for what is waiting before the buffer, and for what the buffer brought.
void run(Audio& audio, VirtualAudioDevice& d, std::size_t buffers) {
    for (std::size_t i = 0; i < buffers; ++i) {
        audio.engine().service();
        d.tick();
        audio.engine().service();
    }
}

std::vector<nlohmann::json> events(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        // A last line without a line feed counts too: for "{}" end becomes 2 and at then 3, which
        // is past the size and ends the loop.
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

TEST(Audio, Formats) {
    EXPECT_EQ(Audio::voiceFormat(), (Audio::Format{24000, 1}));
    EXPECT_EQ(Audio::hearingFormat(), (Audio::Format{16000, 1}));
}

TEST(Audio, NothingStartsBeforeStart) {
    auto d = device();
    Audio audio(std::nullopt, false, manualSetup(d));
    EXPECT_TRUE(audio.usesMicrophone());
    EXPECT_EQ(d->startCount(), 0u);
    EXPECT_FALSE(d->lastRequest().has_value());
}

TEST(Audio, TheMicrophoneIsHeardInSixteenKilohertzBlocks) {
    auto d = device();
    d->setNearEnd(std::vector<float>(48000, 0.25f));
    Audio audio(std::nullopt, false, manualSetup(d));
    Blocks blocks;
    audio.setOnSamples(blocks.sink());
    // Capturing has to begin before start(), which is when the ducking notice is written.
    testsupport::StandardStreamCapture err(2);
    audio.start();
    ASSERT_TRUE(d->lastRequest().has_value());
    EXPECT_TRUE(d->lastRequest()->input);
    run(audio, *d, 100);
    audio.stop();
    // 100 buffers are 1 s, or 16000 samples at 16 kHz, which would fill ten blocks of 1600. Asking
    // for nine leaves room for samples still on their way.
    ASSERT_GE(blocks.size(), 9u);
    for (const auto& b : blocks.all) EXPECT_EQ(b.size(), 1600u);
    // Ducking other programs' sound has no counterpart here: said once.
    EXPECT_NE(err.text().find("ducking"), std::string::npos);
}

TEST(Audio, AnInputFileReplacesTheMicrophone) {
    testsupport::TempDirectory dir;
    testsupport::writeFloatWav(dir / "in.wav", 16000, 1, std::vector<float>(3200, 0.5f));
    auto d = device();
    // The 14 is the number of blocks expected below. Waiting until the clock holds the pump makes
    // that count exact, however fast the pump runs.
    auto clock = std::make_shared<FakePumpClock>(14);
    Audio audio(dir / "in.wav", false, manualSetup(d, clock));
    EXPECT_FALSE(audio.usesMicrophone());
    Blocks blocks;
    audio.setOnSamples(blocks.sink());
    testsupport::StandardStreamCapture err(2);
    audio.start();
    ASSERT_TRUE(clock->waitUntilHeld());
    // The engine runs for the player only: no input is opened.
    ASSERT_TRUE(d->lastRequest().has_value());
    EXPECT_FALSE(d->lastRequest()->input);
    audio.stop();
    EXPECT_EQ(err.text().find("ducking"), std::string::npos);

    ASSERT_EQ(blocks.size(), 14u);
    // Ten blocks of silence, 1 s at 16 kHz, come before the file. Its 3200 samples then fill
    // blocks 10 and 11 exactly, and silence follows.
    for (std::size_t b = 0; b < 10; ++b) EXPECT_EQ(blocks.all[b], std::vector<float>(1600, 0.0f)) << b;
    EXPECT_EQ(blocks.all[10], std::vector<float>(1600, 0.5f));
    EXPECT_EQ(blocks.all[11], std::vector<float>(1600, 0.5f));
    EXPECT_EQ(blocks.all[12], std::vector<float>(1600, 0.0f));
}

TEST(Audio, AnUnreadableInputFileFailsStart) {
    testsupport::TempDirectory dir;
    auto d = device();
    Audio audio(dir / "absent.wav", false, manualSetup(d));
    try {
        audio.start();
        FAIL() << "start succeeded";
    } catch (const zuruduve::Error& e) {
        EXPECT_NE(std::string(e.what()).find("absent.wav"), std::string::npos) << e.what();
    }
    // Stopping must also work after start() has thrown.
    audio.stop();
}

TEST(Audio, AFailingDeviceFailsStart) {
    auto d = device();
    d->failNextStart("No microphone was found");
    Audio audio(std::nullopt, false, manualSetup(d));
    EXPECT_THROW(audio.start(), platform::audio::AudioDeviceError);
    // No watching after a failed start: a device change does nothing.
    d->setIdentity("another");
    testsupport::StandardStreamCapture err(2);
    audio.engine().checkDevices();
    EXPECT_EQ(err.text().find("restarting"), std::string::npos);
    // The failed start is not counted, so 0 also shows that checkDevices() made no second attempt.
    EXPECT_EQ(d->startCount(), 0u);
}

// Plays two lines and notes the device frame at which each was reported.
std::vector<std::uint64_t> playTwoLines(bool mute, std::vector<float>& output) {
    auto d = device(true);
    Audio audio(std::nullopt, mute, manualSetup(d));
    audio.start();
    std::vector<std::uint64_t> at;
    // The fixed seed gives both calls the same noise, so the mute flag is the only difference
    // between the two runs.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    for (std::size_t n : {std::size_t(12000), std::size_t(6000)}) {
        std::vector<float> line(n);
        for (auto& v : line) v = u(rng);
        // The callback refers to locals of this function, so audio.stop() has to come before they
        // go out of scope.
        audio.player().scheduleBuffer(std::move(line), [&](bool played) {
            EXPECT_TRUE(played);
            at.push_back(d->framesProcessed());
        });
    }
    // Both lines together last 0.75 s, or 36000 device frames; 120 buffers give 57600, enough for
    // the second report to arrive.
    run(audio, *d, 120);
    audio.stop();
    output = d->takeRecordedOutput();
    return at;
}

TEST(Audio, MuteSilencesPlaybackButLinesStillPlayAndReportOnTime) {
    std::vector<float> loud, muted;
    const auto loudAt = playTwoLines(false, loud);
    const auto mutedAt = playTwoLines(true, muted);
    ASSERT_EQ(loudAt.size(), 2u);
    // Equal frame numbers show that muting changes the sound alone and not the timing, which
    // callers waiting for the end of a line depend on.
    EXPECT_EQ(mutedAt, loudAt);
    // 0.5 s and then 0.25 s of speech at 48 kHz, reported after each.
    EXPECT_GE(loudAt[0], 24000u);
    EXPECT_GE(loudAt[1], loudAt[0] + 12000u);
    float loudest = 0, mutedLoudest = 0;
    for (float v : loud) loudest = std::max(loudest, std::abs(v));
    for (float v : muted) mutedLoudest = std::max(mutedLoudest, std::abs(v));
    // The noise reaches up to 0.3, so 0.1 is a loose bound that still tells speech from silence.
    // Muted output must be exactly zero.
    EXPECT_GT(loudest, 0.1f);
    EXPECT_EQ(mutedLoudest, 0.0f);
}

TEST(Audio, ADeviceChangeRebuildsTheStream) {
    auto d = device();
    Audio audio(std::nullopt, false, manualSetup(d));
    Blocks blocks;
    audio.setOnSamples(blocks.sink());
    audio.start();
    run(audio, *d, 20);

    testsupport::StandardStreamCapture err(2);
    d->setIdentity("usb headset");
    audio.engine().checkDevices();
    const auto log = err.text();
    EXPECT_NE(log.find("] audio devices changed: restarting\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ducking"), std::string::npos);  // said once, at the first start
    // One start from audio.start() and one from the rebuild.
    EXPECT_EQ(d->startCount(), 2u);
    // The player has to be playing again after the rebuild, or lines scheduled from now on would
    // never be heard or reported.
    EXPECT_TRUE(audio.player().isPlaying());

    // Capture goes on on the new stream.
    const auto before = blocks.size();
    run(audio, *d, 40);
    // 40 buffers are 0.4 s, about four blocks of 0.1 s, so at least one new block is sure to be
    // complete.
    EXPECT_GT(blocks.size(), before);

    // A stream failure is a change too.
    d->failStream("the device went away");
    audio.engine().checkDevices();
    EXPECT_EQ(d->startCount(), 3u);
    audio.stop();
}

TEST(Audio, AFailedRebuildIsReportedAndWaitsForTheNextChange) {
    auto d = device();
    Audio audio(std::nullopt, false, manualSetup(d));
    audio.start();
    // Armed after the first start has succeeded, so that the failure hits the rebuild.
    d->failNextStart("the headset is gone");
    d->setIdentity("nothing");
    {
        // Descriptor 1 here: the failure is an event for the program's reader, while the restart
        // notice is a log line on descriptor 2. The inner scope ends the capture before the test
        // goes on.
        testsupport::StandardStreamCapture out(1);
        audio.engine().checkDevices();
        const auto lines = events(out.text());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["type"], "error");
        EXPECT_EQ(lines[0]["message"], "The microphone stopped: the headset is gone");
        EXPECT_EQ(lines[0]["fatal"], false);
    }
    EXPECT_FALSE(audio.engine().isRunning());
    audio.engine().checkDevices();  // no change, no retry
    EXPECT_FALSE(audio.engine().isRunning());

    // A new identity is what permits another attempt, and the armed failure was used up by the one
    // before.
    d->setIdentity("speakers");
    audio.engine().checkDevices();
    EXPECT_TRUE(audio.engine().isRunning());
    audio.stop();
}

TEST(Audio, StopIsIdempotentAndEndsTheWatching) {
    auto d = device();
    Audio audio(std::nullopt, false, manualSetup(d));
    audio.start();
    audio.stop();
    audio.stop();
    EXPECT_FALSE(d->isRunning());
    d->setIdentity("changed");
    audio.engine().checkDevices();
    // Still the one start from above: after stop() a changed identity no longer leads to a
    // rebuild.
    EXPECT_EQ(d->startCount(), 1u);
}

TEST(Audio, ThreadedOverTheVirtualDevice) {
    VirtualAudioDevice::Configuration c;
    c.realTime = true;
    auto d = std::make_shared<VirtualAudioDevice>(c);
    Audio::Setup setup;
    setup.device = d;
    Audio audio(std::nullopt, true, setup);
    Blocks blocks;
    audio.setOnSamples(blocks.sink());
    audio.start();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // 2400 samples are 0.1 s at the 24 kHz voice format. The callback notifies while it holds the
    // lock, so the waiting test can't return and destroy cv before the call is over.
    audio.player().scheduleBuffer(std::vector<float>(2400, 0.1f), [&](bool) {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
    }
    // The sink signals nothing, so its size is polled; the deadline turns a stalled capture into a
    // failed check and not a hang.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (blocks.size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_GE(blocks.size(), 2u);
    audio.stop();
}

}  // namespace
