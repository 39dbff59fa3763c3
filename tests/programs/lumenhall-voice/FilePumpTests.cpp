/*
 * Checks which blocks FilePump delivers, when they come, and how a recording is loaded. The timing
 * tests give the pump a FakePumpClock, start it and wait until the clock holds it still; then they
 * cancel it and read what its callback stored. The callback runs on the pump's own thread, so
 * reading earlier would race with it. One test uses the real clock to cancel a sleeping pump, and
 * the tests after it call block and load directly, with no pump running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "programs/lumenhall-voice/FilePump.hpp"
#include "programs/lumenhall-voice/VoiceError.hpp"
#include "tests/programs/lumenhall-voice/FakePumpClock.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TempDirectory.hpp"

using lumenhall::FilePump;
using voicefakes::FakePumpClock;
using namespace std::chrono_literals;

namespace {

struct Delivery {
    std::vector<float> block;
    FilePump::TimePoint at;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Delivery> deliveries;
};

// The clock's limit is the number of blocks wanted because the pump delivers a block before each
// wait: by the time the last allowed wait holds it, exactly that many have come. The inner scope
// destroys the pump before the recorder is read without its lock.
std::vector<Delivery> pump(std::vector<float> samples, std::size_t blocks) {
    auto clock = std::make_shared<FakePumpClock>(blocks);
    Recorder recorder;
    {
        FilePump p(
            std::move(samples),
            [&](std::vector<float> b) {
                std::lock_guard lock(recorder.mutex);
                recorder.deliveries.push_back({std::move(b), clock->now()});
            },
            clock);
        p.start();
        EXPECT_TRUE(clock->waitUntilHeld());
        p.cancel();
    }
    return recorder.deliveries;
}

TEST(FilePump, SilenceThenTheFileThenSilenceInBlocksOf1600) {
    std::vector<float> file(5000);
    // Counting from 1 makes each sample distinct and non-zero, so a shifted, lost or repeated one
    // can't pass for another or for silence. 5000 samples are 3 blocks and 200 more, so the file
    // ends inside block 13.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = float(i + 1);
    const auto got = pump(file, 40);
    ASSERT_EQ(got.size(), 40u);

    std::vector<float> stream;
    for (const auto& d : got) {
        ASSERT_EQ(d.block.size(), 1600u);
        stream.insert(stream.end(), d.block.begin(), d.block.end());
    }
    // 10 blocks of 1600 samples make the 16000 samples, 1 s at 16 kHz, that come before the file.
    for (std::size_t b = 0; b < 10; ++b)
        for (float v : got[b].block) ASSERT_EQ(v, 0.0f) << "block " << b;
    EXPECT_EQ(stream[15999], 0.0f);
    EXPECT_EQ(stream[16000], 1.0f);  // the file's first sample
    for (std::size_t i = 0; i < file.size(); ++i) ASSERT_EQ(stream[16000 + i], file[i]) << i;
    for (std::size_t i = 16000 + file.size(); i < stream.size(); ++i) ASSERT_EQ(stream[i], 0.0f) << i;
}

TEST(FilePump, OneBlockEveryTenthOfASecondFromTheStart) {
    auto clock = std::make_shared<FakePumpClock>(25);
    Recorder recorder;
    FilePump p(
        std::vector<float>(100, 0.5f),
        [&](std::vector<float> b) {
            std::lock_guard lock(recorder.mutex);
            recorder.deliveries.push_back({std::move(b), clock->now()});
        },
        clock);
    p.start();
    ASSERT_TRUE(clock->waitUntilHeld());
    p.cancel();
    ASSERT_EQ(recorder.deliveries.size(), 25u);
    for (std::size_t k = 0; k < recorder.deliveries.size(); ++k)
        EXPECT_EQ(recorder.deliveries[k].at - clock->start, k * 100ms) << "block " << k;
    // Each wait ends at the next block's moment.
    const auto deadlines = clock->deadlines();
    // The 25th wait is recorded although the clock then holds, so the last deadline is 2.5 s while
    // the clock still reads 2.4 s.
    for (std::size_t k = 0; k < deadlines.size(); ++k) EXPECT_EQ(deadlines[k] - clock->start, (k + 1) * 100ms);
}

TEST(FilePump, TheCallbacksOwnTimeDoesNotAddUp) {
    // Each delivery takes 30 ms of clock time: the blocks still come every
    // 100 ms, not every 130 ms.
    auto clock = std::make_shared<FakePumpClock>(10);
    // Needs no lock: the pump's tenth wait takes the clock's mutex after the last push_back, and
    // waitUntilHeld sees that wait under the same mutex.
    std::vector<FilePump::TimePoint> at;
    FilePump p(
        {},
        [&](std::vector<float>) {
            at.push_back(clock->now());
            clock->advance(30ms);
        },
        clock);
    p.start();
    ASSERT_TRUE(clock->waitUntilHeld());
    p.cancel();
    ASSERT_EQ(at.size(), 10u);
    // Block 1 comes at 100 ms and its callback leaves the clock at 130 ms, but the next wait is
    // until 200 ms, so only the missing 70 ms are waited.
    for (std::size_t k = 0; k < at.size(); ++k) EXPECT_EQ(at[k] - clock->start, k * 100ms);
}

TEST(FilePump, AfterALongStallTheScheduleStartsAgainRatherThanBursting) {
    auto clock = std::make_shared<FakePumpClock>(6);
    std::vector<FilePump::TimePoint> at;
    FilePump p(
        {},
        [&](std::vector<float>) {
            at.push_back(clock->now());
            if (at.size() == 3) clock->advance(10s);  // the machine slept
        },
        clock);
    p.start();
    ASSERT_TRUE(clock->waitUntilHeld());
    p.cancel();
    ASSERT_EQ(at.size(), 6u);
    // Block 2 came at 200 ms and the stall left the clock at 10.2 s, far past the 300 ms deadline.
    // Block 3 therefore comes at once and the schedule counts from it: 10.3 s, then 10.4 s. On the
    // old schedule blocks 3 to 102 would all be due together.
    const auto resumed = at[3];
    EXPECT_EQ(resumed - clock->start, 10s + 200ms);
    EXPECT_EQ(at[4] - resumed, 100ms);
    EXPECT_EQ(at[5] - resumed, 200ms);
}

TEST(FilePump, CancelEndsTheThreadMidWait) {
    // The steady clock, so the pump really sleeps between blocks.
    std::atomic<int> blocks{0};
    FilePump p({}, [&](std::vector<float>) { ++blocks; });
    p.start();
    while (blocks.load() == 0) std::this_thread::sleep_for(1ms);
    p.cancel();
    // Read after cancel, so a block under way during the call is counted. The 250 ms that follow
    // would be time for two more.
    const int seen = blocks.load();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(blocks.load(), seen);
    p.cancel();  // idempotent
}

TEST(FilePump, BlocksOfTheEndlessStream) {
    const std::vector<float> file{1, 2, 3};
    struct Case {
        std::uint64_t index;
        std::size_t position;  // within the block
        float expected;
    };
    // Block 10 begins at sample 16000, where the file does, so its position 2 is the file's last
    // sample and 3 is silence again. The last case lies 1.6e12 samples in, more than 32 bits can
    // count.
    for (const Case& c : {Case{0, 0, 0}, Case{9, 1599, 0}, Case{10, 0, 1}, Case{10, 2, 3}, Case{10, 3, 0},
                          Case{1'000'000'000, 0, 0}}) {
        const auto b = FilePump::block(file, c.index);
        ASSERT_EQ(b.size(), 1600u);
        EXPECT_EQ(b[c.position], c.expected) << "block " << c.index << " sample " << c.position;
    }
    // A file that starts mid-block and spans a seam.
    std::vector<float> longer(2000, 7.0f);
    // 2000 samples fill block 10 and the first 400 places of block 11.
    EXPECT_EQ(FilePump::block(longer, 11)[399], 7.0f);
    EXPECT_EQ(FilePump::block(longer, 11)[400], 0.0f);
}

// ---- reading the file ----

TEST(FilePump, AStereoFileIsAveragedToMonoBeforeResampling) {
    testsupport::TempDirectory dir;
    const std::size_t frames = 44100;
    std::vector<float> stereo;
    for (std::size_t i = 0; i < frames; ++i) {
        stereo.push_back(0.5f);
        stereo.push_back(-0.1f);
    }
    testsupport::writeFloatWav(dir / "stereo.wav", 44100, 2, stereo);
    const auto samples = FilePump::load(dir / "stereo.wav");
    EXPECT_NEAR(double(samples.size()), frames * 16000.0 / 44100.0, 1.0);
    // Each frame averages to (0.5 - 0.1) / 2 = 0.2. The 200 samples at either end are left out
    // because a resampling filter can reach past the signal there.
    for (std::size_t i = 200; i + 200 < samples.size(); ++i) ASSERT_NEAR(samples[i], 0.2f, 1e-3) << i;
}

TEST(FilePump, ASixteenKilohertzMonoFileComesThroughUnchanged) {
    testsupport::TempDirectory dir;
    std::vector<float> mono{0.25f, -0.5f, 0.125f, 0.0f, 1.0f};
    testsupport::writeFloatWav(dir / "mono.wav", 16000, 1, mono);
    // With one channel at 16 kHz there is nothing to average or resample, so the samples must
    // match exactly, not nearly.
    EXPECT_EQ(FilePump::load(dir / "mono.wav"), mono);
}

TEST(FilePump, AFileThatCannotBeReadFailsWithTheDecodersErrorNamingIt) {
    testsupport::TempDirectory dir;
    testsupport::writeFile(dir / "noise.wav", "this is not audio");
    // A missing file and an undecodable one must fail alike. An exception of another type isn't
    // caught here and fails the test too.
    for (const auto& path : {dir / "missing.wav", dir / "noise.wav"}) {
        try {
            FilePump::load(path);
            FAIL() << path;
        } catch (const zuruduve::Error& e) {
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
}

}  // namespace
