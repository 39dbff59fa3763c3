// Dual-decode arbitration: the probe, its figures and line, the choice, and
// the chunk decode it runs on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/system/NumberFormat.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/LongAudio/LongAudioSets.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkTokens.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"

using namespace zuruduve;
using longaudiotest::speakingSet;
using testsupport::PlantedSpeech;
using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;
using Figures = ChunkProcessor::ProbeFigures;

namespace {

constexpr std::int64_t kAny = SyntheticParakeet::anyContext;
constexpr std::int64_t kStrideFrames = 162;
constexpr std::int64_t kSixStrides = 6 * 207360;
const float kInf = std::numeric_limits<float>::infinity();

ASRConfig arbitrating() {
    ASRConfig c = longaudiotest::configWith(4);
    c.dualDecodeArbitration = true;
    return c;
}

class Arbitration : public ::testing::Test {
protected:
    testsupport::ScopedEnvironment delay_{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
};

// The figures of a probe over chunks 1 to 3 whose windows are given as
// inclusive global frame ranges; `heardA` / `heardB` / `heardC` say which
// planted tokens each schedule's decoder can hear.
struct Expected {
    std::int64_t n = 0;
    float sum = 0;
    void add(const PlantedToken& t) {
        ++n;
        sum += SyntheticParakeet::probability(t.confidenceLevel);
    }
    float conf() const { return n > 0 ? sum / static_cast<float>(n) : -kInf; }
};

template <class Heard>
Expected expectedFor(const std::vector<PlantedToken>& tokens, std::int64_t firstOffset, std::int64_t lastOffset,
                     Heard heard) {
    Expected e;
    for (std::int64_t k = 1; k <= 3; ++k) {
        const std::int64_t r = kStrideFrames * k;
        for (const auto& t : tokens)
            if (t.frame >= r + firstOffset && t.frame <= r + lastOffset && heard(t, r)) e.add(t);
    }
    return e;
}

std::string line(const Expected& a, const Expected& b, const Expected& c, float agreement, char choice) {
    Figures f;
    f.nA = a.n;
    f.nB = b.n;
    f.nC = c.n;
    f.confA = a.conf();
    f.confB = b.conf();
    f.confC = c.conf();
    f.ratioB = static_cast<float>(b.n) / static_cast<float>(a.n);
    f.ratioC = static_cast<float>(c.n) / static_cast<float>(a.n);
    f.agreement = agreement;
    return ChunkProcessor::probeLine(f, choice);
}

}  // namespace

TEST(ArbitrationChoice, ThresholdsHoldAtTheirEdges) {
    auto figures = [](float confA, float confB, float confC, float rB, float rC, float agreement) {
        Figures f;
        f.confA = confA;
        f.confB = confB;
        f.confC = confC;
        f.ratioB = rB;
        f.ratioC = rC;
        f.agreement = agreement;
        return f;
    };
    const float a = 0.8f;
    struct Case {
        Figures f;
        char choice;
    };
    const std::vector<Case> cases{
        {figures(a, a, a + 0.03f, 1.0f, 1.15f, 0.75f), 'C'},
        {figures(a, a, a - 0.03f, 1.0f, 1.15f, 0.75f), 'C'},
        {figures(a, a, a + 0.031f, 1.0f, 1.15f, 0.75f), 'A'},
        {figures(a, a, a, 1.0f, 1.149f, 0.9f), 'A'},
        {figures(a, a, a, 1.0f, 1.3f, 0.749f), 'A'},
        {figures(a, a + 0.002f, a, 0.6f, 1.0f, 1.0f), 'B'},
        {figures(a, a + 0.002f, a, 0.9f, 1.0f, 1.0f), 'B'},
        {figures(a, a + 0.001f, a, 0.7f, 1.0f, 1.0f), 'A'},
        {figures(a, a + 0.002f, a, 0.59f, 1.0f, 1.0f), 'A'},
        {figures(a, a + 0.002f, a, 0.91f, 1.0f, 1.0f), 'A'},
        // C comes before B.
        {figures(a, a + 0.1f, a, 0.7f, 1.2f, 0.8f), 'C'},
        // No tokens for B (conf -inf, ratio 0) or for A (ratios 1, conf -inf).
        {figures(a, -kInf, a, 0.0f, 1.0f, 1.0f), 'A'},
        {figures(-kInf, 0.9f, 0.9f, 1.0f, 1.0f, 1.0f), 'A'},
        {figures(a, std::nanf(""), std::nanf(""), 0.7f, 1.2f, 0.8f), 'A'},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ChunkProcessor::arbitrationChoice(cases[i].f), cases[i].choice) << i;
}

TEST(ArbitrationChoice, ProbeLineOfAnEmptyProbe) {
    Figures f;
    f.confA = f.confB = f.confC = -kInf;
    EXPECT_EQ(ChunkProcessor::probeLine(f, 'A'),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
    f.nA = 12;
    f.confA = 0.85f;
    f.ratioB = 0.8f;
    EXPECT_EQ(ChunkProcessor::probeLine(f, 'B'),
              "[dual-decode probe] A=(n=12, conf=0.85) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=0.8 C/A=1.0 "
              "C-agree=1.0 -> B");
}

TEST(ChunkTokensFromHypothesis, MisalignedListsFailAndShortDurationsBecomeZeros) {
    TdtHypothesis h;
    h.ySequence = {5, 6, 7};
    h.timestamps = {1, 2, 3};
    h.tokenConfidences = {0.5f, 0.6f, 0.7f};
    h.tokenDurations = {1, 2};
    const auto tokens = ChunkTokens::fromHypothesis(h, 10);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[1], (ChunkProcessor::Token{6, 2, 0.6f, 0}));
    EXPECT_TRUE(ChunkTokens::fromHypothesis(h, 0).empty());
    h.timestamps.pop_back();
    try {
        ChunkTokens::fromHypothesis(h, 10);
        FAIL() << "no error";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(e.detail(), "Token, timestamp, and confidence arrays are misaligned");
    }
    EXPECT_FALSE(ChunkTokens::alignedFromHypothesis(h, 10));
}

TEST_F(Arbitration, ASingleChunkIsDecodedOnceAndStillProbed) {
    const PlantedSpeech speech = PlantedSpeech::make(160000, 3);
    const ArrayAudioSampleSource source(speech.samples);
    const ChunkProcessor processor(source, source.sampleCount());
    AsrManager manager(arbitrating(), speakingSet());
    testsupport::LogCapture log;
    std::vector<double> progress;
    const ASRResult r = processor.processWithDualDecodeArbitration(
        manager, {}, 2, 240000, std::nullopt, std::chrono::steady_clock::now(),
        [&](double p) { progress.push_back(p); }, std::nullopt);
    EXPECT_EQ(r.text, speech.text);
    EXPECT_EQ(progress, (std::vector<double>{1.0}));
    EXPECT_TRUE(log.contains("[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) "
                             "B/A=1.0 C/A=1.0 C-agree=1.0 -> A",
                             "ChunkProcessor"));
}

TEST_F(Arbitration, EqualSchedulesKeepA) {
    // Words on every other frame and no pause: every seam stays at its
    // regular position without warm-up, so B and C reuse A's decodes.
    std::vector<PlantedToken> tokens;
    for (std::int64_t f = 0; f < kSixStrides / 1280; f += 2) tokens.emplace_back(100 + (f / 2) % 800, f, 1, 18, kAny);
    tokens.back().context.reset();
    const PlantedSpeech speech = PlantedSpeech::fromTokens(tokens, kSixStrides);
    AsrManager manager(arbitrating(), speakingSet());
    testsupport::LogCapture log;
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(speech.samples, state).text, speech.text);
    const Expected a = expectedFor(speech.tokens, 0, 185, [](const PlantedToken&, std::int64_t) { return true; });
    EXPECT_EQ(a.n, 3 * 93);
    EXPECT_TRUE(log.contains(line(a, a, a, 1.0f, 'A'), "ChunkProcessor")) << line(a, a, a, 1.0f, 'A');
}

