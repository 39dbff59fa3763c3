// The unified streaming recogniser on the tiny unified models: each encoder
// frame of the stream decoded exactly once in every configuration, token
// timings, reset, trimming, the load rules and the hub path.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "platform/audio/AudioFile.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/BoundedWait.hpp"
#include "tests/support/CallbackReentry.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/UnifiedModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "zuruduve/ModelNames.hpp"

using namespace zuruduve;
using testsupport::UnifiedModels;
namespace fs = std::filesystem;

namespace {

ml::MLModelConfiguration cpuOnly() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuOnly;
    return c;
}

// An encoder frame lasts 80 ms, so a start of 2.0 s is frame 25. Rounding instead of truncating
// keeps a quotient just below a whole number from landing one frame too early.
std::int64_t frameOf(const TokenTiming& t) { return std::llround(t.startTime / 0.08); }

// Feeds `total` samples in uneven pieces, processing after each.
void stream(StreamingUnifiedAsrManager& m, std::int64_t total, unsigned seed) {
    const auto audio = testsupport::randomValues(static_cast<std::size_t>(total), seed, 0.2f);
    std::int64_t at = 0;
    // Only 2560 is a multiple of the 1280 samples of one encoder frame, so most pieces end inside
    // a frame and the buffer has to carry the remainder over.
    const std::int64_t pieces[] = {1000, 4410, 777, 16000, 2560};
    for (int i = 0; at < total; ++i) {
        // The last piece is cut to what is left, so exactly `total` samples are fed.
        const std::int64_t n = std::min(pieces[i % 5], total - at);
        m.appendSamples(std::vector<float>(audio.begin() + at, audio.begin() + at + n));
        at += n;
        m.processBufferedAudio();
    }
}

struct UnifiedStreamingTest : ::testing::Test {
    testsupport::TempDirectory tmp;
    fs::path set(const UnifiedConfig& c, const UnifiedModels::JointOptions& joint = {}) {
        // Static, so the number keeps rising across calls and each set gets a folder of its own. A
        // test may then rename or overwrite files without affecting another set.
        static int n = 0;
        return UnifiedModels::writeStreamingSet(tmp / ("set" + std::to_string(n++)), c, joint);
    }
};

}  // namespace

TEST_F(UnifiedStreamingTest, EveryEncoderFrameIsDecodedOnceInEachConfiguration) {
    // 10 s and 700 samples: a partial final window in every configuration.
    const std::int64_t total = 160700;
    // 160700 / 160 gives 1004 whole mel frames, and eight of them make one encoder frame, rounded
    // up: (1004 + 7) / 8 = 126.
    const std::int64_t frames = ((total / 160) + 7) / 8;
    // Each pair is the chunk and the look-ahead in encoder frames. The last pair has them unequal,
    // so a mix-up of the two would show.
    for (const auto& [chunk, right] : {std::pair{13, 13}, std::pair{7, 7}, std::pair{2, 2}, std::pair{7, 1}}) {
        const auto config = UnifiedConfig::standard(chunk, right);
        SCOPED_TRACE(config.contextSuffix());
        StreamingUnifiedAsrManager m(cpuOnly(), config);
        m.loadModels(set(config));
        std::vector<std::string> partials;
        m.setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
        stream(m, total, 3);
        // Until the end, the look-ahead frames are held back.
        const auto streamed = m.consumeTokenTimings();
        ASSERT_FALSE(streamed.empty());
        // With a look-ahead of 13 the newest frame that may be out is 125 - 13 = 112; anything
        // later would have been decoded without its full right context.
        EXPECT_LE(frameOf(streamed.back()), (total / 1280) - right);
        // Bounds the buffer for the whole stream: audio that no later window needs must be
        // dropped, or memory would grow with the length of the recording.
        EXPECT_LE(m.retainedSampleCount(),
                  static_cast<std::size_t>(config.windowSamples() + (chunk + right) * 1280));
        const std::string text = m.finish();
        auto timings = streamed;
        const auto rest = m.consumeTokenTimings();
        timings.insert(timings.end(), rest.begin(), rest.end());
        // Counts the tokens per frame over the streamed part and the part added by finish(). 126
        // distinct frames from 0 to 125 leave no gap, and a count of 1 for each rules out
        // overlapping windows decoding a frame twice.
        std::map<std::int64_t, int> seen;
        for (const auto& t : timings) ++seen[frameOf(t)];
        ASSERT_EQ(static_cast<std::int64_t>(seen.size()), frames);
        EXPECT_EQ(seen.begin()->first, 0);
        EXPECT_EQ(seen.rbegin()->first, frames - 1);
        for (const auto& [f, count] : seen) EXPECT_EQ(count, 1) << f;
        EXPECT_EQ(static_cast<std::int64_t>(m.accumulatedTokenIds().size()), frames);
        // The last partial must already be the complete text, so a listener that relies on the
        // callback alone misses nothing.
        EXPECT_EQ(text, partials.back());
        EXPECT_EQ(text.rfind("w0 w1 w2 ", 0), 0u) << text;
        EXPECT_EQ(m.getPartialTranscript(), text);
        // A second finish plans nothing more.
        EXPECT_EQ(m.finish(), text);
        EXPECT_TRUE(m.consumeTokenTimings().empty());
    }
}

