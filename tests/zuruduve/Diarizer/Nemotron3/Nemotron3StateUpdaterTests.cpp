/*
 * Drives the streaming state update with synthetic rows whose values encode their position, so a
 * frame can be recognised wherever it lands. An update takes a chunk's embeddings plus predictions
 * for the cache, FIFO and chunk rows; it returns the fine-grained predictions of the chunk's core
 * and appends the core to the FIFO. When the FIFO overflows, its oldest frames move to the speaker
 * cache, which is compressed to 264 rows once it outgrows them. Later tests call the scoring steps
 * alone and check that bad input leaves the state as it was.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/Caught.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"

using namespace zuruduve;

namespace {

// A chunk of W = 13 rows with contexts 0 and 4 has a core of 13 - 0 - 4 = 9 frames; at U = 8 fine
// rows per frame that makes the 72 rows expected below.
constexpr std::int64_t N = 8, D = 512, U = 8, W = 13;
const std::vector<float> kSilence(512, -1.0f);

// Rows of `width` values, row r filled with base + r.
std::vector<float> rows(std::int64_t count, std::int64_t width, float base) {
    std::vector<float> v(static_cast<std::size_t>(count * width));
    for (std::int64_t r = 0; r < count; ++r)
        std::fill_n(v.begin() + r * width, width, base + static_cast<float>(r));
    return v;
}

// Predictions where row r favours speaker r % speakers (0.9), others 0.1.
std::vector<float> preds(std::int64_t count, std::int64_t speakers) {
    std::vector<float> v(static_cast<std::size_t>(count * N), 0.1f);
    for (std::int64_t r = 0; r < count; ++r) v[static_cast<std::size_t>(r * N + r % speakers)] = 0.9f;
    return v;
}

// Repeats each prediction row U times, then adds a ramp of up to 0.0999 so neighbouring fine rows
// differ. Without it, output cut at the wrong fine row could still compare equal.
std::vector<float> hires(const std::vector<float>& p) {
    std::vector<float> v;
    for (std::size_t r = 0; r < p.size() / N; ++r)
        for (int k = 0; k < U; ++k) v.insert(v.end(), p.begin() + r * N, p.begin() + (r + 1) * N);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] += 1e-4f * static_cast<float>(i % 1000);
    return v;
}

struct UpdaterTest : ::testing::Test {
    Nemotron3StateUpdater updater{Nemotron3Config::fast, kSilence};
    Nemotron3StreamingState state{Nemotron3Config::fast};

    void fillFifo(std::int64_t frames, float base) {
        const auto e = rows(frames, D, base);
        std::copy(e.begin(), e.end(), state.fifo.begin());
        state.fifoLength = frames;
    }
    void fillCache(std::int64_t frames, float base) {
        const auto e = rows(frames, D, base);
        std::copy(e.begin(), e.end(), state.spkcache.begin());
        state.spkcacheLength = frames;
    }
};

}  // namespace

TEST_F(UpdaterTest, FirstFastChunkFillsTheFifoOnly) {
    const auto p = preds(W, 3);
    const auto h = hires(p);
    const auto r = updater.update(state, rows(W, D, 100), 13, p, h, 0, 4);
    EXPECT_EQ(r.frameCount, 72);
    EXPECT_EQ(r.numSpeakers, 8);
    EXPECT_EQ(r.probabilities, std::vector<float>(h.begin(), h.begin() + 72 * N));
    EXPECT_EQ(state.fifoLength, 9);
    EXPECT_EQ(state.spkcacheLength, 0);
    // Row 8 is the last core frame, 100 + 8. Row 9 would be the first right-context frame, which
    // must not be stored.
    EXPECT_EQ(state.fifo[8 * D], 108.0f);
    EXPECT_EQ(state.fifo[9 * D], 0.0f);
    EXPECT_EQ(std::vector<float>(state.fifoPreds.begin(), state.fifoPreds.begin() + 9 * N),
              std::vector<float>(p.begin(), p.begin() + 9 * N));
}

TEST_F(UpdaterTest, OverflowingFifoPopsTheUpdatePeriod) {
    fillFifo(36, 1);
    const auto p = preds(36 + W, 4);
    const auto r = updater.update(state, rows(W, D, 100), 13, p, hires(p), 0, 4);
    EXPECT_EQ(r.frameCount, 72);
    // L = 45 > 40: P = max(40, 5) = 40.
    EXPECT_EQ(state.fifoLength, 5);
    // All 36 FIFO frames leave first, then the 4 oldest core frames: 36 + 4 = 40. The remaining 45
    // - 40 = 5 move to the front of the FIFO.
    EXPECT_EQ(state.spkcacheLength, 40);
    EXPECT_FALSE(state.spkcacheCompressed);
    EXPECT_EQ(state.spkcache[35 * D], 36.0f);   // last FIFO frame
    EXPECT_EQ(state.spkcache[36 * D], 100.0f);  // first core frame
    EXPECT_EQ(state.fifo[0], 104.0f);           // core frames 4 ..< 9 stay
    EXPECT_EQ(state.fifo[4 * D], 108.0f);
    EXPECT_EQ(state.fifo[5 * D], 0.0f);
    EXPECT_EQ(std::vector<float>(state.spkcachePreds.begin(), state.spkcachePreds.begin() + 36 * N),
              std::vector<float>(p.begin(), p.begin() + 36 * N));
}

TEST_F(UpdaterTest, EmptyCoreMovesTheWholeFifo) {
    fillFifo(7, 1);
    const auto p = preds(7 + W, 2);
    // Two valid rows, both left context, give a core of 2 - 2 - 0 = 0 frames. The FIFO is still
    // flushed, although 7 frames are far below its limit of 40.
    const auto r = updater.update(state, rows(W, D, 100), 2, p, hires(p), 2, 0);
    EXPECT_EQ(r.frameCount, 0);
    EXPECT_TRUE(r.probabilities.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 7);
    EXPECT_EQ(state.spkcache[6 * D], 7.0f);
    for (float v : state.fifo) ASSERT_EQ(v, 0.0f);
}

TEST_F(UpdaterTest, OverflowingCacheIsCompressedPerSpeaker) {
    fillCache(260, 1);
    fillFifo(36, 1000);
    // Again 36 + 9 = 45 makes 40 frames leave the FIFO, so the cache would hold 260 + 40 = 300
    // rows, more than 264. The bases 1, 1000 and 5000 rise with time, which lets the loop below
    // check time order by value.
    const std::int64_t total = 260 + 36 + W;
    const auto p = preds(total, 7);  // speaker 7 never speaks
    updater.update(state, rows(W, D, 5000), 13, p, hires(p), 0, 4);
    EXPECT_EQ(state.spkcacheLength, 264);
    EXPECT_TRUE(state.spkcacheCompressed);
    EXPECT_EQ(state.fifoLength, 5);

    // Blocks in slot order: the speaker's frames in time order, then its silence row.
    int silenceRows = 0;
    std::int64_t block = 0;
    float last = -1;
    for (std::int64_t j = 0; j < 264; ++j) {
        const float v = state.spkcache[static_cast<std::size_t>(j * D)];
        const float* pr = state.spkcachePreds.data() + j * N;
        if (v == -1.0f) {
            ++silenceRows;
            for (int s = 0; s < N; ++s) ASSERT_EQ(pr[s], 0.0f);
            ++block;
            last = -1;
            continue;
        }
        // The strongest stored prediction names the speaker of the row, and it has to match the
        // block being walked. A silence row closes the block and restarts the time check.
        const auto speaker = std::max_element(pr, pr + N) - pr;
        ASSERT_EQ(speaker, block) << j;
        ASSERT_GT(v, last) << j;
        last = v;
    }
    EXPECT_EQ(silenceRows, 8);
    EXPECT_EQ(block, 8);
    EXPECT_EQ(state.spkcache[263 * D], -1.0f);  // speaker 7: its silence row only
    EXPECT_EQ(state.spkcache[262 * D], -1.0f);

    // Later compressions score the stored cache predictions.
    const auto before = state.spkcachePreds;
    fillFifo(36, 2000);
    const auto q = preds(264 + 36 + W, 3);
    updater.update(state, rows(W, D, 6000), 13, q, hires(q), 0, 4);
    EXPECT_NE(state.spkcachePreds, before);
    EXPECT_EQ(state.spkcacheLength, 264);
}

TEST_F(UpdaterTest, TiesGoToTheEarlierRow) {
    // Minus infinity stands for a disabled score. Column 0 has equal scores in rows 1 and 3, so
    // the tie rule decides which one gets the single boost of ln 2 = 0.6931.
    std::vector<float> scores(4 * N, -std::numeric_limits<float>::infinity());
    scores[1 * N] = 2.0f;
    scores[3 * N] = 2.0f;
    updater.boostTopKScores(scores, 4, 1, 1.0f);
    EXPECT_FLOAT_EQ(scores[1 * N], 2.0f + 0.6931472f);
    EXPECT_FLOAT_EQ(scores[3 * N], 2.0f);
    const auto top = updater.topKIndices(scores, 4, 3);
    // Three slots are asked for but two finite scores exist; the result still has three entries,
    // and the flags tell which ones to ignore.
    ASSERT_EQ(top.indices.size(), 3u);
    EXPECT_EQ(top.indices[0], 1);
    EXPECT_FALSE(top.isDisabled[0]);
    EXPECT_EQ(top.indices[1], 0);  // the row-3 score; T' - 1 is a silence row: disabled
    EXPECT_TRUE(top.isDisabled[1]);
    EXPECT_TRUE(top.isDisabled[2]);  // nothing left but -inf
}

TEST_F(UpdaterTest, LogScoresAndLowScoreDisabling) {
    std::vector<float> p(2 * N, 0.1f);
    p[0] = 0.9f;
    auto scores = updater.logPredScores(p, 2);
    // Both p and 1 - p are floored at 0.25: for p = 0.9 the complement 0.1 becomes 0.25, for p =
    // 0.1 the probability itself does. The expected scores are about -0.150 and -2.712.
    const float b0 = std::log(0.25f), bo = std::log(0.9f);
    const float sum = b0 + 7 * bo;
    EXPECT_NEAR(scores[0], sum + (std::log(0.9f) - b0) + 0.6931472f, 1e-5f);
    EXPECT_NEAR(scores[1], sum + (std::log(0.25f) - bo) + 0.6931472f, 1e-5f);
    updater.disableLowScores(p, scores, 2, 16);
    EXPECT_TRUE(std::isfinite(scores[0]));
    for (std::size_t i = 1; i < scores.size(); ++i) EXPECT_EQ(scores[i], -std::numeric_limits<float>::infinity());
}

TEST_F(UpdaterTest, ShortOutputsFailBeforeTheStateChanges) {
    fillFifo(10, 1);
    const Nemotron3StreamingState before = state;
    const auto p = preds(10 + W, 3);
    const auto h = hires(p);
    const auto e = rows(W, D, 100);
    // The first three rows each drop 5 frames from one input; the context rows ask for 10 + 4 = 14
    // of 13 rows, or for a negative count.
    struct Case {
        const char* what;
        std::vector<float> preds, hires, embs;
        std::int64_t lc, rc;
    } cases[] = {
        {"predictions", std::vector<float>(p.begin(), p.end() - 5 * N), h, e, 0, 4},
        {"10 ms predictions", p, std::vector<float>(h.begin(), h.end() - 5 * U * N), e, 0, 4},
        {"embeddings", p, h, std::vector<float>(e.begin(), e.end() - 5 * D), 0, 4},
        {"contexts", p, h, e, 10, 4},
        {"negative context", p, h, e, -1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto err = testsupport::caught<Nemotron3Error>(
            [&] { updater.update(state, c.embs, 13, c.preds, c.hires, c.lc, c.rc); });
        EXPECT_EQ(err.kind(), Nemotron3Error::Kind::invalidState);
        // One state serves all cases, so validation has to finish before the first write.
        EXPECT_EQ(state, before);
    }
    // The FIFO would reach 10 + 9 = 19 frames, so this update needs no compression and no silence
    // row, yet the 100-value silence embedding is refused.
    const Nemotron3StateUpdater noSilence(Nemotron3Config::fast, std::vector<float>(100));
    EXPECT_THROW(noSilence.update(state, e, 13, p, h, 0, 4), Nemotron3Error);
    EXPECT_EQ(state, before);
}

TEST_F(UpdaterTest, CompressionCalledDirectlyChecksItsInputs) {
    constexpr std::int64_t T = 300;
    const auto e = rows(T, D, 1);
    const auto p = preds(T, 7);
    EXPECT_EQ(updater.compressSpkcache(e, p, T).cache.size(), static_cast<std::size_t>(264 * D));
    // A silence embedding shorter than one row would be read past its end.
    const Nemotron3StateUpdater shortSilence(Nemotron3Config::fast, std::vector<float>(100, -1.0f));
    struct Case {
        const char* what;
        const Nemotron3StateUpdater* updater;
        // These spans view e and p, which live until the end of the test; the short ones lack
        // exactly one row.
        std::span<const float> embs, preds;
        std::int64_t frames;
    } cases[] = {
        {"silence embedding", &shortSilence, e, p, T},
        {"embeddings", &updater, std::span<const float>(e).first((T - 1) * D), p, T},
        {"predictions", &updater, e, std::span<const float>(p).first((T - 1) * N), T},
        {"frame count", &updater, e, p, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto err = testsupport::caught<Nemotron3Error>([&] { c.updater->compressSpkcache(c.embs, c.preds, c.frames); });
        EXPECT_EQ(err.kind(), Nemotron3Error::Kind::invalidState);
    }
}
