/*
 * Runs Nemotron3Diarizer on generated audio and compares its ways of working: a whole recording
 * through processComplete, single windows through step, and a stream through appendAudio and
 * finishStream. Audio becomes mel frames, windows of these go through the model, and each window
 * adds 8 probabilities per frame, which segments turns into speaker turns. State carries over
 * between windows, so runs that are to match must both start fresh, hence the calls to reset.
 * After finishStream no more audio is taken until reset.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/SortformerModels.hpp"
#include "tests/zuruduve/Diarizer/Nemotron3/Nemotron3Fixture.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3FeatureLoader.hpp"

using namespace zuruduve;
using testsupport::Nemotron3ModelWriter;

namespace {

// n counts samples, 16000 to the second.
std::vector<float> speech(std::size_t n, unsigned seed) { return testsupport::sortformerTestAudio(n, seed); }

struct DiarizerTest : ::testing::Test {
    // The writer has to describe a model that fits the config, so a test that changes one usually
    // passes both.
    Nemotron3Diarizer make(const Nemotron3Config& config = Nemotron3Config::fast,
                           Nemotron3ModelWriter writer = Nemotron3ModelWriter::fast()) {
        return Nemotron3Diarizer(config, nemotron3test::loadShared(writer, config));
    }
};

}  // namespace

// With no audio there is not even one frame, whereas ten samples already give one, as a later test
// shows.
TEST_F(DiarizerTest, EmptyRecordingGivesNoFrames) {
    auto d = make();
    const auto r = d.processComplete({});
    EXPECT_EQ(r.frameCount, 0);
    EXPECT_TRUE(r.probabilities.empty());
    EXPECT_EQ(d.lastProfile().chunkCount, 0);
    EXPECT_TRUE(d.finishStream().empty());
}

// One second gives 101 mel frames. The windows advance by a core of 9 x 8 = 72 frames, so two are
// needed, and the rows beyond frame 101 are cut off.
TEST_F(DiarizerTest, OneSecondRunsTwoWindowsCutToItsFrames) {
    auto d = make();
    const auto audio = speech(16000, 1);
    const auto whole = d.processComplete(audio);
    EXPECT_EQ(whole.frameCount, 101);
    ASSERT_EQ(whole.probabilities.size(), 101u * 8);
    const auto& p = d.lastProfile();
    EXPECT_EQ(p.chunkCount, 2);
    EXPECT_EQ(p.skippedChunks, 0);
    EXPECT_GT(p.totalSeconds, 0.0);
    // The timings are nested: prediction is part of inference, and inference and mel are parts of
    // the total.
    EXPECT_GE(p.totalSeconds, p.melSeconds + p.inferenceSeconds);
    EXPECT_GE(p.inferenceSeconds, p.predictSeconds);

    // The same windows by hand: 101 and 29 mel frames give 72 and 32 rows.
    auto mel = Nemotron3StreamingFrontend::makeMel(0.97f)->computeFlatTransposed(audio);
    Nemotron3FeatureLoader loader(Nemotron3Config::fast, mel.mel, mel.melLength, mel.numFrames);
    // step continues from the state of earlier calls, so the run by hand needs the same fresh
    // start as processComplete.
    d.reset();
    std::vector<float> byHand;
    // The first window would take 72 + 32 = 104 frames but finds only 101. The second starts at 72
    // and has 29 left, which round up to 4 encoder frames, so 4 x 8 = 32 rows.
    const std::int64_t lengths[] = {101, 29}, rows[] = {72, 32};
    for (int i = 0; i < 2; ++i) {
        const auto w = loader.next();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->length, lengths[i]);
        const auto r = d.step(w->features, w->length, w->leftOffset, w->rightOffset);
        EXPECT_EQ(r.frameCount, rows[i]);
        byHand.insert(byHand.end(), r.probabilities.begin(), r.probabilities.end());
    }
    EXPECT_FALSE(loader.next());
    // Rows made through step do not count as streamed.
    EXPECT_EQ(d.streamedFrameCount(), 0);
    // 72 + 32 = 104 rows, three more than the recording has frames.
    byHand.resize(101 * 8);
    EXPECT_EQ(byHand, whole.probabilities);
}

TEST_F(DiarizerTest, SpeechMaskSkipsSilentWindows) {
    auto d = make();
    const auto audio = speech(32000, 2);  // 201 frames: cores at 0, 72, 144
    const auto plain = d.processComplete(audio);
    // A copy, because the runs below replace the last profile.
    const auto plainProfile = d.lastProfile();

    // Skipped windows still yield their rows, filled with zeros, so the frame count does not
    // depend on the mask.
    const auto silent = d.processComplete(audio, std::vector<bool>(201, false));
    EXPECT_EQ(silent.frameCount, plain.frameCount);
    for (float v : silent.probabilities) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(d.lastProfile().chunkCount, 0);
    EXPECT_EQ(d.lastProfile().skippedChunks, 3);

    // Speech only at frame 100: the right context of the first window, the
    // core of the second; the mask ends at frame 101, so the third is silent.
    std::vector<bool> mask(101, false);
    mask[100] = true;
    const auto masked = d.processComplete(audio, mask);
    EXPECT_EQ(masked.frameCount, plain.frameCount);
    EXPECT_EQ(d.lastProfile().chunkCount, 1);
    EXPECT_EQ(d.lastProfile().skippedChunks, 2);
    // Rows follow the cores, not the wider inputs. The first window's input reaches frame 103 and
    // so includes the speech at 100, yet it is skipped because its core ends at 71.
    for (std::size_t i = 0; i < 72 * 8; ++i) ASSERT_EQ(masked.probabilities[i], 0.0f);
    for (std::size_t i = 144 * 8; i < masked.probabilities.size(); ++i) ASSERT_EQ(masked.probabilities[i], 0.0f);
    bool any = false;
    for (std::size_t i = 72 * 8; i < 144 * 8; ++i) any = any || masked.probabilities[i] != 0.0f;
    EXPECT_TRUE(any);
    EXPECT_EQ(plainProfile.chunkCount, 3);
}

// How the audio is cut up must not change a single bit of the result. The 480123 samples of the
// first case make about 375 encoder frames, more than the 264 + 40 = 304 that the speaker cache
// and the FIFO hold together.
TEST_F(DiarizerTest, StreamingInRandomPiecesEqualsTheWholeRecording) {
    struct Case {
        const char* name;
        Nemotron3Config config;
        Nemotron3ModelWriter writer;
        std::size_t samples;
    } cases[] = {
        // Long enough for the speaker cache to fill and be compressed.
        {"fast", Nemotron3Config::fast, Nemotron3ModelWriter::fast(), 16000 * 30 + 123},
        {"fast32-split", nemotron3test::fastSplit(), Nemotron3ModelWriter::fast32Split(), 16000 * 9 + 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Nemotron3Diarizer d(c.config, nemotron3test::loadShared(c.writer, c.config));
        const auto audio = speech(c.samples, 3);
        const auto whole = d.processComplete(audio);
        d.reset();
        const auto pieces = nemotron3test::streamed(d, audio, 4);
        EXPECT_EQ(d.streamedFrameCount(), whole.frameCount);
        ASSERT_EQ(pieces.size(), whole.probabilities.size());
        EXPECT_EQ(pieces, whole.probabilities);  // bit for bit
        // The stream was already finished by the helper, and a second finish has nothing left to
        // give.
        EXPECT_TRUE(d.finishStream().empty());
        const auto segments = Nemotron3Diarizer::segments(pieces, d.streamedFrameCount(), 8, 0.5f,
                                                          Nemotron3Config::outputFrameSeconds, 0.05f);
        EXPECT_EQ(segments, Nemotron3Diarizer::segments(whole.probabilities, whole.frameCount, 8, 0.5f,
                                                        Nemotron3Config::outputFrameSeconds, 0.05f));
    }
}

// 3000 samples give 3112 / 160 = 19, plus 1, so 20 frames, which fit in one window and come out as
// one result. Finishing twice is harmless, but adding audio after the end throws until reset
// clears the stream.
TEST_F(DiarizerTest, AppendingAfterTheEndIsRefusedUntilReset) {
    auto d = make();
    d.appendAudio(speech(3000, 5));
    const auto results = d.finishStream();
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(d.streamedFrameCount(), (3000 + 112) / 160 + 1);
    EXPECT_TRUE(d.finishStream().empty());
    const auto e = testsupport::caught<Nemotron3Error>([&] { d.appendAudio(speech(10, 6)); });
    EXPECT_STREQ(e.what(), "Invalid Nemotron 3 diarization state: appendAudio after finishStream");
    d.reset();
    EXPECT_EQ(d.streamedFrameCount(), 0);
    d.appendAudio(speech(10, 6));
    EXPECT_EQ(d.finishStream().size(), 1u);
}

// The model fails on windows shorter than 104 frames, so the first two succeed and the last one,
// 201 - 144 = 57 frames, throws. The rows already made are not lost: the next finishStream returns
// them, and the failed window is not tried again.
TEST_F(DiarizerTest, ResultsOfAFailedCallAreHandedOutNext) {
    auto failing = Nemotron3ModelWriter::fast();
    failing.failPartialChunks = true;
    auto d = make(Nemotron3Config::fast, failing);
    d.appendAudio(speech(32000, 7));  // windows of 104, 104 and 57 mel frames
    const auto e = testsupport::caught<Nemotron3Error>([&] { d.finishStream(); });
    EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState);
    // Counts the 2 x 72 rows already made, although the exception kept them from the caller.
    EXPECT_EQ(d.streamedFrameCount(), 144);
    const auto kept = d.finishStream();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].frameCount + kept[1].frameCount, 144);
    EXPECT_TRUE(d.finishStream().empty());
}

// Probabilities are stored frame by frame, so speaker s at frame t is at t x 2 + s. A run ends at
// the frame after its last active one: frames 10 to 15 give 0.10 to 0.16 s. A value equal to the
// threshold is inactive, and four frames, 0.04 s, fall short of the 0.05 s minimum.
TEST(Nemotron3SegmentsTest, RunsThresholdsAndOrder) {
    std::vector<float> p(40 * 2, 0.0f);
    for (int t = 10; t < 16; ++t) p[static_cast<std::size_t>(t * 2)] = 0.9f;
    for (int t = 0; t < 4; ++t) p[static_cast<std::size_t>(t * 2 + 1)] = 0.8f;      // too short
    for (int t = 20; t < 30; ++t) p[static_cast<std::size_t>(t * 2 + 1)] = 0.5f;    // not above
    for (int t = 34; t < 40; ++t) p[static_cast<std::size_t>(t * 2 + 1)] = 0.6f;    // open at the end
    const auto s = Nemotron3Diarizer::segments(p, 40, 2, 0.5f, 0.01f, 0.05f);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].speakerIndex, 0);
    EXPECT_FLOAT_EQ(s[0].startSeconds, 0.1f);
    EXPECT_FLOAT_EQ(s[0].endSeconds, 0.16f);
    EXPECT_EQ(s[1].speakerIndex, 1);
    EXPECT_FLOAT_EQ(s[1].startSeconds, 0.34f);
    EXPECT_FLOAT_EQ(s[1].endSeconds, 0.4f);

    // Both start at frame 0: speaker 0 first; one inactive frame splits a run; NaN is inactive.
    std::vector<float> q(10 * 2, 0.9f);
    // Speaker 0 is split at frame 5 and speaker 1 at frame 6, which makes two runs each. With a
    // minimum of 0 even short runs are kept.
    q[5 * 2] = 0.1f;
    q[6 * 2 + 1] = std::numeric_limits<float>::quiet_NaN();
    const auto t = Nemotron3Diarizer::segments(q, 10, 2, 0.5f, 0.01f, 0.0f);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].speakerIndex, 0);
    EXPECT_EQ(t[1].speakerIndex, 1);
    // No speakers is a valid count with an empty result, not an error.
    EXPECT_TRUE(Nemotron3Diarizer::segments(q, 10, 0, 0.5f, 0.01f, 0.0f).empty());
}

// Frames times speakers may not exceed the 10 values given: 6 x 2 = 12 is refused. The largest
// 64-bit count times 8 has to be caught as well instead of wrapping round to a small product.
TEST(Nemotron3SegmentsTest, BadCountsAreRefused) {
    const std::vector<float> p(10, 0.9f);
    EXPECT_THROW(Nemotron3Diarizer::segments(p, -1, 2, 0.5f, 0.01f, 0.0f), std::invalid_argument);
    EXPECT_THROW(Nemotron3Diarizer::segments(p, 2, -1, 0.5f, 0.01f, 0.0f), std::invalid_argument);
    EXPECT_THROW(Nemotron3Diarizer::segments(p, 6, 2, 0.5f, 0.01f, 0.0f), std::invalid_argument);
    EXPECT_THROW(Nemotron3Diarizer::segments(p, std::numeric_limits<std::int64_t>::max(), 8, 0.5f, 0.01f, 0.0f),
                 std::invalid_argument);
    // 5 x 2 = 10 uses the buffer exactly, and each speaker is active throughout, so there is one
    // segment for each.
    EXPECT_EQ(Nemotron3Diarizer::segments(p, 5, 2, 0.5f, 0.01f, 0.0f).size(), 2u);
}
