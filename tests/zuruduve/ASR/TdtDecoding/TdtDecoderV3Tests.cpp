// The greedy TDT decoder on scripted doubles of the prediction network and
// joint: frame visits, same-frame limits, blank skipping without network
// runs, the token limit, suppression, the end-of-audio flush and the
// language filters.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "tests/support/JointModelWriter.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedTdtModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

using namespace zuruduve;
using testsupport::ScriptedTdtModels;
using Step = ScriptedTdtModels::Step;

namespace {

// The blank label. The tokens scripted below all have smaller ids, and the hand-written joint
// further down gets kBlank + 1 labels so that the blank is its last one.
constexpr int kBlank = 40;
constexpr int kHidden = 4;

// Starts from the default configuration and overrides only the blank id and the hidden size, which
// have to match the scripted models.
ASRConfig configWith(std::int64_t blank = kBlank) {
    ASRConfig c = ASRConfig::defaultConfig();
    c.tdtConfig.blankId = blank;
    c.encoderHiddenSize = kHidden;
    return c;
}

// Frames show rows; scripted models live as long as the fixture.
class Decoder : public ::testing::Test {
protected:
    testsupport::TempDirectory dir_{"tdt-decoder"};

    // The result of a window together with the state it left behind, so that a test can check the
    // carry or pass it to a further window.
    struct Run {
        TdtHypothesis hyp;
        TdtDecoderState state{1};
    };

    static std::vector<int> rows(int frames, int row = 0) { return std::vector<int>(static_cast<std::size_t>(frames), row); }

    // Takes the state by value: the decoder changes the local copy, which comes back in Run, and
    // the caller's state stays as it was. A negative actualFrames means as many as there are rows,
    // while 0 is passed on as a real count. The parameter order differs from that of
    // decodeWithTimings, with the rarely used arguments last.
    Run decode(ScriptedTdtModels& m, const std::vector<int>& frameRows, TdtDecoderState state,
               const ASRConfig& config = configWith(), std::int64_t actualFrames = -1, std::int64_t adjustment = 0,
               bool isLastChunk = false, std::int64_t offset = 0, std::optional<std::int64_t> emitAfter = std::nullopt,
               std::optional<std::int64_t> override = std::nullopt, std::optional<Language> language = std::nullopt,
               const TdtDecoderV3::Vocabulary* vocabulary = nullptr,
               const zuruduve::VocabularyIdSet* punctuation = nullptr) {
        const auto frames = static_cast<std::int64_t>(frameRows.size());
        TdtDecoderV3 decoder(config);
        Run r;
        r.hyp = decoder.decodeWithTimings(m.encoderOutput(frameRows), frames, actualFrames < 0 ? frames : actualFrames,
                                          m.decoder(), m.joint(), state, adjustment, isLastChunk, offset, language,
                                          vocabulary, punctuation, emitAfter, override);
        r.state = state;
        return r;
    }

