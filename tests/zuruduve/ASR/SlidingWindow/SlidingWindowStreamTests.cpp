// A sliding-window stream end to end on the real TDT path (synthetic v3
// models, planted speech), and the stream's lifecycle: update streams,
// failures, cancellation, reset and restart.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/SlidingWindow/SlidingWindowSets.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

using namespace zuruduve;
using namespace slidingwindowtest;
using testsupport::caught;
using testsupport::PlantedSpeech;

namespace {

class SlidingWindowStream : public ::testing::Test {
protected:
    // Held for the length of each test. std::nullopt asks for the variable to be unset, so a value
    // from the calling shell can't change how the planted speech is decoded.
    testsupport::ScopedEnvironment delay_{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
};

// Fails every window (or only the chosen ones) and otherwise decodes for real.
SlidingWindowAsrManager::WindowDecoder failing(std::function<bool(std::int64_t start)> fails) {
    return [fails = std::move(fails)](AsrManager& recogniser, const SlidingWindowAsrManager::WindowCall& c) {
        // The window's first sample goes into the message, so a test can tell from the final error
        // which window raised it. Other windows go on to transcribeChunk with the decoder state
        // and earlier tokens of their call, unchanged.
        if (fails(c.windowStartSample)) throw std::runtime_error("window " + std::to_string(c.windowStartSample));
        return recogniser.transcribeChunk(c.samples, c.decoderState, c.previousTokens, c.previousTokenTimestamps,
                                          c.globalFrameOffset, c.isLastChunk, c.language);
    };
}

}  // namespace

TEST_F(SlidingWindowStream, APlantedStreamGivesItsTextWithOneUpdatePerWindow) {
    // 30 s are 480000 samples. The first window is due at 208640 (11.04 s of centre plus 2 s of
    // right context), the second one centre later at 385280. The final window reaches back 207360
    // samples, a centre plus the left context, from the end: 480000 - 207360 = 272640, or 17.04 s.
    const PlantedSpeech speech = confidentSpeech(30.0, 21);
    SlidingWindowAsrManager m(frameAligned());
    m.loadModels(speakingSet());
    // The update stream is taken before streaming starts, so no update is missed. The reader is
    // joined only after finish(), which ends that stream; joining it earlier would block.
    UpdateReader reader(m.transcriptionUpdates());
    m.startStreaming(AudioSource::microphone);
    // One-second buffers, which is the 16000 in the buffer bound below. That bound adds up to
    // 432000 samples against the 480000 streamed, so a buffer that was never trimmed would exceed
    // it.
    streamInPieces(m, speech.samples);
    const std::string text = m.finish();
    const auto updates = reader.join();

    EXPECT_EQ(text, speech.text);
    // [0, 13.04 s) at 13.04 s, [9.12 s, 24.08 s) at 24.08 s, and the final [17.04 s, 30 s).
    ASSERT_EQ(updates.size(), 3u);
    for (const auto& u : updates) {
        EXPECT_TRUE(u.isConfirmed);
        EXPECT_FALSE(u.text.empty());
        EXPECT_EQ(u.tokenTimings.size(), u.tokenIds.size());
    }
    // Each window confirms the text before it; the last window's text stays volatile.
    EXPECT_EQ(m.volatileTranscript(), updates[2].text);
    EXPECT_EQ(m.confirmedTranscript(), SlidingWindowAsrManager::appendingVolatile(updates[0].text, updates[1].text));
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile(m.confirmedTranscript(), m.volatileTranscript()), speech.text);
    EXPECT_EQ(m.processedChunks(), 3);
    EXPECT_EQ(PlantedSpeech::textOf(m.accumulatedTokens(), AsrModelVersion::v3), speech.text);
    // The buffer keeps the last window's start on: at most a centre and a
    // window, and the buffer that completed the next one.
    EXPECT_LE(m.peakSampleBufferLength(), 176640u + 239360u + 16000u);
    EXPECT_FALSE(m.isLoopRunning());
}

