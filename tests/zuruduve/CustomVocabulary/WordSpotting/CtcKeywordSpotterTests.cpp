/*
 * Checks keyword spotting on CTC log-probabilities, from raw audio to reported detections. The
 * end-to-end tests write small models to a temporary directory, plant a term's tokens in silent
 * audio at chosen frames, and expect the detections at those frames. Tests on hand-written
 * matrices cover scoring, normalising, chunking and joining without needing audio. The last group
 * feeds the spotter hand-built models whose outputs are missing, misshapen or out of range, and
 * compares the exact error text or expects an empty result. Most expected frame counts follow from
 * one ratio: a window of 240000 samples gives 188 frames, about 1276.6 samples a frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/zuruduve/CustomVocabulary/WordSpotting/SpotterFixture.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

using namespace zuruduve;
using spottertest::silence;
using spottertest::term;
using spottertest::vocabulary;
using testsupport::CtcTestModels;

namespace {

// Member order matters, because members are initialised in the order they are declared: the models
// need the writer and the directory, and the spotter needs the models. GoogleTest builds a new
// fixture for each TEST_F, so no state passes between tests.
struct SpotterTest : ::testing::Test {
    testsupport::TempDirectory dir;
    CtcTestModels writer;
    CtcModels models = spottertest::loadTinyModels(writer, dir);
    CtcKeywordSpotter spotter{models, static_cast<int>(models.vocabulary.size())};

    // Returns pointers into r.detections, in their original order. The result must outlive them,
    // so pass a named result and not a temporary.
    std::vector<const CtcKeywordSpotter::KeywordDetection*> of(const CtcKeywordSpotter::SpotKeywordsResult& r,
                                                                 const std::string& text) {
        std::vector<const CtcKeywordSpotter::KeywordDetection*> out;
        for (const auto& d : r.detections)
            if (d.term.text() == text) out.push_back(&d);
        return out;
    }
};

}  // namespace

TEST_F(SpotterTest, BlankIdIsTheVocabularySize) {
    // Token ids run from 0 to size - 1, so the blank takes the next free id. The writer and the
    // spotter must agree on it, or silence would be read as a token.
    EXPECT_EQ(static_cast<int>(models.vocabulary.size()), writer.blankId());
    EXPECT_EQ(spotter.blankId(), writer.blankId());
    EXPECT_EQ(spotter.sampleRate(), 16000);
    // At 16000 samples a second this is a 15 s window, and the 32000 samples of overlap are 2 s.
    EXPECT_EQ(spotter.maxModelSamples(), 240000);
    EXPECT_EQ(spotter.chunkOverlapSamples(), 32000);
    EXPECT_FALSE(spotter.debugMode());
    EXPECT_EQ(spotter.temperature(), 1.0f);
    EXPECT_EQ(spotter.blankBias(), 0.0f);
}

TEST_F(SpotterTest, FindsPlantedTermsAtThePlantedTimesAndNowhereElse) {
    auto audio = silence(10.0);
    const int kubeEnd = writer.plant(audio, writer.spell("kubernetes"), 20);
    // The last argument holds each token for two frames, which lets the test tell the shortest
    // alignment from the full planted span.
    const int zuruEnd = writer.plant(audio, writer.spell("zuruduve"), 80, 2);
    const auto vocab = vocabulary({term(writer, "kubernetes"), term(writer, "zuruduve"), term(writer, "docker"),
                                   term(writer, "new york")});
    const auto r = spotter.spotKeywordsWithLogProbs(audio, vocab);

    ASSERT_GT(r.totalFrames, 0);
    EXPECT_EQ(r.totalFrames, static_cast<int>(r.logProbs.size()));
    EXPECT_EQ(r.totalFrames, 126);  // ceil(160000 / (240000 / 188))
    // The duration spreads the real samples over the kept frames: 10 s / 126 = 0.07937 s, slightly
    // under the nominal 0.08 s.
    EXPECT_NEAR(r.frameDuration, 160000.0 / 126 / 16000, 1e-12);

    const auto kube = of(r, "kubernetes");
    ASSERT_EQ(kube.size(), 1u);
    EXPECT_EQ(kube[0]->startFrame, 20);
    EXPECT_EQ(kube[0]->endFrame, kubeEnd);
    EXPECT_EQ(kube[0]->totalFrames, r.totalFrames);
    EXPECT_DOUBLE_EQ(kube[0]->startTime, 20 * r.frameDuration);
    EXPECT_DOUBLE_EQ(kube[0]->endTime, kubeEnd * r.frameDuration);
    // The tolerance covers the gap between nominal and real frame length: 20 * 0.08 = 1.6 s
    // against 20 * 0.07937 = 1.587 s.
    EXPECT_NEAR(kube[0]->startTime, 20 * 0.08, 0.05);
    // Scores are mean log-probabilities per token, so a cleanly planted term lies close to 0 and a
    // poor match lies far below.
    EXPECT_GT(kube[0]->score, -1.0f);

    // Two frames per token: the shortest alignment takes the second frame of
    // the first token and the first frame of the last one.
    const auto zuru = of(r, "zuruduve");
    ASSERT_EQ(zuru.size(), 1u);
    EXPECT_EQ(zuru[0]->startFrame, 81);
    EXPECT_EQ(zuru[0]->endFrame, zuruEnd - 1);
    EXPECT_GT(zuru[0]->score, -1.0f);

    EXPECT_TRUE(of(r, "docker").empty());
    EXPECT_TRUE(of(r, "new york").empty());
    // Grouped by term in vocabulary order.
    EXPECT_EQ(r.detections.front().term.text(), "kubernetes");
}

TEST_F(SpotterTest, MultiWordTermAndRepeatedPlanting) {
    auto audio = silence(12.0);
    writer.plant(audio, writer.spell("new york"), 10);
    writer.plant(audio, writer.spell("new york"), 100);
    const auto r = spotter.spotKeywordsWithLogProbs(audio, vocabulary({term(writer, "new york")}));
    // ASSERT rather than EXPECT, since the lines below index into the vector and would read past
    // its end if a detection were missing.
    ASSERT_EQ(r.detections.size(), 2u);
    EXPECT_EQ(r.detections[0].startFrame, 10);
    EXPECT_EQ(r.detections[1].startFrame, 100);
}

TEST_F(SpotterTest, EmptyAudioRunsNothing) {
    const auto r = spotter.spotKeywordsWithLogProbs({}, vocabulary({term(writer, "kubernetes")}));
    EXPECT_TRUE(r.detections.empty());
    EXPECT_TRUE(r.logProbs.empty());
    // With no frames there is nothing to divide by, so the duration is reported as 0 and not as
    // NaN or infinity.
    EXPECT_EQ(r.frameDuration, 0.0);
    EXPECT_EQ(r.totalFrames, 0);
}

TEST_F(SpotterTest, VocabularyWithoutTermsStillReturnsTheMatrix) {
    auto audio = silence(3.0);
    // An empty vocabulary skips the search but not the models, which other tests use to get just
    // the matrix.
    const auto r = spotter.spotKeywordsWithLogProbs(audio, vocabulary({}));
    EXPECT_TRUE(r.detections.empty());
    EXPECT_EQ(r.totalFrames, 38);  // ceil(48000 / 1276.6)
    EXPECT_GT(r.frameDuration, 0.0);
    // Silence says blank.
    for (const auto& f : r.logProbs) {
        ASSERT_EQ(f.size(), static_cast<std::size_t>(writer.classCount()));
        // A log-probability above -0.2 means the blank holds more than e^-0.2, about 82 percent,
        // of the frame.
        EXPECT_GT(f[static_cast<std::size_t>(writer.blankId())], -0.2f);
    }
}

TEST_F(SpotterTest, TermSelectionRules) {
    auto audio = silence(4.0);
    writer.plant(audio, writer.spell("ku"), 5);
    writer.plant(audio, writer.spell("kube"), 20);
    const auto spelled = writer.spell("kube");
    // Only the second entry may be spotted. Missing CTC ids fall back to the plain token ids, but
    // a list that is present and empty does not: "kub e" carries the same spelling as "kube" and
    // would otherwise add a second detection at frame 20.
    CustomVocabularyContext vocab = vocabulary({
        term(writer, "ku"),                                                                  // too short
        CustomVocabularyTerm("kube", std::nullopt, std::nullopt, spelled),                   // tokenIds only
        CustomVocabularyTerm("kub e", std::nullopt, std::nullopt, spelled, std::vector<int>{}),  // empty ctcTokenIds
        CustomVocabularyTerm("kubx"),                                                        // no tokens
    });
    const auto r = spotter.spotKeywordsWithLogProbs(audio, vocab);
    ASSERT_EQ(r.detections.size(), 1u);
    EXPECT_EQ(r.detections[0].term.text(), "kube");
    EXPECT_EQ(r.detections[0].startFrame, 20);
    // With a lower minimum length the short term is spotted too.
    vocab.minTermLength = 2;
    // Searches the matrix already computed, so the models do not run again and only the vocabulary
    // setting differs between the two results.
    const auto again = spotter.spotKeywordsFromLogProbs(r.logProbs, r.frameDuration, vocab);
    ASSERT_EQ(again.detections.size(), 3u);  // "ku" alone and at the start of "kube"
    EXPECT_EQ(again.detections[0].term.text(), "ku");
    EXPECT_EQ(again.detections[0].startFrame, 5);
    // Detections are grouped by term before time: "ku" at 5, "ku" at 20, then "kube" at 20. Index
    // 1 is therefore still "ku".
    EXPECT_EQ(again.detections[1].startFrame, 20);
}

TEST_F(SpotterTest, ScoreFloorRelaxesWithTokenCount) {
    // Frames alternate tokens 0 and 1 at log-probability -13 each.
    CtcLogProbMatrix m;
    // Even frames favour token 0 and odd frames token 1. The other columns sit at -40, so an
    // alignment that leaves the pattern costs far more than one that follows it.
    for (int t = 0; t < 5; ++t) {
        std::vector<float> f(4, -40.0f);
        f[static_cast<std::size_t>(t % 2)] = -13.0f;
        m.push_back(f);
    }
    const CustomVocabularyTerm five("five", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{0, 1, 0, 1, 0});
    const CustomVocabularyTerm three("three", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{0, 1, 0});
    // The id -1 is a wildcard that accepts any frame, so here only the tokens on frames 0, 2 and 4
    // are scored.
    const CustomVocabularyTerm wild("wild", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{0, -1, 0, -1, 0});
    // Blank id 3 is the last of the four columns, clear of tokens 0 and 1.
    CtcKeywordSpotter s(models, 3);
    auto count = [&](const CustomVocabularyTerm& t, std::optional<float> minScore) {
        return s.spotKeywordsFromLogProbs(m, 0.08, vocabulary({t}), minScore).detections.size();
    };
    EXPECT_EQ(count(five, std::nullopt), 1u);  // -13 >= -15
    // The floor drops by 1 for each token beyond three: -12 - (5 - 3) = -14, and -13 passes. With
    // -10.5 the same rule gives -12.5, and -13 fails.
    EXPECT_EQ(count(five, -12.0f), 1u);        // floor -14 for 5 tokens
    EXPECT_EQ(count(three, -12.0f), 0u);       // floor -12 for 3 tokens
    // The tokens 0, 1, 0 fit frames 0 to 2 and frames 2 to 4 equally well. The two spans share
    // frame 2, and a single detection is reported.
    EXPECT_EQ(count(three, std::nullopt), 1u);
    EXPECT_EQ(count(five, -10.5f), 0u);        // floor -12.5
    // Wildcards relax the floor but do not count in the normaliser: -39 / 3 = -13.
    const auto w = s.spotKeywordsFromLogProbs(m, 0.08, vocabulary({wild}), -12.0f);
    ASSERT_EQ(w.detections.size(), 1u);
    EXPECT_FLOAT_EQ(w.detections[0].score, -13.0f);
    EXPECT_DOUBLE_EQ(w.detections[0].endTime, w.detections[0].endFrame * 0.08);
    // A matrix without frames gives the empty result whatever the duration.
    const auto none = s.spotKeywordsFromLogProbs({}, 0.5, vocabulary({five}));
    EXPECT_EQ(none.frameDuration, 0.0);
    EXPECT_EQ(none.totalFrames, 0);
}

TEST_F(SpotterTest, ConstrainedAlignmentInAWindow) {
    auto audio = silence(6.0);
    writer.plant(audio, writer.spell("kubernetes"), 10);
    writer.plant(audio, writer.spell("kubernetes"), 40);
    const auto r = spotter.spotKeywordsWithLogProbs(audio, vocabulary({}));
    const auto tokens = writer.spell("kubernetes");
    // The window runs from frame 35 up to 70, which leaves out the first planting at 10 and holds
    // the whole of the second.
    const auto second = spotter.ctcWordSpotConstrained(r.logProbs, tokens, 35, 70);
    EXPECT_EQ(second.startFrame, 40);  // absolute, not window-relative
    EXPECT_EQ(second.endFrame, 40 + 19);
    EXPECT_GT(second.score, -1.0f);
    // A negative start is clamped to frame 0 and an end past the matrix to its last frame, so
    // callers may pad a window without checking the bounds.
    const auto clamped = spotter.ctcWordSpotConstrained(r.logProbs, tokens, -50, 31);
    EXPECT_EQ(clamped.startFrame, 10);
    const auto tail = spotter.ctcWordSpotConstrained(r.logProbs, tokens, 30, 100000);
    EXPECT_EQ(tail.startFrame, 40);
    // A window without the term still reports its best, poor alignment.
    const auto poor = spotter.ctcWordSpotConstrained(r.logProbs, tokens, 60, 75);
    EXPECT_LT(poor.score, -5.0f);

    const float negInf = -std::numeric_limits<float>::infinity();
    // When no alignment is possible the score is minus infinity and both frames are the window
    // start, so any finite threshold rejects it.
    auto empty = spotter.ctcWordSpotConstrained(r.logProbs, tokens, 20, 20);
    EXPECT_EQ(empty.score, negInf);
    EXPECT_EQ(empty.startFrame, 20);
    EXPECT_EQ(empty.endFrame, 20);
    // Each token needs at least one frame of its own, so ten tokens cannot fit between frames 5
    // and 12.
    auto shortWindow = spotter.ctcWordSpotConstrained(r.logProbs, tokens, 5, 12);  // 7 frames < 10 tokens
    EXPECT_EQ(shortWindow.score, negInf);
    EXPECT_EQ(shortWindow.startFrame, 5);
    auto noTokens = spotter.ctcWordSpotConstrained(r.logProbs, {}, -3, 12);
    EXPECT_EQ(noTokens.score, negInf);
    // The start is clamped before the early return, so -3 comes back as 0.
    EXPECT_EQ(noTokens.startFrame, 0);
    // All wildcards: the raw value, not divided.
    CtcLogProbMatrix m(4, std::vector<float>{-1.0f, -0.5f});
    CtcKeywordSpotter s(models, 1);
    // Wildcards are left out of the divisor, which would be zero here, so the sum is returned
    // undivided.
    EXPECT_FLOAT_EQ(s.ctcWordSpotConstrained(m, {-1, -1}, 0, 4).score, -0.5f);
}

TEST(CtcKeywordSpotterStatic, LogSoftmax) {
    EXPECT_TRUE(CtcKeywordSpotter::applyLogSoftmax({}, 0, 1.0f, 0.0f).empty());
    // Rows of different widths, one of them empty, show that each frame is normalised by itself
    // and that an empty one passes through.
    const CtcLogProbMatrix raw{{1.0f, 2.0f, 3.0f}, {}, {0.0f, 0.0f}};
    const auto out = CtcKeywordSpotter::applyLogSoftmax(raw, 1, 1.0f, 0.0f);
    ASSERT_EQ(out.size(), 3u);
    const double z = std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0));
    EXPECT_NEAR(out[0][0], 1 - z, 1e-6);
    EXPECT_NEAR(out[0][2], 3 - z, 1e-6);
    EXPECT_TRUE(out[1].empty());
    EXPECT_NEAR(out[2][1], std::log(0.5), 1e-6);
    // Temperature divides first; the blank bias comes off the blank after normalising.
    const auto hot = CtcKeywordSpotter::applyLogSoftmax({{2.0f, 4.0f}}, 1, 2.0f, 0.5f);
    const double z2 = std::log(std::exp(1.0) + std::exp(2.0));
    EXPECT_NEAR(hot[0][0], 1 - z2, 1e-6);
    EXPECT_NEAR(hot[0][1], 2 - z2 - 0.5, 1e-6);
    // A blank id past the frame is left alone.
    const auto past = CtcKeywordSpotter::applyLogSoftmax({{0.0f, 0.0f}}, 5, 1.0f, 3.0f);
    EXPECT_NEAR(past[0][0], std::log(0.5), 1e-6);
    EXPECT_NEAR(past[0][1], std::log(0.5), 1e-6);
    // Log-probabilities stay as they are.
    const auto again = CtcKeywordSpotter::applyLogSoftmax(out, 1, 1.0f, 0.0f);
    EXPECT_NEAR(again[0][1], out[0][1], 1e-6);
}

TEST(CtcKeywordSpotterStatic, ChunkRanges) {
    using R = std::vector<std::pair<std::size_t, std::size_t>>;
    // Chunks start 240000 - 32000 = 208000 samples apart, and the list ends with the first chunk
    // that reaches the end of the audio. One sample past the window is enough for a second chunk,
    // while an exact fit needs none.
    EXPECT_EQ(CtcKeywordSpotter::chunkRanges(320000, 240000, 32000), (R{{0, 240000}, {208000, 320000}}));
    EXPECT_EQ(CtcKeywordSpotter::chunkRanges(640000, 240000, 32000),
              (R{{0, 240000}, {208000, 448000}, {416000, 640000}}));
    EXPECT_EQ(CtcKeywordSpotter::chunkRanges(240001, 240000, 32000), (R{{0, 240000}, {208000, 240001}}));
    EXPECT_EQ(CtcKeywordSpotter::chunkRanges(240000, 240000, 32000), (R{{0, 240000}}));
}

TEST(CtcKeywordSpotterStatic, AveragingFramesInTheProbabilityDomain) {
    const float negInf = -std::numeric_limits<float>::infinity();
    // Each column is log((e^a + e^b) / 2). Two minus infinities must stay minus infinity and not
    // become NaN, one of them just halves the other's probability, and 0.2 with 0.6 gives 0.4. The
    // fourth column has no partner and is dropped.
    const auto a = CtcKeywordSpotter::averageFrames({negInf, -1.0f, std::log(0.2f), 0.0f}, {negInf, negInf, std::log(0.6f)});
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], negInf);
    EXPECT_NEAR(a[1], -1.0f - std::log(2.0f), 1e-6);
    EXPECT_NEAR(a[2], std::log(0.4f), 1e-6);
    const std::vector<float> p{-1.0f, -2.0f};
    // The empty case is not symmetric: an empty second frame leaves the first unchanged, while an
    // empty first frame gives an empty result.
    EXPECT_EQ(CtcKeywordSpotter::averageFrames(p, {}), p);
    EXPECT_TRUE(CtcKeywordSpotter::averageFrames({}, p).empty());
    // Joining: the overlap is averaged, the rest appended; a short chunk adds nothing.
    const CtcLogProbMatrix one{{0.0f}, {0.0f}, {std::log(0.5f)}};
    const CtcLogProbMatrix two{{std::log(0.5f)}, {-5.0f}, {-6.0f}};
    // Traced with an overlap of one frame: three frames, nothing from the empty chunk, then two
    // more after the shared one is averaged, which makes five. The last chunk is all overlap, so
    // it only changes frame 4.
    const auto j = CtcKeywordSpotter::joinChunks({one, {}, two, {{0.0f}}}, 1);
    ASSERT_EQ(j.size(), 5u);
    EXPECT_NEAR(j[2][0], std::log(0.5f), 1e-6);
    EXPECT_EQ(j[3][0], -5.0f);
    EXPECT_NEAR(j[4][0], std::log((std::exp(-6.0f) + 1.0f) / 2), 1e-6);
}

TEST_F(SpotterTest, OneWindowEdges) {
    // Exactly one window: no chunking, no trimming.
    auto full = silence(15.0);
    writer.plant(full, writer.spell("kubernetes"), 150);
    const auto r = spotter.spotKeywordsWithLogProbs(full, vocabulary({term(writer, "kubernetes")}));
    EXPECT_EQ(r.totalFrames, 188);
    EXPECT_DOUBLE_EQ(r.frameDuration, 240000.0 / 188 / 16000);
    ASSERT_EQ(r.detections.size(), 1u);
    EXPECT_EQ(r.detections[0].startFrame, 150);
    // One sample more: two chunks, the second merged into the first's tail but one frame.
    full.push_back(0.0f);
    const auto two = spotter.spotKeywordsWithLogProbs(full, vocabulary({term(writer, "kubernetes")}));
    EXPECT_EQ(two.totalFrames, 189);
    ASSERT_EQ(two.detections.size(), 1u);
    EXPECT_EQ(two.detections[0].startFrame, 150);
    // Fewer real samples than a frame still give one frame.
    const auto tiny = spotter.computeWithStagedModels(std::vector<float>(100, 0.0f));
    EXPECT_EQ(tiny.totalFrames, 1);
    EXPECT_EQ(tiny.audioSamplesUsed, 100);
    EXPECT_DOUBLE_EQ(tiny.frameDuration, 100.0 / 16000);
    // Longer input given to one window is cut to the window.
    const auto cut = spotter.computeWithStagedModels(silence(20.0));
    EXPECT_EQ(cut.audioSamplesUsed, 240000);
    EXPECT_EQ(cut.totalFrames, 188);
}

TEST_F(SpotterTest, AudioLongerThanOneWindow) {
    auto audio = silence(40.0);
    // Away from the seams at 13-15 s and 26-28 s, and one across the first seam.
    writer.plant(audio, writer.spell("kubernetes"), 62);    // 5 s
    writer.plant(audio, writer.spell("zuruduve"), 250, 2);  // 20 s
    writer.plant(audio, writer.spell("kubernetes"), 437);   // 35 s
    // Both the first and second chunks contain this term, so a single detection shows that joining
    // does not report it twice.
    writer.plant(audio, writer.spell("docker"), 170, 2);    // 13.6 s, inside the overlap
    const auto vocab = vocabulary({term(writer, "kubernetes"), term(writer, "zuruduve"), term(writer, "docker")});
    const auto r = spotter.spotKeywordsWithLogProbs(audio, vocab);
    // 188 + (188 - 25) + (ceil(224000 / 1276.6) - 25) frames.
    EXPECT_EQ(r.totalFrames, 188 + 163 + 151);
    // For joined chunks the duration is that of a full window, 15 / 188 = 0.07979 s, and not the
    // audio length over the frame count, 40 / 502 = 0.07968 s.
    EXPECT_DOUBLE_EQ(r.frameDuration, 240000.0 / 188 / 16000);
    // Compares times and not frames, since joining whole frames can shift the numbering slightly.
    // The nominal length also drifts over long audio: 437 * 0.08 = 34.96 s against 437 * 0.07979 =
    // 34.87 s, hence the wide tolerance.
    auto times = [&](const std::string& text) {
        std::vector<double> t;
        for (const auto* d : of(r, text)) t.push_back(d->startTime);
        return t;
    };
    const auto kube = times("kubernetes");
    ASSERT_EQ(kube.size(), 2u);
    EXPECT_NEAR(kube[0], 62 * 0.08, 0.25);
    EXPECT_NEAR(kube[1], 437 * 0.08, 0.25);
    const auto zuru = times("zuruduve");
    ASSERT_EQ(zuru.size(), 1u);
    EXPECT_NEAR(zuru[0], 250 * 0.08, 0.25);
    const auto docker = times("docker");
    ASSERT_EQ(docker.size(), 1u);
    EXPECT_NEAR(docker[0], 170 * 0.08, 0.25);
}

namespace {

// One model layout to try, with a name that labels failures and is also passed to the model
// loader.
struct LayoutCase {
    const char* name;
    CtcTestModels::Options options;
};

// Starts from the default options, so a case states only what it changes. The parameter is a plain
// function pointer, which a lambda converts to only if it captures nothing.
CtcTestModels::Options with(void (*change)(CtcTestModels::Options&)) {
    CtcTestModels::Options o;
    change(o);
    return o;
}

}  // namespace

TEST(CtcKeywordSpotterLayouts, EveryDeclaredLayoutGivesTheSameDetections) {
    const std::vector<LayoutCase> cases{
        {"default", {}},
        {"one-dimensional audio", with([](auto& o) { o.twoDimensionalAudio = false; })},
        {"float16 audio", with([](auto& o) { o.halfAudio = true; })},
        {"float16 one-dimensional audio", with([](auto& o) { o.halfAudio = true; o.twoDimensionalAudio = false; })},
        {"no mel_length output", with([](auto& o) { o.melLengthOutput = false; })},
        {"four-dimensional features", with([](auto& o) { o.fourDimensionalFeatures = true; })},
        {"four-dimensional features without mel_length",
         with([](auto& o) { o.fourDimensionalFeatures = true; o.melLengthOutput = false; })},
        {"several mel bins", with([](auto& o) { o.melBins = 4; })},
        {"log-probability head", with([](auto& o) { o.rawHead = false; })},
        {"rank-4 head", with([](auto& o) { o.rank4Head = true; })},
        {"rank-4 log-probability head", with([](auto& o) { o.rank4Head = true; o.rawHead = false; })},
        {"both heads", with([](auto& o) { o.bothHeads = true; })},
        {"dense head", with([](auto& o) { o.hidden = 16; })},
    };
    testsupport::TempDirectory dir;
    for (const auto& c : cases) {
        // Names the layout in failure messages, as the checks are the same for each case. A failed
        // ASSERT ends the whole test, so the layouts after it are not tried.
        SCOPED_TRACE(c.name);
        CtcTestModels writer(c.options);
        const CtcModels models = spottertest::loadTinyModels(writer, dir, c.name);
        CtcKeywordSpotter spotter(models, static_cast<int>(models.vocabulary.size()));
        auto audio = silence(5.0);
        const int end = writer.plant(audio, writer.spell("kubernetes"), 12);
        const auto r = spotter.spotKeywordsWithLogProbs(audio, vocabulary({term(writer, "kubernetes"), term(writer, "docker")}));
        EXPECT_EQ(r.totalFrames, 63);
        // "docker" is in the vocabulary but never planted, so a count of one also rules out a
        // false match.
        ASSERT_EQ(r.detections.size(), 1u);
        EXPECT_EQ(r.detections[0].term.text(), "kubernetes");
        EXPECT_EQ(r.detections[0].startFrame, 12);
        EXPECT_EQ(r.detections[0].endFrame, end);
        EXPECT_GT(r.detections[0].score, -1.0f);
    }
}

namespace {

// A mel model with the right inputs and chosen outputs.
ml::MLModel melModel(const std::filesystem::path& folder, bool withFeatures, int melLength) {
    // The features are just the first eight audio samples, and the reported length is a constant
    // that does not depend on the audio. Passing false for withFeatures keeps the output but gives
    // it another name, so a lookup by the expected name finds nothing.
    testsupport::ModelWriter w;
    auto audio = w.input("audio", "fp32", {1, 240000});
    w.input("audio_length", "int32", {1});
    auto head = w.op("slice_by_index", {{"x", audio}, {"begin", w.ints({0, 0})}, {"end", w.ints({1, 8})}}, "fp32", {1, 8});
    w.output(w.op("reshape", {{"x", head}, {"shape", w.ints({1, 1, 8})}}, "fp32", {1, 1, 8},
                  withFeatures ? "melspectrogram_features" : "features"));
    w.output(w.op("identity", {{"x", w.ints({melLength})}}, "int32", {1}, "mel_length"));
    return ml::MLModel::load(w.write(folder));
}

// A mel model whose "mel_length" is a float output of the given value.
ml::MLModel floatLengthMelModel(const std::filesystem::path& folder, float melLength) {
    testsupport::ModelWriter w;
    auto audio = w.input("audio", "fp32", {1, 240000});
    w.input("audio_length", "int32", {1});
    auto head = w.op("slice_by_index", {{"x", audio}, {"begin", w.ints({0, 0})}, {"end", w.ints({1, 8})}}, "fp32", {1, 8});
    w.output(w.op("reshape", {{"x", head}, {"shape", w.ints({1, 1, 8})}}, "fp32", {1, 1, 8}, "melspectrogram_features"));
    // Adding zero turns the constant into a computed fp32 output, so NaN and the infinities reach
    // the spotter unchanged.
    w.output(w.op("add", {{"x", w.floats({melLength})}, {"y", w.scalar(0.0f)}}, "fp32", {1}, "mel_length"));
    return ml::MLModel::load(w.write(folder));
}

// An encoder whose head output has the given name and shape.
ml::MLModel encoderModel(const std::filesystem::path& folder, const std::string& name, std::vector<std::int64_t> shape) {
    // The eight mel values are only reshaped, so the dimensions must multiply to 8, as {1, 4, 2}
    // and {4, 2} do.
    testsupport::ModelWriter w;
    auto mel = w.input("melspectrogram_features", "fp32", {1, 1, 8});
    w.input("mel_length", "int32", {1});
    std::vector<std::int32_t> dims(shape.begin(), shape.end());
    w.output(w.op("reshape", {{"x", mel}, {"shape", w.ints(dims)}}, "fp32", shape, name));
    return ml::MLModel::load(w.write(folder));
}

// Returns the error text, or a fixed phrase if nothing is thrown, so that a missing error shows up
// as a readable mismatch. Other exception types are not caught here and fail the test themselves.
std::string failure(const CtcKeywordSpotter& s) {
    try {
        s.spotKeywordsWithLogProbs(std::vector<float>(1000, 0.1f), vocabulary({}));
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        return e.what();
    }
    return "no failure";
}

}  // namespace

TEST(CtcKeywordSpotterFailures, ModelOutputsThatCannotBeRead) {
    testsupport::TempDirectory dir;
    const auto d = dir.path();
    // An empty token list goes with blank id 0, keeping to the rule that the blank id is the
    // vocabulary size.
    auto set = [&](ml::MLModel mel, ml::MLModel enc) {
        return CtcKeywordSpotter(CtcModels(mel, enc, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m), 0);
    };
    const auto goodMel = melModel(d / "mel.mlmodelc", true, 8);
    const auto goodEncoder = encoderModel(d / "enc.mlmodelc", "ctc_head_raw_output", {1, 4, 2});
    EXPECT_EQ(failure(set(melModel(d / "nofeat.mlmodelc", false, 8), goodEncoder)),
              "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model");
    // A length of 0 is a valid integer but leaves the encoder no input, so it is refused with a
    // different message from a value that cannot be converted.
    EXPECT_EQ(failure(set(melModel(d / "zero.mlmodelc", true, 0), goodEncoder)),
              "ASR processing failed: Invalid mel_length for CTC encoder input");
    EXPECT_EQ(failure(set(goodMel, encoderModel(d / "nohead.mlmodelc", "logits", {1, 4, 2}))),
              "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
              "ctc_head_output)");
    EXPECT_EQ(failure(set(goodMel, encoderModel(d / "rank2.mlmodelc", "ctc_head_output", {4, 2}))),
              "ASR processing failed: Unexpected CTC output rank: [4, 2]");
    // A head of [1, 0, V] would give no frames; [1, T, V] with the tiny encoder works.
    const auto ok = set(goodMel, goodEncoder).spotKeywordsWithLogProbs(std::vector<float>(1000, 0.1f), vocabulary({}));
    // The head gives 4 frames for 240000 samples, or 60000 samples a frame, so 1000 samples round
    // up to one frame.
    EXPECT_EQ(ok.totalFrames, 1);  // 1000 samples of a 4-frame window
    // Nor does a head with no batch, or an empty trailing dim, whatever its
    // frame and token dims say.
    for (const std::vector<std::int32_t>& size : {std::vector<std::int32_t>{0, 1, 8}, std::vector<std::int32_t>{1, 1, 8, 0}}) {
        testsupport::ModelWriter w;
        auto mel = w.input("melspectrogram_features", "fp32", {1, 1, 8});
        w.input("mel_length", "int32", {1});
        // The mel output has three dimensions, so the four-dimensional case first gains a trailing
        // axis of 1, which the slice below can then cut to 0.
        auto x = size.size() == 4 ? w.op("expand_dims", {{"x", mel}, {"axes", w.ints({3})}}, "fp32", {1, 1, 8, 1}) : mel;
        std::vector<std::int64_t> shape(size.begin(), size.end());
        w.output(w.op("slice_by_size", {{"x", x}, {"begin", w.ints(std::vector<std::int32_t>(size.size(), 0))}, {"size", w.ints(size)}},
                      "fp32", shape, "ctc_head_output"));
        // The rank is part of the folder name, so the two models do not overwrite each other.
        const auto empty = ml::MLModel::load(w.write(d / ("empty" + std::to_string(size.size()) + ".mlmodelc")));
        const auto none = set(goodMel, empty).spotKeywordsWithLogProbs(std::vector<float>(1000, 0.1f), vocabulary({}));
        // A head with no elements is an empty result and not an error, unlike a head of the wrong
        // rank.
        EXPECT_EQ(none.totalFrames, 0);
        EXPECT_TRUE(none.logProbs.empty());
    }
}

// A float "mel_length" that is no 32-bit count is refused by name instead of
// being converted (undefined for NaN and out-of-range values).
TEST(CtcKeywordSpotterFailures, AMelLengthThatIsNoInt32IsRefused) {
    testsupport::TempDirectory dir;
    const auto encoder = encoderModel(dir.path() / "enc.mlmodelc", "ctc_head_raw_output", {1, 4, 2});
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    int index = 0;
    // NaN and the infinities have no integer value, and 3.0e9 in either direction lies outside the
    // 32-bit range, which ends near 2.147e9.
    for (const float length : {nan, inf, -inf, 3.0e9f, -3.0e9f}) {
        // Numbered folders keep the models apart without putting values such as NaN into a path.
        const auto mel = floatLengthMelModel(dir.path() / ("mel" + std::to_string(index++) + ".mlmodelc"), length);
        const CtcKeywordSpotter spotter(
            CtcModels(mel, encoder, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m), 0);
        EXPECT_EQ(failure(spotter), "ASR processing failed: Invalid mel_length from CTC MelSpectrogram model") << length;
    }
    // A float output is not refused for its type: 8.0 converts exactly and gives the same single
    // frame as the integer model does.
    const auto whole = floatLengthMelModel(dir.path() / "whole.mlmodelc", 8.0f);
    const CtcKeywordSpotter spotter(
        CtcModels(whole, encoder, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m), 0);
    EXPECT_EQ(spotter.spotKeywordsWithLogProbs(std::vector<float>(1000, 0.1f), vocabulary({})).totalFrames, 1);
}
