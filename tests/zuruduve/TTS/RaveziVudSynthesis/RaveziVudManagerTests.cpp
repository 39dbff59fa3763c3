// English text spoken end to end on the tiny stages served by the fake hub:
// initialise with a preloaded voice, short and chunked texts, WAV bytes,
// the error mappings, the frame-cap split and cancellation between chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "RaveziVudSynthesisFixture.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudManager.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelStore.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVocab.hpp"

using namespace zuruduve;
using kokorotest::SynthesisTest;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

struct ManagerTest : SynthesisTest {
    // About `words` words of alternating "hello" and "world." (5 and 7 phonemes).
    static std::string longText(int words) {
        std::string text;
        // Odd positions give "world. ", so a sentence ends after every second word and the chunker
        // has places to cut. The text keeps its trailing space.
        for (int i = 0; i < words; ++i) text += i % 2 ? "world. " : "hello ";
        return text;
    }
    // Starts from a 64-bit zero because accumulate adds in the type of its initial value.
    static std::int64_t sum(const std::vector<std::int32_t>& v) { return std::accumulate(v.begin(), v.end(), std::int64_t{0}); }
    // Id 0 marks the start and end of a model run, so this count divided by two is the number of
    // runs behind a result.
    static std::size_t zeros(const std::vector<std::int32_t>& v) { return static_cast<std::size_t>(std::count(v.begin(), v.end(), 0)); }
};

// memcpy avoids an unaligned read at odd offsets. It keeps the host's byte order, so the WAV
// checks expect a little-endian machine.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

}  // namespace

TEST_F(ManagerTest, InitializeThenSpeakAShortSentence) {
    serveAll();
    auto kokoro = manager();
    EXPECT_FALSE(kokoro->isAvailable());
    kokoro->initialize(std::set<std::string>{"af_heart"});
    EXPECT_TRUE(kokoro->isAvailable());

    const auto r = kokoro->synthesizeDetailed("Hello world.");
    EXPECT_EQ(r.sampleRate, 24000);
    EXPECT_EQ(r.normalizedText, std::optional<std::string>("Hello world."));
    EXPECT_EQ(r.phonemes, "h\u0259l\u02c8O w\u02c8\u025c\u0279ld.");
    // These equalities tie the result together. The 13 phonemes plus the two boundary zeros give
    // 15 ids, each id gets one duration, the durations add up to the acoustic frames, and a frame
    // is 600 samples, or 25 ms at 24000 Hz. The phoneme count matches the ids only because the
    // vocabulary knows each of these symbols.
    EXPECT_EQ(r.inputIds.size(), static_cast<std::size_t>(RaveziVudVocab::phonemeLength(r.phonemes) + 2));
    EXPECT_EQ(r.encoderTokens, static_cast<std::int64_t>(r.inputIds.size()));
    EXPECT_EQ(r.predictedDurations.size(), r.inputIds.size());
    EXPECT_EQ(r.acousticFrames, sum(r.predictedDurations));
    EXPECT_EQ(r.samples.size(), static_cast<std::size_t>(r.acousticFrames) * 600u);
    EXPECT_DOUBLE_EQ(r.durationSeconds(), static_cast<double>(r.samples.size()) / 24000.0);
    EXPECT_GT(r.timings.albert, 0.0);
    EXPECT_GT(r.timings.tail, 0.0);
    EXPECT_GT(r.timings.totalMs(), 0.0);

    // Words outside the lexicon go through the G2P fallback.
    EXPECT_EQ(kokoro->phonemes("cat"), "cat");
    kokoro->cleanup();
    // Cleanup returns the manager to its unloaded state, the same answer it gave before
    // initialize.
    EXPECT_FALSE(kokoro->isAvailable());
}

TEST_F(ManagerTest, LongTextIsChunkedSynthesisedInOrderAndJoined) {
    serveAll();
    auto kokoro = manager();
    kokoro->initialize(std::set<std::string>{"af_heart"});
    const std::string text = longText(100);
    const std::string phonemes = kokoro->phonemes(text);
    // Each "hello world. " pair is 5 + 1 + 7 + 1 = 14 phonemes, so 50 pairs come to about 700.
    // That is above the 510 limit for one run, which guarantees at least two chunks.
    ASSERT_GT(RaveziVudVocab::phonemeLength(phonemes), 600);

    std::vector<std::size_t> seen;
    // The handler gets the chunk's index and the total count. Recording the indices gives the
    // number of chunks that the later id count is checked against.
    kokoro->setChunkHandler([&](std::size_t index, std::size_t count) {
        seen.push_back(index);
        EXPECT_GE(count, 2u);
    });
    const auto r = kokoro->synthesizeDetailed(text);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(r.phonemes, phonemes);  // the whole text, not the last chunk
    EXPECT_EQ(r.normalizedText, std::optional<std::string>(text));
    EXPECT_EQ(zeros(r.inputIds), 2 * seen.size());  // one bos/eos pair per chunk
    EXPECT_EQ(r.encoderTokens, static_cast<std::int64_t>(r.inputIds.size()));
    // Ids, durations and samples are joined across chunks, so the sums that hold for one run must
    // hold for the whole text too.
    EXPECT_EQ(r.acousticFrames, sum(r.predictedDurations));
    EXPECT_EQ(r.samples.size(), static_cast<std::size_t>(r.acousticFrames) * 600u);
}

