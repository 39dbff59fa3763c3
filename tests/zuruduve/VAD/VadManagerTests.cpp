/*
 * Runs VadManager on a small written model whose outputs reveal its inputs: the probability rises
 * with the mean square of the 4160 input values (64 of context, then 4096 of the chunk), the
 * hidden state is halved and the cell state grows by one per call. That lets the tests check
 * padding, carried state, output lookup and errors with exact numbers. The streaming tests feed
 * chunks in order and must hand the state returned by one call to the next, because the pending
 * end and the sample count live there. Recordings, PCM buffers, whole-signal segmentation and
 * parallel streams are covered with the same model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <thread>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/support/VadModelWriter.hpp"
#include "zuruduve/VAD/VadError.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/AudioWAV.hpp"
#include "zuruduve/VAD/VadManager.hpp"

using namespace zuruduve;

namespace {

// Writes the model into the directory and loads it from there, with no hub involved. Callers
// declare the directory before the manager, so it is destroyed after it. A changed writer gives a
// model with another output name or input length.
std::unique_ptr<VadManager> makeManager(const testsupport::TempDirectory& dir,
                                        testsupport::VadModelWriter writer = {}) {
    auto path = writer.write(dir.path());
    return std::make_unique<VadManager>(VadConfig::defaultConfig(), ml::MLModel::load(path));
}

// A sine has a mean square of about half its squared amplitude: 0.125 for amplitude 0.5, far above
// the 0.01 at which the test model leans towards speech.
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
    // Only the last sample differs from zero. Padding with zeros would leave a mean square of
    // about 0.000015 and a silent result, so the high probability can come only from repeating
    // that sample.
    std::vector<float> chunk(1000, 0.0f);
    chunk.back() = 0.25f;
    auto r = m->processChunk(chunk);
    // The context handed on is the last 64 samples of the padded chunk, here all padding.
    EXPECT_EQ(r.outputState.context, std::vector<float>(64, 0.25f));
    // 3097 values of 0.25 over 4160: mean square 0.0465 > 0.01.
    EXPECT_GT(r.probability, 0.99f);
    EXPECT_TRUE(r.isVoiceActive);
    EXPECT_EQ(r.outputState.cellState, std::vector<float>(128, 1.0f));
    // The cell state reaches 2 only if the state of the first call was really fed in. The 64
    // context values of 0.25 add a mean square of just 0.001, so the chunk still counts as silent.
    auto r2 = m->processChunk(std::vector<float>(10, 0.0f), r.outputState);
    EXPECT_EQ(r2.outputState.cellState, std::vector<float>(128, 2.0f));
    EXPECT_LT(r2.probability, 0.01f);
}

TEST(VadManagerTest, LongChunkIsCutAndShortStateIsZeroPadded) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    std::vector<float> chunk(5000);
    // A ramp, so that a value tells its index: a cut after 4096 samples leaves 4032 to 4095 as the
    // new context.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i) / 10000.0f;
    // Hidden state too short, cell state too long and context empty: the first is filled with
    // zeros to 128 values, the second cut to 128.
    VadState s{{2.0f, 4.0f}, std::vector<float>(300, 1.0f), {}};
    auto r = m->processChunk(chunk, s);
    ASSERT_EQ(r.outputState.context.size(), 64u);
    EXPECT_FLOAT_EQ(r.outputState.context.front(), 4032 / 10000.0f);
    EXPECT_FLOAT_EQ(r.outputState.context.back(), 4095 / 10000.0f);
    ASSERT_EQ(r.outputState.hiddenState.size(), 128u);
    // The model halves its hidden input: 2 and 4 come back as 1 and 2, and the zero padding stays
    // 0.
    EXPECT_EQ(r.outputState.hiddenState[0], 1.0f);
    EXPECT_EQ(r.outputState.hiddenState[1], 2.0f);
    EXPECT_EQ(r.outputState.hiddenState[2], 0.0f);
    EXPECT_EQ(r.outputState.cellState, std::vector<float>(128, 2.0f));
}

TEST(VadManagerTest, ProcessAudioSamplesChunksTheSignal) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    // 10000 samples make chunks of 4096, 4096 and 1808, the last one padded. A cell state of 3 in
    // the third result shows that the state ran through all of them.
    auto results = m->processAudioSamples(std::vector<float>(10000, 0.0f));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].outputState.cellState[0], 3.0f);
    EXPECT_TRUE(m->processAudioSamples({}).empty());
}

TEST(VadManagerTest, OutputFoundBySubstringAndMissingOutputFailsOnce) {
    testsupport::TempDirectory dir;
    testsupport::VadModelWriter w;
    // Matches vad_output only when case is ignored and text around it is allowed.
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
        // The full text is compared so that a prefix added twice, once at the throw and once on
        // the way out, would be noticed.
        EXPECT_STREQ(e.what(), "Model processing failed: No VAD output");
    }
}

TEST(VadManagerTest, PlantedSpeechGivesStreamingEvents) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    // At 16 kHz the 0.45 s of silence are 7200 samples and the 0.1 s of padding 1600.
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
    // Chunk 3 begins at 3 * 4096 = 12288, and 1600 samples of padding bring the start to 10688.
    // That is 0.668 s, reported as 0.67 because two decimals were asked for.
    EXPECT_EQ(events[0].sampleIndex, 10688);
    EXPECT_EQ(events[0].time, 0.67);
    EXPECT_TRUE(events[1].isEnd());
    // Chunk 10 is the first silent one and sets the pending end at 11 * 4096 = 45056. The reported
    // end adds the padding and takes off one chunk: 45056 + 1600 - 4096 = 42560, or 2.66 s.
    EXPECT_EQ(events[1].sampleIndex, 42560);
    EXPECT_EQ(events[1].time, 2.66);
    EXPECT_EQ(state.processedSamples, 16 * 4096);
}

TEST(VadManagerTest, OfflineSegmentationOverTheModel) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    // One silent chunk, three of speech, then silence up to ten chunks.
    std::vector<float> signal(4096, 0.0f);
    auto speech = tone(3 * 4096, 0.5f);
    signal.insert(signal.end(), speech.begin(), speech.end());
    signal.resize(40960, 0.0f);
    auto segs = m->segmentSpeech(signal);
    ASSERT_EQ(segs.size(), 1u);
    // Speech covers samples 4096 to 16384. Padding of 1600 on both sides gives 2496 and 17984,
    // which are 0.156 s and 1.124 s.
    EXPECT_DOUBLE_EQ(segs[0].startTime, 0.156);
    EXPECT_DOUBLE_EQ(segs[0].endTime, 1.124);
    auto audio = m->segmentSpeechAudio(signal);
    ASSERT_EQ(audio.size(), 1u);
    // One sample of slack, as the cut positions may be rounded when seconds are turned back into
    // samples.
    EXPECT_NEAR(static_cast<double>(audio[0].size()), 17984 - 2496, 1);
    // The typed empty vector picks the overload that takes finished results instead of samples.
    EXPECT_TRUE(m->segmentSpeech(std::vector<VadResult>{}, 0).empty());
}

TEST(VadManagerTest, PredictionFailureIsPrefixedOnce) {
    testsupport::TempDirectory dir;
    testsupport::VadModelWriter w;
    w.audioLength = 4000;  // every call is a feature mismatch
    auto m = makeManager(dir, w);
    try {
        m->processChunk(tone(4096, 0.5f));
        FAIL() << "expected a processing error";
    } catch (const VadError& e) {
        EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
        const std::string what = e.what();
        EXPECT_EQ(what, "Model processing failed: " + e.detail());
        // The name of the mismatched input has to survive in the detail, or the message would not
        // say which feature failed.
        EXPECT_NE(e.detail().find("audio_input"), std::string::npos) << e.detail();
        EXPECT_EQ(what.find("Model processing failed: Model processing failed"), std::string::npos);
    }
}

namespace {
// A one-value array whose number tells which of several outputs the lookup returned.
ml::MLMultiArray marked(float v) {
    ml::MLMultiArray a({1, 1}, ml::MLMultiArrayDataType::Float32);
    a.setValue(0, v);
    return a;
}
}  // namespace

// Exact name, then substring in name order; a matching name that holds no
// array ends the search for that candidate.
TEST(VadManagerTest, OutputLookupIsExactThenSortedSubstring) {
    struct Case {
        const char* name;
        std::map<std::string, ml::MLFeatureValue> outputs;
        std::vector<std::string> candidates;
        // Empty when the lookup should find nothing.
        std::optional<float> expected;
    };
    const std::vector<Case> cases{
        {"exact beats substring", {{"a_vad_output", marked(1)}, {"vad_output", marked(2)}}, {"vad_output"}, 2},
        {"first in name order", {{"z_VAD_OUTPUT", marked(1)}, {"b_Vad_Output_x", marked(2)}}, {"vad_output"}, 2},
        {"candidates in order", {{"x_second", marked(1)}, {"y_first", marked(2)}}, {"first", "second"}, 2},
        {"non-array match stops the candidate",
         {{"a_vad_output", ml::MLFeatureValue::withDouble(0.5)}, {"b_vad_output", marked(2)}},
         {"vad_output"},
         std::nullopt},
        {"then the next candidate",
         {{"a_vad_output", ml::MLFeatureValue::withDouble(0.5)}, {"b_vad_output", marked(2)}},
         {"vad_output", "b_vad"},
         2},
        {"exact name without an array", {{"vad_output", ml::MLFeatureValue::withString("x")}}, {"vad_output"},
         std::nullopt},
        {"nothing matches", {{"speech_prob", marked(1)}}, {"vad_output"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the name order case z_VAD_OUTPUT is listed first, but b_Vad_Output_x sorts before it
        // and gives 2. In the non-array case a_vad_output is met first and holds a double, so
        // b_vad_output is not tried until another candidate, such as b_vad, asks for it.
        auto found = VadManager::featureValue(ml::MLDictionaryFeatureProvider(c.outputs), c.candidates);
        // Has to stop the test on a mismatch, since the value of expected is read below whenever
        // something was found.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->value(0), *c.expected);
        }
    }
}

TEST(VadManagerTest, ShortChunksCountTheirOwnLength) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    VadSegmentationConfig config(0.15, 0.45, 14.0, 0.1);  // minimum silence 7200, padding 1600
    auto state = m->makeStreamState();
    std::vector<std::pair<int, VadStreamEvent>> events;
    for (int i = 0; i < 12; ++i) {
        // 1000 samples each: speech in the first, silence after it.
        auto r = m->processStreamingChunk(std::vector<float>(1000, i == 0 ? 0.5f : 0.0f), state, config, true, 2);
        // The model sees 4096 padded samples, but the stream position moves by the 1000 that were
        // passed in. Counting the padding would shift the later event times.
        EXPECT_EQ(r.state.processedSamples, 1000 * (i + 1));
        state = r.state;
        if (r.event) events.emplace_back(i, *r.event);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 0);
    EXPECT_TRUE(events[0].second.isStart());
    // Padding would put the start at -1600, so it is held at 0.
    EXPECT_EQ(events[0].second.sampleIndex, 0);
    // Pending end at 2000 (end of the first silent chunk); 10000 - 2000 >= 7200 on chunk 9.
    EXPECT_EQ(events[1].first, 9);
    EXPECT_TRUE(events[1].second.isEnd());
    // The end takes off the real chunk length of 1000, not 4096, which gives 2600. Chunk 8 is
    // still too early: 9000 - 2000 = 7000 is below 7200.
    EXPECT_EQ(events[1].second.sampleIndex, 2000 + 1600 - 1000);
}

TEST(VadManagerTest, StreamingStepLeavesTheCallersStateOnFailure) {
    testsupport::TempDirectory dir;
    testsupport::VadModelWriter w;
    w.probabilityName = "speech_prob";
    auto m = makeManager(dir, w);
    auto state = m->makeStreamState();
    // Values other than the defaults, so that a reset of the state would show as well as an
    // advance.
    state.processedSamples = 4096;
    state.triggered = true;
    const auto before = state;
    // The output name matches no candidate, so the step throws after the model has run. The caller
    // can go on from the old state only if nothing in it has moved.
    EXPECT_THROW(m->processStreamingChunk(tone(4096, 0.5f), state, VadSegmentationConfig{}, true, 2), VadError);
    EXPECT_EQ(state.processedSamples, before.processedSamples);
    EXPECT_EQ(state.triggered, before.triggered);
    EXPECT_EQ(state.modelState.cellState, before.modelState.cellState);
}

namespace {
// 16 chunks of 4096 samples: silence, speech in chunks 3 to 9, silence.
std::vector<float> plantedSpeech() {
    std::vector<float> signal(3 * 4096, 0.0f);
    auto speech = tone(7 * 4096, 0.5f);
    signal.insert(signal.end(), speech.begin(), speech.end());
    signal.resize(16 * 4096, 0.0f);
    return signal;
}
}  // namespace

// The listener's road: a recording decoded to 16 kHz and fed block by block.
TEST(VadManagerTest, PlantedWavGivesTheExpectedStreamingEvents) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    const auto wavPath = dir.path() / "planted.wav";
    {
        const auto bytes = AudioWAV::data(plantedSpeech(), 16000, false);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before it is decoded.
        std::ofstream(wavPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    }
    const auto decoded = AudioConverter().resampleAudioFile(wavPath);
    // The file is already at 16 kHz, so no sample may be added or lost. The loop below cuts 16
    // full blocks and would read past the end of a shorter result.
    ASSERT_EQ(decoded.size(), 16u * 4096u);

    VadSegmentationConfig config(0.15, 0.45, 14.0, 0.1);  // the voice program's 0.45 s and 0.1 s
    auto state = m->makeStreamState();
    std::vector<std::pair<int, VadStreamEvent>> events;
    for (int i = 0; i < 16; ++i) {
        std::vector<float> block(decoded.begin() + i * 4096, decoded.begin() + (i + 1) * 4096);
        auto r = m->processStreamingChunk(block, state, config, true, 2);
        state = r.state;
        if (r.event) events.emplace_back(i, *r.event);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 3);
    EXPECT_TRUE(events[0].second.isStart());
    EXPECT_EQ(events[0].second.sampleIndex, 10688);
    EXPECT_EQ(events[0].second.time, 0.67);
    // Silence from chunk 10 (pending end 45056); ended on chunk 12.
    EXPECT_EQ(events[1].first, 12);
    EXPECT_TRUE(events[1].second.isEnd());
    EXPECT_EQ(events[1].second.sampleIndex, 42560);
    EXPECT_EQ(events[1].second.time, 2.66);
    // Both fields must be cleared with the end event, so that later speech opens a new segment.
    EXPECT_FALSE(state.triggered);
    EXPECT_FALSE(state.tempEndSample);

    // The same file through process(path): one result per chunk, voice in chunks 3 to 9.
    auto results = m->process(wavPath);
    ASSERT_EQ(results.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(results[i].isVoiceActive, i >= 3 && i < 10) << i;
}

TEST(VadManagerTest, PcmBufferIsConvertedFirst) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    auto samples = plantedSpeech();
    // Keeps chunks 0 to 5: three silent, then three of speech.
    samples.resize(6 * 4096);
    auto format = platform::audio::AudioFormat::standard(16000, 1);
    ASSERT_TRUE(format);
    auto buffer = platform::audio::PcmBuffer::adopting(*format, std::move(samples));
    ASSERT_TRUE(buffer);
    auto results = m->process(*buffer);
    ASSERT_EQ(results.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].isVoiceActive, i >= 3) << i;
}

// Separate streams on one manager, at once: each gets what it would get alone.
TEST(VadManagerTest, ConcurrentStreamsDoNotShareInputs) {
    testsupport::TempDirectory dir;
    auto m = makeManager(dir);
    const auto speech = plantedSpeech();
    const std::vector<float> silence(speech.size(), 0.0f);
    // Runs a signal 20 times, giving 20 * 16 = 320 probabilities, so that the two threads have
    // time to overlap inside the model calls.
    auto run = [&](const std::vector<float>& signal) {
        std::vector<float> probabilities;
        for (int round = 0; round < 20; ++round)
            for (const auto& r : m->processAudioSamples(signal)) probabilities.push_back(r.probability);
        return probabilities;
    };
    // The references are taken before the threads start, on the same manager.
    const auto aloneSpeech = run(speech);
    const auto aloneSilence = run(silence);
    std::vector<float> a, b;
    std::thread t1([&] { a = run(speech); });
    std::thread t2([&] { b = run(silence); });
    // Both joins come before a and b are read, as the threads write them without a lock.
    t1.join();
    t2.join();
    // The lengths are compared first so that the loop stays inside both vectors. Speech and
    // silence lie near 1 and 0, so a mixed-up input would exceed the tolerance by far.
    auto same = [](const std::vector<float>& x, const std::vector<float>& y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (std::fabs(x[i] - y[i]) > 1e-5f) return false;
        return true;
    };
    EXPECT_TRUE(same(a, aloneSpeech));
    EXPECT_TRUE(same(b, aloneSilence));
}

// The pending-end rules through the model: speech in chunks 0-9, silence in
// chunk 10 (pending end 45056), then chunk 11 silent, between the thresholds
// or loud, and chunk 12 silent.
TEST(VadManagerTest, PendingEndRulesThroughTheModel) {
    struct Case {
        const char* name;
        float chunk11;  // constant value of chunk 11
        bool ends;
    };
    // sqrt(0.0110986 * 4160 / 4096): mean square over the model input gives p = 0.75.
    const float between = std::sqrt(0.0110986f * 4160.0f / 4096.0f);
    for (const auto& c : {Case{"silent", 0.0f, true}, Case{"between", between, true}, Case{"loud", 0.5f, false}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDirectory dir;
        auto m = makeManager(dir);
        VadSegmentationConfig config(0.15, 0.45, 14.0, 0.1);
        auto state = m->makeStreamState();
        // Stores the returned state before it hands back the result, so the checks on state see it
        // as it is after that chunk.
        auto step = [&](float value) {
            auto r = m->processStreamingChunk(std::vector<float>(4096, value), state, config, true, 2);
            state = r.state;
            return r;
        };
        for (int i = 0; i < 10; ++i) step(0.5f);
        EXPECT_TRUE(state.triggered);
        EXPECT_FALSE(step(0.0f).event);
        EXPECT_EQ(state.tempEndSample, 45056);
        auto r11 = step(c.chunk11);
        // No case ends here: 49152 - 45056 = 4096 samples of silence are fewer than 7200.
        EXPECT_FALSE(r11.event);
        // An exact comparison is fine, because the field is a plain copy of this value.
        if (c.chunk11 == between) {
            EXPECT_GT(r11.probability, 0.85f - 0.15f);
            EXPECT_LT(r11.probability, 0.85f);
        }
        auto r12 = step(0.0f);
        if (c.ends) {
            // The probability between the thresholds neither cleared nor moved the pending end, so
            // 53248 - 45056 = 8192 reaches 7200 in both ending cases.
            ASSERT_TRUE(r12.event);
            EXPECT_TRUE(r12.event->isEnd());
            EXPECT_EQ(r12.event->sampleIndex, 42560);
            EXPECT_EQ(r12.event->time, 2.66);
            EXPECT_FALSE(state.triggered);
            EXPECT_FALSE(state.tempEndSample);
        } else {
            EXPECT_FALSE(r12.event);
            EXPECT_TRUE(state.triggered);
            // The loud chunk dropped the old pending end. Chunk 12 sets a new one at its own end,
            // 13 * 4096, and the silence is counted from there.
            EXPECT_EQ(state.tempEndSample, 53248);
        }
    }
}
