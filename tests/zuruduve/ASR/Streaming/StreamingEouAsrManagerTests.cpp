// The end-of-utterance manager on scripted sets: the chunk loop, token
// times, the debounced end of utterance, the fused switch, failed chunks
// and the stream's lifecycle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "tests/support/CallbackReentry.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/Streaming/EouTestSets.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

using namespace zuruduve;
using namespace eoutest;

namespace {

// Feeds scripted audio to the manager and checks the path from buffered samples through
// overlapping chunks, encoder and token search to transcript, times and callbacks. The fixture
// unsets the fused switch and captures the log; its helpers load a staged set and append then
// process audio. Rows planted at encoder frame slots decide which chunk says what, so chunk counts
// and milliseconds can be computed. Models must be loaded before audio is processed. Failure tests
// inject errors through the prediction observer or use a set without the encoder output.
struct Eou : ::testing::Test {
    testsupport::ScopedEnvironment env{"LIRRA_EOU_FUSED", std::nullopt};
    testsupport::LogCapture logs;

    static std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size, int debounceMs = 1280,
                                                          bool debug = false, bool encodedOutput = true) {
        // The test must set the fused switch before calling this, as the choice of decoder is
        // settled by the time the models are loaded.
        auto m = std::make_unique<StreamingEouAsrManager>(ml::MLModelConfiguration{}, size, debounceMs, debug);
        // The staged folder is shared by the whole test program, so a test that changes files has
        // to work on its own copy.
        m->loadModels(stagedSet(size, encodedOutput));
        return m;
    }
    static void feed(StreamingEouAsrManager& m, std::vector<float> samples) {
        // Appending just fills the buffer; the chunks run in the second call. Samples that do not
        // fill a chunk stay for the next feed.
        m.appendAudio(buffer(std::move(samples)));
        m.processBufferedAudio();
    }
};

}  // namespace

TEST(StreamingChunkSizes, Properties) {
    struct Row {
        StreamingChunkSize size;
        int chunk, shift, mel, valid, duration, pre, frameMs;
        const char* sub;
        Repo repo;
    };
    // The columns depend on each other at 16 samples per millisecond. The shift is the valid
    // frames times their duration: 2 × 40 ms is 1280 samples and 4 × 80 ms is 5120. The duration
    // is that of the chunk, so the ms320 size lasts 630 ms while it advances by 320 ms.
    for (const Row& r : {Row{StreamingChunkSize::ms160, 2560, 1280, 17, 2, 160, 16, 40, "160ms", Repo::parakeetEou160},
                         Row{StreamingChunkSize::ms320, 10080, 5120, 64, 4, 630, 9, 80, "320ms", Repo::parakeetEou320},
                         Row{StreamingChunkSize::ms1280, 20480, 20480, 129, 16, 1280, 16, 80, "1280ms",
                             Repo::parakeetEou1280}}) {
        EXPECT_EQ(r.size.chunkSamples(), r.chunk);
        EXPECT_EQ(r.size.shiftSamples(), r.shift);
        EXPECT_EQ(r.size.melFrames(), r.mel);
        EXPECT_EQ(r.size.validOutputLen(), r.valid);
        EXPECT_EQ(r.size.durationMs(), r.duration);
        EXPECT_EQ(r.size.preCacheSize(), r.pre);
        EXPECT_EQ(r.size.frameDurationMs(), r.frameMs);
        EXPECT_EQ(r.size.modelSubdirectory(), r.sub);
        EXPECT_EQ(r.size.repo(), r.repo);
        // The mel front end gives exactly the model's frame count for a chunk.
        AudioMelSpectrogram mel;
        // The frame count is the chunk divided by 160, plus one: 2560 gives 17, 10080 gives 64 and
        // 20480 gives 129.
        EXPECT_EQ(mel.computeFlat(std::vector<float>(static_cast<std::size_t>(r.chunk), 0.0f)).numFrames, r.mel);
        StreamingEouAsrManager m({}, r.size);
        EXPECT_EQ(m.displayName(), "Parakeet EOU 120M (" + std::to_string(r.duration) + "ms)");
    }
}

TEST_F(Eou, InitialisationIsLoggedAndNothingLoads) {
    StreamingEouAsrManager m({}, StreamingChunkSize::ms320, 640);
    EXPECT_TRUE(logs.contains("Initialized with chunk size: 630ms, EOU debounce: 640ms", "StreamingEOU"));
    EXPECT_FALSE(m.isLoaded());
    EXPECT_EQ(m.getPartialTranscript(), "");
    // Audio is accepted before any model is loaded. The failed processing call must leave it in
    // the buffer, so that nothing is lost.
    m.appendAudio(buffer(std::vector<float>(10080, 0.0f)));
    const auto e = testsupport::caught<ASRError>([&] { m.processBufferedAudio(); });
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    EXPECT_EQ(m.bufferedSampleCount(), 10080u);
}

