// Chunk geometry: layouts, chunk starts, speech end and the window each
// chunk reads.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/PlantedSpeech.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"

using namespace zuruduve;
using Decision = ChunkProcessor::ChunkStartDecision;

namespace {

std::vector<float> loud(std::int64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = (i % 2 == 0) ? 0.3f : -0.3f;
    return v;
}

struct Audio {
    explicit Audio(std::vector<float> samples)
        : source(std::move(samples)), processor(source, source.sampleCount()) {}
    ArrayAudioSampleSource source;
    ChunkProcessor processor;
};

}  // namespace

TEST(ChunkLayout, FixedLayoutsWithAndWithoutMelContext) {
    Audio a(std::vector<float>(10, 0.0f));
    EXPECT_EQ(a.processor.chunkLayout(true, AsrModelVersion::v2), (ChunkProcessor::ChunkLayout{238080, 206080, 1280, 0}));
    EXPECT_EQ(a.processor.chunkLayout(false, AsrModelVersion::ultra),
              (ChunkProcessor::ChunkLayout{239360, 207360, 0, 0}));
    EXPECT_EQ(a.processor.strideSamples(239360), 207360);
    EXPECT_EQ(a.processor.strideSamples(238080), 206080);
    // A short chunk overlaps by half of itself at most.
    EXPECT_EQ(a.processor.strideSamples(12800), 6400);
    EXPECT_EQ(a.processor.strideSamples(1280), 1280);
}

TEST(ChunkLayout, WarmupPrefixOnlyWithoutMelContextForTheV3Family) {
    const ArrayAudioSampleSource source(std::vector<float>(10, 0.0f));
    const ChunkProcessor p(source, 10, AppLogger("ChunkProcessor"), 2.0, 1280, 7);
    EXPECT_EQ(p.chunkLayout(false, AsrModelVersion::v3).warmupPrefixSamples, 8960);
    EXPECT_EQ(p.chunkLayout(true, AsrModelVersion::v3).warmupPrefixSamples, 0);
    EXPECT_EQ(p.chunkLayout(false, AsrModelVersion::v2).warmupPrefixSamples, 0);
    EXPECT_EQ(p.chunkLayout(false, std::nullopt).warmupPrefixSamples, 0);
}

TEST(ChunkLayout, ShortAudioAndExactlyTwoStridesOfLoudAudio) {
    const std::int64_t stride = 207360;
    for (std::int64_t n : {std::int64_t{5000}, stride}) {
        Audio a(loud(n));
        EXPECT_EQ(a.processor.regularChunkStarts(stride), (std::vector<Decision>{{0, false}})) << n;
        EXPECT_EQ(a.processor.silenceAlignedChunkStarts(239360, stride, true), (std::vector<Decision>{{0, false}})) << n;
    }
    Audio a(loud(2 * stride));
    const std::vector<Decision> expected{{0, false}, {stride, false}};
    EXPECT_EQ(a.processor.regularChunkStarts(stride), expected);
    // No quiet point anywhere: the regular position itself.
    EXPECT_EQ(a.processor.silenceAlignedChunkStarts(239360, stride, false), expected);
}

TEST(ChunkLayout, SilentAudioMovesEachSeamFiftyFramesEarlier) {
    Audio a(std::vector<float>(3 * 207360, 0.0f));
    const auto starts = a.processor.silenceAlignedChunkStarts(239360, 207360, false);
    EXPECT_EQ(starts, (std::vector<Decision>{{0, false}, {(162 - 50) * 1280, false}, {(324 - 50) * 1280, false}}));
    EXPECT_EQ(a.processor.speechEndSamples(), 3 * 207360);
}

TEST(ChunkLayout, SilenceAlignedStartsLandOnPausesAndKeepTheirOverlap) {
    for (unsigned seed : {1u, 2u, 3u}) {
        auto speech = testsupport::PlantedSpeech::make(16000 * 120, seed);
        Audio a(speech.samples);
        const auto regular = a.processor.regularChunkStarts(207360);
        const auto aligned = a.processor.silenceAlignedChunkStarts(239360, 207360, false);
        ASSERT_EQ(aligned.size(), regular.size());
        for (std::size_t i = 1; i < aligned.size(); ++i) {
            EXPECT_GT(aligned[i].start, aligned[i - 1].start);
            EXPECT_LE(aligned[i].start, aligned[i - 1].start + 239360 - 7680);
            EXPECT_EQ(aligned[i].start % 1280, 0);
            EXPECT_LE(std::llabs(aligned[i].start - regular[i].start), 50 * 1280);
            // Planted words fill whole frames: a quiet seam has no word on
            // either side of it.
            EXPECT_EQ(a.processor.boundaryEnergyScore(aligned[i].start, 1280), 0.0f) << seed << " " << i;
        }
    }
}

TEST(ChunkLayout, WarmupTestAndBoundaryEnergy) {
    std::vector<float> v(20000, 0.0f);
    for (std::size_t i = 5000; i < 5320; ++i) v[i] = 0.1f;
    Audio a(v);
    EXPECT_TRUE(a.processor.shouldUseWarmupPrefix(2000));  // loud within 0.2 s
    EXPECT_FALSE(a.processor.shouldUseWarmupPrefix(6000));
    EXPECT_TRUE(a.processor.shouldUseWarmupPrefix(19000));  // the walk reaches the end
    // A window running past the start is scored over its part inside the audio.
    std::vector<float> w(3000, 0.0f);
    w[0] = 1.0f;
    Audio b(w);
    EXPECT_FLOAT_EQ(b.processor.boundaryEnergyScore(100, 1280), 1.0f / 1380.0f);
    EXPECT_FLOAT_EQ(b.processor.boundaryEnergyScore(2900, 1280), 0.0f);
    EXPECT_FLOAT_EQ(b.processor.boundaryEnergyScore(5000, 1280), 0.0f);
}

