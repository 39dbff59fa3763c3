/*
 * Pins down the plain data side of recognition: how token pieces are joined into timed words,
 * which values a configuration accepts and defaults to, how results are written to and read from
 * JSON, and the exact error texts. The parts are independent of each other and need no model or
 * audio. Many checks compare whole strings or whole objects, so a change of wording, key or
 * default shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zuruduve/ASR/Parakeet/ASRConfig.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/ASRResult.hpp"
#include "zuruduve/ASR/Parakeet/WordTiming.hpp"

using namespace zuruduve;
using nlohmann::json;

namespace {

// U+2581, the character SentencePiece vocabularies put in front of a piece that begins a word.
const std::string kMark = "\u2581";

// Id and confidence are fixed because word building is tested on text and times alone.
TokenTiming tok(const std::string& piece, double start, double end) { return TokenTiming{piece, 0, start, end, 0.9f}; }

}  // namespace

// ---- buildWordTimings -----------------------------------------------------

TEST(BuildWordTimings, EmptyAndPlaceholderOnlyListsGiveNoWords) {
    EXPECT_TRUE(buildWordTimings({}).empty());
    // Placeholders and empty pieces are skipped, so a list made up of them leaves no word to emit.
    EXPECT_TRUE(buildWordTimings({tok("<blank>", 0, 0.1), tok("<pad>", 0.1, 0.2), tok("", 0.2, 0.3)}).empty());
}

TEST(BuildWordTimings, MarkerStartsWordsAndOtherPiecesExtendThem) {
    // A word takes its start from its first piece and its end from its last: "he" and "llo" give
    // "hello" from 0.0 to 0.16. The marker itself is not part of the text.
    const auto words = buildWordTimings({tok(kMark + "he", 0.0, 0.08), tok("llo", 0.08, 0.16), tok(kMark + "world", 0.16, 0.32)});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (WordTiming{"hello", 0.0, 0.16}));
    EXPECT_EQ(words[1], (WordTiming{"world", 0.16, 0.32}));
}

TEST(BuildWordTimings, BlankStartsAWordLikeTheMarker) {
    // The silence from 0.2 to 0.3 belongs to neither word, since an end time is not stretched to
    // the next start.
    const auto words = buildWordTimings({tok(" good", 0.0, 0.1), tok("bye", 0.1, 0.2), tok(" now", 0.3, 0.4)});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (WordTiming{"goodbye", 0.0, 0.2}));
    EXPECT_EQ(words[1], (WordTiming{"now", 0.3, 0.4}));
}

TEST(BuildWordTimings, FirstTokenWithoutMarkerStartsItsOwnWord) {
    const auto words = buildWordTimings({tok("ab", 0.0, 0.1), tok("cd", 0.1, 0.2), tok(kMark + "ef", 0.2, 0.3)});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (WordTiming{"abcd", 0.0, 0.2}));
    EXPECT_EQ(words[1], (WordTiming{"ef", 0.2, 0.3}));
}

TEST(BuildWordTimings, LoneMarkerClosesTheWordAndItsTimeIsLost) {
    // The lone marker ends "one" at 0.1 and opens a word without text. As "two" then starts afresh
    // at 0.3, the span from 0.1 to 0.2 appears in no word.
    const auto words =
        buildWordTimings({tok(kMark + "one", 0.0, 0.1), tok(kMark, 0.1, 0.2), tok("two", 0.3, 0.4), tok("s", 0.4, 0.5)});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (WordTiming{"one", 0.0, 0.1}));
    // The empty word of the lone marker is replaced by a fresh one at "two".
    EXPECT_EQ(words[1], (WordTiming{"twos", 0.3, 0.5}));
}

TEST(BuildWordTimings, PlaceholderInsideAWordDoesNotSplitIt) {
    // The placeholder adds neither text nor time. The word ends at 0.6 because of "llo", not
    // because of the placeholder that ended at 0.5.
    const auto words = buildWordTimings({tok(kMark + "he", 0.0, 0.08), tok("<blank>", 0.08, 0.5), tok("llo", 0.5, 0.6)});
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0], (WordTiming{"hello", 0.0, 0.6}));
}

TEST(BuildWordTimings, WhiteSpaceOnlyWordsAreDroppedAndLineBreaksKept) {
    // Blanks and tabs are trimmed from both ends, which leaves nothing of the first word and "b"
    // of the third. A line break is not trimmed, so the second keeps its "\n".
    const auto words = buildWordTimings({tok(kMark + " \t", 0.0, 0.1), tok(kMark + "a\n", 0.1, 0.2), tok(kMark + "\tb ", 0.2, 0.3)});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, "a\n");
    EXPECT_EQ(words[1].word, "b");
}

// ---- ASRConfig ------------------------------------------------------------

namespace {
// Varies just the two clamped values and the optional override; the remaining arguments repeat the
// defaults.
ASRConfig configWith(std::int64_t concurrency, double minGap, std::optional<bool> melContext = std::nullopt) {
    return ASRConfig(16000, TdtConfig::defaultConfig(), 1024, concurrency, true, 480000, melContext, false, true, minGap);
}
}  // namespace

TEST(ASRConfig, DefaultsMatchTheTable) {
    const ASRConfig& c = ASRConfig::defaultConfig();
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_EQ(c.tdtConfig, TdtConfig::defaultConfig());
    EXPECT_EQ(c.encoderHiddenSize, 1024);
    EXPECT_EQ(c.parallelChunkConcurrency, 4);
    EXPECT_TRUE(c.streamingEnabled);
    EXPECT_EQ(c.streamingThreshold, 480000);
    EXPECT_FALSE(c.melChunkContextOverride.has_value());
    EXPECT_FALSE(c.dualDecodeArbitration);
    EXPECT_TRUE(c.seamGapRepair);
    EXPECT_DOUBLE_EQ(c.seamGapRepairMinGapSeconds, 1.5);
    // A default-constructed configuration and the shared default must be equal, so callers may use
    // either.
    EXPECT_EQ(ASRConfig(), c);

    const TdtConfig& t = TdtConfig::defaultConfig();
    EXPECT_TRUE(t.includeTokenDuration);
    EXPECT_EQ(t.maxSymbolsPerStep, 10);
    EXPECT_EQ(t.durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(t.blankId, 8192);
    EXPECT_EQ(t.boundarySearchFrames, 20);
    EXPECT_EQ(t.maxTokensPerChunk, 150);
    EXPECT_EQ(t.consecutiveBlankLimit, 5);
}

TEST(ASRConfig, InitialiserClampsConcurrencyAndMinimumGap) {
    struct Case {
        std::int64_t concurrency;
        std::int64_t wantConcurrency;
        double gap;
        double wantGap;
    };
    // Concurrency is raised to at least 1 and the gap to at least 0.5 seconds. The NaN case
    // depends on how the limit is applied: std::max(gap, 0.5) would return NaN because each
    // comparison with NaN is false, while std::max(0.5, gap) gives the 0.5 expected here.
    for (const Case& c : {Case{0, 1, 0.2, 0.5}, Case{-3, 1, 2.0, 2.0}, Case{2, 2, 0.5, 0.5}, Case{1, 1, -4, 0.5},
                          Case{8, 8, std::numeric_limits<double>::quiet_NaN(), 0.5}}) {
        const ASRConfig cfg = configWith(c.concurrency, c.gap);
        EXPECT_EQ(cfg.parallelChunkConcurrency, c.wantConcurrency) << c.concurrency;
        EXPECT_DOUBLE_EQ(cfg.seamGapRepairMinGapSeconds, c.wantGap) << c.gap;
    }
}

TEST(ASRConfig, InitialiserStoresTheOtherArgumentsUnchanged) {
    TdtConfig tdt(false, 3, {0, 2, 4}, 1024, 7, 99, 2);
    // These values differ from the defaults, so an argument that was dropped or stored in the
    // wrong field would be noticed. The gap of 3.25 is above the lower limit and is therefore
    // kept.
    const ASRConfig c(8000, tdt, 512, 3, false, 1234, true, true, false, 3.25);
    EXPECT_EQ(c.sampleRate, 8000);
    EXPECT_EQ(c.tdtConfig, tdt);
    EXPECT_EQ(c.encoderHiddenSize, 512);
    EXPECT_FALSE(c.streamingEnabled);
    EXPECT_EQ(c.streamingThreshold, 1234);
    EXPECT_EQ(c.melChunkContextOverride, std::optional<bool>(true));
    EXPECT_TRUE(c.dualDecodeArbitration);
    EXPECT_FALSE(c.seamGapRepair);
    EXPECT_DOUBLE_EQ(c.seamGapRepairMinGapSeconds, 3.25);
}

TEST(ASRConfig, MelChunkContextIsFalseOnlyWhenOverriddenFalse) {
    // The override has three states. Absent counts as true, so reading it as a plain "has value"
    // test would give the wrong answer in two of the three cases.
    EXPECT_TRUE(configWith(4, 1.5).melChunkContext());
    EXPECT_TRUE(configWith(4, 1.5, true).melChunkContext());
    EXPECT_FALSE(configWith(4, 1.5, false).melChunkContext());
}

// ---- ASRResult ------------------------------------------------------------

TEST(ASRResult, RtfxDividesDurationByProcessingTime) {
    ASRResult r;
    r.duration = 10.0;
    r.processingTime = 0.5;
    EXPECT_FLOAT_EQ(r.rtfx(), 20.0f);
    // No processing time gives positive infinity instead of an error, so callers that print or
    // compare the factor must expect it.
    r.processingTime = 0;
    EXPECT_TRUE(std::isinf(r.rtfx()));
    EXPECT_GT(r.rtfx(), 0);
}

TEST(ASRResult, WithRescoringReplacesTextAndTermsOnly) {
    ASRResult r{"helo wrld", 0.8f, 2.0, 0.1, std::vector<TokenTiming>{{"x", 1, 0, 0.1, 0.5f}}, std::nullopt,
                std::nullopt, std::nullopt};
    // Rescoring returns a changed copy. The last check confirms that the source keeps its text.
    const ASRResult s = r.withRescoring("hello world", std::vector<std::string>{"hello"}, std::vector<std::string>{"world"});
    EXPECT_EQ(s.text, "hello world");
    EXPECT_EQ(s.ctcDetectedTerms, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(s.ctcAppliedTerms, (std::vector<std::string>{"world"}));
    EXPECT_EQ(s.confidence, r.confidence);
    EXPECT_EQ(s.duration, r.duration);
    EXPECT_EQ(s.processingTime, r.processingTime);
    EXPECT_EQ(s.tokenTimings, r.tokenTimings);
    EXPECT_EQ(r.text, "helo wrld");
}

TEST(ASRResultJson, WithoutOptionalFieldsWritesExactlyTheFourKeys) {
    ASRResult r{"hi", 0.95f, 1.5, 0.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Absent optional fields are left out altogether, not written as null, which is why there are
    // 4 keys.
    const json j = r;
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 4u);
    for (const char* k : {"text", "confidence", "duration", "processingTime"}) EXPECT_TRUE(j.contains(k)) << k;
    // Keys come out in alphabetical order, as the JSON library sorts them. The confidence must
    // read 0.95: a float simply widened to double would print as 0.949999988..., so the writer has
    // to go by the short decimal form.
    EXPECT_EQ(j.dump(), R"({"confidence":0.95,"duration":1.5,"processingTime":0.25,"text":"hi"})");
    EXPECT_EQ(j.get<ASRResult>(), r);
    EXPECT_EQ(json::parse(j.dump()).get<ASRResult>(), r);
}

TEST(ASRResultJson, FullResultRoundTrips) {
    ASRPerformanceMetrics m;
    m.preprocessorTime = 0.01;
    m.encoderTime = 0.2;
    m.decoderTime = 0.05;
    m.totalProcessingTime = 0.26;
    m.rtfx = 40.5f;
    m.peakMemoryMB = 512;
    // The last list is present but empty. It still counts as a key, giving 4 required plus 4
    // optional, and must read back as an empty list rather than as absent, or the final comparison
    // fails.
    ASRResult r{"hello", 0.7f, 3.0, 0.26, std::vector<TokenTiming>{{" hello", 42, 0.08, 0.4, 0.7f}}, m,
                std::vector<std::string>{"hello"}, std::vector<std::string>{}};
    const json j = r;
    EXPECT_EQ(j.size(), 8u);
    EXPECT_EQ(j["tokenTimings"][0]["tokenId"], 42);
    EXPECT_EQ(j["tokenTimings"][0]["token"], " hello");
    EXPECT_EQ(j["tokenTimings"][0].size(), 5u);
    EXPECT_EQ(j["performanceMetrics"]["rtfx"], 40.5);
    EXPECT_EQ(json::parse(j.dump()).get<ASRResult>(), r);
}

TEST(ASRResultJson, MissingOrNullOptionalKeysReadAsAbsent) {
    // Null and a missing key mean the same when reading. Whole numbers are accepted for the
    // floating-point fields.
    const auto r = json::parse(R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"tokenTimings":null,
                                   "ctcAppliedTerms":null})")
                       .get<ASRResult>();
    EXPECT_EQ(r.text, "a");
    EXPECT_FALSE(r.tokenTimings);
    EXPECT_FALSE(r.ctcAppliedTerms);
    EXPECT_FALSE(r.performanceMetrics);
}

TEST(ASRResultJson, MissingRequiredKeyOrWrongKindFailsToRead) {
    // Required keys must exist with the right kind. An optional key may be missing or null, but
    // once it has a value that value is checked in full, down to the fields of each token. All
    // failures arrive as the JSON library's exception type.
    for (const char* text : {
             R"({"text":"a","confidence":1,"duration":2})",                       // no processingTime
             R"({"text":1,"confidence":1,"duration":2,"processingTime":3})",      // text not a string
             R"({"text":"a","confidence":true,"duration":2,"processingTime":3})", // boolean is no number
             R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"tokenTimings":{}})",
             R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"ctcDetectedTerms":[1]})",
             R"({"text":"a","confidence":1,"duration":2,"processingTime":3,
                 "tokenTimings":[{"token":"x","tokenId":1,"startTime":0,"endTime":1}]})",  // no confidence
             R"([1,2])",
         }) {
        EXPECT_THROW(json::parse(text).get<ASRResult>(), json::exception) << text;
    }
}

TEST(TokenTimingJson, RequiresEveryKeyAndAnIntegerId) {
    const auto t = json::parse(R"({"token":"a","tokenId":7,"startTime":0.5,"endTime":0.6,"confidence":0.25})").get<TokenTiming>();
    EXPECT_EQ(t, (TokenTiming{"a", 7, 0.5, 0.6, 0.25f}));
    // 7.0 is accepted as an id because it has no fraction, while 7.5 is refused instead of being
    // cut to 7.
    EXPECT_EQ(json::parse(R"({"token":"a","tokenId":7.0,"startTime":0,"endTime":0,"confidence":0})").get<TokenTiming>().tokenId, 7);
    EXPECT_THROW(json::parse(R"({"token":"a","tokenId":7.5,"startTime":0,"endTime":0,"confidence":0})").get<TokenTiming>(),
                 json::exception);
    EXPECT_THROW(json::parse(R"({"token":"a","startTime":0,"endTime":0,"confidence":0})").get<TokenTiming>(), json::exception);
}

TEST(WordTimingJson, RoundTripsAndRequiresEveryKey) {
    const WordTiming w{"hello", 0.0, 0.16};
    const json j = w;
    // A double with a whole value is written as 0.0, so it stays recognisable as a floating-point
    // number.
    EXPECT_EQ(j.dump(), R"({"endTime":0.16,"startTime":0.0,"word":"hello"})");
    EXPECT_EQ(j.get<WordTiming>(), w);
    EXPECT_THROW(json::parse(R"({"word":"a","startTime":0})").get<WordTiming>(), json::exception);
}

// ---- ASRError -------------------------------------------------------------

TEST(ASRError, DescriptionsAreTheFixedTexts) {
    // Some kinds put a fixed prefix before the detail, whereas the unsupported-platform message is
    // passed on as given. Kinds without a detail have one constant text.
    EXPECT_STREQ(ASRError::processingFailed("boom").what(), "ASR processing failed: boom");
    EXPECT_STREQ(ASRError::unsupportedPlatform("Needs a newer system").what(), "Needs a newer system");
    EXPECT_STREQ(ASRError::encoderInstantiationFailed("no ANE").what(), "Encoder ANE program failed to instantiate: no ANE");
    EXPECT_STREQ(ASRError::notInitialized().what(), "AsrManager not initialized. Call initialize() first.");
    EXPECT_STREQ(ASRError::invalidAudioData().what(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    EXPECT_STREQ(ASRError::modelLoadFailed().what(), "Failed to load Parakeet CoreML models.");
    EXPECT_STREQ(ASRError::modelCompilationFailed().what(), "CoreML model compilation failed after recovery attempts.");
    // The underlying error travels as an exception pointer, and its own message is taken out to
    // complete the text.
    const auto e = ASRError::streamingConversionFailed(std::make_exception_ptr(std::runtime_error("bad rate")));
    EXPECT_STREQ(e.what(), "Streaming audio conversion failed: bad rate");
    EXPECT_EQ(e.kind(), ASRError::Kind::streamingConversionFailed);
}

TEST(ASRError, FileAccessFailedNamesThePathAndTheUnderlyingError) {
    const auto e = ASRError::fileAccessFailed("/tmp/a.wav", std::make_exception_ptr(std::runtime_error("E")));
    EXPECT_STREQ(e.what(), "Failed to access audio file at /tmp/a.wav: E");
    EXPECT_EQ(e.errorDescription(), e.what());
    EXPECT_EQ(e.url(), std::filesystem::path("/tmp/a.wav"));
    EXPECT_EQ(e.kind(), ASRError::Kind::fileAccessFailed);
    // Read through the base type, the message must still be the full one, since general handlers
    // may catch the error as Error.
    const Error& base = e;
    EXPECT_STREQ(base.what(), "Failed to access audio file at /tmp/a.wav: E");
}
