/*
 * Merges one model call's output into the streaming memory: the rows of new frames pass from the
 * chunk through the FIFO into the speaker cache, each embedding row paired with a prediction row.
 * The update step validates all sizes, then works out how many frames the FIFO gives up, and
 * either appends them to the cache or rebuilds the cache from old and popped rows together. The
 * rebuild scores every speaker in every frame, adjusts the scores in a fixed order and copies the
 * selected rows. The updater itself holds only configuration and the silence embedding, so all
 * progress lives in the state passed in.
 */
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"

namespace zuruduve {
namespace {

// Marks a speaker's score in a frame as out of the running; adding a finite boost leaves it at
// minus infinity.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kLn2 = 0.6931472f;

// Flat offset of a row. A negative row would wrap to a huge value, so signed lengths are checked
// before they get here.
std::size_t at(std::int64_t row, std::int64_t width) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
}

void require(bool condition, const std::string& what) {
    if (!condition) throw Nemotron3Error::invalidState(what);
}

// Rows [from, to) of a frame-major array, appended to `out`.
void appendRows(std::vector<float>& out, std::span<const float> source, std::int64_t from, std::int64_t to,
                std::int64_t width) {
    out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(at(from, width)),
               source.begin() + static_cast<std::ptrdiff_t>(at(to, width)));
}

}  // namespace

// Validates the member, since the parameter has been moved from. The embedding's length is tested
// only where it is used, so the scoring steps work without it.
Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {
    config_.validate();
}

