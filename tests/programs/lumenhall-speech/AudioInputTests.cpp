/*
 * Tests both halves of audio input: turning float buffers into 16-bit mono at a fixed rate, and
 * playing a sound file as if it were a microphone. The converter keeps state between convert
 * calls, so flush must follow the last one to collect what it still holds. The microphone is used
 * in the order installTap, start, stop, and results shared with the tap are guarded by a mutex
 * because it may run on another thread. A fake clock stands in for playing time. Both halves
 * refuse a sample rate outside 1000 to 768000 Hz.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include <sndfile.h>

#include "programs/lumenhall-speech/FileMicrophone.hpp"
#include "programs/lumenhall-speech/SampleConverter.hpp"
#include "tests/programs/lumenhall-speech/SpeechFakes.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/BoundedWait.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace speechtest;

namespace {

// The phase starts at zero and is computed from the index, so rounding does not build up and a
// test can work out the expected value of any sample from its position.
std::vector<float> sine(double rate, double hz, std::size_t frames, float amplitude = 0.5f) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return out;
}

}  // namespace

// Samples are scaled by 32767 and rounded, so 0.5 becomes 16383.5 and then 16384. Louder input is
// clamped to the same limits as full scale, which keeps -32768 out of the result. With equal rates
// nothing is held back for flush.
TEST(SpeechSampleConverter, SixteenKilohertzMonoPassesThroughAsSixteenBit) {
    SampleConverter c(16000);
    auto out = c.convert(AudioBuffer{16000, 1, {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f}});
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 16384, -16384, 32767, -32767, 32767, -32767}));
    EXPECT_TRUE(c.flush().empty());
}

// Samples are interleaved, and each frame is averaged rather than summed: (0.5 - 0.5) / 2 = 0 and
// (1.0 + 0.0) / 2 = 0.5, which gives 16384.
TEST(SpeechSampleConverter, MixesChannelsDown) {
    SampleConverter c(16000);
    auto out = c.convert(AudioBuffer{16000, 2, {0.5f, -0.5f, 0.5f, 0.5f, 1.0f, 0.0f}});
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 16384, 16384}));
}

TEST(SpeechSampleConverter, ResamplesContinuouslyAcrossBuffersOfAnySize) {
    const double rate = 48000;
    auto tone = sine(rate, 440, 48000);
    SampleConverter c(16000);
    std::vector<std::int16_t> out;
    std::size_t pos = 0;
    // Most of these sizes are not multiples of the 3:1 rate ratio, so a converter that started
    // afresh with each buffer would drift in length and break the tone at the joins.
    const std::size_t sizes[] = {1, 7, 1024, 333, 4096, 5, 2048};
    for (std::size_t k = 0; pos < tone.size(); ++k) {
        // The last piece is cut to what is left: after six rounds of 7514 frames and four more
        // pieces, 1551 remain where 4096 would be next.
        std::size_t n = std::min(sizes[k % std::size(sizes)], tone.size() - pos);
        auto part = c.convert(AudioBuffer{rate, 1, std::vector<float>(tone.begin() + static_cast<long>(pos),
                                                                      tone.begin() + static_cast<long>(pos + n))});
        out.insert(out.end(), part.begin(), part.end());
        pos += n;
    }
    // The resampler still holds the end of the tone; without the flush the total would fall short
    // of 48000 / 3 = 16000.
    auto tail = c.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
    // Away from the edges the output is the same tone at the new rate.
    double worst = 0;
    // The first and last 200 samples are skipped because the filter there reaches past the tone.
    // Writing i + 200 < size avoids an unsigned wrap-around on a short result.
    for (std::size_t i = 200; i + 200 < out.size(); ++i) {
        double expected = 0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000.0) * 32767;
        worst = std::max(worst, std::abs(expected - out[i]));
    }
    // This bounds delay as well as noise: a shift of one output sample would give an error of
    // about 2800.
    EXPECT_LT(worst, 40.0);
}

TEST(SpeechFileMicrophone, FeedsTheFileInTapBlocksAtRealTimeThenSilence) {
    testsupport::TempDirectory dir;
    auto path = dir / "in.wav";
    std::vector<float> frames(2500);
    std::iota(frames.begin(), frames.end(), 1.0f);
    // Dividing by a power of two is exact in float, so the samples can be compared for equality.
    // The values run from 1/4096 to 2500/4096, so none is zero and file content cannot be mistaken
    // for silence.
    for (auto& f : frames) f /= 4096.0f;
    testsupport::writeFloatWav(path, 8000, 1, frames);

    FakeClock clock;
    FileMicrophone mic(path, clock);
    EXPECT_EQ(mic.inputFormat().sampleRate, 8000);
    EXPECT_EQ(mic.inputFormat().channels, 1);

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<AudioBuffer, double>> blocks;
    mic.installTap(1000, mic.inputFormat(), [&](const AudioBuffer& b) {
        std::lock_guard lock(m);
        // The microphone goes on delivering silence after the file ends, so the list is capped.
        if (blocks.size() >= 6) return;
        blocks.emplace_back(b, clock.secondsSinceStart());
        cv.notify_all();
    });
    mic.start();
    {
        std::unique_lock lock(m);
        // The 20 seconds are real time, a bound on a hang, and unrelated to the fake clock. The
        // predicate also covers blocks that arrived before the wait began.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return blocks.size() >= 5; }));
    }
    mic.stop();
    mic.removeTap();
    std::lock_guard lock(m);
    ASSERT_GE(blocks.size(), 5u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& [b, at] = blocks[i];
        EXPECT_EQ(b.sampleRate, 8000);
        EXPECT_EQ(b.channels, 1);
        ASSERT_EQ(b.samples.size(), 1000u);
        // Each block is handed over once its 0.125 s would have been heard.
        EXPECT_DOUBLE_EQ(at, 0.125 * static_cast<double>(i + 1));
        for (std::size_t j = 0; j < 1000; ++j) {
            std::size_t frame = i * 1000 + j;
            // With 2500 frames, blocks 0 and 1 come wholly from the file, block 2 has 500 file
            // frames followed by 500 zeros, and later blocks are silent.
            float expected = frame < frames.size() ? frames[frame] : 0.0f;
            ASSERT_EQ(b.samples[j], expected) << "block " << i << " frame " << j;
        }
    }
}

TEST(SpeechFileMicrophone, ATapMayRemoveItselfOrWaitForAThreadThatDoes) {
    // The tap runs without the microphone's lock.
    testsupport::TempDirectory dir;
    auto path = dir / "in.wav";
    testsupport::writeFloatWav(path, 8000, 1, std::vector<float>(4000, 0.25f));
    for (bool fromThread : {false, true}) {
        SCOPED_TRACE(fromThread ? "from a thread the tap waits for" : "from the tap");
        FakeClock clock;
        FileMicrophone mic(path, clock);
        std::mutex m;
        std::condition_variable cv;
        int calls = 0;
        mic.installTap(1000, mic.inputFormat(), [&](const AudioBuffer&) {
            // If the microphone held its lock here, the new thread would wait for that lock while
            // the tap waited for the thread, and neither could go on.
            if (fromThread) std::thread([&] { mic.removeTap(); }).join();
            else mic.removeTap();
            std::lock_guard lock(m);
            ++calls;
            cv.notify_all();
        });
        testsupport::finishesWithin("a tap that removes itself", [&] {
            mic.start();
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return calls > 0; });
        });
        // calls is read below without the mutex, so the microphone has to be stopped first.
        mic.stop();
        EXPECT_EQ(calls, 1);  // removed by its first call
    }
}

TEST(SpeechFileMicrophone, AMissingFileFailsToStartWithTheReason) {
    FakeClock clock;
    FileMicrophone mic("/nonexistent/speech.wav", clock);
    // The format still reports channels for a missing file. The listener takes a format of zeros
    // to mean that there is no microphone, which would hide the real reason given by start.
    EXPECT_GT(mic.inputFormat().channels, 0);
    mic.installTap(1024, mic.inputFormat(), [](const AudioBuffer&) {});
    try {
        mic.start();
        FAIL() << "started";
    } catch (const MicrophoneStartError& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    // Stopping after a failed start must be harmless.
    mic.stop();
}

// A header's rate is believed only from 1 kHz to 768 kHz: a file claiming
// 1 Hz would be paced at one block per 17 minutes and each block resampled
// 16,000-fold, one claiming 0 or NaN has no conversion at all. Capture does
// not start and says why; the edges of the range still play.
TEST(SpeechFileMicrophone, AnImplausibleSampleRateFailsToStartWithTheReason) {
    testsupport::TempDirectory dir;
    for (const auto& image : testsupport::implausibleSampleRateImages()) {
        SCOPED_TRACE(image.name);
        const auto path = dir / image.name;
        testsupport::writeFile(path, image.bytes);
        FakeClock clock;
        FileMicrophone mic(path, clock);
        int blocks = 0;
        mic.installTap(1024, mic.inputFormat(), [&](const AudioBuffer&) { ++blocks; });
        try {
            mic.start();
            // ADD_FAILURE lets the loop go on to the remaining images, where FAIL would leave the
            // test.
            ADD_FAILURE() << "started";
        } catch (const MicrophoneStartError& e) {
            // Files the file library opens are refused by their rate.
            if (SF_INFO info{}; SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info)) {
                sf_close(file);
                // The message must quote the rate that libsndfile read from the header, as a whole
                // number. Images it cannot open need only give some reason.
                EXPECT_EQ(std::string(e.what()), "The file's sample rate of " + std::to_string(info.samplerate) +
                                                     " Hz is outside 1000 to 768000 Hz.");
            }
            EXPECT_FALSE(std::string(e.what()).empty());
        }
        mic.stop();
        EXPECT_EQ(blocks, 0);
    }
    for (const std::uint32_t rate : {1000u, 768000u}) {
        SCOPED_TRACE(rate);
        const auto path = dir / ("edge" + std::to_string(rate) + ".wav");
        testsupport::writeFile(path, testsupport::pcmWavImage(rate, 4000));
        FakeClock clock;
        FileMicrophone mic(path, clock);
        EXPECT_EQ(mic.inputFormat().sampleRate, rate);
        mic.installTap(1024, mic.inputFormat(), [](const AudioBuffer&) {});
        EXPECT_NO_THROW(mic.start());
        mic.stop();
    }
}

// A buffer's rate is checked before the resampler or its output is sized by
// it (1 Hz would make a block 16,000 times longer; the resampler never
// returns from a NaN or infinite rate); the edges of the range convert.
TEST(SpeechSampleConverter, AnImplausibleRateIsRefusedBeforeAnythingIsSized) {
    // 999 and 768001 lie just outside the range. NaN compares false with everything, so a check
    // for "too low or too high" would let it through; the rate has to be shown to lie inside.
    for (const double rate : {1.0, 999.0, 768001.0, 1e9, 0.0, -16000.0, std::nan(""), HUGE_VAL}) {
        SCOPED_TRACE(rate);
        SampleConverter c(16000);
        std::string what;
        testsupport::finishesWithin("SampleConverter::convert at an implausible rate", [&] {
            try {
                c.convert(AudioBuffer{rate, 1, std::vector<float>(1024)});
            } catch (const std::runtime_error& e) {
                // If nothing is thrown, what stays empty and the searches below fail.
                what = e.what();
            }
        });
        EXPECT_NE(what.find("sample rate of "), std::string::npos) << what;
        EXPECT_NE(what.find(" Hz is outside 1000 to 768000 Hz."), std::string::npos) << what;
        // A refused buffer must leave nothing behind in the converter.
        EXPECT_TRUE(c.flush().empty());
    }
    for (const double rate : {1000.0, 768000.0}) {
        SCOPED_TRACE(rate);
        SampleConverter c(16000);
        auto out = c.convert(AudioBuffer{rate, 1, std::vector<float>(48000)});
        const auto tail = c.flush();
        out.insert(out.end(), tail.begin(), tail.end());
        // Expected lengths are 48000 * 16000 / 1000 = 768000 at the low edge and 1000 at the high
        // edge.
        EXPECT_NEAR(static_cast<double>(out.size()), 48000 * 16000 / rate, 2.0);
    }
}
