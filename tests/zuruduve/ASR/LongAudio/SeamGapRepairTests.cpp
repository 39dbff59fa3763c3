// Seam-gap repair: loud gaps between neighbouring tokens are decoded again,
// quiet ones are not.
#include <gtest/gtest.h>

#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/LongAudio/LongAudioSets.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"

using namespace zuruduve;
using longaudiotest::configWith;
using longaudiotest::speakingSet;
using testsupport::PlantedSpeech;
using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;
using Token = ChunkProcessor::Token;
using TokenList = ChunkProcessor::TokenList;

namespace {

constexpr std::int64_t kAnyContext = SyntheticParakeet::anyContext;

// Blocks of 1280 samples with the given RMS each (a square wave).
std::vector<float> blocks(const std::vector<float>& levels, std::int64_t tail = 0) {
    std::vector<float> v;
    for (float level : levels)
        for (int i = 0; i < 1280; ++i) v.push_back(i % 2 == 0 ? level : -level);
    v.resize(v.size() + static_cast<std::size_t>(tail), 0.5f);
    return v;
}

std::vector<std::int64_t> ids(const TokenList& list) {
    std::vector<std::int64_t> out;
    for (const auto& t : list) out.push_back(t.token);
    return out;
}

class SeamGapRepair : public ::testing::Test {
protected:
    testsupport::ScopedEnvironment delay_{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};

    // Decodes the gaps of `list` over planted tokens in 20 s of audio.
    TokenList repair(const std::vector<PlantedToken>& planted, const TokenList& list,
                     std::int64_t samples = 320000) {
        const PlantedSpeech speech = PlantedSpeech::fromTokens(planted, samples);
        const ArrayAudioSampleSource source(speech.samples);
        const ChunkProcessor processor(source, samples);
        const auto vocabulary = manager_.vocabulary();
        const auto safe = ChunkProcessor::spliceSafeTokenIds(*vocabulary);
        return processor.repairSeamGaps(list, manager_, 2, 240000, 1.5, processor.adaptiveSpeechRmsThreshold(),
                                        &*safe, *vocabulary, std::nullopt);
    }

    AsrManager manager_{configWith(1), speakingSet()};
};

}  // namespace

TEST_F(SeamGapRepair, AdaptiveThresholdFollowsTheLoudBlocks) {
    struct Case {
        std::vector<float> levels;
        float threshold;
    };
    const std::vector<Case> cases{
        {{0, 0, 0}, 0.008f},           // silence
        {{0.1f, 0.1f, 0.1f}, 0.008f},  // capped
        {{0.001f, 0.001f}, 0.0005f},   // floored
        {{0.02f}, 0.006f},
        {{0, 0, 0, 0.02f}, 0.006f},               // silent blocks are not counted
        {{0.01f, 0.01f, 0.01f, 0.02f}, 0.006f},   // index 3 of 4
        {{0.01f, 0.01f, 0.02f, 0.02f, 0.02f}, 0.006f},
    };
    for (const Case& c : cases) {
        const auto samples = blocks(c.levels, 700);  // a loud tail shorter than a block is ignored
        const ArrayAudioSampleSource source(samples);
        const ChunkProcessor processor(source, source.sampleCount());
        EXPECT_NEAR(processor.adaptiveSpeechRmsThreshold(), c.threshold, 1e-6f) << c.levels.size();
    }
}

TEST_F(SeamGapRepair, SpeechLikeSecondsCountsBlocksLouderThanTheThreshold) {
    const auto samples = blocks({0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.01f, 0.0f, 0.0f});
    const ArrayAudioSampleSource source(samples);
    const ChunkProcessor processor(source, source.sampleCount());
    EXPECT_NEAR(processor.speechLikeSeconds(0, 9 * 1280, 0.05f), 0.48, 1e-12);
    EXPECT_NEAR(processor.speechLikeSeconds(0, 9 * 1280, 0.005f), 0.56, 1e-12);
    // Only whole blocks from `from` up to `to` count.
    EXPECT_NEAR(processor.speechLikeSeconds(0, 7 * 1280 - 1, 0.005f), 0.48, 1e-12);
    EXPECT_NEAR(processor.speechLikeSeconds(1280, 9 * 1280, 0.005f), 0.48, 1e-12);
    EXPECT_NEAR(processor.speechLikeSeconds(0, 9 * 1280, 0.2f), 0.0, 1e-12);
}

TEST_F(SeamGapRepair, ALoudGapIsDecodedAndItsWordsInserted) {
    // A token of duration 0 at frame 100 and one at 130: the gap runs from
    // frame 101 to 130 and holds eight words (0.64 s of speech).
    std::vector<PlantedToken> planted{{400, 100, 1, 18, kAnyContext}, {401, 130, 1, 18, kAnyContext}};
    for (int k = 0; k < 8; ++k) planted.emplace_back(500 + k, 103 + 3 * k, 1, 17, kAnyContext);
    testsupport::LogCapture log;
    const TokenList out = repair(planted, {{400, 100, 0.9f, 0}, {401, 130, 0.9f, 1}});
    EXPECT_EQ(ids(out), (std::vector<std::int64_t>{400, 500, 501, 502, 503, 504, 505, 506, 507, 401}));
    EXPECT_EQ(out[1], (Token{500, 103, SyntheticParakeet::probability(17), 1}));
    EXPECT_TRUE(log.contains("Seam-gap repair: recovered 8 tokens in 8.08s\u201310.40s gap", "ChunkProcessor"));
}

