// The recogniser end to end on the synthetic Parakeet set: audio that plants
// tokens at frames comes back as the planted text, timings and confidences.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/TaskGroup.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/TdtDecoding/SyntheticSets.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/Shared/AudioWAV.hpp"
#include "zuruduve/Shared/DiskBackedAudioSampleSource.hpp"

using namespace zuruduve;
using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;
using tdttest::syntheticSet;

namespace {

// The test framework builds a new fixture for each test, so the environment override is in place
// before the body runs and is undone after it. A value set in the shell thus cannot shift the
// times that expectPlanted computes.
class Transcribe : public ::testing::Test {
protected:
    testsupport::ScopedEnvironment env_{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
};

// Compares a result with what was planted: ids, times, confidences and their mean. A failed ASSERT
// in here returns only from this helper, and the calling test goes on with its own checks.
void expectPlanted(const ASRResult& r, const std::vector<PlantedToken>& planted, double seconds) {
    ASSERT_TRUE(r.tokenTimings.has_value());
    ASSERT_EQ(r.tokenTimings->size(), planted.size());
    EXPECT_DOUBLE_EQ(r.duration, seconds);
    float sum = 0;
    for (std::size_t i = 0; i < planted.size(); ++i) {
        const TokenTiming& t = (*r.tokenTimings)[i];
        const PlantedToken& p = planted[i];
        EXPECT_EQ(t.tokenId, p.tokenId) << i;
        // A token starts one frame before the frame it was planted at, and never before zero, with
        // 80 ms to a frame. Frame 5 gives 4 * 0.08 = 0.32 s; frames 0 and 1 both give 0.
        const double start = static_cast<double>(std::max<std::int64_t>(p.frame - 1, 0)) * 0.08;
        EXPECT_NEAR(t.startTime, start, 1e-9) << i;
        // The end of a token with duration class 0 depends on the token after it, so a test that
        // plants one checks that end itself.
        if (p.durationClass > 0) {
            EXPECT_NEAR(t.endTime, start + static_cast<double>(p.durationClass) * 0.08, 1e-9) << i;
        }
        EXPECT_FLOAT_EQ(t.confidence, SyntheticParakeet::probability(p.confidenceLevel)) << i;
        sum += t.confidence;
    }
    // The overall confidence is the mean of the token confidences. Nothing planted would mean a
    // division by zero here, and an empty transcript has a fixed confidence of its own.
    if (!planted.empty()) {
        EXPECT_NEAR(r.confidence, sum / static_cast<float>(planted.size()), 1e-6);
    }
}

TEST_F(Transcribe, OneSecondSaysHelloWorld) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    // The second token, for example, is expected from 4 * 0.08 = 0.32 s to 0.48 s, since its
    // duration class of 2 adds 0.16 s.
    const std::vector<PlantedToken> planted{{100, 2, 1, 18}, {101, 5, 2, 16}, {102, 7, 1, 20}, {7883, 10, 1, 19}};
    const auto audio = SyntheticParakeet::audio(planted, 16000);
    TdtDecoderState state(2);
    const ASRResult r = manager.transcribe(audio, state);
    EXPECT_EQ(r.text, "hello world.");
    expectPlanted(r, planted, 1.0);
    EXPECT_FALSE(r.performanceMetrics);
    EXPECT_GE(r.processingTime, 0.0);
    // A last chunk: no carry; it ended on a full stop, so no cached output either.
    EXPECT_FALSE(state.timeJump.has_value());
    // The last token is remembered even though the carry and the cached output are gone.
    EXPECT_EQ(state.lastToken, 7883);
    EXPECT_FALSE(state.predictorOutput.has_value());
}

TEST_F(Transcribe, FiveSecondsWithARepeatedWordAndLongDurations) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    const std::vector<PlantedToken> planted{{103, 3, 2, 17},  {104, 9, 1, 18},  {105, 14, 4, 19},
                                            {201, 20, 1, 20}, {201, 21, 1, 16}, {106, 40, 3, 18},
                                            {7883, 55, 0, 18}, {200, 56, 1, 18}};
    const auto audio = SyntheticParakeet::audio(planted, 80000);
    TdtDecoderState state(2);
    const ASRResult r = manager.transcribe(audio, state);
    // Token 201 stands at frames 20 and 21 and must come out twice; equal neighbours are separate
    // emissions and are not merged.
    EXPECT_EQ(r.text, "this is a the the test. again");
    expectPlanted(r, planted, 5.0);
    // A zero-duration token lasts until the next one starts.
    EXPECT_NEAR((*r.tokenTimings)[6].endTime, 55 * 0.08, 1e-9);
}