TEST_F(Arbitration, RegularSeamsThatHearMoreWordsChooseC) {
    // A pause of 50 frames before each regular seam: A and B move their
    // seams to its start (B without warm-up, the pause being quiet), so their
    // chunks end 50 frames earlier and hear fewer words than C's.
    std::vector<PlantedToken> tokens;
    const std::int64_t frames = kSixStrides / 1280;
    for (std::int64_t f = 0; f < frames; f += 2) {
        const std::int64_t nextSeam = (f / kStrideFrames + 1) * kStrideFrames;
        if (nextSeam < frames && nextSeam - f <= 50) continue;
        tokens.emplace_back(100 + (f / 2) % 800, f, 1, 18, kAny);
    }
    tokens.back().context.reset();
    const PlantedSpeech speech = PlantedSpeech::fromTokens(tokens, kSixStrides);
    {
        const ArrayAudioSampleSource source(speech.samples);
        const ChunkProcessor p(source, kSixStrides);
        const auto a = p.silenceAlignedChunkStarts(239360, 207360, false);
        ASSERT_EQ(a.size(), 6u);
        for (std::size_t k = 1; k < a.size(); ++k) EXPECT_EQ(a[k].start, (162 * static_cast<std::int64_t>(k) - 50) * 1280);
        EXPECT_EQ(p.silenceAlignedChunkStarts(239360, 207360, true), a);
    }
    AsrManager manager(arbitrating(), speakingSet());
    testsupport::LogCapture log;
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(speech.samples, state).text, speech.text);
    auto all = [](const PlantedToken&, std::int64_t) { return true; };
    const Expected a = expectedFor(speech.tokens, -50, 135, all);
    const Expected c = expectedFor(speech.tokens, 0, 185, all);
    EXPECT_GE(static_cast<float>(c.n) / static_cast<float>(a.n), 1.15f);
    EXPECT_TRUE(log.contains(line(a, a, c, 1.0f, 'C'), "ChunkProcessor")) << line(a, a, c, 1.0f, 'C');
}