TEST_F(Eou, ChunkLoopCutsOverlappingChunks) {
    struct Case {
        StreamingChunkSize size;
        int samples, chunks, left;
    };
    // A chunk runs when a full chunk is buffered, but only the shift is removed. With 3840 samples
    // the first chunk leaves 2560, which is just enough for the second, and 1280 remain. At ms320
    // 10079 samples are one short, so nothing runs.
    for (const Case& c : {Case{StreamingChunkSize::ms160, 3840, 2, 1280}, Case{StreamingChunkSize::ms1280, 40960, 2, 0},
                          Case{StreamingChunkSize::ms320, 15200, 2, 4960}, Case{StreamingChunkSize::ms320, 10079, 0, 10079}}) {
        auto m = loaded(c.size);
        Recorder r;
        r.attach(*m);
        EXPECT_EQ(m->process(buffer(std::vector<float>(static_cast<std::size_t>(c.samples), 0.0f))), "");
        EXPECT_EQ(r.encoderCalls(), c.chunks) << c.samples;
        EXPECT_EQ(m->bufferedSampleCount(), static_cast<std::size_t>(c.left)) << c.samples;
        EXPECT_EQ(m->processedChunks(), c.chunks);
        // The position advances by the shift per chunk and not by the chunk length, because token
        // times are derived from it.
        EXPECT_EQ(m->totalSamplesProcessed(), static_cast<std::int64_t>(c.chunks) * c.size.shiftSamples());
    }
}

TEST_F(Eou, TokensGetTheirTimesPiecesAndPartials) {
    struct Case {
        StreamingChunkSize size;
        int worldSlot;
        std::int64_t samples, helloMs, worldMs;
    };
    // Slot 1 says "hello" (two tokens on one frame); the fourth chunk's
    // local frame 1 says "world": (3 × 2 + 1) × 40 and (3 × 4 + 1) × 80 ms.
    for (const Case& c : {Case{StreamingChunkSize::ms160, 7, 6400, 40, 280}, Case{StreamingChunkSize::ms320, 13, 25440, 80, 1040}}) {
        auto m = loaded(c.size);
        Recorder r;
        r.attach(*m);
        // The lengths give exactly four chunks: 2560 + 3 × 1280 is 6400, and 10080 + 3 × 5120 is
        // 25440.
        feed(*m, planted(c.size, {{1, kHello}, {c.worldSlot, kWorld}}, c.samples));
        EXPECT_EQ(m->processedChunks(), 4);
        EXPECT_EQ(m->getPartialTranscript(), "hello world");
        // Both tokens of "hello" carry the same time, as they came from one frame; the list has
        // one entry per token and not per word.
        EXPECT_EQ(m->getTokenTimestampsMs(), (std::vector<std::int64_t>{c.helloMs, c.helloMs, c.worldMs}));
        EXPECT_EQ(m->getRawTokenStrings(), (std::vector<std::string>{"\u2581hel", "lo", "\u2581world"}));
        // Whole transcripts, once per chunk that added tokens.
        EXPECT_EQ(r.partials, (std::vector<std::string>{"hello", "hello world"}));
        EXPECT_TRUE(r.eous.empty());
        EXPECT_TRUE(m->getEouTimestampsMs().empty());
    }
}

TEST_F(Eou, ATokenWithoutAPieceIsKeptAsItsId) {
    auto m = loaded(StreamingChunkSize::ms160);
    // Slot 0 gives the token 1000, which the set leaves out of its vocabulary, and slot 2 gives
    // "world". The raw list keeps a placeholder so that it stays in step with the token times,
    // while the transcript skips it.
    feed(*m, StreamingAsrModels::eouAudio(StreamingChunkSize::ms160, {kNoPiece, 0, kWorld}, 3840));
    EXPECT_EQ(m->getRawTokenStrings(), (std::vector<std::string>{"<id:1000>", "\u2581world"}));
    EXPECT_EQ(m->getPartialTranscript(), "world");
}

