/*
 * Runs the streaming state updater on small hand-built inputs and checks the cache, FIFO and
 * predictions it leaves behind. Embeddings hold recognisable numbers, so a test can tell from a
 * value which frame landed in a row. The streaming tests feed chunk after chunk through one state,
 * where new frames enter the FIFO and the oldest move on to the speaker cache, which is compressed
 * once it would pass 188 frames. The remaining tests call single steps such as scoring, top-K
 * selection and compression with numbers that can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerStateUpdater.hpp"

using namespace zuruduve;

namespace {

// Score of a position that may not be chosen; it loses to every finite score.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Drives the updater like the streaming diarizer: chunk k has left context
// 1 after the first, a core of 6 and right context 7; embeddings carry the
// absolute frame number in column 0 and 1 in column 1.
struct Stream {
    // Members are initialised in order of declaration, so config has to stay above the updater and
    // the state that are built from it.
    SortformerConfig config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater{config};
    SortformerStreamingState state{config};
    // The fixed seed gives the same sequence of draws on each run, so a failure can be repeated.
    std::mt19937 rng{5};
    int chunks = 0;
    int coreFramesSeen = 0;

    // Builds one chunk with random predictions and passes it to the updater, which changes the
    // state in place. The first chunk has 13 rows (0 + 6 + 7), later ones 14 (1 + 6 + 7).
    StreamingUpdateResult next() {
        const int D = config.preEncoderDims, n = config.numSpeakers;
        const int lc = chunks > 0 ? 1 : 0, rc = 7, core = 6;
        const int C = lc + core + rc;
        std::vector<float> chunk(static_cast<std::size_t>(C * D), 0.0f);
        for (int f = 0; f < C; ++f) {
            // For the second chunk, coreFramesSeen is 6 and lc is 1, so the rows carry 5 to 18:
            // frame 5 is context already seen, 6 to 11 are the core and 12 to 18 the right
            // context.
            chunk[static_cast<std::size_t>(f * D)] = static_cast<float>(coreFramesSeen - lc + f);
            chunk[static_cast<std::size_t>(f * D + 1)] = 1.0f;
        }
        std::uniform_real_distribution<float> u(0, 1);
        // Predictions cover the cache, the FIFO and the chunk, in frames times speakers. The
        // lengths must be read before the update, because the update changes them. With an empty
        // cache and 18 FIFO frames this gives (0 + 18 + 14) * 4 = 128 values.
        std::vector<float> preds(static_cast<std::size_t>((state.spkcacheLength + state.fifoLength + C) * n));
        for (auto& p : preds) p = u(rng);
        auto r = updater.streamingUpdate(state, chunk, preds, lc, rc);
        ++chunks;
        // Advances by the core only, so the right context of this chunk comes round again as core
        // frames of later ones.
        coreFramesSeen += core;
        return r;
    }
};

// Rows of a compressed cache: per speaker its frames (in cache order), then
// the silence rows; empty positions at the end.
void expectSpeakerBlocks(const SortformerStreamingState& s, const SortformerConfig& c) {
    const int n = c.numSpeakers, D = c.preEncoderDims, Z = c.spkcacheSilFramesPerSpk;
    // These fatal checks come first because the code below indexes both arrays up to spkcacheLen
    // without further bounds checks. A failure leaves only this helper; the calling test carries
    // on.
    ASSERT_EQ(s.spkcacheLength, c.spkcacheLen);
    ASSERT_EQ(s.spkcache.size(), static_cast<std::size_t>(c.spkcacheLen * D));
    ASSERT_TRUE(s.spkcachePreds);
    const auto& p = *s.spkcachePreds;
    // A row counts as silence only if all its predictions are exactly zero and its embedding
    // equals the silence mean bit for bit. Exact comparison works because such rows are expected
    // to be copies of the mean, not results of new arithmetic.
    auto silent = [&](int row) {
        for (int k = 0; k < n; ++k)
            if (p[static_cast<std::size_t>(row * n + k)] != 0.0f) return false;
        for (int j = 0; j < D; ++j)
            if (s.spkcache[static_cast<std::size_t>(row * D + j)] != s.meanSilenceEmbedding[static_cast<std::size_t>(j)])
                return false;
        return true;
    };
    // One cursor walks the whole cache, so each speaker's block has to begin where the silence
    // rows of the speaker before it end.
    int row = 0;
    for (int spk = 0; spk < n; ++spk) {
        int kept = 0;
        // The first silence row ends a speaker's block, so the walk relies on silence rows lying
        // between speakers.
        while (row < c.spkcacheLen && !silent(row)) {
            // Every kept frame must be speech of the speaker whose block it is in, which also
            // catches blocks in the wrong order.
            EXPECT_GT(p[static_cast<std::size_t>(row * n + spk)], 0.5f) << "row " << row << " speaker " << spk;
            // A real frame of the stream (column 1 marks them), not a silence row.
            EXPECT_EQ(s.spkcache[static_cast<std::size_t>(row * D + 1)], 1.0f) << "row " << row;
            ++kept;
            ++row;
        }
        // Random predictions give each speaker plenty of speech, so an empty block would mean that
        // a speaker was dropped.
        EXPECT_GT(kept, 0);
        EXPECT_LE(kept, c.spkcacheQuota() + 100);
        // Testing row against the length first keeps silent() from reading past the end when the
        // blocks take more room than expected.
        for (int z = 0; z < Z; ++z, ++row) EXPECT_TRUE(row < c.spkcacheLen && silent(row)) << "speaker " << spk;
    }
    for (; row < c.spkcacheLen; ++row) EXPECT_TRUE(silent(row)) << "trailing row " << row;
}

}  // namespace

// With no left context, the 6 core frames become confirmed and enter the FIFO, while the 7
// right-context frames stay tentative and are not stored.
TEST(SortformerStateUpdater, FirstChunkFillsTheFifo) {
    Stream s;
    const auto r = s.next();
    EXPECT_EQ(r.confirmedFrameCount(), 6);
    EXPECT_EQ(r.tentativeFrameCount(), 7);
    EXPECT_EQ(s.state.fifoLength, 6);
    EXPECT_EQ(s.state.fifo.size(), 6u * 512);
    EXPECT_EQ(s.state.fifo[0], 0.0f);
    // Row 5 carries frame number 5, so the core was stored from its first frame and in order.
    EXPECT_EQ(s.state.fifo[5 * 512], 5.0f);
    ASSERT_TRUE(s.state.fifoPreds);
    EXPECT_EQ(*s.state.fifoPreds, r.confirmed);
    EXPECT_EQ(s.state.spkcacheLength, 0);
}

// Six chunks leave 36 frames in the FIFO. The seventh would make 42, over the capacity of 40, so
// 31 move to the cache and 11 stay.
TEST(SortformerStateUpdater, SeventhChunkMovesThirtyOneFramesAndCompressionKeepsSpeakerBlocks) {
    Stream s;
    for (int k = 0; k < 6; ++k) s.next();
    EXPECT_EQ(s.state.fifoLength, 36);
    EXPECT_EQ(s.state.spkcacheLength, 0);
    s.next();
    EXPECT_EQ(s.state.fifoLength, 11);
    EXPECT_EQ(s.state.spkcacheLength, 31);
    // Cached predictions do not exist until the cache is first compressed.
    EXPECT_FALSE(s.state.spkcachePreds);
    EXPECT_EQ(s.state.spkcache[0], 0.0f);
    EXPECT_EQ(s.state.fifo[0], 31.0f);  // the oldest frames moved
    int compressions = 0;
    for (int k = 0; k < 60; ++k) {
        const int before = s.state.spkcacheLength;
        s.next();
        EXPECT_LE(s.state.spkcacheLength, 188);
        EXPECT_LE(s.state.fifoLength, 40);
        // Another 31 frames do not fit once more than 157 are cached: six moves give 186, and 186
        // + 31 = 217 is over 188, so compression has to bring the cache back to exactly 188.
        if (s.state.spkcachePreds && s.state.spkcacheLength == 188 && before + 31 > 188) {
            ++compressions;
            expectSpeakerBlocks(s.state, s.config);
        }
    }
    EXPECT_GT(compressions, 3);
}

// 40 old frames and 50 new ones make 90. Moving the usual 31 would leave 59 in the FIFO, so the
// move has to grow to 50 to get back to 40.
TEST(SortformerStateUpdater, AFarOverfullFifoMovesEverythingBeyondItsCapacity) {
    const auto c = SortformerConfig::defaultConfig();
    SortformerStateUpdater u(c);
    SortformerStreamingState st(c);
    st.fifo.assign(40u * 512, 0.5f);
    st.fifoLength = 40;
    st.fifoPreds = std::vector<float>(160, 0.9f);
    const std::vector<float> chunk(50u * 512, 0.25f);
    const std::vector<float> preds((40 + 50) * 4, 0.9f);
    // Both contexts are zero, so all 50 chunk frames are core and are confirmed.
    const auto r = u.streamingUpdate(st, chunk, preds, 0, 0);
    EXPECT_EQ(r.confirmedFrameCount(), 50);
    EXPECT_EQ(st.spkcacheLength, 50);
    EXPECT_EQ(st.fifoLength, 40);
    EXPECT_EQ(st.fifo.size(), 40u * 512);
    // The old FIFO holds 0.5 and the chunk 0.25, so the value shows where a cached row came from.
    EXPECT_EQ(st.spkcache[0], 0.5f);
    EXPECT_EQ(st.spkcache[49 * 512], 0.25f);  // ten chunk frames followed the old FIFO
    EXPECT_EQ(st.fifoPreds->size(), 160u);
}

// Each failing call has to throw before it changes anything. The same state is used for all cases,
// so a partial change would also upset the lengths expected by the next one.
TEST(SortformerStateUpdater, FailedChecksLeaveTheStateUntouched) {
    Stream s;
    for (int k = 0; k < 3; ++k) s.next();
    const auto before = s.state;
    const std::vector<float> chunk(14u * 512, 0.0f);
    // After three chunks the FIFO holds 18 frames. With 4 speakers the limits are 18 * 4 = 72 for
    // the FIFO, 72 + 7 * 4 = 100 with left context and core, and 100 + 7 * 4 = 128 with the right
    // context. Each length passes the earlier checks and fails at the next.
    struct Case {
        std::size_t preds;
        std::string text;
    } cases[] = {
        {10, "Insufficient preds length: Not enough predictions for FIFO in streaming update: 72 > 10"},
        {80, "Insufficient preds length: Not enough predictions for chunk in streaming update: 100 > 80"},
        {120, "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 128 > 120"},
    };
    for (const auto& k : cases) {
        try {
            s.updater.streamingUpdate(s.state, chunk, std::vector<float>(k.preds, 0.9f), 1, 7);
            // Reached only when nothing was thrown.
            FAIL() << k.preds;
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), SortformerError::Kind::insufficientPredsLength);
            EXPECT_EQ(std::string(e.what()), k.text);
        }
        EXPECT_EQ(*s.state.fifoPreds, *before.fifoPreds);
        EXPECT_EQ(s.state.fifo, before.fifo);
        EXPECT_EQ(s.state.fifoLength, before.fifoLength);
    }
    // A chunk shorter than its contexts.
    EXPECT_THROW(s.updater.streamingUpdate(s.state, std::vector<float>(5u * 512), std::vector<float>(400), 1, 7),
                 SortformerError);
    EXPECT_EQ(*s.state.fifoPreds, *before.fifoPreds);
}

TEST(SortformerStateUpdater, SilenceMeanTakesOnlyFramesStrictlyBelowTheThreshold) {
    auto c = SortformerConfig::defaultConfig();
    // Two dimensions keep the mean easy to work out by hand.
    c.preEncoderDims = 2;
    SortformerStateUpdater u(c);
    SortformerStreamingState st(c);
    const std::vector<float> embs{1, 2, 3, 4, 5, 6};
    // Four values per frame, with sums of 0.2, 0.19 and 0.1. The first frame sits on the limit and
    // is left out, so the mean is taken over (3, 4) and (5, 6), giving (4, 5).
    const std::vector<float> preds{0.2f, 0, 0, 0, 0.1f, 0.05f, 0.04f, 0, 0.1f, 0, 0, 0};
    u.updateSilenceProfile(st, embs, preds, 3);
    EXPECT_EQ(st.silenceFrameCount, 2);
    EXPECT_FLOAT_EQ(st.meanSilenceEmbedding[0], 4.0f);
    EXPECT_FLOAT_EQ(st.meanSilenceEmbedding[1], 5.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A sum containing NaN compares false with any threshold, so the frame is not counted and
    // cannot spoil the mean.
    u.updateSilenceProfile(st, std::vector<float>{9, 9}, std::vector<float>{nan, 0, 0, 0}, 1);
    EXPECT_EQ(st.silenceFrameCount, 2);
}

TEST(SortformerStateUpdater, TiesFavourEarlierFramesAndLowerSpeakers) {
    auto c = SortformerConfig::defaultConfig();
    c.numSpeakers = 2;
    c.spkcacheSilFramesPerSpk = 0;
    SortformerStateUpdater u(c);
    // frame-major, 3 frames x 2 speakers
    std::vector<float> scores{1, 1, 1, 0.5f, kNegInf, 1};
    // Boosts the single best frame of each speaker by ln 2 times the factor 1.0, so a winning 1
    // becomes about 1.693.
    u.boostTopKScores(scores, 3, 1, 1.0f);
    const float ln2 = std::log(2.0f);
    EXPECT_FLOAT_EQ(scores[0], 1 + ln2);  // speaker 0: frames 0 and 1 tie, frame 0 wins
    EXPECT_FLOAT_EQ(scores[2], 1);
    EXPECT_FLOAT_EQ(scores[1], 1 + ln2);  // speaker 1: frames 0 and 2 tie
    EXPECT_FLOAT_EQ(scores[5], 1);
    // A disabled score has to stay disabled whatever is added to it.
    EXPECT_EQ(scores[4], kNegInf);

    const std::vector<float> equal{2, 2, 0, 0};
    const auto top = u.getTopKIndices(equal, 2, 1);
    ASSERT_EQ(top.indices.size(), 1u);
    EXPECT_EQ(top.indices[0], 0);  // speaker 0's frame 0 (flat index 0) beats speaker 1's (flat 2)
    EXPECT_FALSE(top.isDisabled[0]);

    EXPECT_TRUE(u.getTopKIndices(equal, 2, 0).indices.empty());
    // More positions than usable scores: the rest are disabled and sorted last.
    const std::vector<float> sparse{kNegInf, 3, kNegInf, kNegInf};
    // The one usable score is speaker 1's at frame 0, flat index 1 * 2 + 0 = 2, which maps back to
    // frame 0. Disabled positions also report frame 0, so only isDisabled tells them apart.
    const auto few = u.getTopKIndices(sparse, 2, 3);
    EXPECT_EQ(few.indices, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(few.isDisabled, (std::vector<bool>{false, true, true}));
}

TEST(SortformerStateUpdater, EmptySlotMarkStaysAboveEveryRealIndex) {
    auto c = SortformerConfig::defaultConfig();
    c.maxIndex = 5;  // smaller than the flat indices of 10 frames x 4 speakers
    c.spkcacheSilFramesPerSpk = 0;
    SortformerStateUpdater u(c);
    std::vector<float> scores(40, kNegInf);
    scores[5 * 4 + 0] = 1.0f;  // speaker 0, frame 5: flat index 5
    scores[9 * 4 + 3] = 2.0f;  // speaker 3, frame 9: flat index 39
    // Flat index 39 is 3 * 10 + 9, so it comes back as frame 9. Results follow flat index and not
    // score, which puts frame 5 first although it scores lower. Both indices reach or pass
    // maxIndex and must still not be taken for empty slots.
    const auto top = u.getTopKIndices(scores, 10, 4);
    EXPECT_EQ(top.indices, (std::vector<std::int64_t>{5, 9, 0, 0}));
    EXPECT_EQ(top.isDisabled, (std::vector<bool>{false, false, true, true}));
}

TEST(SortformerStateUpdater, ScoresAndLowScoreRemoval) {
    auto c = SortformerConfig::defaultConfig();
    c.numSpeakers = 2;
    SortformerStateUpdater u(c);
    const std::vector<float> preds{0.9f, 0.1f, 0.6f, 0.3f};
    const auto s = u.getLogPredScores(preds, 2);
    // Expected score for two speakers: the log odds of p plus the log chance that each speaker is
    // silent, plus ln 2. The floor of 0.25 keeps the logs finite. For 0.9 against 0.1 the two ln
    // 0.25 terms cancel, leaving 2 * ln 0.9 + ln 2, about 0.48.
    auto score = [](float p, float other) {
        const float th = 0.25f;
        return std::log(std::max(p, th)) - std::log(std::max(1 - p, th)) + std::log(std::max(1 - p, th)) +
               std::log(std::max(1 - other, th)) + std::log(2.0f);
    };
    EXPECT_NEAR(s[0], score(0.9f, 0.1f), 1e-5);
    EXPECT_NEAR(s[1], score(0.1f, 0.9f), 1e-5);
    EXPECT_NEAR(s[2], score(0.6f, 0.3f), 1e-5);
    auto scores = s;
    u.disableLowScores(preds, scores, 2, 1);
    // Speaker 1's predictions are 0.1 and 0.3, neither of them speech, so both of its scores are
    // disabled.
    EXPECT_EQ(scores[1], kNegInf);
    EXPECT_EQ(scores[3], kNegInf);
    EXPECT_GT(scores[0], 0.0f);
    const auto sig = SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 100.0f});
    EXPECT_FLOAT_EQ(sig[0], 0.5f);
    // exp(-100) is far too small to change 1 in float, so the result rounds to exactly 1.
    EXPECT_FLOAT_EQ(sig[1], 1.0f);
}

TEST(SortformerStateUpdater, ASpeakerThatNeverSpeaksKeepsOnlyItsSilenceRows) {
    auto c = SortformerConfig::defaultConfig();
    SortformerStateUpdater u(c);
    SortformerStreamingState st(c);
    // 200 frames are more than the 188 the cache keeps, so the compression has frames to drop.
    const int T = 200, D = 512;
    st.spkcacheLength = T;
    st.spkcache.assign(static_cast<std::size_t>(T * D), 0.0f);
    st.spkcachePreds = std::vector<float>(static_cast<std::size_t>(T * 4), 0.0f);
    for (int f = 0; f < T; ++f) {
        // Frame values start at 1, so no real frame can be mistaken for the silence mean of -1 set
        // below.
        st.spkcache[static_cast<std::size_t>(f * D)] = static_cast<float>(f + 1);
        (*st.spkcachePreds)[static_cast<std::size_t>(f * 4)] = f % 2 ? 0.9f : 0.1f;  // only speaker 0 speaks
    }
    st.meanSilenceEmbedding.assign(D, -1.0f);
    u.compressSpkcache(st);
    ASSERT_EQ(st.spkcacheLength, 188);
    const auto& p = *st.spkcachePreds;
    int speech = 0, silence = 0;
    for (int r = 0; r < 188; ++r) {
        if (p[static_cast<std::size_t>(r * 4)] > 0.5f) {
            ++speech;
            EXPECT_EQ(silence, 0) << "speaker 0's rows come first";
        } else {
            ++silence;
            // Rows that are not speech must hold the silence mean; one of the 0.1 frames chosen as
            // filler would show its frame number here.
            EXPECT_EQ(st.spkcache[static_cast<std::size_t>(r * D)], -1.0f);
        }
    }
    EXPECT_EQ(speech, 100);  // all of speaker 0's 100 speech frames fit
    // What speaker 0 leaves free is filled with silence: 188 - 100 = 88.
    EXPECT_EQ(silence, 88);
}