TEST_F(Transcribe, FifteenSecondsFillTheWholeWindow) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    std::vector<PlantedToken> planted;
    const int words[] = {300, 301, 302, 100, 103, 104, 105, 106};
    // 46 tokens, four frames apart, from frame 3 to frame 183. Each lasts two frames and so ends
    // before the next begins, and the levels run through 14 to 20 so that the confidences differ.
    for (int i = 0; i < 46; ++i) planted.emplace_back(words[i % 8], 4 * i + 3, 2, 14 + i % 7);
    // 240000 samples are 187.5 frames of 1280, so frames 0 to 186 are whole and the next one is
    // only half filled.
    planted.emplace_back(7883, 186, 1, 20);  // the last whole frame of the window
    const auto audio = SyntheticParakeet::audio(planted, 240000);
    TdtDecoderState state(2);
    const ASRResult r = manager.transcribe(audio, state);
    expectPlanted(r, planted, 15.0);
    // The first six words with their spaces are 28 characters; the remaining tokens are covered by
    // expectPlanted.
    EXPECT_EQ(r.text.substr(0, 28), "one two three hello this is ");
    EXPECT_EQ(r.text.back(), '.');
}

TEST_F(Transcribe, TokenLimitTruncatesTheWindowAndLogsWhere) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    std::vector<PlantedToken> planted;
    // One token in each of the frames 0 to 169, twenty more than the limit allows. With one frame
    // to a token, the 150th is at frame 149 and decoding stops at frame 150.
    for (int f = 0; f < 170; ++f) planted.emplace_back(300 + f % 3, f, 1, 18);
    const auto audio = SyntheticParakeet::audio(planted, 240000);
    TdtDecoderState state(2);
    // The capture must exist before the call, because the message is written during decoding.
    testsupport::LogCapture log;
    const ASRResult r = manager.transcribe(audio, state);
    ASSERT_TRUE(r.tokenTimings);
    // The limit, then a flush that finds nothing in context: the tokens after
    // frame 150 follow one the network was never fed.
    EXPECT_EQ(r.tokenTimings->size(), 150u);
    EXPECT_TRUE(log.contains("Token limit of 150 reached at frame 150 of 188 (global frame 150)", "TDT"));
}

TEST_F(Transcribe, ShortestAcceptedAudioIsThreeTenthsOfASecond) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    TdtDecoderState state(2);
    // 300 ms at 16 kHz are 4800 samples, or 3.75 frames, so a token planted at frame 1 still fits.
    const std::vector<PlantedToken> planted{{100, 1, 1, 18}};
    EXPECT_EQ(manager.transcribe(SyntheticParakeet::audio(planted, 4800), state).text, "hello");
    TdtDecoderState other(2);
    try {
        // One sample below the limit must throw; the audio is not padded up to the minimum.
        manager.transcribe(std::vector<float>(4799, 0.0f), other);
        FAIL() << "no error";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
        EXPECT_STREQ(e.what(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    }
    AsrManager empty;
    try {
        // Both things are wrong here, no models and only ten samples. The expected error is
        // notInitialized, so the models are checked before the audio.
        empty.transcribe(std::vector<float>(10, 0.0f), other);
        FAIL() << "no error";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    }
}

TEST_F(Transcribe, PcmBufferAndWavFileTakeTheSamePath) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    const std::vector<PlantedToken> planted{{100, 4, 1, 18}, {101, 8, 1, 18}, {102, 9, 1, 18}};
    auto audio = SyntheticParakeet::audio(planted, 24000);

    const auto format = platform::audio::AudioFormat::standard(16000, 1);
    // The buffer gets a copy of the samples, because the same audio is written to the WAV file
    // further down.
    auto buffer = platform::audio::PcmBuffer::adopting(*format, std::vector<float>(audio));
    ASSERT_TRUE(buffer);
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(*buffer, state).text, "hello world");

    testsupport::TempDirectory dir("tdt-file");
    const auto wav = AudioWAV::data(audio, 16000, false);
    testsupport::writeFile(dir / "clip.wav", std::string(wav.begin(), wav.end()));
    TdtDecoderState fileState(2);
    const ASRResult r = manager.transcribe(dir / "clip.wav", fileState);
    // The text must survive being written to and read back from a file; the duration below is
    // 24000 / 16000 = 1.5 s.
    EXPECT_EQ(r.text, "hello world");
    EXPECT_DOUBLE_EQ(r.duration, 1.5);
}