void Nemotron3StateUpdater::requireSilenceEmbedding() const {
    const auto D = static_cast<std::size_t>(config_.preEncoderDims);
    require(silenceEmbedding_.size() >= D, "the silence embedding holds " + std::to_string(silenceEmbedding_.size()) +
                                               " values, need " + std::to_string(D));
}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings,
                                                   std::int64_t chunkEncLength, std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, std::int64_t lc,
                                                   std::int64_t rc) const {
    const std::int64_t N = config_.numSpeakers, D = config_.preEncoderDims, U = config_.upsampleFactor;
    const std::int64_t W = config_.chunkEncFrames(), cacheLen = config_.spkcacheLen, fifoLen = config_.fifoLen;
    const std::int64_t S = state.spkcacheLength, F = state.fifoLength;

    // Checks first: nothing below may change the state before they pass.
    require(state.spkcache.size() == at(cacheLen, D) && state.spkcachePreds.size() == at(cacheLen, N) &&
                state.fifo.size() == at(fifoLen, D) && state.fifoPreds.size() == at(fifoLen, N),
            "the streaming state does not match the configuration");
    require(S >= 0 && S <= cacheLen && F >= 0 && F <= fifoLen, "cache or FIFO length outside its capacity");
    require(lc >= 0 && rc >= 0 && lc + rc <= W, "contexts of " + std::to_string(lc) + " and " + std::to_string(rc) +
                                                    " frames do not fit a chunk of " + std::to_string(W));
    // Frames that are new in this chunk, without either context. With W = 10, lc = 1 and rc = 1, a
    // full chunk gives min(9, 8) = 8, a short one of 6 frames gives 5, and one no longer than lc
    // gives 0.
    const std::int64_t core = std::min(chunkEncLength > lc ? chunkEncLength - lc : 0, W - lc - rc);
    // Right-context rows come after these and are never read.
    const std::int64_t rows = S + F + lc + core;
    require(predictions.size() >= at(rows, N),
            "predictions hold " + std::to_string(predictions.size()) + " values, need " + std::to_string(at(rows, N)));
    require(highResPredictions.size() >= at(rows * U, N),
            "10 ms predictions hold " + std::to_string(highResPredictions.size()) + " values, need " +
                std::to_string(at(rows * U, N)));
    require(chunkEmbeddings.size() >= at(lc + core, D),
            "chunk embeddings hold " + std::to_string(chunkEmbeddings.size()) + " values, need " +
                std::to_string(at(lc + core, D)));
    requireSilenceEmbedding();

    Nemotron3ChunkResult result;
    result.numSpeakers = N;
    result.frameCount = U * core;
    // With U = 8, S = 10, F = 5, lc = 1 and core = 6, this copies rows 128 to 175, which is 48
    // output frames.
    appendRows(result.probabilities, highResPredictions, U * (S + F + lc), U * rows, N);

    // The FIFO extended by the chunk's core.
    std::vector<float> extEmbs, extPreds;
    extEmbs.reserve(at(F + core, D));
    extPreds.reserve(at(F + core, N));
    appendRows(extEmbs, state.fifo, 0, F, D);
    // The chunk's embeddings start at its left context, while the predictions start at the cache
    // rows, hence the different offsets for the same frames.
    appendRows(extEmbs, chunkEmbeddings, lc, lc + core, D);
    // Frames still in the FIFO take this call's predictions; the values stored in fifoPreds are
    // not read.
    appendRows(extPreds, predictions, S, S + F, N);
    appendRows(extPreds, predictions, S + F + lc, rows, N);
    const std::int64_t L = F + core;
    // Rows leaving the FIFO. A chunk without core frames flushes it whole. Otherwise it pops only
    // on overflow, and then at least a full update period: with fifoLen = 40, F = 36, core = 8 and
    // a period of 20, L is 44, P is 20 and 24 rows stay. P is never below L - fifoLen, so the
    // remainder fits.
    std::int64_t P = 0;
    if (core == 0)
        P = F;
    else if (L > fifoLen)
        P = std::min(std::max(config_.spkcacheUpdatePeriod, L - fifoLen), L);

    // The speaker cache takes what the FIFO pops.
    const std::int64_t X = S + P;
    // A cache that is exactly full is not compressed. After the first compression its length stays
    // at cacheLen, so each later pop compresses again.
    if (X > cacheLen) {
        std::vector<float> embs, preds;
        embs.reserve(at(X, D));
        preds.reserve(at(X, N));
        appendRows(embs, state.spkcache, 0, S, D);
        appendRows(embs, extEmbs, 0, P, D);
        // Compression reorders rows and inserts silence, so from then on the predictions saved
        // with the rows are used. Until then the current call's predictions for the cache rows are
        // taken.
        if (state.spkcacheCompressed)
            appendRows(preds, state.spkcachePreds, 0, S, N);
        else
            appendRows(preds, predictions, 0, S, N);
        appendRows(preds, extPreds, 0, P, N);
        Compressed c = compressSpkcache(embs, preds, X);
        c.cache.resize(at(cacheLen, D), 0.0f);
        c.cachePreds.resize(at(cacheLen, N), 0.0f);
        state.spkcache = std::move(c.cache);
        state.spkcachePreds = std::move(c.cachePreds);
        state.spkcacheLength = cacheLen;
        state.spkcacheCompressed = true;
    } else if (P >= 1) {
        std::copy_n(extEmbs.begin(), at(P, D), state.spkcache.begin() + static_cast<std::ptrdiff_t>(at(S, D)));
        std::copy_n(extPreds.begin(), at(P, N), state.spkcachePreds.begin() + static_cast<std::ptrdiff_t>(at(S, N)));
        state.spkcacheLength = X;
    }

    // Moves the remaining rows to the front and zeroes the rest. The vectors keep their full
    // capacity size, which the next call's check demands.
    std::fill(std::copy(extEmbs.begin() + static_cast<std::ptrdiff_t>(at(P, D)), extEmbs.end(), state.fifo.begin()),
              state.fifo.end(), 0.0f);
    std::fill(std::copy(extPreds.begin() + static_cast<std::ptrdiff_t>(at(P, N)), extPreds.end(),
                        state.fifoPreds.begin()),
              state.fifoPreds.end(), 0.0f);
    state.fifoLength = L - P;
    return result;
}