TEST_F(UnifiedStreamingTest, TimingsAreClippedAtTheNextStart) {
    const auto config = UnifiedConfig::standard(13, 13);
    StreamingUnifiedAsrManager m(cpuOnly(), config);
    m.loadModels(set(config, {.tokenProb = true, .neverBlank = true, .failAt = std::nullopt}));
    // 33280 samples are 26 encoder frames: 13 to decode and 13 of look-ahead, just enough for the
    // first step.
    m.appendSamples(std::vector<float>(33280, 0.0f));
    m.processBufferedAudio();
    const auto t = m.consumeTokenTimings();
    ASSERT_EQ(t.size(), 130u);  // 13 frames, 10 tokens each
    // Frame 12: the first nine end where the last starts; the last spans the frame.
    for (std::size_t i = 120; i < 129; ++i) {
        EXPECT_DOUBLE_EQ(t[i].startTime, 0.96);
        EXPECT_DOUBLE_EQ(t[i].endTime, 0.96);
    }
    // The last token has no successor to clip it, so it keeps the full 80 ms and ends at 1.04 s.
    EXPECT_DOUBLE_EQ(t[129].endTime, 0.96 + 0.08);
    EXPECT_TRUE(m.consumeTokenTimings().empty());
    // Another 13 frames of 1280 samples release frames 13 to 25. The look-ahead of the first step
    // is decoded now and need not be sent again.
    m.appendSamples(std::vector<float>(16640, 0.0f));
    m.processBufferedAudio();
    const auto next = m.consumeTokenTimings();
    ASSERT_EQ(next.size(), 130u);
    // Frame 25 is 2.0 s ... 2.08 s.
    EXPECT_DOUBLE_EQ(next.back().startTime, 2.0);
    EXPECT_DOUBLE_EQ(next.back().endTime, 2.08);
    EXPECT_NEAR(next.back().confidence, 0.025f, 1e-6);
}

TEST_F(UnifiedStreamingTest, WordTimingsAndResetRestartAtFrameZero) {
    const auto config = UnifiedConfig::standard(7, 7);
    StreamingUnifiedAsrManager m(cpuOnly(), config);
    m.loadModels(set(config));
    stream(m, 40000, 5);
    m.finish();
    // Word and token timings draw on the same pending list, so taking the words leaves no tokens
    // to consume.
    const auto words = m.consumeWordTimings();
    ASSERT_FALSE(words.empty());
    EXPECT_TRUE(m.consumeTokenTimings().empty());
    // Clears the transcript and the counters but keeps the models: the next stream starts without
    // another load.
    m.reset();
    EXPECT_EQ(m.getPartialTranscript(), "");
    EXPECT_EQ(m.processedChunks(), 0);
    EXPECT_EQ(m.samplesGlobalStart(), 0);
    // 17920 samples are 14 frames, 7 to decode and 7 of look-ahead, so exactly one step runs.
    // Token 0 at frame 0 shows that both the time base and the decoder's memory began anew.
    stream(m, 17920, 6);
    const auto t = m.consumeTokenTimings();
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(frameOf(t.front()), 0);
    EXPECT_EQ(t.front().tokenId, 0);
    EXPECT_EQ(m.getPartialTranscript(), "w0 w1 w2 w3 w4 w5 w6");
}