// ---- empty-decode recovery ----

TEST_F(Transcribe, EmptyDecodeIsRecoveredByTheSecondPolicy) {
    // The preprocessor hears only a buffer declared whole: the normal pass
    // and encoderFull find nothing, preprocessorFull finds the tokens.
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet({AsrModelVersion::ultra, true, false}));
    // 48000 samples are three seconds, above the two that a retry needs, and the levels are high
    // enough for the mean confidence to pass.
    const std::vector<PlantedToken> planted{{300, 5, 2, 18}, {301, 12, 1, 16}, {302, 20, 1, 17}};
    const auto audio = SyntheticParakeet::audio(planted, 48000);
    TdtDecoderState state(2);
    testsupport::LogCapture log;
    const ASRResult r = manager.transcribe(audio, state);
    EXPECT_EQ(r.text, "one two three");
    // Times and duration still refer to the real three seconds of audio, although the retry
    // declared the whole buffer as its length.
    expectPlanted(r, planted, 3.0);
    EXPECT_TRUE(log.contains(
        "Empty decode of 3.0 s of speech recovered with the preprocessorFull length policy (#909): 3 tokens", "ASR"));
    // encoderFull is tried before preprocessorFull, but only the policy that succeeds is logged.
    EXPECT_FALSE(log.contains("encoderFull length policy"));
    // The caller's state is the retry's final state.
    EXPECT_EQ(state.lastToken, 302);
}

TEST_F(Transcribe, EncoderThatNeedsTheFullMelLengthIsRecoveredFirst) {
    // Here it is the encoder that needs the full length declared, so the first policy in the retry
    // order is already enough.
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet({AsrModelVersion::ultra, false, true}));
    const std::vector<PlantedToken> planted{{300, 5, 2, 18}, {301, 12, 1, 16}};
    TdtDecoderState state(2);
    testsupport::LogCapture log;
    const ASRResult r = manager.transcribe(SyntheticParakeet::audio(planted, 40000), state);
    EXPECT_EQ(r.text, "one two");
    EXPECT_TRUE(log.contains("recovered with the encoderFull length policy (#909): 2 tokens"));
}

// Each case misses exactly one condition of the recovery and meets the others, so an empty result
// can be traced to that condition.
TEST_F(Transcribe, RecoveryNeedsACredibleRetryALoudEnoughClipAndTheV3Family) {
    const std::vector<PlantedToken> unsure{{300, 5, 2, 13}, {301, 12, 1, 13}};  // mean 0.65
    const std::vector<PlantedToken> sure{{300, 5, 2, 18}, {301, 12, 1, 18}};
    struct Case {
        tdttest::SetKey set;
        std::vector<PlantedToken> tokens;
        std::int64_t samples;
    };
    const std::vector<Case> cases{
        {{AsrModelVersion::ultra, true, false}, unsure, 40000},  // no credible retry
        {{AsrModelVersion::ultra, true, false}, sure, 30000},    // under 2 s: no retry
        {{AsrModelVersion::v2, true, false}, sure, 40000},       // not the v3 family
    };
    for (const Case& c : cases) {
        // The cases are const, and the ids must change for v2, so the loop works on a copy: 300
        // and 301 become 200 and 201.
        std::vector<PlantedToken> tokens = c.tokens;
        if (c.set.version == AsrModelVersion::v2)
            for (auto& t : tokens) t.tokenId -= 100;  // below v2's blank of 1024
        AsrManager manager(ASRConfig::defaultConfig(), syntheticSet(c.set));
        TdtDecoderState state(2);
        testsupport::LogCapture log;
        const ASRResult r = manager.transcribe(SyntheticParakeet::audio(tokens, c.samples, c.set.version), state);
        EXPECT_EQ(r.text, "");
        // An empty transcript reports a confidence of 0.1, not zero and not a mean over no tokens.
        EXPECT_FLOAT_EQ(r.confidence, 0.1f);
        EXPECT_FALSE(log.contains("Empty decode of"));
        // In the first case the retry does find tokens and is then turned down; nothing of it may
        // reach the caller's state, or a later chunk would continue from a word that was never
        // returned.
        EXPECT_FALSE(state.lastToken);
    }
}