TEST_F(Eou, EndOfUtteranceIsConfirmedAfterTheDebounce) {
    auto m = loaded(StreamingChunkSize::ms160, 1280);
    Recorder r;
    r.attach(*m);
    // "hello" in chunk 0, the end-of-utterance token in chunk 1 (slot 2):
    // the candidate starts at 2560 samples and 16 token-free chunks later,
    // at chunk 17, 1280 ms have passed.
    const auto audio = StreamingAsrModels::eouAudio(StreamingChunkSize::ms160, {kHello, 0, kEou}, 24320);
    // 23040 samples make 17 chunks, that is 2560 + 16 × 1280. The position is then 1360 ms and the
    // candidate dates from 160 ms, so 1200 ms have passed and nothing may be confirmed yet.
    feed(*m, std::vector<float>(audio.begin(), audio.begin() + 23040));
    EXPECT_EQ(m->processedChunks(), 17);
    EXPECT_FALSE(m->eouDetected());
    feed(*m, std::vector<float>(audio.begin() + 23040, audio.end()));
    EXPECT_EQ(m->processedChunks(), 18);
    EXPECT_TRUE(m->eouDetected());
    // The recorded time is the position at confirmation, 18 × 1280 samples or 1440 ms, and not the
    // time of the token that started the wait.
    EXPECT_EQ(m->getEouTimestampsMs(), (std::vector<std::int64_t>{1440}));
    EXPECT_EQ(r.eous, (std::vector<std::string>{"hello"}));
    EXPECT_TRUE(logs.contains("EOU confirmed at chunk 17 (1440ms)", "StreamingEOU"));
    // A later end-of-utterance token is ignored until reset().
    feed(*m, StreamingAsrModels::eouAudio(StreamingChunkSize::ms160, {kEou}, 1280 * 20));
    // These 20 more slots are quiet after their end token and would be long enough for a second
    // confirmation if the first one did not block it.
    EXPECT_EQ(r.eous.size(), 1u);
    EXPECT_EQ(m->getEouTimestampsMs().size(), 1u);
}

TEST_F(Eou, ATokenCancelsThePendingEndOfUtterance) {
    auto m = loaded(StreamingChunkSize::ms160, 1280);
    Recorder r;
    r.attach(*m);
    // "world" in chunk 10.
    feed(*m, planted(StreamingChunkSize::ms160, {{0, kHello}, {2, kEou}, {20, kWorld}}, 1280 * 40));
    // After chunk 10 the position is 880 ms, 720 ms past the candidate, so "world" arrives in time
    // to cancel it. The remaining 28 chunks are silent for longer than the debounce, yet without a
    // new end token they confirm nothing.
    EXPECT_FALSE(m->eouDetected());
    EXPECT_TRUE(r.eous.empty());
    EXPECT_EQ(m->getPartialTranscript(), "hello world");
}

TEST_F(Eou, ZeroDebounceConfirmsInTheSameChunkOnce) {
    auto m = loaded(StreamingChunkSize::ms160, 0);
    Recorder r;
    r.attach(*m);
    // The end token at slot 2 falls in chunk 1, whose end position is 2 × 1280 samples or 160 ms.
    // The one at slot 40 falls in chunk 20 and must not call back again.
    feed(*m, planted(StreamingChunkSize::ms160, {{0, kHello}, {2, kEou}, {40, kEou}}, 1280 * 24));
    EXPECT_EQ(m->getEouTimestampsMs(), (std::vector<std::int64_t>{160}));
    EXPECT_EQ(r.eous, (std::vector<std::string>{"hello"}));
    EXPECT_TRUE(logs.contains("EOU confirmed at chunk 1 (160ms)"));
}

TEST_F(Eou, FusedDecoderOnlyForExactlyOne) {
    for (const auto& [value, fused] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {std::nullopt, false}}) {
        // The variable is set before the manager is built and loaded. A later change would not be
        // covered by this test.
        env.set("LIRRA_EOU_FUSED", value);
        // Without clearing, the message from the row with "1" would still be found in the rows
        // that must not log it.
        logs.clear();
        auto m = loaded(StreamingChunkSize::ms160);
        EXPECT_EQ(m->usesFusedDecoder(), fused) << value.value_or("unset");
        EXPECT_EQ(logs.contains("LIRRA_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)"), fused);
        Recorder r;
        r.attach(*m);
        feed(*m, StreamingAsrModels::eouAudio(StreamingChunkSize::ms160, {kHello, 0, kWorld}, 3840));
        EXPECT_EQ(m->getPartialTranscript(), "hello world");
        // The observer sees which models ran, so this proves the path taken and not just the flag:
        // with the fused model the separate joint model is not called at all.
        EXPECT_EQ(r.predictions.count("decoder_joint_decision_fused") == 1, fused);
        EXPECT_EQ(r.predictions.count("joint_decision") == 1, !fused);
    }
}