TEST_F(UnifiedStreamingTest, ProcessingBeforeLoadingAndAFailedInt8Load) {
    StreamingUnifiedAsrManager m(cpuOnly(), UnifiedConfig::standard(13, 13));
    // The latency in the name is chunk plus look-ahead: (13 + 13) x 80 ms = 2080 ms.
    EXPECT_EQ(m.displayName(), "Parakeet Unified 0.6B (2080ms)");
    // Buffering works without models. The 40000 samples exceed the 33280 of a first step, so the
    // errors below come from the missing models and not from a lack of audio.
    m.appendSamples(std::vector<float>(40000, 0.0f));
    EXPECT_EQ(testsupport::caught<ASRError>([&] { m.processBufferedAudio(); }).kind(), ASRError::Kind::notInitialized);
    EXPECT_EQ(testsupport::caught<ASRError>([&] { m.finish(); }).kind(), ASRError::Kind::notInitialized);
    testsupport::LogCapture logs;
    // The folder does not exist. The load error still reaches the caller, and the hint about the
    // int8 encoder is only logged beside it.
    EXPECT_ANY_THROW(m.loadModels(tmp / "empty"));
    EXPECT_TRUE(logs.contains("int8 unified encoder failed to load. On some A-series chips (A16 verified)"));
    EXPECT_TRUE(logs.contains("retry with encoderPrecision: .fp16 (see the project's known issues). Underlying error: "));
    // Has to be usable after a load that failed part-way, and leaves the manager unloaded.
    m.cleanup();
    EXPECT_FALSE(m.isLoaded());
}

TEST_F(UnifiedStreamingTest, Fp16UsesItsOwnEncoderAndTheGivenConfiguration) {
    const auto config = UnifiedConfig::standard(7, 1);
    const auto folder = set(config);
    // Only the fp16 file name exists after this, so the load fails if the manager still asks for
    // the int8 encoder.
    fs::rename(folder / "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc",
               folder / "parakeet_unified_encoder_streaming_70_7_1.mlmodelc");
    ml::MLModelConfiguration all;
    all.computeUnits = ml::MLComputeUnits::all;
    StreamingUnifiedAsrManager m(all, config, UnifiedEncoderPrecision::fp16);
    testsupport::LogCapture logs;
    m.loadModels(folder);
    // The fp16 encoder keeps the requested units as they are, unlike the int8 one in the hub test
    // below, while the step models run on the CPU regardless of the request.
    EXPECT_EQ(m.encoderConfiguration()->computeUnits, ml::MLComputeUnits::all);
    EXPECT_EQ(m.stepConfiguration()->computeUnits, ml::MLComputeUnits::cpuOnly);
    // (7 + 1) x 80 ms = 640 ms.
    EXPECT_TRUE(logs.contains("Parakeet Unified models loaded (latency 640ms)."));
    m.cleanup();
    EXPECT_FALSE(m.isLoaded());
    EXPECT_FALSE(m.encoderConfiguration());
}

namespace {

// Moves the data home into the temporary directory, after the base class has set itself up. The
// default model folder then lies inside the test's own tree, where the test below looks for the
// downloaded files.
struct UnifiedHub : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_DATA_HOME", (tmp / "data").string());
    }
};

}  // namespace

