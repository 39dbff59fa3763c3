// The unified batch recogniser: window layout, seam merging of the windows'
// tokens, timings clipped at the clip's end, the streaming-interface
// departures and a 40 s clip from the fake hub.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include "tests/support/BoundedWait.hpp"
#include "tests/support/CallbackReentry.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/UnifiedModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "zuruduve/ModelNames.hpp"

using namespace zuruduve;
using testsupport::UnifiedModels;
namespace fs = std::filesystem;

namespace {

// Checks a batch recogniser from the arithmetic of its windows up to whole clips run through model
// sets written to disk. The two layout and timing tests need no models; the others load a set
// written by UnifiedModels, either straight from a folder or through the fake hub. The fake models
// emit tokens whose id is the frame number inside the window, so a token's id and start time
// together tell which window produced it. The same manager is also driven as a stream, where the
// order is load, append, finish, and where the callback given to it may call back into it.
const UnifiedConfig kConfig = UnifiedConfig::standard(13, 13);

ml::MLModelConfiguration cpuOnlyConfig() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuOnly;
    return c;
}

}  // namespace

// The layout is a pure function of the configuration. In 1280-sample frames the window is 187, the
// overlap 25 and the stride 162, so starts always fall on a frame boundary and window-local frames
// can be shifted by a whole number.
TEST(UnifiedBatchLayout, WindowsOfJustUnderFifteenSeconds) {
    const UnifiedBatchLayout layout{kConfig};
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    EXPECT_EQ(layout.strideSamples(), 207360);
    // A new window is added only while the last one stops short of the clip's end. 239360 samples
    // fit one window exactly, and one more sample needs a second at 207360. For 640000 the second
    // window ends at 446720, so a third starts at 414720 and reaches past the end.
    const std::pair<std::int64_t, std::vector<std::int64_t>> cases[] = {
        {0, {}},
        {1, {0}},
        {207360, {0}},
        {239360, {0}},
        {239361, {0, 207360}},
        {240000, {0, 207360}},
        {640000, {0, 207360, 414720}},
    };
    for (const auto& [n, starts] : cases) EXPECT_EQ(layout.chunkStarts(n), starts) << n;
    // One sample per second and per frame: windows of 15, overlap 2, stride 13.
    const UnifiedBatchLayout odd{UnifiedConfig(70, 13, 13, 1, 1, 128, 2, 640, 1024, 10)};
    // The window at 78 ends at 93, short of 100, so one more is needed at 91.
    EXPECT_EQ(odd.chunkStarts(100), (std::vector<std::int64_t>{0, 13, 26, 39, 52, 65, 78, 91}));
}

// A token lasts one frame unless the next token or the clip's end cuts it shorter. Id 9 has no
// entry in the vocabulary and yields no timing, which is why four tokens give three results.
TEST(UnifiedBatchTimings, ClippedAtTheNextStartAndAtTheClipEnd) {
    const auto tokenizer = Tokenizer::fromJson(R"({"0": "\u2581a", "1": "b", "5": "\u2581c"})", "test");
    const ChunkProcessor::TokenList tokens{{0, 10, 0.5f, 0}, {1, 10, 0.6f, 0}, {9, 11, 0.1f, 0}, {5, 12, 0.7f, 0}};
    const auto t = UnifiedAsrManager::tokenTimings(tokens, 0.08, tokenizer, 1.0);
    ASSERT_EQ(t.size(), 3u);
    // The tokenizer's word mark U+2581 comes out as a plain space.
    EXPECT_EQ(t[0].token, " a");
    EXPECT_DOUBLE_EQ(t[0].endTime, 0.8);  // clipped to the next start on the same frame
    EXPECT_DOUBLE_EQ(t[1].startTime, 0.8);
    EXPECT_DOUBLE_EQ(t[1].endTime, 0.88);
    EXPECT_DOUBLE_EQ(t[2].startTime, 0.96);
    // Frame 12 starts at 0.96 s and would run to 1.04 s. Without a clip length, as in the call
    // below, that unclipped end is kept.
    EXPECT_DOUBLE_EQ(t[2].endTime, 1.0);  // the clip ends at 1 s
    EXPECT_FLOAT_EQ(t[2].confidence, 0.7f);
    const auto open = UnifiedAsrManager::tokenTimings(tokens, 0.08, tokenizer, std::nullopt);
    EXPECT_DOUBLE_EQ(open.back().endTime, 1.04);
}

namespace {

// GoogleTest builds a fresh fixture for each test, so model sets written under tmp do not carry
// over from one test to another.
struct UnifiedBatchTest : ::testing::Test {
    testsupport::TempDirectory tmp;
};

}  // namespace