TEST_F(ManagerTest, WavBytesCarryTheDetailedSamples) {
    serveAll();
    auto kokoro = manager();
    const auto detailed = kokoro->synthesizeDetailed("Hello.");
    const auto wav = kokoro->synthesize("Hello.");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 bytes in total.
    EXPECT_EQ(u32(wav, 4), wav.size() - 8);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u16(wav, 20), 1);      // PCM
    EXPECT_EQ(u16(wav, 22), 1);      // mono
    EXPECT_EQ(u32(wav, 24), 24000u);
    // Bytes per second: 24000 samples * 1 channel * 2 bytes.
    EXPECT_EQ(u32(wav, 28), 48000u);
    EXPECT_EQ(u16(wav, 34), 16);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    // The data size counts bytes, two per 16-bit sample. With the 44-byte header it accounts for
    // the whole file.
    EXPECT_EQ(u32(wav, 40), detailed.samples.size() * 2);
    EXPECT_EQ(wav.size(), 44 + detailed.samples.size() * 2);
    // These are the phonemes that "Hello." turns into, so the text and phoneme paths must give
    // identical bytes. This relies on synthesis being repeatable for the same ids and voice.
    const auto fromPhonemes = kokoro->synthesizeFromPhonemes("h\u0259l\u02c8O.");
    EXPECT_EQ(fromPhonemes, wav);
}