TEST_F(UnifiedHub, LoadsFromTheHubAndTranscribesAPlantedWav) {
    const auto config = UnifiedConfig::standard(13, 13);
    UnifiedModels::publish(hub, UnifiedModels::writeStreamingSet(tmp / "staged", config));
    // Without a configuration the manager supplies its own defaults, checked next. They can still
    // be replaced until the load.
    StreamingUnifiedAsrManager m(std::nullopt, config);
    EXPECT_EQ(m.mlConfiguration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(m.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    ml::MLModelConfiguration all;
    all.computeUnits = ml::MLComputeUnits::all;
    m.setMlConfiguration(all);
    m.loadModels();
    const fs::path folder = tmp / "data" / "Zuruduve" / "Models" / "parakeet-unified-en-0.6b";
    for (const auto& f : m.requiredFiles()) EXPECT_TRUE(fs::exists(folder / f)) << f;
    ASSERT_TRUE(m.isLoaded());
    // An int8 encoder asked for "all" runs on CPU and Neural Engine; the step models on the CPU.
    EXPECT_EQ(m.encoderConfiguration()->computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(m.stepConfiguration()->computeUnits, ml::MLComputeUnits::cpuOnly);

    // 3 s of a tone at 44.1 kHz stereo, read buffer by buffer.
    const fs::path wav = tmp / "planted.wav";
    // Interleaved stereo: 44100 frames x 3 s x 2 channels. The index i / 2 below gives both
    // channels of a frame the same value.
    std::vector<float> tone(44100 * 3 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i / 2) / 44100.0));
    testsupport::writeFloatWav(wav, 44100, 2, tone);
    platform::audio::AudioFile file(wav);
    // 132300 frames in blocks of 4096 take 33 reads, the last holding only 1228 frames. A further
    // read then reports length 0 and ends the loop.
    auto block = *platform::audio::PcmBuffer::make(file.processingFormat(), 4096);
    for (;;) {
        file.read(block);
        if (block.frameLength() == 0) break;
        m.appendAudio(block);
        m.processBufferedAudio();
    }
    const std::string text = m.finish();
    // 48000 samples: 300 mel frames, 38 encoder frames, one token each.
    const auto ids = m.accumulatedTokenIds();
    // The count tolerates a slightly different length after resampling: by the rounding of the
    // first streaming test, 47520 to 48799 samples all give 38 frames.
    ASSERT_EQ(ids.size(), 38u);
    EXPECT_EQ(text.rfind("w0 w1 w2", 0), 0u) << text;

    // A configuration given to the load replaces the stored one.
    StreamingUnifiedAsrManager again(std::nullopt, config);
    // Without a folder the load uses the default one.
    again.loadModelsTo(std::nullopt, cpuOnly());
    EXPECT_EQ(again.encoderConfiguration()->computeUnits, ml::MLComputeUnits::cpuOnly);
}

TEST_F(UnifiedStreamingTest, ACallbackMayCallEveryOperationOfItsManager) {
    const auto config = UnifiedConfig::standard(13, 13);
    const fs::path folder = set(config);
    // Four windows of audio in one piece, so a single processing call makes several partials and
    // the callback can step in while steps are still outstanding.
    const auto audio = testsupport::randomValues(static_cast<std::size_t>(4 * config.windowSamples()), 5, 0.2f);
    const std::vector<float> extra(static_cast<std::size_t>(config.windowSamples()), 0.0f);
    // What a stream fed `samples` in one piece reports, with no callback calling back.
    struct Outcome {
        std::vector<std::string> partials;
        std::string transcript, finished;
        int chunks = 0;
    };
    const auto reference = [&](std::vector<float> samples) {
        StreamingUnifiedAsrManager m(cpuOnly(), config);
        m.loadModels(folder);
        Outcome o;
        m.setPartialTranscriptCallback([&](const std::string& t) { o.partials.push_back(t); });
        m.appendSamples(samples);
        m.processBufferedAudio();
        o.transcript = m.getPartialTranscript();
        o.chunks = m.processedChunks();
        // Removed before finish(), so the recorded partials are those of the processing call alone
        // and can be compared with the cases below.
        m.setPartialTranscriptCallback(nullptr);
        o.finished = m.finish();
        return o;
    };
    const Outcome plain = reference(audio);
    auto longer = audio;
    longer.insert(longer.end(), extra.begin(), extra.end());
    // The expected result when a callback appends more audio: the running call has to pick up the
    // extra window as if it had been there from the start.
    const Outcome more = reference(longer);
    // With a single partial, nothing would remain to be done after the first callback, and the
    // cases could not tell a stopped run from a finished one.
    ASSERT_GE(plain.partials.size(), 2u);
    const std::vector<std::string> first{plain.partials.front()};
    const std::vector<std::string> rest(plain.partials.begin() + 1, plain.partials.end());

    std::vector<std::string> other;
    std::string finished;
    using M = StreamingUnifiedAsrManager;
    using Case = testsupport::ReentryCase<M>;
    // Each case names the operation, then the transcript, chunk count and partials expected after
    // the outer call returns. Reset and cleanup stop the run after the first partial and leave
    // nothing behind. A nested processing call must not repeat or lose a step. For finish, -1 and
    // the empty list switch off the two checks that do not apply.
    const std::vector<Case> cases = {
        {"reset", [](M& m) { m.reset(); }, "", 0, first},
        {"cleanup", [](M& m) { m.cleanup(); }, "", 0, first, false},
        {"processBufferedAudio", [](M& m) { m.processBufferedAudio(); }, plain.transcript, plain.chunks, plain.partials},
        {"appendSamples", [&](M& m) { m.appendSamples(extra); }, more.transcript, more.chunks, more.partials},
        {"finish", [&](M& m) { finished = m.finish(); }, plain.finished, -1, {}},
        {"setPartialTranscriptCallback",
         [&](M& m) { m.setPartialTranscriptCallback([&](const std::string& t) { other.push_back(t); }); },
         plain.transcript, plain.chunks, first},
    };
    for (const Case& c : cases) {
        M m(cpuOnly(), config);
        m.loadModels(folder);
        std::vector<std::string> partials;
        m.setPartialTranscriptCallback(testsupport::reentrantRecorder(m, c, partials));
        // Shared by all cases through the capture, so it is emptied before each run.
        other.clear();
        m.appendSamples(audio);
        m.processBufferedAudio();  // returns: the callback runs with no lock of the manager held
        EXPECT_EQ(m.getPartialTranscript(), c.transcript) << c.name;
        if (c.chunks >= 0) {
            EXPECT_EQ(m.processedChunks(), c.chunks) << c.name;
        }
        if (!c.partials.empty()) {
            EXPECT_EQ(partials, c.partials) << c.name;
        }
        EXPECT_EQ(m.isLoaded(), c.loaded) << c.name;
        const std::string name = c.name;
        if (name == "finish") {
            EXPECT_EQ(finished, plain.finished);
        }
        if (name == "setPartialTranscriptCallback") {
            // The replacement takes effect within the running call: the old callback sees the
            // first partial and the new one all the others.
            EXPECT_EQ(other, rest);
        }
    }
}

TEST_F(UnifiedStreamingTest, AnEncoderLengthThatIsNoInt32IsAProcessingError) {
    // A float "encoder_length" from a broken model: a whole value decodes, the rest are refused.
    const auto config = UnifiedConfig::standard(13, 13);
    // The file name is built from precision and context suffix, so the broken encoder below
    // overwrites the very file the manager loads.
    const fs::path encoder = ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8,
                                                                              config.contextSuffix());
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // 3.0e9 lies beyond the largest 32-bit integer, 2147483647, and -3.0e9 below the smallest. NaN
    // and the infinities have no integer value at all.
    for (const float length : {1000.0f, nan, inf, -inf, 3.0e9f, -3.0e9f}) {
        const fs::path folder = set(config);
        UnifiedModels::writeEncoder(folder / encoder, UnifiedModels::streamingMelFrames(config),
                                    UnifiedModels::streamingEncoderFrames(config), length);
        StreamingUnifiedAsrManager m(cpuOnly(), config);
        m.loadModels(folder);
        m.appendSamples(std::vector<float>(static_cast<std::size_t>(config.windowSamples()), 0.1f));
        if (length == 1000.0f) {
            EXPECT_NE(m.finish(), "");
            continue;
        }
        // The load accepts the model, since the length is known only once the encoder has run. The
        // failure therefore appears in finish() and must be a processing error, not a wrapped or
        // truncated length.
        EXPECT_EQ(testsupport::caught<ASRError>([&] { m.finish(); }).kind(), ASRError::Kind::processingFailed)
            << length;
    }
}

// A download progress handler may call the manager it loads, on its own
// thread or by waiting for another one: the operation lock is not held
// while the download reports.
TEST_F(UnifiedHub, AProgressHandlerMayResetItsManager) {
    const auto config = UnifiedConfig::standard(13, 13);
    UnifiedModels::publish(hub, UnifiedModels::writeStreamingSet(tmp / "staged", config));
    // The helper gets a factory, the load to run, the operation its handler calls, and the check
    // for success. The manager has to end up loaded although reset() ran during the download.
    testsupport::expectLoadsWithReentrantProgress<StreamingUnifiedAsrManager>(
        "StreamingUnifiedAsrManager::loadModelsTo with a handler calling reset()",
        [&] {
            // Removes the files of an earlier load, so that each new manager really downloads and
            // has progress to report.
            fs::remove_all(tmp / "chosen");
            return std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config);
        },
        [&](auto& m, const auto& handler) { m.loadModelsTo(tmp / "chosen", cpuOnly(), handler); },
        [](auto& m) { m.reset(); }, [](auto& m) { return m.isLoaded(); });
}