TEST_F(Eou, FusedSwitchWithoutTheFileWarnsAndUsesTheReferencePath) {
    // A fused model that cannot be looked at (a link to itself) is a missing one.
    namespace fs = std::filesystem;
    for (const bool looped : {false, true}) {
        testsupport::TempDirectory dir("eou-unfused");
        const auto folder = dir / "160ms";
        // The set is copied because the next lines delete a part of it, and the staged folder
        // serves the other tests.
        fs::copy(stagedSet(StreamingChunkSize::ms160), folder, fs::copy_options::recursive);
        const fs::path fused = folder / StreamingEouAsrManager::fusedModelFile;
        fs::remove_all(fused);
        // The relative target is the link's own name, so resolving it loops. Looking it up yields
        // an error instead of a plain "not there", and loading must survive that too.
        if (looped) fs::create_symlink(StreamingEouAsrManager::fusedModelFile, fused);
        env.set("LIRRA_EOU_FUSED", "1");
        logs.clear();
        StreamingEouAsrManager m;
        ASSERT_NO_THROW(m.loadModels(folder)) << looped;
        EXPECT_FALSE(m.usesFusedDecoder());
        EXPECT_TRUE(logs.contains("LIRRA_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                                  folder.string() + "; using reference decoder+joint path"))
            << looped;
        EXPECT_TRUE(logs.contains("Loading CoreML models from " + folder.string() + "..."));
        EXPECT_TRUE(logs.contains("Models loaded successfully.")) << looped;
        Recorder r;
        r.attach(m);
        feed(m, StreamingAsrModels::eouAudio(StreamingChunkSize::ms160, {kHello, 0, kWorld}, 3840));
        // The fallback is tested by decoding, since a warning alone would not show that the
        // separate models were loaded.
        EXPECT_EQ(m.getPartialTranscript(), "hello world") << looped;
        EXPECT_EQ(r.predictions.count("joint_decision"), 1u) << looped;
    }
}

TEST_F(Eou, ARetriedFailedChunkEqualsAnUnfailedRun) {
    const auto audio = planted(StreamingChunkSize::ms160, {{1, kHello}, {5, kWorld}, {6, kEou}}, 1280 * 6);
    auto unfailed = loaded(StreamingChunkSize::ms160, 0);
    Recorder expected;
    expected.attach(*unfailed);
    // This run is the yardstick. Its 7680 samples make five chunks, with "hello" in chunk 0,
    // "world" in chunk 2 and the end token in chunk 3, which a zero debounce confirms at once.
    feed(*unfailed, audio);

    auto m = loaded(StreamingChunkSize::ms160, 0);
    std::vector<std::string> partials;
    m->setPartialCallback([&](const std::string& t) { partials.push_back(t); });
    int encoderCalls = 0, jointCalls = 0;
    bool failed = false;
    // Chunk 2 fails in its decoder, after the encoder has run and after a
    // token of the chunk was accepted.
    m->setPredictionObserver([&](std::string_view model) {
        if (model == "streaming_encoder") ++encoderCalls;
        // The third encoder call belongs to chunk 2. Joint calls are counted within that chunk
        // alone, because the conditions are evaluated left to right. The flag and the rising
        // encoder count keep the retry from failing again.
        if (encoderCalls == 3 && model == "joint_decision" && !failed && ++jointCalls == 2) {
            failed = true;
            throw std::runtime_error("injected joint failure");
        }
    });
    m->appendAudio(buffer(audio));
    EXPECT_THROW(m->processBufferedAudio(), std::runtime_error);
    EXPECT_EQ(m->processedChunks(), 2);
    // Two chunks were finished and removed one shift each; the samples of the failed chunk are
    // still at the front of the buffer.
    EXPECT_EQ(m->bufferedSampleCount(), audio.size() - 2 * 1280);
    // The encoder has already run for chunk 2, but its new caches were not taken over: the length
    // still counts two chunks. Otherwise the retry would feed the same audio on top of itself.
    EXPECT_EQ(m->encoderCaches()->cacheLastChannelLen[0], 2.0);
    EXPECT_EQ(m->getPartialTranscript(), "hello");
    m->processBufferedAudio();
    EXPECT_EQ(m->getPartialTranscript(), unfailed->getPartialTranscript());
    EXPECT_EQ(m->getTokenTimestampsMs(), unfailed->getTokenTimestampsMs());
    EXPECT_EQ(m->getRawTokenStrings(), unfailed->getRawTokenStrings());
    EXPECT_EQ(m->getEouTimestampsMs(), unfailed->getEouTimestampsMs());
    // The failed attempt must not have reported a partial, or "hello world" would appear twice
    // here.
    EXPECT_EQ(partials, expected.partials);
    EXPECT_EQ(m->processedChunks(), unfailed->processedChunks());
    // Equal caches show that the retry fed the encoder the same state as the undisturbed run.
    EXPECT_EQ(m->encoderCaches()->cacheLastChannel[0], unfailed->encoderCaches()->cacheLastChannel[0]);
    EXPECT_EQ(m->encoderCaches()->cacheLastChannelLen[0], unfailed->encoderCaches()->cacheLastChannelLen[0]);
}

TEST_F(Eou, MissingEncoderOutputFailsWithoutRotatingTheCaches) {
    auto m = loaded(StreamingChunkSize::ms160, 1280, false, false);
    // This is exactly one chunk, so the failure hits the first encoder run while the caches still
    // hold their zero start values.
    m->appendAudio(buffer(std::vector<float>(2560, 0.0f)));
    const auto e = testsupport::caught<ASRError>([&] { m->processBufferedAudio(); });
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_STREQ(e.what(), "ASR processing failed: Missing encoder output");
    // The encoder ran and returned its caches, but the output that matters is missing. The zeros
    // show that the caches are replaced after that check, together with the buffer and the
    // position.
    EXPECT_EQ(m->encoderCaches()->cacheLastChannelLen[0], 0.0);
    EXPECT_EQ(m->encoderCaches()->preCache[0], 0.0);
    EXPECT_EQ(m->bufferedSampleCount(), 2560u);
    EXPECT_EQ(m->processedChunks(), 0);
    EXPECT_EQ(m->totalSamplesProcessed(), 0);
}

TEST_F(Eou, CachesRotateFromChunkToChunk) {
    auto m = loaded(StreamingChunkSize::ms320);
    // The length gives three chunks: one full chunk of 10080 samples and two shifts of 5120.
    feed(*m, std::vector<float>(5120 * 2 + 10080, 0.0f));
    const auto caches = m->encoderCaches();
    ASSERT_TRUE(caches.has_value());
    EXPECT_EQ(caches->cacheLastChannelLen.dataType(), ml::MLMultiArrayDataType::Int32);
    EXPECT_EQ(caches->cacheLastChannel.shape(), StreamingEouAsrManager::channelCacheShape);
    EXPECT_EQ(caches->preCache.shape(), (std::vector<std::int64_t>{1, 128, 9}));
    // The last element counts the runs in each of the four caches, so 3 shows that every one of
    // them went back into the encoder. A cache that was left out would stop at a lower number.
    for (const auto* a : {&caches->preCache, &caches->cacheLastChannel, &caches->cacheLastTime, &caches->cacheLastChannelLen})
        EXPECT_EQ(a->value(a->count() - 1), 3.0);
}

TEST_F(Eou, FinishRunsEveryChunkThenThePaddedRest) {
    auto m = loaded(StreamingChunkSize::ms1280);
    Recorder r;
    r.attach(*m);
    // "world" in the third chunk.
    m->appendAudio(buffer(planted(StreamingChunkSize::ms1280, {{0, kHello}, {32, kWorld}}, 3 * 20480 + 100)));
    // finish() returns the whole transcript and then clears the tokens, their times and the raw
    // strings. The string has to be taken from the return value, as the getters are empty
    // afterwards.
    EXPECT_EQ(m->finish(), "hello world");
    // Three full chunks use up 3 × 20480 samples, and the remaining 100 are padded to a fourth.
    EXPECT_EQ(r.encoderCalls(), 4);
    EXPECT_EQ(m->bufferedSampleCount(), 0u);
    EXPECT_TRUE(m->getTokenTimestampsMs().empty());
    EXPECT_TRUE(m->getRawTokenStrings().empty());
    EXPECT_EQ(m->getPartialTranscript(), "");
    // finish() keeps the stream position; a second one has nothing to say.
    EXPECT_EQ(m->processedChunks(), 4);
    EXPECT_EQ(m->finish(), "");
    // The buffer is empty, so the second call must not pad nothing into a chunk of silence.
    EXPECT_EQ(r.encoderCalls(), 4);
}

TEST_F(Eou, FinishPadsAShortRestToOneChunk) {
    auto m = loaded(StreamingChunkSize::ms160);
    std::vector<std::size_t> lengths;
    m->setPredictionObserver([&](std::string_view model) {
        // The observer asks the manager for its buffer size in the middle of a chunk, so the call
        // must not wait on a lock held during the prediction.
        if (model == "streaming_encoder") lengths.push_back(m->bufferedSampleCount());
    });
    m->appendAudio(buffer(std::vector<float>(100, 0.0f)));
    EXPECT_EQ(m->finish(), "");
    EXPECT_EQ(lengths.size(), 1u);
    // A padded rest advances the stream by one whole shift, neither by its 100 samples nor by the
    // 2560 of the padded chunk.
    EXPECT_EQ(m->totalSamplesProcessed(), 1280);
    EXPECT_EQ(m->finish(), "");
    EXPECT_EQ(lengths.size(), 1u);
}

TEST_F(Eou, AFailedFinishKeepsThePaddedRest) {
    StreamingEouAsrManager m;
    m.appendAudio(buffer(std::vector<float>(100, 0.25f)));
    // No models are loaded, so the padding is done first and the chunk then fails. The buffer
    // keeps all 2560 samples, and another finish() would find a complete chunk.
    EXPECT_THROW(m.finish(), ASRError);
    EXPECT_EQ(m.bufferedSampleCount(), 2560u);
}

TEST_F(Eou, InjectSilence) {
    StreamingEouAsrManager m;
    // Negative, non-finite and absurdly long durations are refused before the buffer is touched,
    // as the count after the loop shows.
    for (const double bad : {-0.001, std::nan(""), std::numeric_limits<double>::infinity(), 1e300})
        EXPECT_THROW(m.injectSilence(bad), std::invalid_argument) << bad;
    EXPECT_EQ(m.bufferedSampleCount(), 0u);
    m.injectSilence(0.0);
    m.injectSilence(0.25);
    m.injectSilence(0.00001);  // 0.16 samples: none
    // At 16 kHz 0.25 s is 4000 samples; the zero and the fraction of a sample add nothing and are
    // no error.
    EXPECT_EQ(m.bufferedSampleCount(), 4000u);
}

TEST_F(Eou, ResetStartsANewStreamWithTheModels) {
    const auto audio = StreamingAsrModels::eouAudio(StreamingChunkSize::ms160, {kHello, 0, kEou, 0, kWorld}, 1280 * 8);
    // Zero debounce and debug collection are switched on so that the end-of-utterance state and
    // the collected features have something for reset() to clear.
    auto m = loaded(StreamingChunkSize::ms160, 0, true);
    feed(*m, audio);
    const auto transcript = m->getPartialTranscript();
    const auto times = m->getTokenTimestampsMs();
    const auto eous = m->getEouTimestampsMs();
    m->reset();
    EXPECT_EQ(m->getPartialTranscript(), "");
    EXPECT_EQ(m->processedChunks(), 0);
    EXPECT_EQ(m->totalSamplesProcessed(), 0);
    EXPECT_EQ(m->bufferedSampleCount(), 0u);
    EXPECT_EQ(m->debugFeatureCount(), 0u);
    EXPECT_FALSE(m->eouDetected());
    EXPECT_EQ(m->encoderCaches()->cacheLastChannelLen[0], 0.0);
    // The same audio must give the same times again. These count from the start of the stream, so
    // a leftover position would shift them, and a leftover confirmation would suppress the new
    // one.
    feed(*m, audio);
    EXPECT_EQ(m->getPartialTranscript(), transcript);
    EXPECT_EQ(m->getTokenTimestampsMs(), times);
    EXPECT_EQ(m->getEouTimestampsMs(), eous);
}

TEST_F(Eou, DebugFeaturesCollectEveryChunksMel) {
    testsupport::TempDirectory dir("eou-debug");
    auto m = loaded(StreamingChunkSize::ms160, 1280, true);
    feed(*m, std::vector<float>(3840, 0.0f));
    // Two chunks of 17 frames with 128 values each make 4352. The frames of the overlap are
    // counted in both chunks.
    EXPECT_EQ(m->debugFeatureCount(), 2u * 128 * 17);
    m->saveDebugFeatures(dir / "mel.json");
    const auto j = nlohmann::json::parse(testsupport::readFile(dir / "mel.json"));
    EXPECT_EQ(j["count"], 2 * 128 * 17);
    EXPECT_EQ(j["mel_features"].size(), 2u * 128 * 17);
    EXPECT_TRUE(logs.contains("Dumped 4352 features to " + (dir / "mel.json").string()));

    auto quiet = loaded(StreamingChunkSize::ms160);
    feed(*quiet, std::vector<float>(3840, 0.0f));
    // With debug off, saving still writes a valid file, with a count of 0.
    quiet->saveDebugFeatures(dir / "none.json");
    EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(dir / "none.json"))["count"], 0);
}