TEST_F(Arbitration, WarmupThatHearsFewerUnsureWordsChoosesB) {
    // Each seam lands on a two-frame pause right before speech, so B hears a
    // warm-up prefix first. The ten words after the seam follow blank: a
    // decoder that starts at the seam (A, C) hears them, at low confidence;
    // one that heard the warm-up (B) does not, and is more confident.
    std::vector<PlantedToken> tokens;
    const std::int64_t frames = kSixStrides / 1280;
    const std::int64_t blank = AsrModelVersion(AsrModelVersion::ultra).blankId();
    for (std::int64_t f = 0; f < frames; f += 2) {
        const std::int64_t offset = f % kStrideFrames;
        if (f >= kStrideFrames && offset == 0) continue;
        if (f >= kStrideFrames && offset >= 2 && offset <= 20) {
            tokens.emplace_back(100 + (f / 2) % 800, f, 1, 10, offset == 2 ? blank : 100 + ((f - 2) / 2) % 800);
        } else {
            tokens.emplace_back(100 + (f / 2) % 800, f, 1, 18, kAny);
        }
    }
    tokens.back().context.reset();
    const PlantedSpeech speech = PlantedSpeech::fromTokens(tokens, kSixStrides);
    AsrManager manager(arbitrating(), speakingSet());
    testsupport::LogCapture log;
    TdtDecoderState state(2);
    const std::string text = manager.transcribe(speech.samples, state).text;

    auto isChainOf = [](const PlantedToken& t, std::int64_t seam) {
        return t.context != kAny && t.frame >= seam && t.frame <= seam + 20;
    };
    // A (and C, which starts where A does) hears the words of its own seam.
    const Expected a = expectedFor(speech.tokens, 0, 185, [&](const PlantedToken& t, std::int64_t seam) {
        return t.context == kAny || isChainOf(t, seam);
    });
    // B's body is 7 frames shorter, and it hears no chain at all.
    const Expected b =
        expectedFor(speech.tokens, 0, 178, [](const PlantedToken& t, std::int64_t) { return t.context == kAny; });
    EXPECT_EQ(a.n, 3 * 81);
    EXPECT_EQ(b.n, 3 * 70);
    EXPECT_TRUE(log.contains(line(a, b, a, 1.0f, 'B'), "ChunkProcessor")) << line(a, b, a, 1.0f, 'B');
    // B's transcript keeps its other words and lacks the chains after seam 1.
    EXPECT_NE(text.find("w" + std::to_string(100 + (2 * kStrideFrames + 30) / 2 % 800)), std::string::npos);
    EXPECT_EQ(text.find("w" + std::to_string(100 + (2 * kStrideFrames + 4) / 2 % 800)), std::string::npos);
}