TEST_F(SeamGapRepair, GapsShorterThanTheMinimumOrWithTooLittleSpeechAreLeft) {
    // 17 frames (101 to 118) with seven words: too short. 18 frames: decoded.
    std::vector<PlantedToken> planted{{400, 100, 1, 18, kAnyContext}};
    for (int k = 0; k < 7; ++k) planted.emplace_back(500 + k, 102 + 2 * k, 1, 17, kAnyContext);
    auto withEnd = [&](std::int64_t frame) {
        auto p = planted;
        p.emplace_back(401, frame, 1, 18, kAnyContext);
        return p;
    };
    const TokenList shortGap{{400, 100, 0.9f, 1}, {401, 118, 0.9f, 1}};
    EXPECT_EQ(repair(withEnd(118), shortGap), shortGap);
    const TokenList longGap{{400, 100, 0.9f, 1}, {401, 119, 0.9f, 1}};
    EXPECT_EQ(repair(withEnd(119), longGap).size(), 9u);
    // Six loud frames (0.48 s) in a long gap are not speech enough.
    auto six = planted;
    six.pop_back();
    six.emplace_back(401, 140, 1, 18, kAnyContext);
    const TokenList sixWords{{400, 100, 0.9f, 1}, {401, 140, 0.9f, 1}};
    EXPECT_EQ(repair(six, sixWords), sixWords);
}

TEST_F(SeamGapRepair, ARepeatOfTheWordBeforeTheGapIsNotInsertedAgain) {
    for (const auto& [frame, kept] : {std::pair<std::int64_t, bool>{106, false}, {107, true}}) {
        std::vector<PlantedToken> planted{{400, 100, 1, 18, kAnyContext}, {400, frame, 1, 18, kAnyContext}, {401, 140, 1, 18, kAnyContext}};
        for (int k = 0; k < 8; ++k) planted.emplace_back(500 + k, 110 + 2 * k, 1, 17, kAnyContext);
        const TokenList out = repair(planted, {{400, 100, 0.9f, 1}, {401, 140, 0.9f, 1}});
        EXPECT_EQ(out.size(), kept ? 11u : 10u) << frame;
        EXPECT_EQ(out[1].token, kept ? 400 : 500) << frame;
    }
}

TEST_F(SeamGapRepair, TokensAtTheEdgesOfTheGapAreNotInserted) {
    // Words at the gap start (101) and at its end less one (129) are outside.
    std::vector<PlantedToken> planted{{400, 100, 1, 18, kAnyContext}, {600, 101, 1, 18, kAnyContext},
                                      {601, 129, 1, 18, kAnyContext}, {401, 130, 1, 18, kAnyContext}};
    for (int k = 0; k < 8; ++k) planted.emplace_back(500 + k, 104 + 2 * k, 1, 17, kAnyContext);
    const TokenList out = repair(planted, {{400, 100, 0.9f, 0}, {401, 130, 0.9f, 1}});
    EXPECT_EQ(ids(out), (std::vector<std::int64_t>{400, 500, 501, 502, 503, 504, 505, 506, 507, 401}));
}

TEST_F(SeamGapRepair, ASilentGapIsNeverDecoded) {
    testsupport::LogCapture log;
    const TokenList list{{400, 100, 0.9f, 1}, {401, 160, 0.9f, 1}};
    EXPECT_EQ(repair({{400, 100, 1, 18, kAnyContext}, {401, 160, 1, 18, kAnyContext}}, list), list);
    EXPECT_FALSE(log.contains("Seam-gap repair"));
}

namespace {

// A minute of words every three frames, with or without a stretch (frames
// 170 to 194, around the first seam) that the chunk decodes cannot hear: its
// first word follows blank, so only a decoder that starts right before it
// emits it, and the rest chain from it.
PlantedSpeech minuteWithSeamStretch(bool stretch) {
    std::vector<PlantedToken> tokens;
    const std::int64_t frames = 960000 / 1280;
    for (std::int64_t f = 2; f < frames; f += 3) {
        if (f >= 169 && f <= 196) continue;
        tokens.emplace_back(100 + f % 700, f, 1, 18, kAnyContext);
    }
    tokens.back().context.reset();  // the final word follows the one before it
    if (stretch) {
        std::int64_t context = AsrModelVersion(AsrModelVersion::ultra).blankId();
        for (std::int64_t f = 170; f <= 194; f += 2) {
            const std::int64_t id = 800 + f;
            tokens.emplace_back(id, f, 1, 19, context);
            context = id;
        }
    }
    return PlantedSpeech::fromTokens(tokens, 960000);
}

}  // namespace

TEST_F(SeamGapRepair, SpeechLostAtASeamIsRecoveredInTheTranscript) {
    const PlantedSpeech speech = minuteWithSeamStretch(true);
    AsrManager manager(configWith(4), speakingSet());
    testsupport::LogCapture log;
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(speech.samples, state).text, speech.text);
    EXPECT_TRUE(log.contains("Seam-gap repair: recovered 13 tokens in 13.44s\u201315.76s gap", "ChunkProcessor"));

    // Without the repair the stretch is missing.
    AsrManager plain(configWith(4, false), speakingSet());
    TdtDecoderState other(2);
    const std::string text = plain.transcribe(speech.samples, other).text;
    EXPECT_EQ(text.find("w970"), std::string::npos);
    EXPECT_EQ(text, minuteWithSeamStretch(false).text);
}

TEST_F(SeamGapRepair, APauseAtASeamIsLeftAlone) {
    const PlantedSpeech speech = minuteWithSeamStretch(false);
    AsrManager manager(configWith(4), speakingSet());
    testsupport::LogCapture log;
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(speech.samples, state).text, speech.text);
    EXPECT_FALSE(log.contains("Seam-gap repair"));
}