TEST_F(Eou, CleanupReleasesTheModels) {
    auto m = loaded(StreamingChunkSize::ms160);
    feed(*m, StreamingAsrModels::eouAudio(StreamingChunkSize::ms160, {kHello}, 2560));
    m->cleanup();
    EXPECT_FALSE(m->isLoaded());
    EXPECT_EQ(m->getPartialTranscript(), "");
    // The caches go away entirely here, whereas reset() keeps them and sets them back to zero.
    EXPECT_FALSE(m->encoderCaches().has_value());
    EXPECT_TRUE(logs.contains("StreamingEouAsrManager resources cleaned up"));
    // Appending still works after cleanup, like before the first load; processing is what needs
    // the models.
    m->appendAudio(buffer(std::vector<float>(2560, 0.0f)));
    EXPECT_THROW(m->processBufferedAudio(), ASRError);
    m->loadModels(stagedSet(StreamingChunkSize::ms160));
    EXPECT_EQ(m->bufferedSampleCount(), 0u);  // loading empties the buffer
}

TEST_F(Eou, TheOptionalInterfacesAreFoundThroughTheCommonOne) {
    auto m = loaded(StreamingChunkSize::ms160);
    StreamingAsrManager& common = *m;
    const auto audio = StreamingAsrModels::eouAudio(StreamingChunkSize::ms160, {0, kHello, 0, kWorld}, 3840);
    // 2560 samples run chunk 0 with "hello" and leave 1280. The next 1280 complete chunk 1 with
    // "world", so two calls are needed for the two words.
    common.appendAudio(buffer(std::vector<float>(audio.begin(), audio.begin() + 2560)));
    common.processBufferedAudio();
    std::string last;
    // The callback is set after "hello" was reported and still receives "hello world", because a
    // partial carries the whole transcript so far.
    common.setPartialTranscriptCallback([&](const std::string& t) { last = t; });
    common.appendAudio(buffer(std::vector<float>(audio.begin() + 2560, audio.end())));
    common.processBufferedAudio();
    EXPECT_EQ(last, "hello world");
    // These are casts from the common interface to sibling interfaces, and a null result is how a
    // caller learns that a manager lacks one. They share the manager's lifetime and must not be
    // deleted.
    auto* times = dynamic_cast<StreamingAsrTokenTimestampProvider*>(&common);
    auto* raw = dynamic_cast<StreamingAsrRawTokenProvider*>(&common);
    auto* eou = dynamic_cast<StreamingAsrEouProvider*>(&common);
    ASSERT_TRUE(times && raw && eou);
    // Slots 1 and 3 at 40 ms each give 40 and 120.
    EXPECT_EQ(times->getTokenTimestampsMs(), (std::vector<std::int64_t>{40, 40, 120}));
    EXPECT_EQ(raw->getRawTokenStrings().size(), 3u);
    EXPECT_TRUE(eou->getEouTimestampsMs().empty());
    EXPECT_EQ(common.finish(), "hello world");
}