// ---- cancellation ----

TEST_F(Transcribe, CancellationDuringDecodingEndsTheTranscription) {
    // The v2 set logs that it ignores the hint right before decoding; the
    // sink cancels the transcription at that moment.
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet({AsrModelVersion::v2}));
    const std::vector<PlantedToken> planted{{200, 5, 1, 18}, {201, 8, 1, 18}};
    const auto audio = SyntheticParakeet::audio(planted, 32000, AsrModelVersion::v2);
    platform::system::CancellationToken token;
    std::atomic<bool> cancelledAtDecode{false};
    // The sink holds references to the token and the flag, both local to this test, so it must be
    // taken down before they go out of scope.
    AppLogger::setSystemSink([&](AppLogger::Level, const std::string&, const std::string&, const std::string& message) {
        if (message.rfind("Ignoring `language` hint", 0) == 0) {
            cancelledAtDecode = true;
            token.cancel();
        }
    });
    TdtDecoderState state(2);
    {
        // The inner block ends the scope right after the cancelled call. Otherwise the second
        // transcription below would still run under the cancelled token and throw as well.
        platform::system::CancellationScope scope(token);
        EXPECT_THROW(manager.transcribe(audio, state, Language::english), CancellationError);
    }
    // EXPECT_THROW does not leave the test when it fails, so this line is reached either way and
    // the sink does not stay behind for other tests.
    AppLogger::setSystemSink(nullptr);
    // Shows that the cancellation came from the sink at the point of decoding and that the hint
    // message is still worded as the sink expects.
    EXPECT_TRUE(cancelledAtDecode);
    // A transcription that was cancelled leaves no token in the caller's state.
    EXPECT_FALSE(state.lastToken);
    // Without the cancellation the same call decodes.
    TdtDecoderState fresh(2);
    EXPECT_EQ(manager.transcribe(audio, fresh, Language::english).text, "again the");
}

TEST_F(Transcribe, CancelledBeforeTheStartRunsNothing) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    platform::system::CancellationToken token;
    // The token is cancelled before the scope opens. The audio is long enough and the models are
    // loaded, so cancellation is the only reason left to throw.
    token.cancel();
    platform::system::CancellationScope scope(token);
    TdtDecoderState state(2);
    EXPECT_THROW(manager.transcribe(std::vector<float>(16000, 0.1f), state), CancellationError);
}

// ---- the long-audio path ----

class FakeLongAudio : public LongAudioTranscriber {
public:
    using Body = std::function<ASRResult(AsrManager&, const Request&)>;
    explicit FakeLongAudio(Body body) : body_(std::move(body)) {}
    // Notes the call before running the body, so a body that throws is counted too. The method is
    // const in the interface, which is why the fields below are mutable.
    ASRResult process(AsrManager& manager, const Request& request) const override {
        ++calls;
        totalSamples = request.totalSamples;
        // A source that is not backed by a file leaves diskFile unchanged, so a path here proves
        // that the disk route was taken.
        if (auto* disk = dynamic_cast<const DiskBackedAudioSampleSource*>(&request.source)) diskFile = disk->fileURL();
        return body_(manager, request);
    }
    mutable int calls = 0;
    mutable std::int64_t totalSamples = 0;
    mutable std::filesystem::path diskFile;

private:
    Body body_;
};

