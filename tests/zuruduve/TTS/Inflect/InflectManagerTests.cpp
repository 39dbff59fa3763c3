/*
 * Drives InflectManager from download to finished audio, with models so simple that the right
 * samples can be computed in the test. A test serves or writes a model repository and the English
 * front end, creates a manager and compares samples, log lines, hub requests or errors. The
 * expected audio is built with the engine's own symbol, bucket, prior and finishing functions, so
 * it checks how these steps are joined. The files must be in place before initialize(), and
 * synthesis is refused until that has run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/Inflect/InflectFixture.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"
#include "zuruduve/TTS/Inflect/InflectError.hpp"
#include "zuruduve/TTS/Inflect/InflectManager.hpp"
#include "zuruduve/TTS/Inflect/InflectModelStore.hpp"
#include "zuruduve/TTS/Inflect/InflectSymbols.hpp"
#include "zuruduve/TTS/Inflect/InflectSynthesizer.hpp"

using namespace zuruduve;
using inflecttest::InflectTest;
using Samples = std::vector<float>;
namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kA = 43;  // "a"
constexpr std::int32_t kB = 44;  // "b"
// Audio samples per frame: 300 frames give 76800 samples, so 256.
constexpr std::size_t kHop = InflectConstants::hopLength;

struct InflectManagerTest : InflectTest {
    void serve(const testsupport::InflectModelOptions& o, InflectVariant v = InflectVariant::micro) {
        testsupport::serveInflectRepository(hub, v, o);
    }
    void serveFrontEnd() {
        testsupport::serveRaveziVudEnglishFrontEnd(
            hub, {{"hello", {"h", "ə", "l", "ˈ", "O"}}},
            {{"F", {"ˈ", "ɛ", "f"}}, {"B", {"b", "ˈ", "i"}}, {"I", {"ˈ", "I"}}});
    }
    // The G2P files in the cache, and a hub without the lexicon (404).
    void cacheG2POnly() {
        const fs::path kokoro = defaultRoot() / "kokoro";
        testsupport::writeRaveziVudEnglishFrontEnd(kokoro, {});
        fs::remove(kokoro / "us_lexicon_cache.json");
    }
    // The manager comes back initialized, so a test must have served or written its files before
    // calling this.
    std::unique_ptr<InflectManager> manager(InflectVariant v = InflectVariant::micro, float noiseScale = 0.667f,
                                            float speed = 1.0f) {
        auto m = std::make_unique<InflectManager>(v, models, ml::MLComputeUnits::cpuOnly, noiseScale, speed);
        m->initialize();
        return m;
    }
    // What the mean-echo models give for one chunk: each frame's channel
    // mean of the expanded prior, 256 times, faded and clamped.
    static Samples expectedChunk(const std::string& ipa, std::uint64_t seed, float noiseScale, int channels,
                                 const testsupport::InflectModelOptions& o) {
        // A blank symbol 0 is put around and between the symbols, so "a" becomes 0, 43, 0. Each
        // blank has a duration of its own.
        const auto ids = InflectSymbols::intersperse(InflectSymbols::sequence(ipa));
        std::vector<std::int64_t> d;
        for (auto id : ids) {
            const auto it = o.frames.find(id);
            // The cast drops fractions and no speed is applied, so the result matches the engine
            // only for whole frame counts at speed 1.
            d.push_back(static_cast<std::int64_t>(it == o.frames.end() ? o.defaultFrames : it->second));
        }
        std::int64_t total = 0;
        for (auto x : d) total += x;
        // The bucket is dereferenced unchecked: the total must fit the largest one. 300 frames,
        // for example, go into the bucket of 384.
        const auto bucket = static_cast<std::size_t>(*InflectModelStore::bucketFor(total));
        const auto c = static_cast<std::size_t>(channels);
        std::vector<float> mP(c * ids.size()), logsP(c * ids.size());
        for (std::size_t k = 0; k < c; ++k)
            for (std::size_t j = 0; j < ids.size(); ++j) {
                // Values are stored channel by channel: symbol j of channel k sits at k *
                // ids.size() + j. expandPrior gets the same layout as the model's output.
                mP[k * ids.size() + j] = testsupport::inflectPriorMean(ids[j], static_cast<int>(k));
                logsP[k * ids.size() + j] = testsupport::inflectPriorLogStd(ids[j], static_cast<int>(k));
            }
        std::vector<float> z(c * bucket, 0.0f);
        InflectSynthesizer::expandPrior(mP.data(), logsP.data(), ids.size(), d, c, bucket, noiseScale, seed, z.data());
        Samples audio;
        // Only the predicted frames become audio; the padding up to the bucket size is cut off.
        for (std::size_t t = 0; t < static_cast<std::size_t>(total); ++t) {
            double sum = 0;
            for (std::size_t k = 0; k < c; ++k) sum += z[k * bucket + t];
            audio.insert(audio.end(), kHop, static_cast<float>(sum / static_cast<double>(c)));
        }
        // Runs on the whole chunk, not per frame, so the fade touches only the two ends of the
        // chunk.
        InflectSynthesizer::finishAudio(audio);
        return audio;
    }
    static void expectNear(const Samples& got, const Samples& want, std::size_t offset = 0) {
        // Guards the reads below. A fatal assertion leaves only this helper, so the calling test
        // carries on after it.
        ASSERT_GE(got.size(), offset + want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got[offset + i], want[i], 1e-5f) << "sample " << offset + i;
    }
    // Reads without a bounds check; callers assert the size first.
    static bool allZero(const Samples& s, std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (s[i] != 0.0f) return false;
        return true;
    }
};

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST_F(InflectManagerTest, SpeaksTextAndIpaEndToEnd) {
    testsupport::InflectModelOptions o;
    serve(o);
    serveFrontEnd();
    auto m = InflectManager::downloadAndCreate(InflectVariant::micro, models, ml::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(m->isAvailable());
    EXPECT_EQ(m->noiseScale(), InflectConstants::defaultNoiseScale);
    EXPECT_TRUE(logs.contains("Inflect micro ready \u2014 lexicon 1 entries, compute cpuAndGPU", "InflectManager"));
    // The G2P files and the lexicon come into the default root, not the engine's.
    EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / "us_lexicon_cache.json"));
    EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / "G2PEncoder.mlmodelc"));

    // The lexicon's "O" and "I" stand for two sounds each and reach the synthesizer as "oʊ" and
    // "aɪ". "FBI" is spelled from its three letter names, separated by spaces.
    const std::string ipa = "h\u0259l\u02C8o\u028A \u02C8\u025Bf b\u02C8i \u02C8a\u026A";
    const Samples text = m->synthesizeText("hello FBI", 7);
    // Exact equality is intended: the same phonemes and seed must give the same noise, while seed
    // 8 below must change the samples.
    EXPECT_EQ(text, m->synthesizeIpa(ipa, 7));
    EXPECT_EQ(text, m->synthesizeText("hello FBI", 7));
    EXPECT_NE(text, m->synthesizeText("hello FBI", 8));
    const Samples want = expectedChunk(ipa, 7, InflectConstants::defaultNoiseScale, 192, o);
    ASSERT_EQ(text.size(), want.size());
    expectNear(text, want);
    // Seed 0 is the generator's fixed default seed.
    EXPECT_EQ(m->synthesizeIpa("a", 0), m->synthesizeIpa("a", InflectSynthesizer::NoiseGenerator::zeroSeedReplacement));
    // A word the lexicon lacks goes through the G2P model (letters spell themselves).
    EXPECT_EQ(m->synthesizeText("cab", 3), m->synthesizeIpa("cab", 3));
}

TEST_F(InflectManagerTest, FramesBucketAndMask) {
    testsupport::InflectModelOptions o;
    o.echoMask = true;
    // Blanks take no frames, so the total for 0, 43, 0 is 0 + 300 + 0 = 300. The bucket of 384
    // holds it, and 300 * 256 = 76800 samples remain after the padding is cut.
    o.frames = {{0, 0}, {kA, 300}};
    serve(o);
    serveFrontEnd();
    auto m = manager();
    const Samples s = m->synthesizeIpa("a", 1);
    ASSERT_EQ(s.size(), 76800u);
    EXPECT_TRUE(logs.contains("Inflect micro synthesizer bucket f384 loaded", "InflectModelStore"));
    // Every kept frame saw a mask of 1 and a mask sum of 300.
    for (std::size_t i = 120; i < s.size() - 120; ++i) ASSERT_FLOAT_EQ(s[i], 0.3f) << i;
    // The fade takes both ends down to exactly zero, which is why the loop above leaves out 120
    // samples on either side.
    EXPECT_EQ(s.front(), 0.0f);
    EXPECT_EQ(s.back(), 0.0f);
}

TEST_F(InflectManagerTest, ChunksPausesAndSeeds) {
    testsupport::InflectModelOptions o;
    // With one frame per symbol and none per blank, the length of a chunk is its number of symbols
    // times 256.
    o.defaultFrames = 1;
    o.frames = {{0, 0}};
    serve(o);
    serveFrontEnd();
    auto m = manager(InflectVariant::micro, 0.5f);
    const std::string first = repeated("a", 230), second = repeated("b", 20);
    // Each chunk adds its index to the seed: for seed 100 the second chunk uses 101. Speaking it
    // alone with 101 therefore gives the samples it must have inside the longer text.
    const Samples one = m->synthesizeIpa(first + "?", 100), two = m->synthesizeIpa(second, 101);
    struct Row {
        const char* mark;
        std::size_t pause;
    };
    // The mark that ends a chunk sets the silence after it: 6720 samples for a question mark, 1920
    // for an ellipsis.
    for (const Row r : {Row{"?", 6720}, Row{"\u2026", 1920}}) {
        const Samples firstAudio = m->synthesizeIpa(first + r.mark, 100);
        const Samples s = m->synthesizeIpa(first + r.mark + " " + second, 100);
        // No pause follows the last chunk, so the length is the two chunks and the one gap between
        // them.
        ASSERT_EQ(s.size(), firstAudio.size() + r.pause + two.size()) << r.mark;
        EXPECT_TRUE(std::equal(firstAudio.begin(), firstAudio.end(), s.begin()));
        EXPECT_TRUE(allZero(s, firstAudio.size(), r.pause));
        // Equal to the last bit, because each chunk is synthesized and faded by itself before it
        // is joined to the others.
        EXPECT_TRUE(std::equal(two.begin(), two.end(), s.begin() + static_cast<std::ptrdiff_t>(firstAudio.size() + r.pause)));
    }
    // 230 letters and the question mark, which is a symbol with a frame of its own.
    EXPECT_EQ(one.size(), 231 * kHop);

    // A first chunk without known symbols gives only its pause.
    const Samples skipped = m->synthesizeIpa(repeated("1", 240) + " " + second, 100);
    ASSERT_EQ(skipped.size(), 1920 + two.size());
    EXPECT_TRUE(allZero(skipped, 0, 1920));
    EXPECT_TRUE(std::equal(two.begin(), two.end(), skipped.begin() + 1920));

    // The second chunk's seed wraps from the largest value to 0.
    const Samples wrapped = m->synthesizeIpa(first + ". " + second, std::numeric_limits<std::uint64_t>::max());
    const Samples zeroSeed = m->synthesizeIpa(second, 0);
    // Compared from the end, since only the second chunk matters and the length of the first does
    // not.
    EXPECT_TRUE(std::equal(zeroSeed.begin(), zeroSeed.end(), wrapped.end() - static_cast<std::ptrdiff_t>(zeroSeed.size())));
}

TEST_F(InflectManagerTest, InputErrors) {
    testsupport::InflectModelOptions o;
    serve(o);
    serveFrontEnd();
    auto m = manager();
    struct Row {
        const char* ipa;
        const char* detail;
    };
    // Blank input is refused before synthesis. "123" gets further, but none of its symbols is
    // known, so no chunk yields audio and the result is an error instead of an empty list.
    for (const Row r : {Row{"  \n ", "no speakable phonemes in input"}, Row{"123", "synthesis produced no audio"}})
        EXPECT_EQ(testsupport::caught<InflectError>([&] { m->synthesizeIpa(r.ipa, 1); }),
                  InflectError::inputProcessingFailed(r.detail));
    const auto text = testsupport::caught<InflectError>([&] { m->synthesizeText("#", 1); });
    EXPECT_EQ(text.kind(), InflectError::Kind::phonemizationFailed);
    EXPECT_NE(text.text().find("no words resolved by lexicon or G2P (input='#')"), std::string::npos) << text.text();

    // Token counts outside 1...512 are refused before any prediction.
    InflectSynthesizer synthesizer(std::make_shared<InflectModelStore>(InflectVariant::micro, models,
                                                                       ml::MLComputeUnits::cpuOnly),
                                   InflectVariant::micro);
    for (std::size_t n : {std::size_t{0}, std::size_t{513}})
        EXPECT_EQ(testsupport::caught<InflectError>(
                      [&] { synthesizer.synthesize(std::vector<std::int32_t>(n, 1), 0.5f, 1.0f, 1); }),
                  InflectError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1...512)"));
    // A valid count passes the check and gets as far as the missing models.
    EXPECT_EQ(testsupport::caught<InflectError>([&] { synthesizer.synthesize({0, 43, 0}, 0.5f, 1.0f, 1); }),
              InflectError::notInitialized());
}

TEST_F(InflectManagerTest, DurationFaults) {
    testsupport::InflectModelOptions o;
    // 2100 frames exceed the largest bucket of 2048, and the infinite duration cannot be converted
    // to a frame count at all.
    o.frames = {{0, 0}, {kA, 2100}, {kB, std::numeric_limits<float>::infinity()}};
    serve(o);
    serveFrontEnd();
    auto m = manager();
    EXPECT_EQ(testsupport::caught<InflectError>([&] { m->synthesizeIpa("a", 1); }), InflectError::durationOverflow(2100, 2048));
    EXPECT_EQ(testsupport::caught<InflectError>([&] { m->synthesizeIpa("b", 1); }),
              InflectError::inputProcessingFailed("predicted duration is not finite"));
    // The predicted durations are scaled by the speed, so a speed of zero or NaN makes them
    // non-finite even though the model's own output is fine.
    for (float speed : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        InflectManager slow(InflectVariant::micro, models, ml::MLComputeUnits::cpuOnly, 0.5f, speed);
        slow.initialize();
        EXPECT_EQ(testsupport::caught<InflectError>([&] { slow.synthesizeIpa("c", 1); }),
                  InflectError::inputProcessingFailed("predicted duration is not finite"));
    }
    // A negative speed keeps the durations finite, so it passes that check and is refused because
    // no frames are left.
    InflectManager backwards(InflectVariant::micro, models, ml::MLComputeUnits::cpuOnly, 0.5f, -1.0f);
    backwards.initialize();
    EXPECT_EQ(testsupport::caught<InflectError>([&] { backwards.synthesizeIpa("c", 1); }),
              InflectError::inputProcessingFailed("predicted zero total duration"));
}

TEST_F(InflectManagerTest, ModelsOfTheWrongShapeOrKind) {
    // Nano's 128-channel models in the micro folder: too few prior values.
    testsupport::writeInflectRepository(variantFolder(InflectVariant::micro), InflectVariant::nano);
    serveFrontEnd();
    auto m = manager();
    // 65536 is 128 * 512 and 98304 is 192 * 512, channels times the largest token count. The size
    // is checked before use, as reading 192 channels from this output would run past its end.
    EXPECT_EQ(testsupport::caught<InflectError>([&] { m->synthesizeIpa("a", 1); }),
              InflectError::predictionFailed("output 'm_p' holds 65536 values; expected at least 98304"));

    testsupport::InflectModelOptions renamed;
    renamed.audioName = "wave";
    testsupport::writeInflectRepository(variantFolder(InflectVariant::nano), InflectVariant::nano, renamed);
    auto nano = manager(InflectVariant::nano);
    EXPECT_EQ(testsupport::caught<InflectError>([&] { nano->synthesizeIpa("a", 1); }),
              InflectError::predictionFailed("missing output 'audio'"));

    // A root of its own, because the nano folder under the usual one already holds the models with
    // the renamed output.
    const fs::path other = tmp / "other";
    testsupport::InflectModelOptions ints;
    // Integer audio is refused, not converted.
    ints.audioType = "int32";
    testsupport::writeInflectRepository(other / "inflect-v2-coreml" / "nano", InflectVariant::nano, ints);
    InflectManager intManager(InflectVariant::nano, other, ml::MLComputeUnits::cpuOnly);
    intManager.initialize();
    EXPECT_EQ(testsupport::caught<InflectError>([&] { intManager.synthesizeIpa("a", 1); }),
              InflectError::predictionFailed("unsupported dtype for 'audio'"));
}

TEST_F(InflectManagerTest, HalfPrecisionAudioIsWidened) {
    testsupport::InflectModelOptions o;
    o.audioType = "fp16";
    serve(o, InflectVariant::nano);
    serveFrontEnd();
    // With a noise scale of 0 the prior's means pass through unchanged, so the comparison does not
    // depend on the random numbers.
    auto m = manager(InflectVariant::nano, 0.0f);
    const Samples s = m->synthesizeIpa("ab", 5);
    const Samples want = expectedChunk("ab", 5, 0.0f, 128, o);
    ASSERT_EQ(s.size(), want.size());
    // Half precision has 11 significant bits, so values between 0.5 and 1 are about 0.0005 apart.
    // That needs a wider tolerance than the 1e-5 used for full precision.
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_NEAR(s[i], want[i], 1e-3f) << i;
}

// Losing the English front end is not fatal: initialize() returns, the manager counts as
// available, and the reason is only logged.
TEST_F(InflectManagerTest, FrontEndFailureLeavesIpa) {
    serve({});
    cacheG2POnly();
    auto m = manager();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_TRUE(logs.contains("English frontend load failed (StyleTTS2 download failed: us_lexicon_cache.json: ",
                              "InflectManager"));
    EXPECT_TRUE(logs.contains("); text synthesis unavailable, use synthesize(ipa:). Detail: ", "InflectManager"));
    EXPECT_FALSE(m->synthesizeIpa("h\u0259lo", 2).empty());
    // Text still goes through the G2P model, without any lexicon.
    EXPECT_EQ(m->synthesizeText("cab", 2), m->synthesizeIpa("cab", 2));
}

TEST_F(InflectManagerTest, LifecycleAndNotInitialized) {
    serve({});
    serveFrontEnd();
    InflectManager m(InflectVariant::micro, models, ml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(m.isAvailable());
    EXPECT_EQ(testsupport::caught<InflectError>([&] { m.synthesizeIpa("a", 1); }), InflectError::notInitialized());
    EXPECT_EQ(testsupport::caught<InflectError>([&] { m.synthesizeText("hello", 1); }), InflectError::notInitialized());

    m.initialize();
    const Samples before = m.synthesizeIpa("a", 1);
    // A second initialize() touches neither the store nor the disk.
    const auto requests = hub.requests().size();
    // The second initialize() is checked twice over: an equal request count shows that nothing was
    // fetched, an equal number of load messages that no model was loaded again.
    const auto loads = logCount("encoder loaded");
    m.initialize();
    EXPECT_EQ(hub.requests().size(), requests);
    EXPECT_EQ(logCount("encoder loaded"), loads);

    m.cleanup();
    EXPECT_FALSE(m.isAvailable());
    EXPECT_EQ(testsupport::caught<InflectError>([&] { m.synthesizeIpa("a", 1); }), InflectError::notInitialized());
    EXPECT_EQ(testsupport::caught<InflectError>([&] { m.synthesizeText("hello", 1); }), InflectError::notInitialized());
    m.initialize();
    // The models are loaded afresh after the cleanup, yet the same seed gives the same samples.
    // The files were still on disk, so the hub sees no further request.
    EXPECT_EQ(m.synthesizeIpa("a", 1), before);
    EXPECT_EQ(hub.requests().size(), requests);
}

// Unlike the front end, the models are required. With no files in the folder and downloads
// switched off, initialize() throws and the manager stays unavailable.
TEST_F(InflectManagerTest, ModelFailuresFailInitialize) {
    HFClient::setOfflineMode(true);
    InflectManager m(InflectVariant::nano, models, ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(testsupport::caught<InflectError>([&] { m.initialize(); }).kind(), InflectError::Kind::downloadFailed);
    EXPECT_FALSE(m.isAvailable());
}