TEST(ChunkLayout, SpeechEndIsTheEndOfTheLastLoudBlock) {
    std::vector<float> v(12800, 0.0f);
    for (std::size_t i = 0; i < 1000; ++i) v[i] = 0.1f;
    EXPECT_EQ(Audio(v).processor.speechEndSamples(), 1280);
    // Blocks are aligned to the end: a sound at the start of 12900 samples
    // lies in the short first block [0, 100) or the block [100, 1380).
    std::vector<float> u(12900, 0.0f);
    u[50] = 1.0f;
    EXPECT_EQ(Audio(u).processor.speechEndSamples(), 100);
    EXPECT_EQ(Audio({}).processor.speechEndSamples(), 0);
}

TEST(ChunkLayout, WindowsOfThreeHundredTwentyThousandSamples) {
    Audio a(loud(320000));
    // v3 family: no mel context; the last chunk reaches back to hold nearly a
    // whole chunk ending at the end of speech.
    const auto v3 = a.processor.chunkLayout(false, AsrModelVersion::ultra);
    const auto first = a.processor.chunkWindow(0, {0, false}, v3, 320000, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->readStart, 0);
    EXPECT_EQ(first->readEnd, 239360);
    EXPECT_FALSE(first->isLastChunk);
    EXPECT_EQ(first->decodeFrames(), 187);
    const auto last = a.processor.chunkWindow(1, {207360, false}, v3, 320000, true);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->readStart, 80640);
    EXPECT_EQ(last->readEnd, 320000);
    EXPECT_EQ(last->originFrame(), 63);
    EXPECT_EQ(last->firstOwnFrame, 162);
    EXPECT_TRUE(last->isLastChunk);
    EXPECT_EQ(last->decodeFrames(), 187);

    // v2: one frame of mel context in front of the last chunk. Its window
    // starts a frame before the chunk, and the frame count includes the
    // context frame so that the final frame of the audio is decoded.
    const auto v2 = a.processor.chunkLayout(true, AsrModelVersion::v2);
    const auto head = a.processor.chunkWindow(0, {0, false}, v2, 320000, false);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->readEnd, 238080);
    EXPECT_EQ(head->contextSamples, 0);
    const auto tail = a.processor.chunkWindow(1, {206080, false}, v2, 320000, false);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->readStart, 204800);
    EXPECT_EQ(tail->readEnd, 320000);
    EXPECT_EQ(tail->contextSamples, 1280);
    EXPECT_EQ(tail->originFrame(), 160);
    EXPECT_FALSE(tail->firstOwnFrame);
    EXPECT_EQ(tail->decodeFrames(), 90);  // window frames 0 ... 89, the last one 249 of the audio
    EXPECT_TRUE(tail->isLastChunk);
}

TEST(ChunkLayout, TwoHundredFortyThousandAndOneSamples) {
    Audio a(loud(240001));
    EXPECT_EQ(a.processor.speechEndSamples(), 240001);
    const auto layout = a.processor.chunkLayout(false, AsrModelVersion::ultra);
    const auto starts = a.processor.silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, false);
    ASSERT_EQ(starts, (std::vector<Decision>{{0, false}, {207360, false}}));
    const auto last = a.processor.chunkWindow(1, starts[1], layout, 240001, true);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->readStart, 1280);
    EXPECT_EQ(last->readEnd, 240001);
    EXPECT_EQ(last->readEnd - last->readStart, 238721);
    EXPECT_EQ(last->originFrame(), 1);
    EXPECT_EQ(last->firstOwnFrame, 162);
    EXPECT_TRUE(last->isLastChunk);
}

TEST(ChunkLayout, TheFinalChunkEndsWithTheSpeech) {
    Audio a(loud(500000));
    const auto layout = a.processor.chunkLayout(false, AsrModelVersion::ultra);
    // Speech ends at 480000: the chunk starting at 414720 would reach the end
    // of the audio, so it hears a chunk of audio ending at the speech end. Its
    // shortened body ends before the end of the audio, but nothing after it
    // is decoded, so it is the last chunk.
    const auto w = a.processor.chunkWindow(2, {414720, false}, layout, 480000, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->readEnd, 480000);
    EXPECT_EQ(w->readStart, 414720 - (239360 - 65280));
    EXPECT_EQ(w->firstOwnFrame, 324);
    EXPECT_LT(w->end, 500000);
    EXPECT_TRUE(w->isLastChunk);
    // An earlier chunk that holds the end of speech is the last one too.
    const auto early = a.processor.chunkWindow(0, {0, false}, layout, 100000, true);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->readEnd, 239360);
    EXPECT_TRUE(early->isLastChunk);
    EXPECT_FALSE(a.processor.chunkWindow(0, {0, false}, layout, 300000, true)->isLastChunk);
    // Speech ending before the chunk's start: nothing to decode.
    EXPECT_FALSE(a.processor.chunkWindow(2, {414720, false}, layout, 400000, true));
    // Without trimming the window runs to the end of the audio.
    const auto plain = a.processor.chunkWindow(2, {414720, false}, layout, 400000, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->readStart, 414720);
    EXPECT_EQ(plain->readEnd, 500000);
}
