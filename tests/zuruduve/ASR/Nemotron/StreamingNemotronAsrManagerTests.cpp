// The English Nemotron recogniser on the tiny Nemotron models: loading and
// the encoder probe, the chunk loop and its buffer, finish and the stream
// clock, reset and cleanup, the chunk pipeline's inputs, ties, the symbol
// cap, the fused path, a failing chunk and the hub path.
#include <gtest/gtest.h>

#include <fstream>

#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include "tests/support/BoundedWait.hpp"
#include "tests/support/CallbackReentry.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/NemotronModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "zuruduve/ModelNames.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::NemotronModels;
namespace fs = std::filesystem;

namespace {

constexpr int kBlank = NemotronModels::blankId;
constexpr int kTiny = NemotronModels::chunkSamples;  // 2560
// 35840 samples are 28 encoder frames of 1280, or 224 mel frames of 160, which is 2.24 s at 16
// kHz. By the same sums the tiny chunk is 2 encoder frames or 16 mel frames, 0.16 s.
constexpr int kLarge = 35840;                         // the 2240 ms framing

// A manager's default is cpuAndNeuralEngine, so finding cpuOnly after a load shows that this
// configuration was taken over.
ml::MLModelConfiguration cpuOnly() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuOnly;
    return c;
}

// Rows 1 ... 7 give their own id once per frame.
testsupport::RnntStepScript oncePerFrame() {
    testsupport::RnntStepScript s(kBlank, 16);
    // The general rule of a row is set first and its exception second: row r gives id r, except
    // when r was already the last token, then blank. So a row planted in two frames running gives
    // its token once: {6, 6} decodes to a single 6.
    for (int r = 1; r <= 7; ++r) s.set(r, r).set(r, r, kBlank);
    return s;
}

NemotronModels::Options options() {
    NemotronModels::Options o;
    o.script = oncePerFrame();
    return o;
}

// The 2240 ms framing: 224 new mel frames per chunk, 28 encoder frames.
NemotronModels::Options large() {
    auto o = options();
    // The two counts have to describe the same stretch of audio: 224 * 160 and 28 * 1280 are both
    // 35840 samples.
    o.chunkMelFrames = 224;
    o.encoderFrames = 28;
    o.chunkMs = 2240;
    return o;
}

// Turns start times back into encoder frame indices so that tests compare whole numbers. It rounds
// instead of truncating, since a time such as 4.48 divided by 0.08 may come out just under 56.
std::vector<std::int64_t> frames(const std::vector<TokenTiming>& timings) {
    std::vector<std::int64_t> out;
    for (const auto& t : timings) out.push_back(std::llround(t.startTime / 0.08));
    return out;
}

// The counter gives each written set a folder of its own (set0, set1 and so on), so a test can
// write several sets, or load one manager from two of them, without touching files already in use.
struct NemotronTest : ::testing::Test {
    testsupport::TempDirectory tmp{"nemotron-manager"};
    int sets = 0;
    fs::path set(const NemotronModels::Options& o) {
        return NemotronModels::writeSet(tmp / ("set" + std::to_string(sets++)), o);
    }
    std::unique_ptr<StreamingNemotronAsrManager> loaded(const NemotronModels::Options& o) {
        auto m = std::make_unique<StreamingNemotronAsrManager>(cpuOnly());
        m->loadModels(set(o));
        return m;
    }
};

// Each row fills one encoder frame of 1280 samples, and row 0 is silence. A non-zero total sets
// the final length, cutting a slot short or adding to it: planted({2}, 1000) is 1000 samples,
// planted({1}, 2560) a whole tiny chunk.
std::vector<float> planted(const std::vector<int>& rows, std::int64_t total = 0) {
    return NemotronModels::audio(rows, total);
}

}  // namespace