TEST_F(Eou, ConvertedBuffersAtAnotherRate) {
    auto m = loaded(StreamingChunkSize::ms160);
    m->appendAudio(buffer(std::vector<float>(4800, 0.0f), 48000));
    // 4800 samples at 48 kHz last 0.1 s, which is 1600 at 16 kHz. The buffer counts samples after
    // conversion.
    EXPECT_EQ(m->bufferedSampleCount(), 1600u);
}

TEST_F(Eou, TimestampsOfFrames) {
    // The first argument is the frame offset of the chunk: (6 + 1) × 40 is 280, (6 + 0) × 40 is
    // 240 and (6 + 3) × 40 is 360. The results keep the order of the frames given and are not
    // sorted.
    EXPECT_EQ(StreamingEouAsrManager::computeTokenTimestampsMs(6, std::vector<int>{1, 0, 3}, 40),
              (std::vector<std::int64_t>{280, 240, 360}));
    EXPECT_TRUE(StreamingEouAsrManager::computeTokenTimestampsMs(6, {}, 40).empty());
}

TEST_F(Eou, CallbacksMayReadTheManagerAndAudioArrivesWhileItDecodes) {
    auto m = loaded(StreamingChunkSize::ms160);
    std::vector<std::pair<std::string, std::size_t>> seen;
    m->setPartialCallback([&](const std::string& t) {
        // The token count is read inside the callback, so 2 and then 3 show that the manager's
        // state was already complete when it called.
        seen.emplace_back(t, m->getTokenTimestampsMs().size());
        EXPECT_EQ(m->getPartialTranscript(), t);
    });
    const auto audio = StreamingAsrModels::eouAudio(StreamingChunkSize::ms160, {kHello, 0, 0, 0, kWorld}, 1280 * 40);
    // Another thread appends the stream in small buffers while this one decodes.
    std::thread producer([&] {
        // The 51200 samples divide evenly into 160 buffers of 320, so the end iterator stays
        // within the vector. Buffers are smaller than a shift, so chunks are put together from
        // several of them.
        for (std::size_t at = 0; at < audio.size(); at += 320)
            m->appendAudio(buffer(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                     audio.begin() + static_cast<std::ptrdiff_t>(at + 320))));
    });
    while (m->processedChunks() < 39) m->processBufferedAudio();
    // The thread uses the manager and the audio by reference and must be joined before either goes
    // away.
    producer.join();
    m->processBufferedAudio();
    // (51200 − 2560) / 1280 + 1 is 39, with 1280 samples left over, however the two threads
    // interleave.
    EXPECT_EQ(m->processedChunks(), 39);
    EXPECT_EQ(m->bufferedSampleCount(), 1280u);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"hello", 2}, {"hello world", 3}}));
}