TEST_F(Arbitration, AudioAfterAnEarlyLastSeamIsDecoded) {
    // Pauses before the regular seams pull A's last seam 49 frames early;
    // its chunk then ends 22 frames before the audio does. Those frames
    // hold the last words.
    std::vector<PlantedToken> tokens;
    const std::int64_t frames = 2 * kStrideFrames + 160;  // 484
    for (std::int64_t f = 0; f < frames; ++f) {
        const std::int64_t offset = f % kStrideFrames;
        if (offset >= kStrideFrames - 50 && offset <= kStrideFrames - 40) continue;
        if (f % 3 != 0) continue;
        tokens.emplace_back(100 + f % 800, f, 1, 18, kAny);
    }
    tokens.back().context.reset();
    const PlantedSpeech speech = PlantedSpeech::fromTokens(tokens, frames * 1280);
    {
        const ArrayAudioSampleSource source(speech.samples);
        const ChunkProcessor p(source, frames * 1280);
        const auto a = p.silenceAlignedChunkStarts(239360, 207360, false);
        ASSERT_EQ(a.size(), 3u);
        EXPECT_LT(a[2].start + 239360, frames * 1280);
    }
    AsrManager manager(arbitrating(), speakingSet());
    testsupport::LogCapture log;
    std::vector<double> progress;
    const ArrayAudioSampleSource source(speech.samples);
    const ChunkProcessor processor(source, source.sampleCount());
    const ASRResult r = processor.process(manager, std::chrono::steady_clock::now(),
                                          [&](double p) { progress.push_back(p); }, std::nullopt);
    EXPECT_TRUE(log.contains("-> A", "ChunkProcessor"));
    EXPECT_EQ(r.text, speech.text);
    EXPECT_NE(r.text.find("w" + std::to_string(100 + 483 % 800)), std::string::npos);
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_LE(progress.back(), 1.0);
}

TEST_F(Arbitration, DecodeOneChunkHearsItsWarmupWithoutEmittingIt) {
    std::vector<PlantedToken> tokens;
    for (std::int64_t f = 150; f < 240; f += 3) tokens.emplace_back(100 + f, f, 1, 18, kAny);
    tokens.back().context.reset();
    const PlantedSpeech speech = PlantedSpeech::fromTokens(tokens, 1000 * 1280);
    const ArrayAudioSampleSource source(speech.samples);
    const ChunkProcessor p(source, source.sampleCount());
    AsrManager manager(arbitrating(), speakingSet());
    // From frame 162 with 7 frames of warm-up: tokens from 162 on, global frames.
    const auto warm = p.decodeOneChunk(162 * 1280, 1, 239360, 8960, 1000 * 1280, manager, 2, 240000, std::nullopt);
    ASSERT_FALSE(warm.empty());
    EXPECT_EQ(warm.front().timestamp, 162);
    EXPECT_EQ(warm.front().token, 262);
    EXPECT_EQ(warm.back().timestamp, 237);
    // Without warm-up from frame 0: everything up to the window's last frames.
    const auto cold = p.decodeOneChunk(0, 0, 239360, 0, 1000 * 1280, manager, 2, 240000, std::nullopt);
    ASSERT_FALSE(cold.empty());
    EXPECT_EQ(cold.front().timestamp, 150);
    EXPECT_EQ(cold.back().timestamp, 183);  // 186 is the window's last frame
    // A chunk that starts after the end of speech gives nothing.
    EXPECT_TRUE(p.decodeOneChunk(900 * 1280, 5, 239360, 0, 240 * 1280, manager, 2, 240000, std::nullopt).empty());
}