Nemotron3StateUpdater::Compressed Nemotron3StateUpdater::compressSpkcache(std::span<const float> embs,
                                                                        std::span<const float> preds,
                                                                        std::int64_t T) const {
    const std::int64_t N = config_.numSpeakers, D = config_.preEncoderDims, K = config_.spkcacheLen;
    const std::int64_t sil = config_.spkcacheSilFramesPerSpk;
    // Callable on its own: every row it reads is checked here too.
    requireSilenceEmbedding();
    require(T >= 0 && embs.size() >= at(T, D) && preds.size() >= at(T, N),
            "compression of " + std::to_string(T) + " frames given " + std::to_string(embs.size()) +
                " embedding and " + std::to_string(preds.size()) + " prediction values");
    // Cache rows per speaker after the silence share, with integer division first: K = 100, N = 4
    // and sil = 5 give 20, and a strong rate of 0.75 then makes strongK 15.
    const float quota = static_cast<float>(K / N - sil);
    const auto strongK = static_cast<std::int64_t>(config_.strongBoostRate * quota);
    const auto weakK = static_cast<std::int64_t>(config_.weakBoostRate * quota);
    const auto minPos = static_cast<std::int64_t>(config_.minPosScoresRate * quota);

    std::vector<float> scores = logPredScores(preds, T);
    disableLowScores(preds, scores, T, minPos);
    // Rows from K onward are the newest, as the old cache comes first; for K = 100 and T = 120
    // these are rows 100 to 119.
    if (config_.scoresBoostLatest > 0 && K < T)
        for (std::size_t i = at(K, N); i < at(T, N); ++i)
            if (scores[i] != kNegInf) scores[i] += config_.scoresBoostLatest;
    // The order matters: the weak pass works on scores the strong pass has already raised.
    boostTopKScores(scores, T, strongK, 2.0f);
    boostTopKScores(scores, T, weakK, 1.0f);
    // Adds sil rows per speaker that outrank any finite score. They have no embeddings behind
    // them, so a selected index not flagged as disabled must be below T.
    scores.resize(at(T + sil, N), std::numeric_limits<float>::infinity());
    const TopK top = topKIndices(scores, T + sil, K);

    Compressed out;
    out.cache.assign(at(K, D), 0.0f);
    out.cachePreds.assign(at(K, N), 0.0f);
    for (std::size_t j = 0; j < top.indices.size(); ++j) {
        float* row = out.cache.data() + at(static_cast<std::int64_t>(j), D);
        // A disabled slot gets the silence embedding, and its predictions stay zero.
        if (top.isDisabled[j]) {
            std::copy_n(silenceEmbedding_.begin(), D, row);
            continue;
        }
        const std::int64_t i = top.indices[j];
        std::copy_n(embs.begin() + static_cast<std::ptrdiff_t>(at(i, D)), D, row);
        std::copy_n(preds.begin() + static_cast<std::ptrdiff_t>(at(i, N)), N,
                    out.cachePreds.begin() + static_cast<std::ptrdiff_t>(at(static_cast<std::int64_t>(j), N)));
    }
    return out;
}

// Scores how clearly a frame belongs to one speaker alone: log p of that speaker, plus log(1 - p)
// of the others, plus ln 2. For two speakers at 0.9 and 0.1 and a lower threshold, the scores are
// about 0.48 and -3.91; with both at 0.9, each gets -1.71, so overlap ranks low.
std::vector<float> Nemotron3StateUpdater::logPredScores(std::span<const float> preds, std::int64_t T) const {
    const std::int64_t N = config_.numSpeakers;
    const float theta = config_.predScoreThreshold;
    constexpr float top = std::numeric_limits<float>::max();
    // Takes the shorter of the data and T rows, and treats a negative T as zero, instead of
    // throwing.
    const std::size_t count = std::min(preds.size(), at(std::max<std::int64_t>(T, 0), N));
    std::vector<float> a(count), b(count), scores(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A positive theta keeps the logarithm finite for predictions of exactly 0 or 1.
        a[i] = std::log(std::min(std::max(preds[i], theta), top));
        b[i] = std::log(std::min(std::max(1.0f - preds[i], theta), top));
    }
    for (std::size_t t = 0; t < count / static_cast<std::size_t>(N); ++t) {
        const std::size_t row = t * static_cast<std::size_t>(N);
        float sum = 0.0f;
        for (std::int64_t s = 0; s < N; ++s) sum += b[row + static_cast<std::size_t>(s)];
        for (std::int64_t s = 0; s < N; ++s) {
            const std::size_t i = row + static_cast<std::size_t>(s);
            // Subtracting b[i] removes the speaker's own silence term from the sum over all
            // speakers.
            scores[i] = (sum + (a[i] - b[i])) + kLn2;
        }
    }
    return scores;
}

void Nemotron3StateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                             std::int64_t T, std::int64_t minPos) const {
    // The namespace qualifier is required, because the member of the same name hides the free
    // function.
    zuruduve::disableLowScores(preds, scores, T, config_.numSpeakers, minPos);
}

void Nemotron3StateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t T, std::int64_t k,
                                            float scaleFactor) const {
    // The boost is given in units of ln 2, so a factor of 2 passes about 1.386.
    boostTopScores(scores, T, config_.numSpeakers, k, scaleFactor * kLn2);
}

// T counts the appended silence rows too, so compression passes T + sil.
Nemotron3StateUpdater::TopK Nemotron3StateUpdater::topKIndices(std::span<const float> scores, std::int64_t T,
                                                               std::int64_t k) const {
    return selectCacheFrames(scores, T, config_.numSpeakers, k, config_.maxIndex, config_.spkcacheSilFramesPerSpk);
}

}  // namespace zuruduve