TEST_F(Eou, ACallbackMayCallEveryOperationOfItsManager) {
    // "hello" in chunk 0, "world" in chunk 2; seven chunks and 1280 samples left.
    const auto audio = planted(StreamingChunkSize::ms160, {{1, kHello}, {5, kWorld}}, 1280 * 8);
    // Both variables are filled through references by callbacks in the table, so they are declared
    // before it and outlive it.
    std::vector<std::string> other;
    std::string finished;
    using Case = testsupport::ReentryCase<StreamingEouAsrManager>;
    // The columns are the name, the operation called from the callback, the expected transcript,
    // chunks and partials, and whether models stay loaded. Reset and cleanup empty the buffer, so
    // the outer loop stops after "hello" with no chunks counted. Another 1280 samples complete an
    // eighth chunk, and finish() reaches eight by padding the rest. A replaced callback gets the
    // later partials, so the first one records just "hello".
    const std::vector<Case> cases = {
        {"reset", [](StreamingEouAsrManager& m) { m.reset(); }, "", 0, {"hello"}},
        {"cleanup", [](StreamingEouAsrManager& m) { m.cleanup(); }, "", 0, {"hello"}, false},
        {"process", [](StreamingEouAsrManager& m) { m.process(buffer(std::vector<float>(1280, 0.0f))); }, "hello world",
         8, {"hello", "hello world"}},
        {"appendAudio", [](StreamingEouAsrManager& m) { m.appendAudio(buffer(std::vector<float>(1280, 0.0f))); },
         "hello world", 8, {"hello", "hello world"}},
        {"finish", [&](StreamingEouAsrManager& m) { finished = m.finish(); }, "", 8, {"hello", "hello world"}},
        {"setEouDebounceMs", [](StreamingEouAsrManager& m) { m.setEouDebounceMs(0); }, "hello world", 7,
         {"hello", "hello world"}},
        {"setPartialCallback",
         [&](StreamingEouAsrManager& m) { m.setPartialCallback([&](const std::string& t) { other.push_back(t); }); },
         "hello world", 7, {"hello"}},
    };
    for (const Case& c : cases) {
        auto m = loaded(StreamingChunkSize::ms160);
        std::vector<std::string> partials;
        m->setPartialCallback(testsupport::reentrantRecorder(*m, c, partials));
        // The table is shared by all rows, so what an earlier manager reported is removed here.
        other.clear();
        // Returns: the callback runs with no lock of the manager held.
        EXPECT_EQ(m->process(buffer(audio)), "") << c.name;
        EXPECT_EQ(m->getPartialTranscript(), c.transcript) << c.name;
        EXPECT_EQ(m->processedChunks(), c.chunks) << c.name;
        EXPECT_EQ(partials, c.partials) << c.name;
        EXPECT_EQ(m->isLoaded(), c.loaded) << c.name;
        if (std::string(c.name) == "finish") {
            // The nested finish() decodes the remaining buffer itself, so it returns both words
            // although the callback was raised for "hello".
            EXPECT_EQ(finished, "hello world");
        }
        if (std::string(c.name) == "setPartialCallback") {
            EXPECT_EQ(other, (std::vector<std::string>{"hello world"}));
        }
        // The stream goes on as the calls left it.
        m->reset();
        // After cleanup there are no models to decode with; the other rows must decode the full
        // audio as a new stream.
        if (c.loaded) {
            feed(*m, audio);
            EXPECT_EQ(m->getPartialTranscript(), "hello world") << c.name;
        }
    }
}