// A phoneme string over 510 characters is refused, where the text path would cut it into chunks.
// Only the length limit works this way: a string within it can still be split when its predicted
// frames exceed the cap.
TEST_F(ManagerTest, PhonemeInputIsNeverChunked) {
    serveAll();
    auto kokoro = manager();
    const auto r = kokoro->synthesizeFromPhonemesDetailed("h\u0259l\u02c8O");
    EXPECT_FALSE(r.normalizedText.has_value());
    EXPECT_EQ(r.phonemes, "h\u0259l\u02c8O");
    const auto e = caught<RaveziVudError>([&] { kokoro->synthesizeFromPhonemesDetailed(std::string(600, 'a')); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::phonemeSequenceTooLong);
    EXPECT_STREQ(e.what(), "RaveziVud phoneme sequence has 600 characters (max 510).");
}

TEST_F(ManagerTest, UnknownVoiceListsTheVariantsVoices) {
    serveAll();
    auto kokoro = manager();
    const auto e = caught<RaveziVudError>([&] { kokoro->synthesizeDetailed("Hello.", std::string("xx_nobody")); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::voiceNotFound);
    EXPECT_EQ(e.voice(), "xx_nobody");
    // The error carries the variant's full list of voices, so a caller can offer alternatives
    // without asking the hub.
    EXPECT_EQ(e.available(), RaveziVudVariant(RaveziVudVariant::english).knownVoices());
    // A preload voice that cannot be had fails initialisation the same way.
    auto other = manager();
    EXPECT_EQ(caught<RaveziVudError>([&] { other->initialize(std::set<std::string>{"xx_nobody"}); }).kind(),
              RaveziVudError::Kind::voiceNotFound);
    // The stages load before the preload voices, so the failed voice leaves a manager that can
    // still speak with another one.
    EXPECT_TRUE(other->isAvailable());
}

// The default voice is looked up on each call, so changing it between two calls needs no new
// initialize. Naming the same voice explicitly must give the same samples.
TEST_F(ManagerTest, DefaultVoiceIsReadAtSynthesis) {
    serveAll({}, {"am_adam"});
    auto kokoro = manager();
    const auto heart = kokoro->synthesizeDetailed("Hello.");
    kokoro->setDefaultVoice("am_adam");
    const auto adam = kokoro->synthesizeDetailed("Hello.");
    // The voice does not change the durations here, so both results have equal length and only the
    // sample values differ.
    EXPECT_EQ(heart.samples.size(), adam.samples.size());
    EXPECT_NE(heart.samples, adam.samples);  // another style reached the vocoder
    EXPECT_EQ(kokoro->synthesizeDetailed("Hello.", std::string("am_adam")).samples, adam.samples);
}

TEST_F(ManagerTest, MissingStageFailsTheSynthesis) {
    serveAll();
    // Removes the whole vocoder bundle from the hub while the other stages stay available.
    for (const char* rel : {"analytics/coremldata.bin", "coremldata.bin", "metadata.json", "model.mil", "weights/weight.bin"})
        hub.removeFile(kokorotest::kRepo, std::string("ANE/KokoroVocoder.mlmodelc/") + rel);
    auto kokoro = manager();
    // Synthesis without initialize fetches the stages itself, so the missing bundle shows up here
    // as a DownloadError. The try block, unlike EXPECT_THROW, lets the test check that the message
    // names the bundle.
    try {
        kokoro->synthesizeFromPhonemesDetailed("h\u0259l\u02c8O");
        FAIL() << "spoke without a vocoder";
    } catch (const DownloadError& e) {
        EXPECT_NE(std::string(e.what()).find("KokoroVocoder.mlmodelc"), std::string::npos) << e.what();
    }
    // A partly fetched set of stages must not count as available.
    EXPECT_FALSE(kokoro->isAvailable());
    // A store without the stage reports it by bundle name.
    EXPECT_EQ(caught<RaveziVudError>([&] { kokoro->store()->model(RaveziVudStage::vocoder); }).name(), "KokoroVocoder.mlmodelc");
}

// The G2P model is fetched only for a word the lexicon lacks. The check for no requests has to
// come before the synthesis of "cat", because that call triggers the download and the request log
// keeps growing.
TEST_F(ManagerTest, WithoutInitialiseTheG2PFallbackIsFetchedWhenNeeded) {
    serveAll();
    auto kokoro = manager();
    EXPECT_EQ(kokoro->phonemes("hello"), "h\u0259l\u02c8O");
    EXPECT_TRUE(hub.requestsMatching("G2PEncoder.mlmodelc").empty());  // the lexicon had it
    EXPECT_EQ(kokoro->synthesizeDetailed("cat").phonemes, "cat");
    EXPECT_FALSE(hub.requestsMatching("G2PEncoder.mlmodelc").empty());
}

TEST_F(ManagerTest, AG2PThatCannotBeFetchedSkipsTheWordOnlyUnderCI) {
    serveAll();
    for (const char* rel : {"analytics/coremldata.bin", "coremldata.bin", "metadata.json", "model.mil", "weights/weight.bin"})
        hub.removeFile(kokorotest::kRepo, std::string("G2PEncoder.mlmodelc/") + rel);
    auto kokoro = manager();
    EXPECT_THROW(kokoro->phonemes("hello cat"), DownloadError);
    // Set after the first failure and on the same manager: the variable is read when the fallback
    // is needed, not at construction, and the earlier failed download does not stick.
    env.set("CI", "true");
    // The skipped word takes its separating space with it, so the result is exactly the phonemes
    // of "hello".
    EXPECT_EQ(kokoro->phonemes("hello cat"), "h\u0259l\u02c8O");
    EXPECT_TRUE(logs.contains("G2P unavailable in CI, returning nil for word: cat", "G2PModel"));
}

TEST_F(ManagerTest, NaNDurationIsANonFiniteOutput) {
    testsupport::RaveziVudStageOptions o;
    // Only the token for O gets a NaN duration. One bad value among otherwise normal ones is
    // enough to reject the output, and the error names the stage that produced it.
    o.durations = {{idOf("O"), std::numeric_limits<float>::quiet_NaN()}};
    serveAll(o);
    auto kokoro = manager();
    const auto e = caught<RaveziVudError>([&] { kokoro->synthesize("Hello."); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::nonFiniteModelOutput);
    EXPECT_EQ(e.stage(), "postAlbert");
}

TEST_F(ManagerTest, MissingOutputIsAnUnexpectedShape) {
    testsupport::RaveziVudStageOptions o;
    // The stage still runs but gives its output another name, so the lookup of 'duration' finds
    // nothing. The message reports that as nil instead of a wrong shape.
    o.misnameDurationOutput = true;
    serveAll(o);
    auto kokoro = manager();
    const auto e = caught<RaveziVudError>([&] { kokoro->synthesizeDetailed("Hello."); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::unexpectedOutputShape);
    EXPECT_STREQ(e.what(),
                 "RaveziVud stage 'postAlbert' returned unexpected shape (expected MLMultiArray for 'duration', got nil).");
}

TEST_F(ManagerTest, ChunkOverTheFrameCapIsSplitAndSpokenInTwo) {
    testsupport::RaveziVudStageOptions o;
    o.defaultDuration = 150.0f;  // 14 tokens: 2100 frames, over the cap; halves fit
    serveAll(o);
    auto kokoro = manager();
    const std::string phonemes = "h\u0259l\u02c8O w\u02c8\u025c\u0279ld";  // 12 phonemes
    const auto r = kokoro->synthesizeFromPhonemesDetailed(phonemes);
    EXPECT_EQ(r.phonemes, phonemes);
    EXPECT_EQ(zeros(r.inputIds), 4u);  // two runs, split at the space
    // Split at the space, the halves have 5 and 6 phonemes and each gets its own two boundary ids:
    // 7 + 8 = 15. The space itself is not spoken, though the reported phoneme string keeps it.
    EXPECT_EQ(r.inputIds.size(), 5u + 2u + 6u + 2u);
    // The halves come to 7 * 150 = 1050 and 8 * 150 = 1200 frames. The total of 2250 is more than
    // the 2100 that was refused, because the cap applies to each run and not to the joined result.
    EXPECT_EQ(r.acousticFrames, 150 * 15);
    EXPECT_EQ(r.samples.size(), static_cast<std::size_t>(r.acousticFrames) * 600u);
    // The text path splits the same way.
    EXPECT_EQ(kokoro->synthesizeDetailed("Hello world").acousticFrames, 150 * 15);
}

// One phoneme cannot be divided further, so splitting ends here and the cap error reaches the
// caller with the frame count that was needed, 3 * 700 = 2100.
TEST_F(ManagerTest, SinglePhonemeOverTheCapStillFails) {
    testsupport::RaveziVudStageOptions o;
    o.defaultDuration = 700.0f;  // 3 tokens: 2100 frames
    serveAll(o);
    auto kokoro = manager();
    const auto e = caught<RaveziVudError>([&] { kokoro->synthesizeFromPhonemesDetailed("O"); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::acousticFramesExceedCap);
    EXPECT_EQ(e.have(), 2100);
}

TEST_F(ManagerTest, CancellationStopsBeforeTheNextChunk) {
    serveAll();
    auto kokoro = manager();
    kokoro->initialize();
    const std::string text = longText(100);
    platform::system::CancellationToken token;
    std::size_t chunksDone = 0;
    kokoro->setChunkHandler([&](std::size_t, std::size_t) {
        ++chunksDone;
        // Cancelling from inside the first handler call makes the stopping point predictable: a
        // second call would raise the count to 2.
        token.cancel();
    });
    // The token is not passed to the manager. The scope makes it the current one, so it has to
    // stay alive for the whole synthesis call.
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(kokoro->synthesizeDetailed(text), CancellationError);
    EXPECT_EQ(chunksDone, 1u);
}

TEST_F(ManagerTest, OldOsBuildsAreWarnedAbout) {
    serveAll();
    // The version provider is shared by the whole process. It is cleared right after the first
    // initialize so that the made-up version reaches neither the second one nor later tests.
    platform::system::PlatformVersion::setProvider([] { return platform::system::OperatingSystemVersion{"macOS", 26, 4, 1}; });
    auto kokoro = manager();
    kokoro->initialize();
    platform::system::PlatformVersion::setProvider({});
    EXPECT_TRUE(logs.contains("This OS build has a known Apple BNNS bug", "RaveziVudManager"));
    // Without this the warning from the first initialize would still be in the log and the check
    // below would fail.
    logs.clear();
    kokoro->initialize();
    EXPECT_FALSE(logs.contains("BNNS", "RaveziVudManager"));
}

// The first call has already built a phonemizer that spells out "cat", so the setter must replace
// it and not just store the entries. Custom words add to the main lexicon: "hello" still resolves
// as before.
TEST_F(ManagerTest, EnglishCustomLexiconRebuildsThePhonemizer) {
    serveAll();
    auto kokoro = manager();
    EXPECT_EQ(kokoro->phonemes("cat"), "cat");
    kokoro->setEnglishCustomLexicon({{"cat", "k\u00e6t"}});
    EXPECT_EQ(kokoro->phonemes("cat"), "k\u00e6t");
    EXPECT_EQ(kokoro->englishPhonemes("hello"), "h\u0259l\u02c8O");
}

TEST_F(ManagerTest, OtherVariantsReachTheirFrontEnds) {
    // Phoneme strings pass through the Mandarin and Japanese front ends.
    auto japanese = manager(RaveziVudVariant::japanese);
    const auto f = japanese->resolveFrontend("konnichiwa");
    EXPECT_FALSE(f.normalizedText.has_value());
    EXPECT_EQ(f.phonemes, "konnichiwa");
    EXPECT_EQ(japanese->defaultVoice(), "jf_alpha");
    EXPECT_EQ(manager(RaveziVudVariant::mandarin)->defaultVoice(), "zf_001");
}