TEST_F(NemotronTest, BeforeLoadingOnlyBuffering) {
    StreamingNemotronAsrManager m;
    EXPECT_EQ(m.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(m.mlConfiguration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(m.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_FALSE(m.requestedChunkSize());
    m.appendSamples(std::vector<float>(100, 0.1f));
    EXPECT_EQ(m.bufferedSampleCount(), 100u);
    EXPECT_EQ(m.getPartialTranscript(), "");
    // 100 samples are far below a full chunk, so the error cannot depend on there being something
    // to decode: both calls have to check for models first, before they touch the buffer. The
    // count is read again below to show that it was left alone.
    for (const auto& call : std::vector<std::function<void()>>{[&] { m.processBufferedAudio(); }, [&] { m.finish(); }}) {
        const auto e = caught<ASRError>(call);
        EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
        EXPECT_STREQ(e.what(), "AsrManager not initialized. Call initialize() first.");
    }
    EXPECT_EQ(m.bufferedSampleCount(), 100u);
    EXPECT_FALSE(m.isLoaded());
    EXPECT_FALSE(m.usesFusedDecoder());
}

TEST_F(NemotronTest, LoadingReadsTheFolderAndLogs) {
    auto o = options();
    // The label and the geometry are independent. 560 ms would be 8960 samples, but the set still
    // declares 16 mel frames, so chunkSamples() stays 2560 and only the names and log lines say
    // 560.
    o.chunkMs = 560;
    StreamingNemotronAsrManager m(cpuOnly());
    // The capture has to exist before the load, because the lines looked for are written during
    // it.
    testsupport::LogCapture logs;
    const fs::path folder = set(o);
    m.loadModels(folder);
    EXPECT_TRUE(m.isLoaded());
    EXPECT_EQ(m.displayName(), "Nemotron 0.6B (560ms)");
    EXPECT_EQ(m.config().chunkSamples(), kTiny);
    EXPECT_EQ(m.mlConfiguration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(logs.contains("Loading Nemotron CoreML models from " + folder.string() + "..."));
    EXPECT_TRUE(logs.contains("Loaded config: 560ms chunks, 16 mel frames"));
    EXPECT_TRUE(logs.contains("Nemotron models loaded successfully (560ms chunks)."));
    EXPECT_FALSE(logs.contains("Loaded fused decoder_joint"));

    // Without metadata.json the configuration stays (here: the 2240 ms one of a new manager).
    auto bare = options();
    bare.metadata = false;
    StreamingNemotronAsrManager fresh(cpuOnly());
    // The default framing makes 9 carried + 224 new = 233 mel columns, while the tiny encoder
    // takes 9 + 16 = 25, so the load throws. The name and configuration checked next must come
    // through the failed load unchanged.
    EXPECT_THROW(fresh.loadModels(set(bare)), std::exception);  // the tiny encoder takes 25 frames, not 233
    EXPECT_EQ(fresh.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(fresh.config(), NemotronStreamingConfig());
}

TEST_F(NemotronTest, AnAllZeroProbeFailsTheLoadWithItsExactDescription) {
    auto o = options();
    o.zeroEncoder = true;
    StreamingNemotronAsrManager m(cpuOnly());
    // The whole text is compared, the prefix of the error kind together with its detail, so a
    // change to the wording of either has to be made here too.
    const auto e = caught<ASRError>([&] { m.loadModels(set(o)); });
    EXPECT_EQ(e.kind(), ASRError::Kind::encoderInstantiationFailed);
    EXPECT_STREQ(e.what(),
                 "Encoder ANE program failed to instantiate: Nemotron int8 encoder returned all-zero output on a "
                 "load-time probe \u2014 the ANE program did not instantiate (see CoreML "
                 "ANEProgramProcessRequestDirect status=0x12). This is the known cold-start failure on iPadOS (see "
                 "the project's known issues); re-download the models or update the encoder model.");

    // The zero output is switched off first, so that the missing `encoded` output is the one
    // reason left to fail. The kinds differ: an all-zero output is an instantiation failure, an
    // absent one a processing failure.
    o.zeroEncoder = false;
    o.encodedOutput = false;
    const auto missing = caught<ASRError>([&] { StreamingNemotronAsrManager(cpuOnly()).loadModels(set(o)); });
    EXPECT_EQ(missing.kind(), ASRError::Kind::processingFailed);
    EXPECT_EQ(missing.detail(), "Encoder probe produced no `encoded` output");
}

TEST_F(NemotronTest, StreamsPlantedAudioWithTimesAndTheWholeTranscriptInTheCallback) {
    auto m = loaded(options());
    std::vector<std::string> partials;
    m->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // Slots 0, 2, 3 and 6: chunks 0, 1, 1 and 3 (chunk 2 silent).
    const auto audio = planted({3, 0, 5, 2, 0, 0, 7, 0});
    // The 10240 samples arrive as ten pieces of 1000 and one of 240. The chunk ends at 2560, 5120
    // and 7680 fall inside pieces, so the buffer has to carry a remainder from one append to the
    // next.
    for (std::size_t at = 0; at < audio.size(); at += 1000) {
        m->appendSamples(std::span<const float>(audio).subspan(at, std::min<std::size_t>(1000, audio.size() - at)));
        m->processBufferedAudio();
    }
    EXPECT_EQ(m->accumulatedTokenIds(), (std::vector<int>{3, 5, 2, 7}));
    // There is one callback per chunk that emitted something: 5 and 2 come out of chunk 1 in a
    // single call, and silent chunk 2 makes none.
    EXPECT_EQ(partials, (std::vector<std::string>{"w3", "w3 w5 w2", "w3 w5 w2 w7"}));
    const auto timings = m->getTokenTimings();
    EXPECT_EQ(frames(timings), (std::vector<std::int64_t>{0, 2, 3, 6}));
    ASSERT_EQ(timings.size(), 4u);
    // A timing keeps the vocabulary piece with its word marker, while the transcript shows the
    // marker as a space.
    EXPECT_EQ(timings[1].token, "\u2581w5");
    EXPECT_EQ(timings[1].tokenId, 5);
    EXPECT_DOUBLE_EQ(timings[1].endTime - timings[1].startTime, 0.08);
    EXPECT_FLOAT_EQ(timings[1].confidence, 1.0f);
    const auto state = m->streamState();
    EXPECT_EQ(state.processedChunks, 4);
    // Four chunks of two encoder frames. The silent chunk moves the clock like the others, which
    // is why token 7 lands on frame 6.
    EXPECT_EQ(state.absoluteFrameBase, 8);
    EXPECT_EQ(state.lastToken, 7);
    EXPECT_EQ(m->bufferedSampleCount(), 0u);
    // h_out counts the decoder runs on each state (one per emitted token)
    // and holds the token that run was fed.
    EXPECT_EQ(state.hState->value(0), 4.0);
    // The four runs on the kept chain were fed blank, 3, 5 and 2. The last one led to 7, which is
    // the last token but has not been fed to the decoder yet.
    EXPECT_EQ(state.hState->value(1), 2.0);
    EXPECT_EQ(m->getPartialTranscript(), "w3 w5 w2 w7");
    EXPECT_EQ(m->finish(), "w3 w5 w2 w7");
}

TEST_F(NemotronTest, ChunkLoopAndFinishOnTheTwoSecondFraming) {
    auto m = loaded(large());
    EXPECT_EQ(m->config().chunkSamples(), kLarge);
    // 80000 samples hold two chunks of 35840, and 80000 - 71680 = 8320 stay buffered: this loop
    // takes full chunks and leaves the padding of a rest to finish().
    m->appendSamples(std::vector<float>(80000, 0.0f));
    m->processBufferedAudio();
    EXPECT_EQ(m->streamState().processedChunks, 2);
    EXPECT_EQ(m->bufferedSampleCount(), 8320u);

    // The third chunk's first frame is frame 56 of the stream: 4.48 s.
    m->reset();
    // A silent stream of three chunks, into which the copy below puts row 4 at sample 71680, the
    // start of the third. 71680 / 1280 = 56 gives the frame.
    auto audio = planted(std::vector<int>(56, 0), 3 * kLarge);
    const auto third = planted({4});
    std::copy(third.begin(), third.end(), audio.begin() + 2 * kLarge);
    m->appendSamples(audio);
    m->processBufferedAudio();
    const auto timings = m->getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_NEAR(timings[0].startTime, 4.48, 1e-9);

    // 50000 samples: every full chunk first, then the rest padded; nothing dropped.
    m->reset();
    // Nothing is processed before the finish, so it has to run the full chunk of 35840 itself and
    // then the remaining 14160 samples with 21680 zeros. Row 6 is frame 2 of that second chunk;
    // its time of frame 30 shows that the 28 frames before it were counted.
    auto longer = planted(std::vector<int>(30, 0), 50000);
    const auto late = planted({6});
    std::copy(late.begin(), late.end(), longer.begin() + 30 * 1280);  // sample 38400, past the first chunk
    m->appendSamples(longer);
    const auto result = m->finishWithTokenTimings();
    EXPECT_EQ(result.text, "w6");
    EXPECT_EQ(frames(result.timings), (std::vector<std::int64_t>{30}));
    EXPECT_EQ(m->streamState().processedChunks, 2);
    EXPECT_EQ(m->bufferedSampleCount(), 0u);
}

TEST_F(NemotronTest, FinishPadsTheRestKeepsTheClockAndClearsTheUtterance) {
    auto m = loaded(options());
    // 1000 samples: one chunk padded with 1560 zeros.
    m->appendSamples(planted({2}, 1000));
    // The text is returned and then cleared with the tokens, timings and buffer. The chunk count
    // and the clock stay, since they belong to the stream and not to the utterance.
    EXPECT_EQ(m->finish(), "w2");
    EXPECT_EQ(m->streamState().processedChunks, 1);
    EXPECT_EQ(m->bufferedSampleCount(), 0u);
    EXPECT_EQ(m->getPartialTranscript(), "");
    EXPECT_TRUE(m->getTokenTimings().empty());
    // Nothing buffered: nothing decoded, the text of the tokens so far.
    EXPECT_EQ(m->finish(), "");
    // An empty buffer is not padded into a chunk of zeros: the count is still 1 and the clock has
    // not moved.
    EXPECT_EQ(m->streamState().processedChunks, 1);

    // The next utterance continues the clock: frame 2 + 3.
    m->appendSamples(planted({0, 0, 0, 5}));
    m->processBufferedAudio();
    EXPECT_EQ(m->getPartialTranscript(), "w5");
    const auto result = m->finishWithTokenTimings();
    EXPECT_EQ(result.text, "w5");
    EXPECT_EQ(frames(result.timings), (std::vector<std::int64_t>{5}));
    // One padded chunk and two full ones at two frames each make 6. The padded chunk counts in
    // full, although its 1000 samples would not fill even one frame.
    EXPECT_EQ(m->streamState().absoluteFrameBase, 6);

    // process() returns "" even when it decodes text.
    auto buffer = *platform::audio::PcmBuffer::make(*platform::audio::AudioFormat::standard(16000, 1), kTiny);
    const auto audio = planted({1}, kTiny);
    std::copy(audio.begin(), audio.end(), buffer.floatChannelData()[0]);
    buffer.setFrameLength(kTiny);
    EXPECT_EQ(m->process(buffer), "");
    // The text has to be read here after process(). It is "w1" alone because the finish above
    // cleared "w5".
    EXPECT_EQ(m->getPartialTranscript(), "w1");
}

TEST_F(NemotronTest, ResetAndCleanup) {
    auto m = loaded(options());
    // The clock, the tokens, the caches, the mel tail and ten leftover samples are all moved off
    // their starting values first, so that the checks can tell a real reset from a state that was
    // never used.
    m->appendSamples(planted({3, 4, 5}, 3 * kTiny));
    m->processBufferedAudio();
    m->finish();
    m->appendSamples(planted({3, 4}));
    m->processBufferedAudio();
    m->appendSamples(std::vector<float>(10, 0.0f));

    // The expected starting state, shared by a reset with models and a reset after cleanup;
    // isLoaded() is the one thing that may differ.
    const auto check = [&](bool models) {
        const auto s = m->streamState();
        EXPECT_EQ(m->isLoaded(), models);
        EXPECT_EQ(m->bufferedSampleCount(), 0u);
        EXPECT_TRUE(m->accumulatedTokenIds().empty());
        EXPECT_TRUE(m->getTokenTimings().empty());
        EXPECT_EQ(s.processedChunks, 0);
        EXPECT_EQ(s.absoluteFrameBase, 0);
        EXPECT_EQ(s.lastToken, kBlank);
        // The lines below dereference these, so a missing one must stop here. A gtest ASSERT
        // returns from the function it stands in, which is the lambda; the test body goes on after
        // it.
        ASSERT_TRUE(s.cacheChannel && s.cacheTime && s.cacheLen && s.hState && s.cState);
        EXPECT_EQ(s.cacheChannel->shape(), (std::vector<std::int64_t>{1, 2, 4, 8}));
        EXPECT_EQ(s.cacheTime->shape(), (std::vector<std::int64_t>{1, 2, 8, 3}));
        EXPECT_EQ(s.cacheLen->dataType(), ml::MLMultiArrayDataType::Int32);
        // The length cache starts at 1, unlike the channel cache and the decoder states, which
        // start at zero.
        EXPECT_EQ(s.cacheLen->value(0), 1.0);
        EXPECT_EQ(s.hState->shape(), (std::vector<std::int64_t>{2, 1, 16}));
        for (const auto* a : {&*s.cacheChannel, &*s.hState, &*s.cState})
            for (std::int64_t i = 0; i < a->count(); ++i) ASSERT_EQ(a->value(i), 0.0);
        // Without a mel tail the next chunk gets zero columns in front, as at the start of a
        // stream.
        EXPECT_FALSE(s.melCache);
    };
    m->reset();
    check(true);
    m->reset();
    check(true);

    testsupport::LogCapture logs;
    m->cleanup();
    EXPECT_TRUE(logs.contains("StreamingNemotronAsrManager resources cleaned up"));
    EXPECT_FALSE(m->isLoaded());
    // The arrays go together with the models, so readers of the state have to expect empty
    // optionals from here until a reset or a load makes them again.
    EXPECT_FALSE(m->streamState().cacheChannel);
    EXPECT_EQ(m->getPartialTranscript(), "");
    EXPECT_EQ(caught<ASRError>([&] { m->processBufferedAudio(); }).kind(), ASRError::Kind::notInitialized);
    // The kept configuration makes the state again; the models stay unloaded.
    m->reset();
    check(false);
    EXPECT_EQ(m->config().chunkMelFrames, 16);
    EXPECT_EQ(caught<ASRError>([&] { m->finish(); }).kind(), ASRError::Kind::notInitialized);
}

TEST_F(NemotronTest, EncoderInputsCarryTheMelTailAndTheCaches) {
    auto m = loaded(options());
    std::vector<ml::MLDictionaryFeatureProvider> inputs;
    m->setPredictionObserver([&](std::string_view model, const ml::MLFeatureProvider& input) {
        if (model != "encoder") return;
        ml::MLDictionaryFeatureProvider copy;
        for (const auto& name : input.featureNames()) {
            const auto a = input.featureValue(name)->multiArrayValue();
            // The values are copied at the moment of the call, so the comparisons below see what
            // the encoder was given even if the manager writes to its arrays later.
            ml::MLMultiArray own(a->shape(), a->dataType());
            for (std::int64_t i = 0; i < a->count(); ++i) own.setValue(i, a->value(i));
            copy.set(name, own);
        }
        inputs.push_back(copy);
    });
    const auto audio = planted({2, 3, 4, 5});
    m->appendSamples(audio);
    m->processBufferedAudio();
    ASSERT_EQ(inputs.size(), 2u);

    const auto mel0 = *inputs[0].multiArray("mel");
    // The 25 columns are 9 carried over plus 16 new. In the first chunk the 9 are zero, yet
    // mel_length still counts them.
    ASSERT_EQ(mel0.shape(), (std::vector<std::int64_t>{1, 128, 25}));
    for (std::int64_t b = 0; b < 128; ++b)
        for (std::int64_t f = 0; f < 9; ++f) ASSERT_EQ(mel0.value({0, b, f}), 0.0) << b << "," << f;
    EXPECT_EQ(inputs[0].multiArray("cache_len")->value(0), 1.0);
    EXPECT_EQ(inputs[0].multiArray("mel_length")->value(0), 25.0);
    EXPECT_EQ(inputs[0].multiArray("cache_channel")->value(5), 0.0);

    // Chunk 1: the last 9 of chunk 0's 17 mel frames in front, the caches the encoder returned.
    const NemotronMelExtractor extractor(128);
    const auto own0 = extractor.melSpectrogram(std::span<const float>(audio).first(kTiny));
    const auto own1 = extractor.melSpectrogram(std::span<const float>(audio).subspan(kTiny, kTiny));
    // 2560 samples at a hop of 160 give 16 + 1 frames. The encoder gets the first 16 as new
    // columns, but the tail for the next chunk is cut from all 17, so it starts at 17 - 9 = 8.
    ASSERT_EQ(own0.shape()[2], 17);
    const auto mel1 = *inputs[1].multiArray("mel");
    // Every ninth of the 128 bands is compared, 15 in all, which is enough to show a shifted
    // column.
    for (std::int64_t b = 0; b < 128; b += 9) {
        for (std::int64_t f = 0; f < 9; ++f) ASSERT_FLOAT_EQ(mel1.value({0, b, f}), own0.value({0, b, 8 + f}));
        for (std::int64_t f = 0; f < 16; ++f) ASSERT_FLOAT_EQ(mel1.value({0, b, 9 + f}), own1.value({0, b, f}));
    }
    // What chunk 0 returned has to come back in here. The tiny encoder raises these values by one
    // per run, so the length goes from 1 to 2 and the other caches from 0 to 1.
    EXPECT_EQ(inputs[1].multiArray("cache_len")->value(0), 2.0);
    EXPECT_EQ(inputs[1].multiArray("cache_channel")->value(7), 1.0);
    EXPECT_EQ(inputs[1].multiArray("cache_time")->value(0), 1.0);
}

// An encoder without a length output is no failure: the old length is passed on. After two chunks
// the time cache has reached 2, while the length is still its starting 1 and both tokens are
// there.
TEST_F(NemotronTest, AMissingLengthCacheKeepsItsValue) {
    auto o = options();
    o.cacheLenOutput = false;
    auto m = loaded(o);
    m->appendSamples(planted({2, 0, 3, 0}));
    m->processBufferedAudio();
    const auto s = m->streamState();
    EXPECT_EQ(s.cacheLen->value(0), 1.0);
    EXPECT_EQ(s.cacheTime->value(0), 2.0);
    EXPECT_EQ(m->accumulatedTokenIds(), (std::vector<int>{2, 3}));
}

TEST_F(NemotronTest, TiesGoToTheLowestIdAndAFrameYieldsAtMostTenTokens) {
    auto o = options();
    o.rowLogits[4] = {0, 0, 0, 0, 0, 2, 0, 2, 0};  // never blank, 5 and 7 tie
    auto m = loaded(o);
    m->appendSamples(planted({4, 3}));
    m->processBufferedAudio();
    // Row 4 would give 5 without end. The cap of ten closes frame 0, and decoding goes on with
    // frame 1, whose row 3 still yields its token.
    std::vector<int> expected(10, 5);
    expected.push_back(3);
    EXPECT_EQ(m->accumulatedTokenIds(), expected);
    const auto timings = m->getTokenTimings();
    EXPECT_EQ(frames(timings), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    // Ten emissions in the capped frame and one in the next: the token that reaches the cap
    // commits its decoder state as well.
    EXPECT_EQ(m->streamState().hState->value(0), 11.0);
}

TEST_F(NemotronTest, TheFusedModelReplacesThePairAndNeverOutlivesItsFolder) {
    const auto audio = planted({1, 2, 0, 6, 6, 3});
    auto o = options();
    o.fused = true;
    testsupport::LogCapture logs;
    auto m = loaded(o);
    EXPECT_TRUE(logs.contains("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled"));
    EXPECT_TRUE(m->usesFusedDecoder());
    std::map<std::string, int> calls;
    // The observer stays set across the second loadModels below, which the later counts rely on.
    m->setPredictionObserver([&](std::string_view model, const ml::MLFeatureProvider&) { ++calls[std::string(model)]; });
    m->appendSamples(audio);
    m->processBufferedAudio();
    // Six frames give four tokens: frame 2 is silent, and the second 6 follows itself, which the
    // script answers with blank.
    EXPECT_EQ(m->accumulatedTokenIds(), (std::vector<int>{1, 2, 6, 3}));
    EXPECT_EQ(calls["decoder"], 0);
    EXPECT_EQ(calls["joint"], 0);
    // One fused call per emission and one per frame's closing blank.
    EXPECT_EQ(calls["decoder_joint"], 4 + 6);
    EXPECT_EQ(calls["encoder"], 3);

    // A folder without the fused model decodes with its own pair.
    // (A load resets the model state, not the transcript.)
    m->loadModels(set(options()));
    EXPECT_FALSE(m->usesFusedDecoder());
    calls.clear();
    m->appendSamples(audio);
    m->processBufferedAudio();
    EXPECT_EQ(m->accumulatedTokenIds(), (std::vector<int>{1, 2, 6, 3, 1, 2, 6, 3}));
    EXPECT_EQ(calls["decoder_joint"], 0);
    EXPECT_EQ(calls["joint"], 4 + 6);
    // Just a lower bound: each of the four tokens needs a decoder output, but whether the pair
    // path runs the decoder again for a blank is left open.
    EXPECT_GE(calls["decoder"], 4);
}

TEST_F(NemotronTest, AChunkFailingMidWayCommitsNothingAndARetryEqualsAnUnfailedRun) {
    const auto audio = planted({1, 2, 3, 4, 5, 6});
    auto reference = loaded(options());
    reference->appendSamples(audio);
    reference->processBufferedAudio();

    auto m = loaded(options());
    // A frame with a token costs two joint calls, the token and the closing blank. Chunk 0 takes
    // calls 1 to 4 and the first frame of chunk 1 calls 5 and 6, so call 7 comes after chunk 1 has
    // already found its first token.
    int jointCalls = 0;
    bool failed = false;
    m->setPredictionObserver([&](std::string_view model, const ml::MLFeatureProvider&) {
        // The second chunk's second frame.
        if (model == "joint" && ++jointCalls == 7 && !failed) {
            failed = true;
            throw std::runtime_error("joint down");
        }
    });
    m->appendSamples(audio);
    EXPECT_THROW(m->processBufferedAudio(), std::runtime_error);
    // Token 3 had been decoded when chunk 1 failed. It is dropped with its chunk, otherwise the
    // retry would give it twice.
    EXPECT_EQ(m->accumulatedTokenIds(), (std::vector<int>{1, 2}));
    auto s = m->streamState();
    EXPECT_EQ(s.processedChunks, 1);
    EXPECT_EQ(s.absoluteFrameBase, 2);
    // The encoder had already run for the failed chunk, so committing its caches early would show
    // 3 here.
    EXPECT_EQ(s.cacheLen->value(0), 2.0);
    // 7680 - 2560 = 5120: the samples of the failed chunk are still buffered, which is what makes
    // a retry possible.
    EXPECT_EQ(m->bufferedSampleCount(), audio.size() - kTiny);

    // No new samples are needed, the call starts again at the failed chunk. Tokens, timings,
    // counters, caches and decoder states are all compared, because a partly committed chunk could
    // still give the right text.
    m->processBufferedAudio();
    const auto r = reference->streamState();
    s = m->streamState();
    EXPECT_EQ(m->accumulatedTokenIds(), reference->accumulatedTokenIds());
    EXPECT_EQ(m->getTokenTimings(), reference->getTokenTimings());
    EXPECT_EQ(s.processedChunks, r.processedChunks);
    EXPECT_EQ(s.absoluteFrameBase, r.absoluteFrameBase);
    EXPECT_EQ(s.lastToken, r.lastToken);
    EXPECT_EQ(s.cacheLen->value(0), r.cacheLen->value(0));
    EXPECT_EQ(s.cacheChannel->toFloats(), r.cacheChannel->toFloats());
    EXPECT_EQ(s.melCache->toFloats(), r.melCache->toFloats());
    EXPECT_EQ(s.hState->toFloats(), r.hState->toFloats());
    EXPECT_EQ(s.cState->toFloats(), r.cState->toFloats());

    // In finish() the padded rest stays at the head of the buffer.
    m->setPredictionObserver([](std::string_view model, const ml::MLFeatureProvider&) {
        if (model == "encoder") throw std::runtime_error("encoder down");
    });
    m->appendSamples(std::vector<float>(100, 0.0f));
    EXPECT_THROW(m->finish(), std::runtime_error);
    // The padding is done in the buffer before the chunk is decoded, so the 100 samples have
    // already become 2560 when the encoder fails, and a repeated finish would find one full chunk.
    EXPECT_EQ(m->bufferedSampleCount(), static_cast<std::size_t>(kTiny));
    // A failed finish does not clear the utterance: the six tokens decoded before it are kept.
    EXPECT_EQ(m->accumulatedTokenIds().size(), 6u);
}

namespace {

struct NemotronHub : hubtest::HubTest {
    void SetUp() override {
        // The base fixture has to be set up first. The variable then moves the default model
        // folder, which loadModels() without arguments uses, into the temporary directory and away
        // from the user's own data.
        HubTest::SetUp();
        env.set("XDG_DATA_HOME", (tmp / "data").string());
    }
};

}  // namespace

TEST_F(NemotronHub, LoadModelsFetchesTheTwoSecondRepositoryByDefault) {
    auto o = options();
    // The repository is picked by the 2240 ms choice, while the geometry stays the tiny one and
    // reaches the manager through metadata.json.
    o.chunkMs = 2240;
    o.fused = true;  // the catalog's set names it
    NemotronModels::publish(hub, NemotronChunkSize::ms2240, NemotronModels::writeSet(tmp / "staged", o));
    StreamingNemotronAsrManager m;
    m.loadModels();
    ASSERT_TRUE(m.isLoaded());
    const fs::path folder = tmp / "data" / "Zuruduve" / "Models" / "nemotron-streaming" / "2240ms";
    for (const auto& name : ModelNames::NemotronStreaming::requiredModels())
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(m.usesFusedDecoder());
    EXPECT_EQ(m.displayName(), "Nemotron 0.6B (2240ms)");

    m.appendSamples(planted({0, 4, 0, 5}));
    // finish() decodes both chunks itself, 4 in frame 1 and 5 in frame 3, so the downloaded models
    // are shown to run and not just to open.
    EXPECT_EQ(m.finish(), "w4 w5");
}

TEST_F(NemotronHub, ARequestedChunkSizeChoosesItsRepositoryAndTheGivenFolder) {
    auto o = options();
    o.fused = true;
    NemotronModels::publish(hub, NemotronChunkSize::ms560, NemotronModels::writeSet(tmp / "staged", o));
    StreamingNemotronAsrManager m(std::nullopt, NemotronChunkSize::ms560);
    hubtest::ProgressLog progress;
    m.loadModelsTo(models, cpuOnly(), progress.handler());
    EXPECT_TRUE(fs::exists(models / "nemotron-streaming" / "560ms" / "decoder_joint.mlmodelc"));
    EXPECT_TRUE(m.usesFusedDecoder());
    EXPECT_EQ(m.mlConfiguration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(progress.all().empty());
    EXPECT_TRUE(progress.monotone());
}

// A download progress handler may call the manager it loads, on its own
// thread or by waiting for another one: the operation lock is not held
// while the download reports.
TEST_F(NemotronHub, AProgressHandlerMayResetItsManager) {
    auto o = options();
    o.fused = true;
    NemotronModels::publish(hub, NemotronChunkSize::ms560, NemotronModels::writeSet(tmp / "staged", o));
    testsupport::expectLoadsWithReentrantProgress<StreamingNemotronAsrManager>(
        "StreamingNemotronAsrManager::loadModelsTo with a handler calling reset()",
        [&] {
            // Each manager has to start from an empty folder: a complete one can load without any
            // request, and then no download would report progress.
            fs::remove_all(models);
            return std::make_unique<StreamingNemotronAsrManager>(std::nullopt, NemotronChunkSize::ms560);
        },
        [&](auto& m, const auto& handler) { m.loadModelsTo(models, cpuOnly(), handler); }, [](auto& m) { m.reset(); },
        [](auto& m) { return m.isLoaded(); });
}

TEST_F(NemotronTest, ACallbackMayCallEveryOperationOfItsManager) {
    // "w3" in chunk 0, "w5" in chunk 1, "w7" in chunk 3.
    const auto audio = planted({3, 0, 5, 0, 0, 0, 7, 0});
    const auto silence = std::vector<float>(kTiny, 0.0f);
    std::vector<std::string> other;
    std::string finished;
    using M = StreamingNemotronAsrManager;
    using Case = testsupport::ReentryCase<M>;
    const std::vector<std::string> all{"w3", "w3 w5", "w3 w5 w7"};
    // A row holds a name, the call made from inside the callback, and the expected transcript,
    // chunk count and partial texts; cleanup adds that no models stay loaded. The call is made
    // once, at the first partial: one chunk of added silence turns four chunks into five, not
    // more.
    const std::vector<Case> cases = {
        {"reset", [](M& m) { m.reset(); }, "", 0, {"w3"}},
        {"cleanup", [](M& m) { m.cleanup(); }, "", 0, {"w3"}, false},
        {"process",
         [&](M& m) {
             m.process(*platform::audio::PcmBuffer::adopting(*platform::audio::AudioFormat::standard(16000, 1),
                                                           std::vector<float>(silence)));
         },
         "w3 w5 w7", 5, all},
        {"appendSamples", [&](M& m) { m.appendSamples(silence); }, "w3 w5 w7", 5, all},
        {"processBufferedAudio", [](M& m) { m.processBufferedAudio(); }, "w3 w5 w7", 4, all},
        {"finish", [&](M& m) { finished = m.finish(); }, "", 4, all},
        {"setPartialCallback",
         [&](M& m) { m.setPartialCallback([&](const std::string& t) { other.push_back(t); }); }, "w3 w5 w7", 4, {"w3"}},
    };
    // The nested call changes what the outer loop is working on. reset and cleanup empty the
    // buffer, so no chunk after the first may be decoded. A nested processBufferedAudio or finish
    // takes the three remaining chunks and the outer loop finds nothing left, so the total is
    // still 4.
    for (const Case& c : cases) {
        auto m = loaded(options());
        std::vector<std::string> partials;
        m->setPartialCallback(testsupport::reentrantRecorder(*m, c, partials));
        other.clear();
        m->appendSamples(audio);
        m->processBufferedAudio();  // returns: the callback runs with no lock of the manager held
        EXPECT_EQ(m->getPartialTranscript(), c.transcript) << c.name;
        EXPECT_EQ(m->streamState().processedChunks, c.chunks) << c.name;
        EXPECT_EQ(partials, c.partials) << c.name;
        EXPECT_EQ(m->isLoaded(), c.loaded) << c.name;
        // The eight slots are exactly four chunks and the added silence exactly one, so no case
        // can leave a remainder.
        EXPECT_EQ(m->bufferedSampleCount(), 0u) << c.name;
        if (std::string(c.name) == "finish") {
            EXPECT_EQ(finished, "w3 w5 w7");
        }
        if (std::string(c.name) == "setPartialCallback") {
            // The first callback had received "w3". The new one starts with the next text, which
            // again covers the whole stream, so no partial is lost or given twice.
            EXPECT_EQ(other, (std::vector<std::string>{"w3 w5", "w3 w5 w7"}));
        }
        if (c.loaded) {
            // The nested call must not leave the manager unusable: after a reset the same audio
            // decodes again. A cleaned-up manager is left out, as it has no models.
            m->reset();
            m->appendSamples(audio);
            EXPECT_EQ(m->finish(), "w3 w5 w7") << c.name;
        }
    }
}

TEST_F(NemotronHub, AHandPlacedFolderWithTheFourFilesTheManagerNeedsLoadsOffline) {
    // No preprocessor (never loaded) and no fused model. (metadata.json stays
    // only because the tiny models have not the default geometry.)
    auto o = options();
    o.chunkMs = 2240;
    const fs::path folder = models / "nemotron-streaming" / "2240ms";
    NemotronModels::writeSet(folder, o);
    fs::remove_all(folder / ModelNames::NemotronStreaming::preprocessorFile);
    ASSERT_FALSE(fs::exists(folder / ModelNames::NemotronStreaming::decoderJointFile));
    for (const auto& name : StreamingNemotronAsrManager::requiredFiles()) ASSERT_TRUE(fs::exists(folder / name)) << name;
    zuruduve::HFClient::setOfflineMode(true);
    StreamingNemotronAsrManager m(cpuOnly());
    m.loadModelsTo(models);
    EXPECT_TRUE(m.isLoaded());
    EXPECT_FALSE(m.usesFusedDecoder());
    // A request path contains "/", so an empty list means that the hub was not asked at all.
    EXPECT_TRUE(hub.requestsMatching("/").empty());
    m.appendSamples(planted({0, 4, 0, 5}));
    EXPECT_EQ(m.finish(), "w4 w5");
}

TEST_F(NemotronHub, ARepositoryWithoutTheFusedModelDownloadsAndDecodesThroughThePair) {
    auto o = options();
    o.chunkMs = 560;
    NemotronModels::publish(hub, NemotronChunkSize::ms560, NemotronModels::writeSet(tmp / "staged", o));
    StreamingNemotronAsrManager m(cpuOnly(), NemotronChunkSize::ms560);
    m.loadModelsTo(models);
    ASSERT_TRUE(m.isLoaded());
    const fs::path folder = models / "nemotron-streaming" / "560ms";
    EXPECT_FALSE(fs::exists(folder / ModelNames::NemotronStreaming::decoderJointFile));
    // An optional model that the repository lacks must not leave a partial fetch behind in the
    // folder.
    EXPECT_FALSE(fs::exists(folder / ".decoder_joint-fetch"));
    // metadata.json, listed, comes along.
    EXPECT_TRUE(fs::exists(folder / ModelNames::NemotronStreaming::metadata));
    EXPECT_FALSE(m.usesFusedDecoder());
    m.appendSamples(planted({0, 4, 0, 5}));
    EXPECT_EQ(m.finish(), "w4 w5");
}

TEST_F(NemotronHub, TheDownloadOfARecoveryAlsoFetchesTheListedFusedModel) {
    // A complete hand-placed folder whose encoder is damaged: the first load
    // fails, the folder is downloaded again, and the fused model comes too.
    auto o = options();
    o.chunkMs = 560;
    o.fused = true;
    NemotronModels::publish(hub, NemotronChunkSize::ms560, NemotronModels::writeSet(tmp / "staged", o));
    const fs::path folder = models / "nemotron-streaming" / "560ms";
    auto placed = options();
    placed.chunkMs = 560;
    NemotronModels::writeSet(folder, placed);
    // If a fused model were already in place, the checks at the end would prove nothing; this way
    // it can come only from the download.
    ASSERT_FALSE(fs::exists(folder / ModelNames::NemotronStreaming::decoderJointFile));
    // The file still exists, so a check for presence passes, and the damage shows when the encoder
    // is loaded.
    std::ofstream(folder / ModelNames::NemotronStreaming::encoderInt8File / "model.mil", std::ios::trunc) << "damaged";
    StreamingNemotronAsrManager m(cpuOnly(), NemotronChunkSize::ms560);
    m.loadModelsTo(models);
    ASSERT_TRUE(m.isLoaded());
    EXPECT_TRUE(fs::exists(folder / ModelNames::NemotronStreaming::decoderJointFile));
    EXPECT_TRUE(m.usesFusedDecoder());
    m.appendSamples(planted({0, 4, 0, 5}));
    EXPECT_EQ(m.finish(), "w4 w5");
}

TEST_F(NemotronTest, AnOptionalFileLinkedToItselfIsLoadedAsAMissingOne) {
    // What a fresh manager makes of a folder: its error, or how it decodes.
    const auto outcome = [](const fs::path& folder) -> std::string {
        StreamingNemotronAsrManager m(cpuOnly());
        try {
            m.loadModels(folder);
        } catch (const fs::filesystem_error& e) {
            // The standard library's fs::exists throws this for a link that leads to itself. The
            // prefix keeps such an escape distinct from the error a plain missing file gives.
            return std::string("filesystem error: ") + e.what();
        } catch (const std::exception& e) {
            std::string what = e.what();
            // The two folders compared have different paths, so a path in the message is replaced
            // by a fixed word. Otherwise equal errors would look different.
            for (auto at = what.find(folder.string()); at != std::string::npos; at = what.find(folder.string()))
                what.replace(at, folder.string().size(), "<folder>");
            return "error: " + what + " / " + m.displayName();
        }
        m.appendSamples(planted({0, 4, 0, 5}));
        return std::string(m.usesFusedDecoder() ? "fused" : "pair") + " / " + m.displayName() + " / " + m.finish();
    };
    struct Row {
        std::string name;
        bool fused;  // the set also holds the fused model
        bool metadata;
        std::string missing;  // what a folder without the file gives
    };
    const std::vector<Row> rows = {
        {ModelNames::NemotronStreaming::decoderJointFile, false, true, "pair / Nemotron 0.6B (160ms) / w4 w5"},
        // Without metadata.json the defaults stay, which the tiny encoder does not take.
        {ModelNames::NemotronStreaming::metadata, true, false, "error: Feature 'mel': shape [1, 128, 233]"},
    };
    for (const Row& row : rows) {
        auto o = options();
        o.fused = row.fused;
        o.metadata = row.metadata;
        const fs::path missing = set(o);
        // Both sets are written with the same options, so the link added to this one is the one
        // difference between them.
        const fs::path looped = set(o);
        ASSERT_FALSE(fs::exists(fs::symlink_status(looped / row.name)));
        // The relative target is resolved in the link's own folder, so the link points at itself,
        // and following it ends in a loop error instead of "not found".
        fs::create_symlink(row.name, looped / row.name);
        const std::string expected = outcome(missing);
        // rfind with position 0 tests for a prefix. Holding the plain folder to a known text first
        // keeps two equally wrong outcomes from passing as equal.
        EXPECT_EQ(expected.rfind(row.missing, 0), 0u) << row.name << ": " << expected;
        EXPECT_EQ(outcome(looped), expected) << row.name;
    }
}
