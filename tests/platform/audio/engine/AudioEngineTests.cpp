/*
 * Drives AudioEngine against a virtual device and checks capture, playback, completion reports,
 * restarts and device changes. Three rates meet here: the player takes buffers at 24 kHz, the
 * device runs at 48 kHz, and captured blocks arrive at 16 kHz. The first tests advance the device
 * themselves through Rig, so events can be compared in exact device frames; the threaded ones
 * build the engine directly and wait for results with a time limit. A scheduled buffer's callback
 * gets true once it has played and false when it was dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "EngineTestKit.hpp"
#include "platform/audio/AudioEngine.hpp"

using namespace enginetest;
using namespace std::chrono_literals;
using platform::audio::AudioDeviceError;

namespace {

// 480 frames at 48 kHz last 10 ms, so rig.run(100) stands for one second in the tests below.
VirtualAudioDevice::Configuration recordingDevice(unsigned outputChannels = 2) {
    VirtualAudioDevice::Configuration c;
    c.sampleRate = 48000;
    c.framesPerBuffer = 480;
    c.outputChannels = outputChannels;
    return c;
}

// Zero crossings from negative to positive.
std::size_t risingCrossings(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from + 1; i < to && i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) ++n;
    return n;
}

TEST(AudioEngineCapture, DeliversWholeBlocksOfTheInputAtSixteenKilohertz) {
    Rig rig(recordingDevice(), manual(true, false));
    rig.device->setNearEnd(sine(440, 48000, 96000));
    rig.engine->start();
    rig.run(200);  // 2 s

    {
        std::lock_guard lock(rig.mutex);
        // Two seconds make 32000 samples, or 20 blocks of 1600. One fewer is accepted, since
        // samples still inside the converter can keep the last block from filling.
        ASSERT_GE(rig.blocks.size(), 19u);
        for (const auto& b : rig.blocks) EXPECT_EQ(b.size(), 1600u);
    }
    // In order and continuous: the blocks put together are the input's sine
    // at the new rate, sample for sample.
    const auto got = rig.captured();
    // Starts at phase zero like the input, so delay counts as an error too: a shift of one sample
    // would already differ by up to about 0.086, far above the limit.
    const auto ideal = sine(440, 16000, got.size());
    double worst = 0;
    // Skips the first 400 samples, 25 ms, where the converter's filter is still filling.
    for (std::size_t i = 400; i < got.size(); ++i) worst = std::max(worst, double(std::abs(got[i] - ideal[i])));
    EXPECT_LT(worst, 5e-3);
}

TEST(AudioEngineCapture, TheCancellerLeavesTheNearEndAloneWhileNothingPlays) {
    Rig rig(recordingDevice(), manual(true, true));
    rig.device->setNearEnd(sine(440, 48000, 48000 * 3));
    rig.engine->start();
    // The player runs with nothing scheduled, so the canceller is active but has only silence to
    // work against.
    rig.engine->player().play();
    rig.run(300);
    const auto got = rig.captured();
    ASSERT_GE(got.size(), 16000u * 2);
    // Measures the second second only, which gives the canceller time to settle. The level may be
    // 30 percent off either way.
    const double level = rms(got, 16000, 32000);
    EXPECT_GT(level, 0.5 / std::sqrt(2.0) * 0.7);
    EXPECT_LT(level, 0.5 / std::sqrt(2.0) * 1.3);
}

TEST(AudioEngineCapture, PlaybackOnlyOpensNoInput) {
    Rig rig(recordingDevice(), manual(false, false));
    rig.engine->start();
    // Looks at what was asked of the device, because an input that was opened and then ignored
    // would yield no blocks either.
    ASSERT_TRUE(rig.device->lastRequest().has_value());
    EXPECT_FALSE(rig.device->lastRequest()->input);
    EXPECT_TRUE(rig.device->lastRequest()->output);
    EXPECT_EQ(rig.engine->format().inputChannels, 0u);
    rig.run(50);
    EXPECT_TRUE(rig.captured().empty());
}

// Both vectors grow in the same callback, so entry i of one belongs to entry i of the other.
struct Played {
    std::vector<std::pair<int, bool>> order;  // (buffer, played back)
    std::vector<std::uint64_t> frameAt;       // device frames when each came
};

TEST(AudioEnginePlayer, PlaysTheBufferAtTheDeviceRateAndReportsItAfterItsLastSample) {
    Rig rig(recordingDevice());
    rig.device->setRecording(true);
    rig.engine->start();
    rig.engine->player().play();
    Played played;
    // 6000 samples at 24 kHz last 0.25 s, which is 12000 device frames and 75 periods of 300 Hz. A
    // wrong rate would change the length, a wrong pitch the number of crossings.
    rig.engine->player().scheduleBuffer(sine(300, 24000, 6000, 0.4f), [&](bool ok) {
        played.order.push_back({1, ok});
        played.frameAt.push_back(rig.device->framesProcessed());
    });
    rig.run(60);
    const auto out = rig.device->takeRecordedOutput();

    ASSERT_EQ(played.order.size(), 1u);
    EXPECT_TRUE(played.order[0].second);
    std::size_t start = 0;
    while (start < out.size() && std::abs(out[start]) < 1e-2f) ++start;
    const std::size_t end = endOfSound(out, 1e-2f);
    ASSERT_LT(start, end);
    EXPECT_NEAR(double(end - start), 12000.0, 30.0);  // 0.25 s at 48 kHz
    EXPECT_NEAR(double(risingCrossings(out, start, end)), 75.0, 1.0);
    // Leaves out 500 frames at either end, where the tone starts and stops, to measure the steady
    // level.
    EXPECT_NEAR(rms(out, start + 500, end - 500), 0.4 / std::sqrt(2.0), 0.01);
    // Reported once the device has taken its last sample, within a buffer.
    EXPECT_GE(played.frameAt[0] + 2, end);
    // One device buffer of 480 frames plus 64 frames of slack.
    EXPECT_LE(played.frameAt[0], end + 480 + 64);
}

TEST(AudioEnginePlayer, BuffersPlayBackToBackAndCompleteInOrder) {
    Rig rig(recordingDevice());
    rig.device->setRecording(true);
    rig.engine->start();
    rig.engine->player().play();
    Played played;
    // The buffers hold 2400, 4800 and 7200 samples, 14400 in all or 28800 device frames. Each
    // contains whole periods of 250 Hz, 25 in the first, so the tone runs smoothly across the
    // joins and a gap stands out.
    for (int id : {1, 2, 3})
        rig.engine->player().scheduleBuffer(sine(250, 24000, 2400 * static_cast<std::size_t>(id), 0.4f),
                                            [&, id](bool ok) {
                                                played.order.push_back({id, ok});
                                                played.frameAt.push_back(rig.device->framesProcessed());
                                            });
    rig.run(100);
    const auto out = rig.device->takeRecordedOutput();
    ASSERT_EQ(played.order.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(played.order[static_cast<std::size_t>(i)], std::make_pair(i + 1, true));
    EXPECT_LT(played.frameAt[0], played.frameAt[1]);
    EXPECT_LT(played.frameAt[1], played.frameAt[2]);

    // No gap between the buffers: no stretch of silence inside the sound.
    std::size_t start = 0;
    while (start < out.size() && std::abs(out[start]) < 1e-2f) ++start;
    const std::size_t end = endOfSound(out, 1e-2f);
    EXPECT_NEAR(double(end - start), 28800.0, 60.0);  // 0.6 s in all
    std::size_t quiet = 0, longest = 0;
    // Finds the longest run of near silence. The tone moves by about 0.013 a frame where it
    // crosses zero, so a crossing gives hardly more than one quiet sample and a run of 8 means a
    // hole.
    for (std::size_t i = start; i < end; ++i) {
        quiet = std::abs(out[i]) < 1e-3f ? quiet + 1 : 0;
        longest = std::max(longest, quiet);
    }
    EXPECT_LT(longest, 8u);
}

TEST(AudioEnginePlayer, MutingSilencesTheOutputButKeepsTheCompletionsOnTime) {
    // Plays the same two noise buffers on a fresh rig, so volume is the only difference between
    // runs, and returns the device frame of each completion.
    auto runOnce = [](float volume, std::vector<float>& out) {
        Rig rig(recordingDevice());
        rig.device->setRecording(true);
        rig.engine->setOutputVolume(volume);
        rig.engine->start();
        rig.engine->player().play();
        std::vector<std::uint64_t> at;
        for (std::size_t n : {std::size_t(4800), std::size_t(7200)})
            rig.engine->player().scheduleBuffer(noise(n, 3), [&](bool ok) {
                EXPECT_TRUE(ok);
                at.push_back(rig.device->framesProcessed());
            });
        rig.run(80);
        out = rig.device->takeRecordedOutput();
        return at;
    };
    std::vector<float> loud, muted;
    const auto loudAt = runOnce(1.0f, loud);
    const auto mutedAt = runOnce(0.0f, muted);
    ASSERT_EQ(loudAt.size(), 2u);
    // Equality can be exact because device time moves only through run. Completions have to follow
    // the frames played and not the sound heard.
    EXPECT_EQ(mutedAt, loudAt);
    EXPECT_GT(endOfSound(loud), 0u);
    // With a threshold of zero even the faintest sample would count, so the muted output must be
    // exactly zero.
    EXPECT_EQ(endOfSound(muted, 0.0f), 0u);
}

TEST(AudioEnginePlayer, StopDropsEverythingAtOnceAndReportsItNotPlayed) {
    Rig rig(recordingDevice());
    rig.device->setRecording(true);
    rig.engine->start();
    rig.engine->player().play();
    std::vector<std::pair<int, bool>> calls;
    rig.engine->player().scheduleBuffer(sine(300, 24000, 24000), [&](bool ok) { calls.push_back({1, ok}); });
    rig.engine->player().scheduleBuffer(sine(300, 24000, 24000), [&](bool ok) { calls.push_back({2, ok}); });
    // 0.2 s into a first buffer of one second, so neither buffer can have finished.
    rig.run(20);
    // Taking the recording also clears it, so the next look covers only what came after stop.
    ASSERT_GT(endOfSound(rig.device->takeRecordedOutput()), 0u);
    rig.engine->player().stop();
    // Checked with no run in between: stop itself has to report the buffers, in the order they
    // were scheduled.
    EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}}));
    EXPECT_FALSE(rig.engine->player().isPlaying());
    rig.run(20);
    EXPECT_EQ(endOfSound(rig.device->takeRecordedOutput(), 0.0f), 0u);  // silent from the next buffer on

    // Playing again starts fresh with new buffers; the dropped ones never report again.
    rig.engine->player().play();
    rig.engine->player().scheduleBuffer(sine(300, 24000, 2400), [&](bool ok) { calls.push_back({3, ok}); });
    rig.run(30);
    EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {3, true}}));
    EXPECT_GT(endOfSound(rig.device->takeRecordedOutput()), 0u);
}

TEST(AudioEnginePlayer, BuffersWaitUntilThePlayerPlays) {
    Rig rig(recordingDevice());
    rig.device->setRecording(true);
    int done = 0;
    // Adds 1 for a played buffer and 100 for a dropped one, so a total of 1 means exactly one
    // played and none dropped.
    rig.engine->player().scheduleBuffer(sine(300, 24000, 2400), [&](bool ok) { done += ok ? 1 : 100; });
    // Starting the engine doesn't start the player; the buffer has to stay queued, neither played
    // nor reported.
    rig.engine->start();
    rig.run(30);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(endOfSound(rig.device->takeRecordedOutput(), 0.0f), 0u);
    rig.engine->player().play();
    rig.run(30);
    EXPECT_EQ(done, 1);
}

TEST(AudioEnginePlayer, AnEmptyBufferCompletesToo) {
    Rig rig(recordingDevice());
    rig.engine->start();
    rig.engine->player().play();
    int done = 0;
    // There is no last sample to wait for, yet the report must still come, or a caller waiting for
    // it would wait forever.
    rig.engine->player().scheduleBuffer({}, [&](bool ok) { done += ok ? 1 : 100; });
    rig.run(30);
    EXPECT_EQ(done, 1);
}

TEST(AudioEnginePlayer, ReportedLatencyDelaysTheCompletion) {
    // Returns the device frame at which a 0.1 s buffer is reported, or 0 if the report never came;
    // the assertion below rules that out before the two times are subtracted.
    auto frameOfCompletion = [](double outputLatency) {
        auto device = recordingDevice();
        device.outputLatency = outputLatency;
        Rig rig(device);
        rig.engine->start();
        rig.engine->player().play();
        std::uint64_t at = 0;
        rig.engine->player().scheduleBuffer(noise(2400, 1), [&](bool) { at = rig.device->framesProcessed(); });
        rig.run(60);
        return at;
    };
    const auto prompt = frameOfCompletion(0);
    const auto late = frameOfCompletion(0.1);
    ASSERT_GT(prompt, 0u);
    // 0.1 s is 4800 device frames. The tolerance is one buffer, since device time moves in steps
    // of 480.
    EXPECT_NEAR(double(late - prompt), 4800.0, 480.0);
}

TEST(AudioEngine, StoppingDropsThePlayersBuffersAndStartingAgainWorks) {
    Rig rig(recordingDevice());
    rig.engine->start();
    rig.engine->player().play();
    std::vector<bool> calls;
    // Two seconds of sound against the 50 ms run below, so the buffer is still playing when the
    // engine stops.
    rig.engine->player().scheduleBuffer(noise(48000, 2), [&](bool ok) { calls.push_back(ok); });
    rig.run(5);
    rig.engine->stop();
    EXPECT_EQ(calls, std::vector<bool>{false});
    EXPECT_FALSE(rig.engine->isRunning());
    EXPECT_FALSE(rig.device->isRunning());
    rig.engine->stop();  // idempotent

    rig.engine->start();
    EXPECT_EQ(rig.device->startCount(), 2u);
    // There is no second play(): the player's playing state outlasts a stop of the engine, and
    // only its buffers are lost.
    rig.engine->player().scheduleBuffer(noise(2400, 2), [&](bool ok) { calls.push_back(ok); });
    rig.run(30);
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));
}

TEST(AudioEngine, AFailedStartLeavesTheEngineStopped) {
    Rig rig(recordingDevice());
    // Affects one start only. The second attempt below has to succeed with no cleanup by the
    // caller.
    rig.device->failNextStart("no such device");
    try {
        rig.engine->start();
        FAIL() << "start succeeded";
    } catch (const AudioDeviceError& e) {
        EXPECT_STREQ(e.what(), "no such device");
    }
    EXPECT_FALSE(rig.engine->isRunning());
    rig.engine->start();
    EXPECT_TRUE(rig.engine->isRunning());
}

TEST(AudioEngine, ReportsDeviceChangesAndStreamFailures) {
    Rig rig(recordingDevice());
    std::vector<std::string> reasons;
    rig.engine->setConfigurationChangeHandler([&](const std::string& r) { reasons.push_back(r); });
    rig.engine->start();
    // Nothing has changed since start, so the first check must not mistake the current device for
    // a new one.
    rig.engine->checkDevices();
    EXPECT_TRUE(reasons.empty());

    rig.device->setIdentity("usb headset");
    rig.engine->checkDevices();
    rig.engine->checkDevices();  // once per change
    ASSERT_EQ(reasons.size(), 1u);

    // The identity stays the same here; a failed stream is a reason of its own, and its message
    // reaches the handler unchanged.
    rig.device->failStream("the device went away");
    rig.engine->checkDevices();
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[1], "the device went away");

    // Watching goes on while stopped: a failed restart waits for the next change.
    rig.engine->stop();
    rig.device->setIdentity("speakers");
    rig.engine->checkDevices();
    EXPECT_EQ(reasons.size(), 3u);

    // Once the handler is removed, a further change goes unreported.
    rig.engine->setConfigurationChangeHandler(nullptr);
    rig.device->setIdentity("again");
    rig.engine->checkDevices();
    EXPECT_EQ(reasons.size(), 3u);
}

TEST(AudioEngine, AHandlerCanRebuildTheStream) {
    Rig rig(recordingDevice());
    // Runs inside checkDevices, so the engine must not hold a lock there that stop or start needs,
    // or this would deadlock.
    rig.engine->setConfigurationChangeHandler([&](const std::string&) {
        rig.engine->stop();
        rig.engine->start();
    });
    rig.engine->start();
    rig.device->failStream("gone");
    EXPECT_FALSE(rig.device->tick());  // the failed stream no longer calls back
    rig.engine->checkDevices();
    EXPECT_EQ(rig.device->startCount(), 2u);
    EXPECT_TRUE(rig.device->tick());
}

// ---- with threads ----

VirtualAudioDevice::Configuration realTimeDevice() {
    VirtualAudioDevice::Configuration c;
    c.realTime = true;
    c.framesPerBuffer = 480;
    return c;
}

// Polls p every 5 ms and returns false once the limit has passed. The limit is generous for a
// loaded machine, and a condition that is met costs little more than its own delay. The steady
// clock keeps changes of the system time out of it.
template <class Predicate>
bool waitFor(Predicate p, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(AudioEngineThreaded, CapturesAndPlaysOnItsOwnThreads) {
    AudioEngineConfiguration c;
    auto device = std::make_shared<VirtualAudioDevice>(realTimeDevice());
    AudioEngine engine(device, c);
    // Atomic because the samples handler runs on another thread than the check that reads it.
    std::atomic<int> blocks{0};
    engine.setSamplesHandler([&](std::vector<float> b) {
        EXPECT_EQ(b.size(), 1600u);
        ++blocks;
    });
    engine.start();
    engine.player().play();
    std::promise<bool> done;
    // A promise takes one value only, so a second report for the same buffer would throw here.
    engine.player().scheduleBuffer(noise(2400, 1), [&](bool ok) { done.set_value(ok); });
    // Asking for the future this late is fine: a value that was already set is kept for it.
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(waitFor([&] { return blocks.load() >= 3; }));
    engine.stop();
    EXPECT_FALSE(device->isRunning());
}

// A device that calls back faster than the worker runs (a real-time device
// catching up on a loaded machine does) must not keep the worker from
// filling the output and reporting the line played.
TEST(AudioEngineThreaded, CallbacksFasterThanTheWorkerStillLetItService) {
    auto device = std::make_shared<VirtualAudioDevice>(VirtualAudioDevice::Configuration{});
    AudioEngine engine(device, AudioEngineConfiguration{});
    engine.start();
    engine.player().play();
    std::atomic<bool> finished{false}, playedBack{false};
    engine.player().scheduleBuffer(noise(2400, 3), [&](bool ok) {
        // Set after playedBack, so whoever sees finished also sees the final result.
        playedBack = ok;
        finished = true;
    });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!finished && std::chrono::steady_clock::now() < until) device->tick();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(playedBack);
    engine.stop();
}

TEST(AudioEngineThreaded, StartAndStopFromManyThreadsAreSerialised) {
    auto device = std::make_shared<VirtualAudioDevice>(realTimeDevice());
    AudioEngine engine(device, AudioEngineConfiguration{});
    engine.player().play();
    std::atomic<int> completions{0};
    std::vector<std::thread> threads;
    // 4 threads with 25 rounds each schedule 100 buffers. Adding t to i makes neighbouring threads
    // begin with opposite calls, so starts and stops collide.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if ((i + t) % 2 == 0)
                    engine.start();
                else
                    engine.stop();
                engine.player().scheduleBuffer(noise(240, static_cast<unsigned>(i)), [&](bool) { ++completions; });
            }
        });
    }
    for (auto& th : threads) th.join();
    // The threads finish in any order and may leave the engine running; this last stop settles the
    // state checked next.
    engine.stop();
    EXPECT_FALSE(device->isRunning());
    EXPECT_FALSE(engine.isRunning());
    // Buffers scheduled while stopped wait for a start; stopping the player
    // drops them, so now every buffer has reported or soon will.
    engine.player().stop();
    // Played or dropped, each buffer counts once. Reports may still be on their way from another
    // thread, hence the wait.
    EXPECT_TRUE(waitFor([&] { return completions.load() == 100; }));
}

TEST(AudioEngineThreaded, AStreamFailureRestartsThroughTheHandler) {
    AudioEngineConfiguration c;
    // A short interval lets the engine notice changes soon by itself; this test never calls
    // checkDevices.
    c.devicePollInterval = 20ms;
    auto device = std::make_shared<VirtualAudioDevice>(realTimeDevice());
    AudioEngine engine(device, c);
    std::atomic<int> changes{0};
    // Called from the engine's own watching and not from the test thread, so stop must not wait
    // for the very thread it is called on.
    engine.setConfigurationChangeHandler([&](const std::string&) {
        ++changes;
        engine.stop();
        engine.start();
    });
    engine.start();
    device->failStream("unplugged");
    // The first start was the test's own, the second is the handler's.
    EXPECT_TRUE(waitFor([&] { return device->startCount() == 2; }));
    // One failure gives one report, however many polls pass meanwhile.
    EXPECT_EQ(changes.load(), 1);
    device->setIdentity("new default");
    EXPECT_TRUE(waitFor([&] { return device->startCount() == 3; }));
    // Removed before the stop, so that a late report can't start the engine again.
    engine.setConfigurationChangeHandler(nullptr);
    engine.stop();
}

}  // namespace