TEST_F(SlidingWindowStream, StartingNeedsModelsAValidConfigurationAndNoRunningLoop) {
    SlidingWindowAsrManager unloaded;
    EXPECT_EQ(caught<ASRError>([&] { unloaded.startStreaming(AudioSource::microphone); }).kind(),
              ASRError::Kind::notInitialized);

    // A centre of 0 s makes the configuration invalid. It is refused when streaming starts, not
    // when the manager is built or given its models, and no loop is left running.
    SlidingWindowAsrManager invalid(SlidingWindowAsrConfig(0.0, 1.0, 2.0, 2.0, 10.0, 0.8));
    invalid.loadModels(speakingSet());
    EXPECT_EQ(caught<SlidingWindowAsrError>([&] { invalid.startStreaming(AudioSource::microphone); }).kind(),
              SlidingWindowAsrError::Kind::invalidConfiguration);
    EXPECT_FALSE(invalid.isLoopRunning());

    SlidingWindowAsrManager m(frameAligned());
    m.loadModels(speakingSet());
    m.startStreaming(AudioSource::system);
    EXPECT_EQ(m.source(), AudioSource::system);
    // The error carries the source of the refused request, not the one in use. The running stream
    // is left alone: finish() still ends it, with an empty text because no audio was fed.
    EXPECT_EQ(caught<SlidingWindowAsrError>([&] { m.startStreaming(AudioSource::microphone); }),
              SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone));
    EXPECT_EQ(m.finish(), "");
}

TEST_F(SlidingWindowStream, OnlyTheNewestUpdateStreamIsFedAndTheOlderEnds) {
    const PlantedSpeech speech = confidentSpeech(14.0, 5);
    SlidingWindowAsrManager m(frameAligned());
    m.loadModels(speakingSet());
    UpdateReader first(m.transcriptionUpdates());
    UpdateReader second(m.transcriptionUpdates());
    EXPECT_TRUE(first.join().empty());  // ends at once instead of waiting forever
    m.startStreaming(AudioSource::microphone);
    streamInPieces(m, speech.samples);
    EXPECT_EQ(m.finish(), speech.text);
    EXPECT_EQ(second.join().size(), 2u);  // ends after finish()
}

TEST_F(SlidingWindowStream, EveryWindowFailingMakesFinishThrowTheLastError) {
    testsupport::LogCapture log;
    const PlantedSpeech speech = confidentSpeech(24.0, 3);
    SlidingWindowAsrManager m(frameAligned());
    m.loadModels(speakingSet());
    m.setWindowDecoder(failing([](std::int64_t) { return true; }));
    m.startStreaming(AudioSource::microphone);
    streamInPieces(m, speech.samples);
    const auto error = caught<SlidingWindowAsrError>([&] { m.finish(); });
    EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
    // 24 s are 384000 samples and the final window starts 207360 before the end, at 176640. The
    // first window's error would name sample 0, so the number shows that the last error is the one
    // kept.
    EXPECT_STREQ(error.what(), "Model processing failed: window 176640");  // the final window
    EXPECT_EQ(m.failedWindowCount(), 3);
    EXPECT_TRUE(log.contains("Model processing error (window failure #3): Model processing failed: window 176640"));
    EXPECT_TRUE(log.contains("Recovering from model processing error - resetting decoder state"));
    EXPECT_TRUE(log.contains("Successfully reset decoder state during error recovery"));
    EXPECT_TRUE(log.contains("All 3 window(s) failed to process; throwing last error instead of returning an empty "
                             "transcript"));
}