TEST_F(UnifiedBatchTest, TheSecondWindowCountsFromItsStartAndTheStreamingInterfaceCollects) {
    UnifiedAsrManager m(cpuOnlyConfig(), kConfig);
    EXPECT_EQ(m.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    // Transcribing before any load must raise an error the caller can tell apart by its kind.
    EXPECT_EQ(testsupport::caught<ASRError>([&] { m.transcribe(std::vector<float>(100)); }).kind(),
              ASRError::Kind::notInitialized);
    m.loadModels(UnifiedModels::writeOfflineSet(tmp / "set"));
    ASSERT_TRUE(m.isLoaded());
    const auto samples = testsupport::randomValues(240000, 4, 0.1f);
    const auto result = m.transcribeWithTimings(samples);
    // Window 1 decodes frames 0 ... 186; window 2 starts at frame 162 and
    // holds 32640 samples: 204 mel frames, 26 encoder frames.
    std::vector<std::int64_t> frames;
    // Rounding to the nearest integer recovers the frame number, since a start time is a multiple
    // of 0.08 that may sit slightly off in floating point.
    for (const auto& t : result.tokenTimings) frames.push_back(std::llround(t.startTime / 0.08));
    ASSERT_FALSE(frames.empty());
    // Both windows decode frames 162 to 186. Strictly rising frames show that the merge kept no
    // frame of that overlap twice.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1], frames[i]);
    EXPECT_EQ(frames.front(), 0);
    EXPECT_EQ(frames.back(), 162 + 25);
    // Past the seam the tokens are window 2's markers: frame 162 + k carries k.
    EXPECT_EQ(result.tokenTimings.back().tokenId, 25);
    // The last token starts at 187 * 0.08 = 14.96 s and is cut from 15.04 s to the clip's 15 s.
    EXPECT_DOUBLE_EQ(result.tokenTimings.back().endTime, 15.0);
    EXPECT_EQ(result.text, m.transcribe(samples));

    // Through the streaming interface: nothing until finish, then the callback once.
    std::vector<std::string> partials;
    m.setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
    const std::vector<float> short_(16000, 0.0f);
    // The direct transcription of one second serves as the expected text for the streaming calls
    // that follow.
    const std::string single = m.transcribe(short_);
    EXPECT_EQ(single.rfind("w0 w1 w2", 0), 0u) << single;
    auto buffer = *platform::audio::PcmBuffer::make(
        *platform::audio::AudioFormat::standard(16000, 1), 16000);
    buffer.setFrameLength(16000);
    m.appendAudio(buffer);
    m.processBufferedAudio();
    EXPECT_EQ(m.getPartialTranscript(), "");
    EXPECT_TRUE(partials.empty());
    EXPECT_EQ(m.finish(), single);
    EXPECT_EQ(partials, std::vector<std::string>{single});
    EXPECT_EQ(m.getPartialTranscript(), single);
    // Finishing uses up the buffered audio but keeps the transcript readable until reset.
    EXPECT_EQ(m.bufferedSampleCount(), 0u);
    m.reset();
    EXPECT_EQ(m.getPartialTranscript(), "");
    m.cleanup();
    EXPECT_FALSE(m.isLoaded());
    EXPECT_EQ(testsupport::caught<ASRError>([&] { m.finish(); }).kind(), ASRError::Kind::notInitialized);
}

namespace {

struct UnifiedBatchHub : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        // loadModels() is called without a folder in this fixture's test, so the data directory is
        // moved into tmp, where the test then looks for the downloaded files.
        env.set("XDG_DATA_HOME", (tmp / "data").string());
    }
};

}  // namespace

TEST_F(UnifiedBatchHub, AFortySecondClipInThreeWindows) {
    UnifiedModels::publish(hub, UnifiedModels::writeOfflineSet(tmp / "staged"));
    UnifiedAsrManager m(std::nullopt, kConfig);
    m.loadModels();
    const fs::path folder = tmp / "data" / "Zuruduve" / "Models" / "parakeet-unified-en-0.6b";
    for (const auto& f : m.requiredFiles()) EXPECT_TRUE(fs::exists(folder / f)) << f;
    // With no model configuration passed in, the encoder is set to CPU and Neural Engine; the
    // other tests pass a CPU-only one instead.
    EXPECT_EQ(m.encoderConfiguration()->computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);

    const auto samples = testsupport::randomValues(640000, 9, 0.1f);
    const auto result = m.transcribeWithTimings(samples);
    std::vector<std::int64_t> frames;
    for (const auto& t : result.tokenTimings) frames.push_back(std::llround(t.startTime / 0.08));
    ASSERT_GT(frames.size(), 400u);
    for (std::size_t i = 1; i < frames.size(); ++i) ASSERT_LT(frames[i - 1], frames[i]) << i;
    EXPECT_EQ(frames.front(), 0);
    // The clip is 640000 / 1280 = 500 frames long. The third window holds 640000 - 414720 = 225280
    // samples, so its last local frame is 175, which is also the id expected next.
    EXPECT_EQ(frames.back(), 499);  // the third window starts at frame 324 and holds 176 frames
    EXPECT_EQ(result.tokenTimings.back().tokenId, 175);
    EXPECT_DOUBLE_EQ(result.tokenTimings.back().endTime, 40.0);
}