    // Writes the scripted networks to the fixture's directory. The tests script their steps first
    // and call this just before decoding.
    ScriptedTdtModels& models(ScriptedTdtModels& m) {
        m.write(dir_.path());
        return m;
    }
};

// Calls the decoder directly because the frame count has to disagree with the four rows of the
// matrix. Row 0 would yield token 3 if any frame were visited, and the last-chunk flag is set, so
// the empty result also shows that the flush does not run. Zero runs means that not even priming
// took place.
TEST_F(Decoder, TooFewEncoderFramesGiveTheEmptyHypothesisAndLeaveTheStateAlone) {
    ScriptedTdtModels m(kBlank, 1);
    m.set(0, Step{3, 0.9f, 1, {}, {}});
    models(m);
    for (int frames : {0, 1}) {
        TdtDecoderState state(1);
        TdtDecoderV3 decoder(configWith());
        const TdtHypothesis h = decoder.decodeWithTimings(m.encoderOutput(rows(4)), frames, 4, m.decoder(), m.joint(),
                                                          state, 0, true, 0, std::nullopt, nullptr, nullptr,
                                                          std::nullopt, std::nullopt);
        EXPECT_TRUE(h.ySequence.empty());
        EXPECT_EQ(h.score, 0.0f);
        EXPECT_FALSE(h.lastToken);
        EXPECT_EQ(ScriptedTdtModels::decoderRuns(state), 0);
        EXPECT_FALSE(state.lastToken);
        EXPECT_FALSE(state.predictorOutput);
        EXPECT_FALSE(state.timeJump);
    }
}

TEST_F(Decoder, NoAudioFramesLeaveTheTimeJumpAlone) {
    ScriptedTdtModels m(kBlank, 1);
    models(m);
    TdtDecoderState state(1);
    state.timeJump = 4;
    // Ten encoder frames are present but none counts as audio. The carried jump of 4 must survive
    // for the next window, and the network is not primed.
    const Run r = decode(m, rows(10), state, configWith(), /*actualFrames=*/0);
    EXPECT_TRUE(r.hyp.ySequence.empty());
    EXPECT_EQ(r.state.timeJump, 4);
    EXPECT_EQ(ScriptedTdtModels::decoderRuns(r.state), 0);
}

// Every frame f shows row f and emits token f (duration 1) once: the first
// recorded timestamp is the first visited frame.
struct StartCase {
    std::optional<std::int64_t> timeJump;
    std::int64_t adjustment;
    std::optional<std::int64_t> override;
    std::int64_t firstFrame;
};

// Combines the scripted-model helpers of the fixture with one StartCase per run.
class DecoderStart : public Decoder, public ::testing::WithParamInterface<StartCase> {};

TEST_P(DecoderStart, FirstFrameFollowsTheCarriedJumpAndTheAdjustment) {
    const StartCase c = GetParam();
    // Has to exceed 25, the largest expected start, or that case would have no frame to emit at.
    constexpr int kFrames = 30;
    ScriptedTdtModels m(kBlank, kFrames);
    // Labels repeat every ten frames, so the frame is identified by the timestamp and not by the
    // token.
    for (int f = 0; f < kFrames; ++f) m.set(f, Step{f % 10, 0.9f, 1, {}, {}});
    models(m);
    std::vector<int> frameRows(kFrames);
    for (int f = 0; f < kFrames; ++f) frameRows[static_cast<std::size_t>(f)] = f;
    TdtDecoderState state(1);
    state.timeJump = c.timeJump;
    const Run r = decode(m, frameRows, state, configWith(), -1, c.adjustment, false, 0, std::nullopt, c.override);
    ASSERT_FALSE(r.hyp.timestamps.empty());
    EXPECT_EQ(r.hyp.timestamps.front(), c.firstFrame);
}

// In order: a zero jump with a zero adjustment starts at 25; 3 - 5 = -2 is raised to 0; without a
// jump the adjustment alone counts, giving 4; 7 + 2 = 9. An override wins over both: 0 instead of
// 25, and 2 instead of 12 + 3 = 15.
INSTANTIATE_TEST_SUITE_P(Cases, DecoderStart,
                         ::testing::Values(StartCase{0, 0, std::nullopt, 25}, StartCase{3, -5, std::nullopt, 0},
                                           StartCase{std::nullopt, 4, std::nullopt, 4}, StartCase{7, 2, std::nullopt, 9},
                                           StartCase{0, 0, 0, 0}, StartCase{12, 3, 2, 2}));

TEST_F(Decoder, BlanksSkipFramesWithoutRunningThePredictionNetwork) {
    ScriptedTdtModels m(kBlank, 3);
    m.set(0, Step{kBlank, 1.0f, 0, {}, {}});  // blank, duration class 0: still one frame on
    m.set(1, Step{kBlank, 1.0f, 3, {}, {}});  // blank skipping three frames
    m.set(2, Step{5, 0.8f, 1, {}, {}});
    models(m);
    // Frames: 0 blank(0) 1 blank(3) ... 4 token 5 blank(0)...
    const Run r = decode(m, {0, 1, 0, 0, 2, 0, 0, 0}, TdtDecoderState(1));
    // Frame 0 moves on by one despite its zero duration, and frame 1 jumps by three to frame 4,
    // where token 5 is taken. Its duration of 1 leads to the blanks at 5, 6 and 7.
    EXPECT_EQ(r.hyp.ySequence, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(r.hyp.timestamps, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(r.hyp.tokenDurations, (std::vector<std::int64_t>{1}));
    // Priming and the one token: no run for any blank.
    EXPECT_EQ(ScriptedTdtModels::decoderRuns(r.state), 2);
    EXPECT_EQ(r.state.lastToken, 5);
    EXPECT_TRUE(r.state.predictorOutput);
    EXPECT_EQ(r.state.timeJump, 0);  // ran to the end
}

TEST_F(Decoder, AllBlankWindowRunsTheNetworkOnlyToPrime) {
    ScriptedTdtModels m(kBlank, 1);
    models(m);
    const Run r = decode(m, rows(20), TdtDecoderState(1));
    EXPECT_TRUE(r.hyp.ySequence.empty());
    // The run count is read from the state, so it travels along when a state is copied or carried
    // into another window.
    EXPECT_EQ(ScriptedTdtModels::decoderRuns(r.state), 1);
    EXPECT_FALSE(r.state.lastToken);
    EXPECT_TRUE(r.state.predictorOutput);  // the blank's output, cached for the next window
}

// Checks the carry between windows: a state that still holds the prediction network's output needs
// no priming run in the next window.
TEST_F(Decoder, ContinuingStateWithCachedOutputStartsWithoutARun) {
    ScriptedTdtModels m(kBlank, 2);
    m.set(1, Step{7, 0.9f, 1, {}, {}});
    models(m);
    const Run first = decode(m, {0, 1, 0, 0}, TdtDecoderState(1));
    ASSERT_EQ(first.hyp.ySequence, (std::vector<std::int64_t>{7}));
    const std::int64_t runs = ScriptedTdtModels::decoderRuns(first.state);
    // The next window continues from frame 25 + ... : give it an override.
    const Run second = decode(m, rows(6), first.state, configWith(), -1, 0, false, 0, std::nullopt, 0);
    EXPECT_TRUE(second.hyp.ySequence.empty());
    // The count equals that of the first window: neither priming nor any of the six blanks added a
    // run.
    EXPECT_EQ(ScriptedTdtModels::decoderRuns(second.state), runs);
    EXPECT_EQ(second.state.lastToken, 7);
}

TEST_F(Decoder, SecondZeroDurationTokenAtAFrameMovesOnByOne) {
    ScriptedTdtModels m(kBlank, 2);
    m.set(1, Step{3, 0.9f, 0, {}, {}});     // first visit: token 3, duration 0
    // The three-argument form scripts what a row yields after a given last token. Row 1 therefore
    // answers differently on each visit to the same frame, although the frame itself does not
    // change.
    m.set(1, 3, Step{4, 0.8f, 0, {}, {}});  // after 3: token 4, duration 0 again
    m.set(1, 4, Step{kBlank, 1.0f, 1, {}, {}});
    m.set(0, 4, Step{6, 0.7f, 1, {}, {}});  // the next frame, after 4
    models(m);
    std::vector<int> frameRows = rows(12);
    frameRows[7] = 1;
    const Run r = decode(m, frameRows, TdtDecoderState(1));
    EXPECT_EQ(r.hyp.ySequence, (std::vector<std::int64_t>{3, 4, 6}));
    EXPECT_EQ(r.hyp.timestamps, (std::vector<std::int64_t>{7, 7, 8}));
    // The first zero stays as scripted and keeps the decoder at frame 7. The second is raised to
    // 1, which is what moves it to frame 8; a recorded 0 there would mean that the rule had not
    // applied.
    EXPECT_EQ(r.hyp.tokenDurations, (std::vector<std::int64_t>{0, 1, 1}));
    // The score is the plain sum of the token probabilities, not a product or a mean.
    EXPECT_FLOAT_EQ(r.hyp.score, 0.9f + 0.8f + 0.7f);
}

TEST_F(Decoder, MaxSymbolsPerStepForcesTheTimeIndexOn) {
    // maxSymbolsPerStep 1: every token is followed by a forced step (next + 1).
    ScriptedTdtModels m(kBlank, 1);
    m.set(0, Step{2, 0.9f, 1, {}, {}});
    models(m);
    ASRConfig c = configWith();
    c.tdtConfig.maxSymbolsPerStep = 1;
    const Run r = decode(m, rows(10), TdtDecoderState(1), c);
    // The token at frame 0 advances to 1 and the forced step to 2, and so on. At frame 8 the
    // token's own advance reaches only 9 of 10, so it is still recorded; the forced step then ends
    // the loop.
    EXPECT_EQ(r.hyp.timestamps, (std::vector<std::int64_t>{0, 2, 4, 6, 8}));
}

TEST_F(Decoder, TokenWhoseAdvanceReachesTheEndIsDroppedUnlessItStays) {
    ScriptedTdtModels m(kBlank, 3);
    m.set(1, Step{3, 0.9f, 1, {}, {}});
    m.set(2, Step{4, 0.9f, 0, {}, {}});
    m.set(2, 4, Step{kBlank, 1.0f, 1, {}, {}});
    models(m);
    // Token 3 sits on the last of four frames, and 3 + 1 = 4 is the end of the window. It is
    // neither recorded nor fed back, so priming remains the only run.
    const Run dropped = decode(m, {0, 0, 0, 1}, TdtDecoderState(1));
    EXPECT_TRUE(dropped.hyp.ySequence.empty());
    EXPECT_EQ(ScriptedTdtModels::decoderRuns(dropped.state), 1);
    // Token 4 has duration 0 and stays at frame 3, inside the window, so it is recorded. The blank
    // scripted after it then ends the window.
    const Run kept = decode(m, {0, 0, 0, 2}, TdtDecoderState(1));
    EXPECT_EQ(kept.hyp.ySequence, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(kept.hyp.timestamps, (std::vector<std::int64_t>{3}));
}

TEST_F(Decoder, TokenLimitEndsTheWindowEarlyAndSaysWhere) {
    ScriptedTdtModels m(kBlank, 1);
    m.set(0, Step{2, 0.9f, 2, {}, {}});
    models(m);
    ASRConfig c = configWith();
    c.tdtConfig.maxTokensPerChunk = 3;
    // Has to exist before the decode, since it is the decode that logs the limit.
    testsupport::LogCapture log;
    const Run r = decode(m, rows(20), TdtDecoderState(1), c, -1, 0, false, /*offset=*/100);
    // Tokens at 0, 2, 4; the fourth (frame 6) ends the loop unrecorded and unfed.
    EXPECT_EQ(r.hyp.timestamps, (std::vector<std::int64_t>{100, 102, 104}));
    EXPECT_EQ(ScriptedTdtModels::decoderRuns(r.state), 4);
    // The fourth token had already moved the position from 6 to 8 when the limit struck. The carry
    // is that position minus the window length, -12, so it is negative when a window stops early.
    EXPECT_EQ(r.state.timeJump, 8 - 20);
    EXPECT_TRUE(log.contains("Token limit of 3 reached at frame 6 of 20 (global frame 106)", "TDT"));
}

TEST_F(Decoder, TokensBeforeTheEmissionStartAreSuppressedButFed) {
    ScriptedTdtModels m(kBlank, 1);
    m.set(0, Step{2, 0.9f, 5, {}, {}});
    models(m);
    ASRConfig c = configWith();
    // A duration class is an index into this list, so class 5 needs at least six entries.
    c.tdtConfig.durationBins = {0, 1, 2, 3, 4, 5};
    const Run r = decode(m, rows(21), TdtDecoderState(1), c, -1, 0, false, 90, /*emitAfter=*/100);
    // With offset 90 the tokens fall on global frames 90, 95, 100 and 105. Those below 100 go to
    // the suppressed lists, and 100 itself is already emitted. A fifth token at local frame 20
    // would advance to 25, past the 21 frames, and is dropped.
    EXPECT_EQ(r.hyp.suppressedTokens, (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(r.hyp.suppressedTimestamps, (std::vector<std::int64_t>{90, 95}));
    EXPECT_EQ(r.hyp.timestamps, (std::vector<std::int64_t>{100, 105}));
    EXPECT_EQ(r.hyp.lastToken, 2);
    EXPECT_EQ(ScriptedTdtModels::decoderRuns(r.state), 5);  // priming and four tokens
    // Two emitted tokens at 0.9 each; the suppressed ones add nothing to the score.
    EXPECT_FLOAT_EQ(r.hyp.score, 1.8f);
}

TEST_F(Decoder, LastChunkFlushRecordsAtTheLastFrameAndClearsTheCarry) {
    ScriptedTdtModels m(kBlank, 2);
    m.set(1, Step{3, 0.9f, 1, {}, {}});  // at the last frame: dropped by the loop, taken by the flush
    m.set(1, 3, Step{kBlank, 1.0f, 1, {}, {}});
    models(m);
    // Token 3 at frame 5 would advance to 6, the end, so the loop drops it. Only the last-chunk
    // flag lets the flush look at that frame again and record the token there.
    const Run r = decode(m, {0, 0, 0, 0, 0, 1}, TdtDecoderState(1), configWith(), -1, 0, /*last=*/true);
    EXPECT_EQ(r.hyp.ySequence, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(r.hyp.timestamps, (std::vector<std::int64_t>{5}));
    // A last chunk has no successor window, so both the jump and the cached output are cleared,
    // while the last token stays readable.
    EXPECT_FALSE(r.state.timeJump);
    EXPECT_FALSE(r.state.predictorOutput);
    EXPECT_EQ(r.state.lastToken, 3);
}

TEST_F(Decoder, FlushStopsAfterTheStepLimitOrTheBlankLimit) {
    // The last frame always yields token 2 (duration 0), the one before it
    // blank. The loop takes one token there (the second is dropped by the
    // same-frame rule); the flush visits the last, the last and the
    // second-to-last frame in turn.
    ScriptedTdtModels m(kBlank, 2);
    m.set(1, Step{2, 0.5f, 0, {}, {}});
    models(m);
    const std::vector<int> frameRows{0, 0, 0, 0, 0, 1};
    ASRConfig c = configWith();
    c.tdtConfig.maxSymbolsPerStep = 4;  // token, token, blank, token
    const Run r = decode(m, frameRows, TdtDecoderState(1), c, -1, 0, true);
    // One token from the loop and three from the four flush steps. All four carry frame 5, since
    // the visit to the second-to-last frame yields only a blank.
    EXPECT_EQ(r.hyp.ySequence.size(), 4u);
    EXPECT_EQ(r.hyp.timestamps, (std::vector<std::int64_t>(4, 5)));
    EXPECT_FALSE(r.state.predictorOutput);
    EXPECT_FALSE(r.state.timeJump);

    // The step limit of 4 still applies to this run and the next, as the same configuration is
    // changed further. The blank in the third step now ends the flush, leaving one loop token and
    // two flush tokens.
    c.tdtConfig.consecutiveBlankLimit = 1;  // token, token, blank: stop
    const Run b = decode(m, frameRows, TdtDecoderState(1), c, -1, 0, true);
    EXPECT_EQ(b.hyp.ySequence.size(), 3u);

    c.tdtConfig.consecutiveBlankLimit = 0;  // no flush, but the cache is still dropped
    const Run none = decode(m, frameRows, TdtDecoderState(1), c, -1, 0, true);
    EXPECT_EQ(none.hyp.ySequence.size(), 1u);
    EXPECT_FALSE(none.state.predictorOutput);
}

// Compares two identical decodes that differ only in the punctuation set. When the window's last
// token 9 belongs to the set, the cached output is dropped but the token itself is still carried;
// with a set holding only 8 the cache stays.
TEST_F(Decoder, EndingOnPunctuationDropsTheCachedOutput) {
    ScriptedTdtModels m(kBlank, 2);
    m.set(1, Step{9, 0.9f, 1, {}, {}});
    models(m);
    const zuruduve::VocabularyIdSet punctuation{9};
    const Run r = decode(m, {0, 1, 0, 0}, TdtDecoderState(1), configWith(), -1, 0, false, 0, std::nullopt,
                         std::nullopt, std::nullopt, nullptr, &punctuation);
    EXPECT_EQ(r.state.lastToken, 9);
    EXPECT_FALSE(r.state.predictorOutput);
    const zuruduve::VocabularyIdSet other{8};
    const Run k = decode(m, {0, 1, 0, 0}, TdtDecoderState(1), configWith(), -1, 0, false, 0, std::nullopt,
                         std::nullopt, std::nullopt, nullptr, &other);
    EXPECT_TRUE(k.state.predictorOutput);
}

// The class is an index into the duration bins. An index beyond the list has to surface as an
// ASRError that names it, rather than being clamped to the nearest bin.
TEST_F(Decoder, DurationClassOutsideTheBinsFails) {
    ScriptedTdtModels m(kBlank, 1);
    m.set(0, Step{2, 0.9f, 7, {}, {}});
    models(m);
    try {
        decode(m, rows(5), TdtDecoderState(1));
        FAIL() << "no error";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.detail(), "Duration bin index out of range: 7");
    }
}

TEST_F(Decoder, CancellationStopsTheDecodeAndKeepsTheCarriedToken) {
    ScriptedTdtModels m(kBlank, 1);
    m.set(0, Step{2, 0.9f, 1, {}, {}});
    models(m);
    platform::system::CancellationToken token;
    token.cancel();
    platform::system::CancellationScope scope(token);
    TdtDecoderState state(1);
    state.lastToken = 5;
    TdtDecoderV3 decoder(configWith());
    // Called directly rather than through decode(), which works on a copy and returns nothing when
    // an exception passes through. Here the caller's own state can be inspected after the throw.
    EXPECT_THROW(decoder.decodeWithTimings(m.encoderOutput(rows(5)), 5, 5, m.decoder(), m.joint(), state, 0, false, 0,
                                           std::nullopt, nullptr, nullptr, std::nullopt, std::nullopt),
                 CancellationError);
    EXPECT_EQ(state.lastToken, 5);
}

TEST_F(Decoder, ProbabilitiesAreClampedAndNonFiniteOnesCountAsZero) {
    ScriptedTdtModels m(kBlank, 3);
    m.set(0, Step{1, 1.7f, 1, {}, {}});
    m.set(1, Step{2, -0.2f, 1, {}, {}});
    m.set(2, Step{3, std::nanf(""), 1, {}, {}});
    models(m);
    // Frames 0 to 2 give 1.7, -0.2 and NaN, which become 1, 0 and 0. Frame 3 shows row 0 again and
    // adds another 1. The last frame would also yield a token, but its advance reaches the end, so
    // there are four confidences and not five.
    const Run r = decode(m, {0, 1, 2, 0, 0}, TdtDecoderState(1));
    EXPECT_EQ(r.hyp.tokenConfidences, (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}));
}

// ---- language filters ----

TEST_F(Decoder, WithoutALanguageTheTopKOutputsAreNeverRead) {
    // A joint with "top_k_ids" but no "top_k_logits": fine without a hint.
    const testsupport::JointModelWriter writer(kHidden, 8, kBlank + 1, 5, 3);
    // This joint replaces the scripted one in the calls below, while the prediction network still
    // comes from the scripted models.
    const auto joint = ml::MLModel::load(writer.write(dir_ / "Joint.mlmodelc", testsupport::JointModelWriter::Variant::idsOnly));
    ScriptedTdtModels m(kBlank, 1);
    models(m);
    TdtDecoderV3 decoder(configWith());
    TdtDecoderState state(1);
    EXPECT_NO_THROW(decoder.decodeWithTimings(m.encoderOutput(rows(6)), 6, 6, m.decoder(), joint, state, 0, true, 0,
                                              std::nullopt, nullptr, nullptr, std::nullopt, std::nullopt));
    // A fresh state, so that the two calls differ in nothing but the language hint. With the hint
    // the incomplete pair is refused, even though no vocabulary is given.
    TdtDecoderState other(1);
    try {
        decoder.decodeWithTimings(m.encoderOutput(rows(6)), 6, 6, m.decoder(), joint, other, 0, true, 0,
                                  Language::english, nullptr, nullptr, std::nullopt, std::nullopt);
        FAIL() << "no error";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.detail(), "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
}

TEST_F(Decoder, ScriptFilterReplacesALabelInTheWrongScript) {
    ScriptedTdtModels m(kBlank, 2, /*topK=*/3);
    // Label 1 is Latin; candidates 1 (Latin), 2 (Cyrillic), 3 (digits).
    m.set(1, Step{1, 0.6f, 1, {1, 2, 3}, {3.0f, 2.0f, 1.0f}});
    // Scripted after token 2 and not after 1: it appears only if the replacement, rather than the
    // joint's original label, was fed to the prediction network. The two zero entries fill the
    // candidate list up to the width of three.
    m.set(0, 2, Step{4, 0.5f, 1, {4, 0, 0}, {1.0f, 0.0f, 0.0f}});  // digits: fits every script
    models(m);
    const TdtDecoderV3::Vocabulary vocabulary{{1, "\u2581hello"}, {2, "\u2581\u043f\u0440\u0438"}, {3, "42"}, {4, "7"}};
    const Run r = decode(m, {0, 1, 0, 0}, TdtDecoderState(1), configWith(), -1, 0, false, 0, std::nullopt,
                         std::nullopt, Language::russian, &vocabulary);
    ASSERT_EQ(r.hyp.ySequence, (std::vector<std::int64_t>{2, 4}));
    // The confidence is recomputed as a softmax over the three candidates: e^-1 / (1 + e^-1 +
    // e^-2), about 0.245, instead of the 0.6 of the rejected label.
    const float expected = std::exp(2.0f - 3.0f) / (1.0f + std::exp(-1.0f) + std::exp(-2.0f));
    EXPECT_NEAR(r.hyp.tokenConfidences[0], expected, 1e-6);
    // Token 4 already fits the hint, so it keeps the joint's own probability.
    EXPECT_FLOAT_EQ(r.hyp.tokenConfidences[1], 0.5f);
    // With an English hint the Latin label stays.
    const Run en = decode(m, {0, 1, 0, 0}, TdtDecoderState(1), configWith(), -1, 0, false, 0, std::nullopt,
                          std::nullopt, Language::english, &vocabulary);
    EXPECT_EQ(en.hyp.ySequence.front(), 1);
}

// Runs the replacement on its own, without any model. The label and score are changed in place,
// and only a blocklisted label with an eligible candidate is touched: one that is not blank, not
// blocklisted, and known to the vocabulary in Latin script.
TEST(EnglishBlocklist, FrenchHintReplacesABlocklistedLabel) {
    const TdtDecoderV3::Vocabulary vocabulary{{506, "\u2581the"}, {10, "\u2581le"}, {11, "\u2581\u043f"}, {575, "\u2581of"}};
    struct Case {
        std::int64_t label;
        std::vector<std::int64_t> ids;
        std::vector<float> logits;
        std::int64_t expected;
    };
    const std::vector<Case> cases{
        {506, {506, 10, 11}, {5, 4, 3}, 10},       // best eligible Latin candidate
        {506, {506, 575, 8192}, {5, 4, 3}, 506},   // blocklisted and blank candidates only: stays
        {506, {506, 11, 99}, {5, 4, 3}, 506},      // Cyrillic and unknown: stays
        {10, {506, 10}, {5, 4}, 10},               // not blocklisted: untouched
        {8192, {10}, {5}, 8192},                   // blank: untouched
        {506, {}, {}, 506},                        // no candidates
    };
    for (const Case& c : cases) {
        std::int64_t label = c.label;
        float score = 0.25f;
        TdtDecoderV3::applyEnglishBlocklist(label, score, c.ids, c.logits, vocabulary, 8192);
        EXPECT_EQ(label, c.expected) << c.label;
        if (label != c.label) {
            // Only the first case gets here, so the winner's logit 4 and the maximum 5 can be
            // written out. Subtracting the maximum leaves the softmax unchanged: e^-1 / (1 + e^-1
            // + e^-2), about 0.245.
            double sum = 0;
            for (float l : c.logits) sum += std::exp(static_cast<double>(l) - 5.0);
            EXPECT_NEAR(score, std::exp(4.0 - 5.0) / sum, 1e-6);
        } else {
            // When the label stays, the score must come back untouched, not recomputed from the
            // candidates.
            EXPECT_EQ(score, 0.25f);
        }
    }
    EXPECT_EQ(TdtDecoderV3::englishBlocklistIds().size(), 44u);
}

}  // namespace