TEST_F(SlidingWindowStream, OneFailedWindowLeavesAGapAndAWarning) {
    testsupport::LogCapture log;
    const PlantedSpeech speech = confidentSpeech(30.0, 3);
    SlidingWindowAsrManager m(frameAligned());
    m.loadModels(speakingSet());
    // 145920 is the start of the second window, 9.12 s: its centre begins at 176640, less 30720
    // samples of left context.
    m.setWindowDecoder(failing([](std::int64_t start) { return start == 145920; }));
    UpdateReader reader(m.transcriptionUpdates());
    m.startStreaming(AudioSource::microphone);
    streamInPieces(m, speech.samples);
    const std::string text = m.finish();
    EXPECT_EQ(reader.join().size(), 2u);
    EXPECT_EQ(m.failedWindowCount(), 1);
    // Failed windows are counted apart from processed ones: of three, two succeed and give
    // updates. That is enough for finish() to return a partial text instead of throwing.
    EXPECT_EQ(m.processedChunks(), 2);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, speech.text);  // 11.04 s to 17.04 s: the second window's centre before the final window
    EXPECT_TRUE(log.contains("1 window(s) failed during streaming; transcript may be missing segments"));
}

TEST_F(SlidingWindowStream, CancelStopsTheLoopAndFinishReturnsWhatWasBuilt) {
    const PlantedSpeech speech = confidentSpeech(14.0, 8);
    SlidingWindowAsrManager m(frameAligned());
    m.loadModels(speakingSet());
    UpdateReader reader(m.transcriptionUpdates());
    m.startStreaming(AudioSource::microphone);
    streamInPieces(m, speech.samples);
    // Wait for the first window, so cancellation finds something built.
    for (int i = 0; i < 400 && m.processedChunks() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m.cancel();
    // At most one, not exactly one: 14 s complete a single window before finish(), and the wait
    // above gives up after 400 rounds of 5 ms, about 2 s.
    EXPECT_LE(reader.join().size(), 1u);
    const std::string text = m.finish();
    EXPECT_FALSE(m.isLoopRunning());
    // Checked against the accumulated tokens and not the full speech, since the stream was
    // cancelled before its audio was finished.
    EXPECT_EQ(text, PlantedSpeech::textOf(m.accumulatedTokens(), AsrModelVersion::v3));
    m.streamAudio(buffer(std::vector<float>(16000)));  // dropped: the input has ended
}

TEST_F(SlidingWindowStream, ResetAndStartTranscribeASecondStream) {
    const PlantedSpeech one = confidentSpeech(14.0, 11), two = confidentSpeech(16.0, 12);
    SlidingWindowAsrManager m(frameAligned());
    m.loadModels(speakingSet());
    m.startStreaming(AudioSource::microphone);
    streamInPieces(m, one.samples);
    EXPECT_EQ(m.finish(), one.text);

    m.reset();
    EXPECT_EQ(m.volatileTranscript(), "");
    EXPECT_EQ(m.confirmedTranscript(), "");
    EXPECT_EQ(m.sampleBufferLength(), 0u);
    EXPECT_TRUE(m.accumulatedTokens().empty());
    UpdateReader reader(m.transcriptionUpdates());
    m.startStreaming(AudioSource::system);
    // Quarter-second buffers instead of the one-second default: the result must not depend on how
    // the audio is cut. 16 s give one full window and the final one, hence two updates.
    streamInPieces(m, two.samples, 4000);
    EXPECT_EQ(m.finish(), two.text);
    EXPECT_EQ(reader.join().size(), 2u);
}

TEST_F(SlidingWindowStream, CleanupReleasesTheRecogniser) {
    testsupport::LogCapture log;
    SlidingWindowAsrManager m(frameAligned());
    m.loadModels(speakingSet());
    m.startStreaming(AudioSource::microphone);
    // Called while the loop is running, with no finish() before it. It cancels the stream and lets
    // go of the recogniser, so a new start fails as if models had never been loaded.
    m.cleanup();
    EXPECT_FALSE(m.asrManager());
    EXPECT_TRUE(log.contains("SlidingWindowAsrManager cancelled"));
    EXPECT_TRUE(log.contains("SlidingWindowAsrManager resources cleaned up"));
    EXPECT_EQ(caught<ASRError>([&] { m.startStreaming(AudioSource::microphone); }).kind(),
              ASRError::Kind::notInitialized);
}