// A download progress handler may call the manager it loads, on its own
// thread or by waiting for another one: the operation lock is not held
// while the download reports.
TEST_F(UnifiedBatchHub, AProgressHandlerMayResetItsManager) {
    UnifiedModels::publish(hub, UnifiedModels::writeOfflineSet(tmp / "staged"));
    testsupport::expectLoadsWithReentrantProgress<UnifiedAsrManager>(
        "UnifiedAsrManager::loadModelsTo with a handler calling reset()",
        [&] {
            // Clears the target folder before a manager is built, so that its load starts with no
            // files there.
            fs::remove_all(tmp / "chosen");
            return std::make_unique<UnifiedAsrManager>(cpuOnlyConfig(), kConfig);
        },
        [&](auto& m, const auto& handler) { m.loadModelsTo(tmp / "chosen", std::nullopt, handler); },
        [](auto& m) { m.reset(); }, [](auto& m) { return m.isLoaded(); });
}

TEST_F(UnifiedBatchTest, FinishSCallbackMayCallEveryOperationOfItsManager) {
    UnifiedAsrManager m(cpuOnlyConfig(), kConfig);
    m.loadModels(UnifiedModels::writeOfflineSet(tmp / "set"));
    const std::vector<float> clip(16000, 0.0f);
    const std::string single = m.transcribe(clip);
    auto buffer = *platform::audio::PcmBuffer::make(*platform::audio::AudioFormat::standard(16000, 1), 16000);
    buffer.setFrameLength(16000);
    std::string nested;
    // One operation to run inside the callback, with the state expected once the outer finish has
    // returned: transcript, buffered samples and whether models are loaded.
    struct Case {
        const char* name;
        std::function<void(UnifiedAsrManager&)> call;
        std::string partial;
        std::size_t buffered;
        bool loaded = true;
    };
    const std::vector<Case> cases = {
        {"reset", [](UnifiedAsrManager& m) { m.reset(); }, "", 0},
        {"cleanup", [](UnifiedAsrManager& m) { m.cleanup(); }, "", 0, false},
        {"appendAudio", [&](UnifiedAsrManager& m) { m.appendAudio(buffer); }, single, 16000},
        {"finish", [&](UnifiedAsrManager& m) { nested = m.finish(); }, "", 0},
        {"transcribe", [&](UnifiedAsrManager& m) { nested = m.transcribe(clip); }, single, 0},
        {"setPartialTranscriptCallback", [](UnifiedAsrManager& m) { m.setPartialTranscriptCallback(nullptr); }, single, 0},
    };
    for (const Case& c : cases) {
        // The cleanup case leaves the manager without models, so the next pass has to load them
        // again.
        if (!m.isLoaded()) m.loadModels(tmp / "set");
        m.reset();
        std::vector<std::string> partials;
        // The callback refers to partials and c, which last for one pass, so each pass installs
        // its own before finishing.
        m.setPartialTranscriptCallback([&](const std::string& t) {
            partials.push_back(t);
            // Only the first report triggers the operation. Without this guard the finish case
            // would call itself from its own report without end.
            if (partials.size() == 1) c.call(m);
        });
        nested.clear();
        m.appendAudio(buffer);
        EXPECT_EQ(m.finish(), single) << c.name;  // returns: the callback runs with no lock held
        EXPECT_EQ(m.getPartialTranscript(), c.partial) << c.name;
        EXPECT_EQ(m.bufferedSampleCount(), c.buffered) << c.name;
        EXPECT_EQ(m.isLoaded(), c.loaded) << c.name;
        // A std::string makes the comparisons below compare text; on the const char* they would
        // compare addresses.
        const std::string name = c.name;
        // A finish inside the callback finds no audio left and reports its empty text too.
        const std::vector<std::string> expected =
            name == "finish" ? std::vector<std::string>{single, ""} : std::vector<std::string>{single};
        EXPECT_EQ(partials, expected) << c.name;
        if (name == "transcribe") {
            EXPECT_EQ(nested, single);
        }
    }
}

TEST_F(UnifiedBatchTest, AnEncoderLengthThatIsNoInt32IsAProcessingError) {
    // A float "encoder_length" from a broken model: a whole value decodes, the rest are refused.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // 3.0e9 and -3.0e9 are finite but lie outside the 32-bit range of -2147483648 to 2147483647,
    // so a check for NaN and infinity alone would let them through.
    for (const float length : {188.0f, nan, inf, -inf, 3.0e9f, -3.0e9f}) {
        const fs::path folder = UnifiedModels::writeOfflineSet(tmp / "set");
        UnifiedModels::writeEncoder(folder / ModelNames::ParakeetUnified::offlineEncoderInt8File, 1501, 188, length);
        UnifiedAsrManager m(cpuOnlyConfig(), kConfig);
        // Loading accepts the model whatever its length output is; the error appears only once a
        // clip is transcribed.
        m.loadModels(folder);
        const std::vector<float> clip(16000, 0.1f);
        if (length == 188.0f) {
            EXPECT_NE(m.transcribe(clip), "");
            continue;
        }
        EXPECT_EQ(testsupport::caught<ASRError>([&] { m.transcribe(clip); }).kind(), ASRError::Kind::processingFailed)
            << length;
    }
}
