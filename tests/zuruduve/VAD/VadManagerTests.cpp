#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/TempDirectory.hpp"
#include "tests/support/VadModelWriter.hpp"
#include "zuruduve/VAD/VadError.hpp"
#include "zuruduve/VAD/VadManager.hpp"

using namespace zuruduve;

namespace {

std::unique_ptr<VadManager> makeManager(const testsupport::TempDirectory& dir,
                                        testsupport::VadModelWriter writer = {}) {
    auto path = writer.write(dir.path());
    return std::make_unique<VadManager>(VadConfig::defaultConfig(), ml::MLModel::load(path));
}

std::vector<float> tone(std::size_t n, float amplitude) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
    return v;
}

}  // namespace

TEST(VadManagerTest, ShortChunkIsPaddedWithItsLastSample) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    EXPECT_TRUE(m->isAvailable());
    std::vector<float> chunk(1000, 0.0f);
    chunk.back() = 0.25f;
    auto r = m->processChunk(chunk);
    EXPECT_EQ(r.outputState.context, std::vector<float>(64, 0.25f));
    // 3097 values of 0.25 over 4160: mean square 0.0465 > 0.01.
    EXPECT_GT(r.probability, 0.99f);
    EXPECT_TRUE(r.isVoiceActive);
    EXPECT_EQ(r.outputState.cellState, std::vector<float>(128, 1.0f));
    auto r2 = m->processChunk(std::vector<float>(10, 0.0f), r.outputState);
    EXPECT_EQ(r2.outputState.cellState, std::vector<float>(128, 2.0f));
    EXPECT_LT(r2.probability, 0.01f);
}

TEST(VadManagerTest, LongChunkIsCutAndShortStateIsZeroPadded) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    std::vector<float> chunk(5000);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i) / 10000.0f;
    VadState s{{2.0f, 4.0f}, std::vector<float>(300, 1.0f), {}};
    auto r = m->processChunk(chunk, s);
    ASSERT_EQ(r.outputState.context.size(), 64u);
    EXPECT_FLOAT_EQ(r.outputState.context.front(), 4032 / 10000.0f);
    EXPECT_FLOAT_EQ(r.outputState.context.back(), 4095 / 10000.0f);
    ASSERT_EQ(r.outputState.hiddenState.size(), 128u);
    EXPECT_EQ(r.outputState.hiddenState[0], 1.0f);
    EXPECT_EQ(r.outputState.hiddenState[1], 2.0f);
    EXPECT_EQ(r.outputState.hiddenState[2], 0.0f);
    EXPECT_EQ(r.outputState.cellState, std::vector<float>(128, 2.0f));
}

TEST(VadManagerTest, ProcessAudioSamplesChunksTheSignal) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    auto results = m->processAudioSamples(std::vector<float>(10000, 0.0f));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].outputState.cellState[0], 3.0f);
    EXPECT_TRUE(m->processAudioSamples({}).empty());
}

TEST(VadManagerTest, OutputFoundBySubstringAndMissingOutputFailsOnce) {
    testsupport::TempDirectory dir;
    testsupport::VadModelWriter w;
    w.probabilityName = "Model_VAD_Output_0";
    auto m = makeManager(dir, w);
    EXPECT_GT(m->processChunk(tone(4096, 0.5f)).probability, 0.99f);

    testsupport::TempDirectory dir2;
    w.probabilityName = "speech_prob";
    auto bad = makeManager(dir2, w);
    try {
        bad->processChunk(tone(4096, 0.5f));
        FAIL() << "expected a processing error";
    } catch (const VadError& e) {
        EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
        EXPECT_STREQ(e.what(), "Model processing failed: No VAD output");
    }
}

TEST(VadManagerTest, PlantedSpeechGivesStreamingEvents) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    VadSegmentationConfig config(0.15, 0.45, 14.0, 0.1);
    auto state = m->makeStreamState();
    std::vector<VadStreamEvent> events;
    for (int i = 0; i < 16; ++i) {
        bool speech = i >= 3 && i < 10;
        auto r = m->processStreamingChunk(speech ? tone(4096, 0.5f) : std::vector<float>(4096, 0.0f), state, config,
                                          true, 2);
        state = r.state;
        if (r.event) events.push_back(*r.event);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].isStart());
    EXPECT_EQ(events[0].sampleIndex, 10688);
    EXPECT_EQ(events[0].time, 0.67);
    EXPECT_TRUE(events[1].isEnd());
    EXPECT_EQ(events[1].sampleIndex, 42560);
    EXPECT_EQ(events[1].time, 2.66);
    EXPECT_EQ(state.processedSamples, 16 * 4096);
}

TEST(VadManagerTest, OfflineSegmentationOverTheModel) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    std::vector<float> signal(4096, 0.0f);
    auto speech = tone(3 * 4096, 0.5f);
    signal.insert(signal.end(), speech.begin(), speech.end());
    signal.resize(40960, 0.0f);
    auto segs = m->segmentSpeech(signal);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_DOUBLE_EQ(segs[0].startTime, 0.156);
    EXPECT_DOUBLE_EQ(segs[0].endTime, 1.124);
    auto audio = m->segmentSpeechAudio(signal);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_NEAR(static_cast<double>(audio[0].size()), 17984 - 2496, 1);
    EXPECT_TRUE(m->segmentSpeech(std::vector<VadResult>{}, 0).empty());
}