// Reads until the stream ends, so the stream must be finished first or be finished by someone
// else. An error arrives as an exception after the values; the values read so far are returned and
// its text goes to error if the caller passed one.
std::vector<double> drain(ProgressEmitter::Stream& stream, std::string* error = nullptr) {
    std::vector<double> values;
    try {
        while (auto v = stream.next()) values.push_back(*v);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return values;
}

TEST_F(Transcribe, LongAudioGoesToTheLongPathWithAProgressSession) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    auto fake = std::make_shared<FakeLongAudio>([](AsrManager&, const LongAudioTranscriber::Request& r) {
        // 1.7 is out of range on purpose, to see it cut to 1.0 before it reaches the stream.
        r.progressHandler(0.4);
        r.progressHandler(1.7);
        ASRResult result;
        result.text = "long";
        return result;
    });
    manager.setLongAudioTranscriber(fake);
    // Fetched before the call, because a transcription reports to the stream that is open when it
    // starts.
    const auto stream = manager.transcriptionProgressStream();
    TdtDecoderState state(2);
    // Set beforehand so that the check after the call can tell an untouched state from one that
    // was cleared.
    state.lastToken = 42;
    // One sample more than a window, the smallest input that takes the long path.
    const ASRResult r = manager.transcribe(std::vector<float>(240001, 0.0f), state);
    EXPECT_EQ(r.text, "long");
    EXPECT_EQ(fake->calls, 1);
    EXPECT_EQ(fake->totalSamples, 240001);
    // The opening 0.0, the reported 0.4, the 1.7 held down to 1.0, and a closing 1.0 when the
    // transcription succeeds.
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.4, 1.0, 1.0}));
    EXPECT_EQ(state.lastToken, 42);  // chunks use their own states
    // The next read opens a new stream.
    const auto next = manager.transcriptionProgressStream();
    EXPECT_NE(next, stream);
    EXPECT_EQ(next->next(), 0.0);

    // 240000 samples take the single window and report nothing.
    TdtDecoderState single(2);
    manager.transcribe(std::vector<float>(240000, 0.0f), single);
    EXPECT_EQ(fake->calls, 1);
    // The single-window path must not end the session either, or a reader waiting for a later long
    // transcription would lose its stream.
    EXPECT_FALSE(next->isFinished());
}

TEST_F(Transcribe, FailedLongTranscriptionEndsTheStreamWithItsError) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    // The return type has to be written out: a body that only throws would be deduced as void and
    // would not convert to Body.
    manager.setLongAudioTranscriber(std::make_shared<FakeLongAudio>([](AsrManager&, const LongAudioTranscriber::Request& r) -> ASRResult {
        throw ASRError::processingFailed("no chunks for " + std::to_string(r.totalSamples) + " samples");
    }));
    const auto stream = manager.transcriptionProgressStream();
    TdtDecoderState state(2);
    EXPECT_THROW(manager.transcribe(std::vector<float>(300000, 0.0f), state), ASRError);
    std::string error;
    // Only the opening value arrives before the error; the closing 1.0 is kept for success.
    EXPECT_EQ(drain(*stream, &error), (std::vector<double>{0.0}));
    EXPECT_NE(error.find("300000 samples"), std::string::npos);
}

// Chunk 0 runs on the manager whose transcribe is still in progress, so a lock held across the
// long path and taken again for a chunk would hang here.
TEST_F(Transcribe, ChunkTasksMayCallBackIntoTheirManagerDuringAnOuterTranscription) {
    // A long-audio stand-in that decodes windows concurrently on the manager
    // itself and on clones, as the chunk processor does.
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    auto fake = std::make_shared<FakeLongAudio>([](AsrManager& m, const LongAudioTranscriber::Request& r) {
        const std::int64_t window = AsrManager::maxModelSamples;
        // Rounds up, so a partial last window still counts as a chunk: 720000 samples give 3, and
        // 720001 would give 4.
        const std::int64_t chunks = (r.totalSamples + window - 1) / window;
        std::vector<std::unique_ptr<AsrManager>> clones;
        // The loop starts at 1 because the first chunk uses the manager itself, so clone i - 1
        // serves chunk i. The clones are declared before the group and therefore outlive it.
        for (std::int64_t i = 1; i < chunks; ++i) clones.push_back(m.makeWorkerClone());
        platform::system::TaskGroup<std::pair<std::int64_t, std::string>> group;
        for (std::int64_t i = 0; i < chunks; ++i) {
            AsrManager* worker = i == 0 ? &m : clones[static_cast<std::size_t>(i - 1)].get();
            // The request is captured by reference, which holds because waitAll below finishes
            // before this body returns; the index and the worker differ for each task and are
            // captured by value.
            group.spawn([&r, worker, i, window] {
                // Starts out as zeros, so a last chunk shorter than the window would be followed
                // by silence.
                std::vector<float> samples(static_cast<std::size_t>(window), 0.0f);
                r.source.copySamples(samples, i * window, window);
                // Each chunk decodes with its own state; a shared one would be written by several
                // tasks at once and would carry tokens between unrelated windows.
                TdtDecoderState state = TdtDecoderState::make(worker->decoderLayerCount());
                const auto pass = worker->executeMLInferenceWithTimings(samples, std::nullopt, std::nullopt, state, 0,
                                                                        true, 0, std::nullopt, std::nullopt,
                                                                        std::nullopt);
                return std::pair(i, worker->convertTokensToText(pass.hypothesis.ySequence));
            });
        }
        std::vector<std::string> texts(static_cast<std::size_t>(chunks));
        // Tasks may finish in any order, so each text is put at the index it was returned with.
        for (auto& [i, text] : group.waitAll()) texts[static_cast<std::size_t>(i)] = text;
        ASRResult result;
        for (const auto& t : texts) result.text += (result.text.empty() ? "" : " ") + t;
        return result;
    });
    manager.setLongAudioTranscriber(fake);
    // Each 15-s chunk says its own two words.
    std::vector<float> audio(720000, 0.0f);
    // Frames are counted from the start of a chunk, so each part is generated alone and copied to
    // its place. The first word is 300 + chunk, which would expose a chunk that was swapped or
    // read from the wrong offset.
    for (int chunk = 0; chunk < 3; ++chunk) {
        const std::vector<PlantedToken> own{{300 + chunk, 10, 1, 18}, {100, 20, 1, 18}};
        const auto part = SyntheticParakeet::audio(own, 240000);
        std::copy(part.begin(), part.end(), audio.begin() + chunk * 240000);
    }
    TdtDecoderState state(2);
    const ASRResult r = manager.transcribe(audio, state);
    EXPECT_EQ(r.text, "one hello two hello three hello");
}

TEST_F(Transcribe, LongFilesGoThroughAMemoryMappedTemporaryFile) {
    ASRConfig config = ASRConfig::defaultConfig();
    // Lowered from the default so that a file of little more than a second is enough to reach the
    // disk route.
    config.streamingThreshold = 16000;  // one second
    AsrManager manager(config, syntheticSet());
    auto fake = std::make_shared<FakeLongAudio>([](AsrManager&, const LongAudioTranscriber::Request& r) {
        // The cast to a reference throws if the source is held in memory, so the body cannot pass
        // on the wrong route. The file must exist while the transcription runs and be gone once it
        // has returned, as checked below.
        EXPECT_TRUE(std::filesystem::exists(dynamic_cast<const DiskBackedAudioSampleSource&>(r.source).fileURL()));
        ASRResult result;
        result.text = "mapped";
        return result;
    });
    manager.setLongAudioTranscriber(fake);
    testsupport::TempDirectory dir("tdt-disk");
    auto write = [&](const std::string& name, std::size_t n) {
        const auto wav = AudioWAV::data(std::vector<float>(n, 0.01f), 16000, false);
        testsupport::writeFile(dir / name, std::string(wav.begin(), wav.end()));
        return dir / name;
    };
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(write("long.wav", 20000), state).text, "mapped");
    EXPECT_EQ(fake->totalSamples, 20000);
    EXPECT_FALSE(fake->diskFile.empty());
    EXPECT_FALSE(std::filesystem::exists(fake->diskFile));

    // At the threshold the file is decoded in memory.
    const ASRResult inMemory = manager.transcribe(write("short.wav", 16000), state);
    // 16000 samples equal the threshold and do not exceed it, so the call count stays at 1.
    EXPECT_EQ(fake->calls, 1);
    EXPECT_EQ(inMemory.text, "");

    // Calling the disk route directly does not get round the minimum length: 4000 samples are
    // under 4800 and are refused before the long path is called.
    EXPECT_THROW(manager.transcribeDiskBacked(write("tiny.wav", 4000), state), ASRError);
    EXPECT_EQ(fake->calls, 1);
}

}  // namespace
