/*
 * Maintains the streaming memory between chunks: a FIFO of recent frames and a speaker cache of
 * older ones, each with embeddings and predictions. streamingUpdate splits the model's
 * predictions, appends the chunk's core to the FIFO and, on overflow, moves the oldest frames to
 * the cache. Those frames first update the mean silence embedding, which compressSpkcache uses as
 * filler when it cuts an overfull cache back to its best-scored frames. The state belongs to the
 * caller; the updater itself holds only the configuration.
 */
#include "zuruduve/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"
#include "zuruduve/Diarizer/TopScores.hpp"

namespace zuruduve {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Natural logarithm of 2. It shifts the scores so that a speaker at probability 0.5, with the
// others silent, scores 0.
constexpr float kLn2 = 0.6931472f;

// Puts the needed count before the available one, so the message ends in the form "104 > 96".
std::string shortfall(const char* what, std::int64_t needed, std::size_t available) {
    return std::string(what) + std::to_string(needed) + " > " + std::to_string(available);
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config) : config_(std::move(config)) {}

// Zero maps to 0.5. For a very negative input the exponential overflows to infinity and the
// quotient becomes 0, so no special case is needed.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int leftContext,
                                                              int rightContext) const {
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t D = config_.preEncoderDims;
    const std::int64_t S = state.spkcacheLength;
    const std::int64_t F = state.fifoLength;
    const std::int64_t lc = std::max(leftContext, 0);
    const std::int64_t rc = std::max(rightContext, 0);
    if (n < 1 || D < 1) throw SortformerError::invalidState("speaker count and embedding width must be positive");

    // Checks first: nothing below may change the state before they pass.
    if (F > 0 && static_cast<std::int64_t>(preds.size()) < n * (S + F))
        throw SortformerError::insufficientPredsLength(
            shortfall("Not enough predictions for FIFO in streaming update: ", n * (S + F), preds.size()));
    // Frames in the chunk, context included. Removing both contexts leaves the core, the only part
    // that enters the FIFO; a core of zero frames is allowed.
    const std::int64_t C = static_cast<std::int64_t>(chunk.size()) / D;
    const std::int64_t core = C - lc - rc;
    if (core < 0 || static_cast<std::int64_t>(chunk.size()) < (lc + core) * D)
        throw SortformerError::insufficientChunkLength(shortfall(
            "Not enough chunk embeddings for streaming update: ", (lc + std::max<std::int64_t>(core, 0) + rc) * D,
            chunk.size()));
    // Predictions run in the order cache, FIFO, left context, core, right context. With S 10, F 5,
    // lc 1, core 6 and rc 1 the core spans frames 16 to 21 and the right context is frame 22; for
    // 4 speakers, confirmed is values 64 to 87.
    const std::int64_t b = S + F + lc, e = b + core, t = e + rc;
    const auto available = static_cast<std::int64_t>(preds.size());
    if (available < n * t) {
        // Tells the two shortages apart: here the core is covered and only the right context lacks
        // predictions.
        if (available >= n * e)
            throw SortformerError::insufficientPredsLength(
                shortfall("Not enough predictions for tentative predictions in streaming update: ", n * t,
                          preds.size()));
        throw SortformerError::insufficientPredsLength(
            shortfall("Not enough predictions for chunk in streaming update: ", n * e, preds.size()));
    }

    // The model has scored the FIFO frames again in this call, so the new values replace the
    // stored ones.
    if (F > 0) state.fifoPreds = std::vector<float>(preds.begin() + n * S, preds.begin() + n * (S + F));

    StreamingUpdateResult result;
    result.numSpeakers = static_cast<int>(n);
    result.confirmed.assign(preds.begin() + n * b, preds.begin() + n * e);
    result.tentative.assign(preds.begin() + n * e, preds.begin() + n * t);

    // Context frames stay out of the FIFO. The confirmed predictions appended below cover the same
    // core frames, which keeps embeddings and predictions aligned row by row.
    state.fifo.insert(state.fifo.end(), chunk.begin() + lc * D, chunk.begin() + (lc + core) * D);
    state.fifoLength += static_cast<int>(core);
    if (state.fifoPreds) state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());
    else state.fifoPreds = result.confirmed;

    if (state.fifoLength > config_.fifoLen) {
        const std::int64_t fifoLength = state.fifoLength;
        // Pops at least the update period, more if the excess is larger, but not more than there
        // is. With fifoLen 40 and a period of 30, 46 frames pop 30 and leave 16, while 100 frames
        // pop 60 and leave 40.
        const std::int64_t pop =
            std::min<std::int64_t>(fifoLength, std::max<std::int64_t>(config_.spkcacheUpdatePeriod,
                                                                      fifoLength - config_.fifoLen));
        auto& fifoPreds = *state.fifoPreds;
        const auto popEmbs = static_cast<std::size_t>(std::min<std::int64_t>(pop * D, state.fifo.size()));
        const auto popPreds = static_cast<std::size_t>(std::min<std::int64_t>(pop * n, fifoPreds.size()));
        std::vector<float> embs(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(popEmbs));
        std::vector<float> popped(fifoPreds.begin(), fifoPreds.begin() + static_cast<std::ptrdiff_t>(popPreds));
        // Has to run before the compression below, which writes the mean silence embedding into
        // the cache.
        updateSilenceProfile(state, embs, popped, static_cast<int>(pop));
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(popEmbs));
        fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + static_cast<std::ptrdiff_t>(popPreds));
        state.fifoLength -= static_cast<int>(pop);

        state.spkcache.insert(state.spkcache.end(), embs.begin(), embs.end());
        // The cache length before it grows, needed below to take just the old cache frames from
        // preds.
        const std::int64_t s0 = state.spkcacheLength;
        state.spkcacheLength += static_cast<int>(pop);
        if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), popped.begin(), popped.end());
        if (state.spkcacheLength > config_.spkcacheLen) {
            // On the first overflow the cache has no stored predictions yet, so they are taken
            // from this call's output for the old cache frames, followed by the popped ones. From
            // then on they are carried along with the cache instead of being read from preds.
            if (!state.spkcachePreds) {
                std::vector<float> cachePreds(preds.begin(), preds.begin() + n * s0);
                cachePreds.insert(cachePreds.end(), popped.begin(), popped.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpkcache(state);
        }
    }
    return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int frameCount) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    const auto D = static_cast<std::size_t>(config_.preEncoderDims);
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(frameCount, 0)); ++i) {
        float sum = 0.0f;
        for (std::size_t s = 0; s < n && i * n + s < preds.size(); ++s) sum += preds[i * n + s];
        // A frame is silent when its speaker probabilities together stay below the threshold: four
        // times 0.04 gives 0.16, which passes a threshold of 0.2. The negated form also skips a
        // NaN sum, which would otherwise spoil the mean.
        if (!(sum < config_.silenceThreshold)) continue;
        const float c = static_cast<float>(state.silenceFrameCount);
        const std::size_t width = std::min(D, state.meanSilenceEmbedding.size());
        // Running mean without stored history: a mean of 2 over 3 frames and a new value of 6 give
        // (2 * 3 + 6) / 4 = 3. The count rises only after the whole row, so each element uses the
        // same weight.
        for (std::size_t j = 0; j < width && i * D + j < embs.size(); ++j)
            state.meanSilenceEmbedding[j] = (state.meanSilenceEmbedding[j] * c + embs[i * D + j]) / (c + 1.0f);
        state.silenceFrameCount += 1;
    }
}

// Scores all T cached frames, picks L slots and rebuilds embeddings and predictions from them.
// Scores only steer the choice; the kept predictions are the original probabilities.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const int n = config_.numSpeakers;
    const int D = config_.preEncoderDims;
    const int L = config_.spkcacheLen;
    const int Z = std::max(config_.spkcacheSilFramesPerSpk, 0);
    const int T = state.spkcacheLength;
    auto& cachePreds = *state.spkcachePreds;
    cachePreds.resize(static_cast<std::size_t>(T) * static_cast<std::size_t>(n), 0.0f);

    const float q = static_cast<float>(config_.spkcacheQuota());
    // The casts drop the fraction. A quota of 44 with a rate of 0.75 gives 33 frames.
    const int strong = static_cast<int>(config_.strongBoostRate * q);
    const int weak = static_cast<int>(config_.weakBoostRate * q);
    const int minPos = static_cast<int>(config_.minPosScoresRate * q);

    std::vector<float> scores = getLogPredScores(cachePreds, T);
    disableLowScores(cachePreds, scores, T, minPos);
    // Favours the frames past the cache's nominal length, which are the newest: with L 188 and T
    // 332, frames 188 to 331 get the bonus.
    for (int f = std::max(L, 0); f < T; ++f)
        for (int s = 0; s < n; ++s) scores[static_cast<std::size_t>(f) * n + s] += config_.scoresBoostLatest;
    if (n > 0 && T > 0) {
        if (strong > 0) boostTopKScores(scores, T, std::min(strong, T), 2.0f);
        if (weak > 0) boostTopKScores(scores, T, std::min(weak, T), 1.0f);
    }
    // Appends Z rows of infinity, which outrank any finite score and so reserve room for silence
    // for each speaker. Their frame numbers start at T and match no real frame.
    scores.resize(scores.size() + static_cast<std::size_t>(Z) * n, std::numeric_limits<float>::infinity());
    const TopK top = getTopKIndices(scores, T + Z, L);

    std::vector<float> cache(static_cast<std::size_t>(L) * D, 0.0f);
    std::vector<float> newPreds(static_cast<std::size_t>(L) * n, 0.0f);
    const auto& mean = state.meanSilenceEmbedding;
    for (std::size_t j = 0; j < top.indices.size(); ++j) {
        float* row = cache.data() + j * D;
        // A disabled slot holds the mean silence embedding, and its predictions stay zero for all
        // speakers.
        if (top.isDisabled[j]) {
            std::copy_n(mean.begin(), std::min<std::size_t>(D, mean.size()), row);
            continue;
        }
        const auto i = static_cast<std::size_t>(top.indices[j]);
        if (i >= static_cast<std::size_t>(T)) continue;
        for (int c = 0; c < D; ++c)
            if (i * D + c < state.spkcache.size()) row[c] = state.spkcache[i * D + c];
        for (int s = 0; s < n; ++s)
            if (i * n + s < cachePreds.size()) newPreds[j * n + s] = cachePreds[i * n + s];
    }
    // Replaced only now, because the loop still reads the old rows. The length becomes L even if
    // fewer slots were filled; the others remain zero rows.
    state.spkcache = std::move(cache);
    state.spkcacheLength = L;
    state.spkcachePreds = std::move(newPreds);
}

// A score is ln(2p) plus ln(1 - p) of each other speaker, as long as no clamp applies. A lone
// speaker at 0.9 gets about 0.59, but two speakers at 0.9 get about -1.71 each, so overlapped
// speech ranks lower.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int frameCount) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    const float theta = config_.predScoreThreshold;
    const std::size_t count = std::min(preds.size(), static_cast<std::size_t>(std::max(frameCount, 0)) * n);
    std::vector<float> scores(count), logOneMinus(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float p = preds[i];
        // The lower bound theta keeps the logarithm finite for p = 0; the clamp in the next line
        // does the same for p = 1.
        const float a = std::log(std::clamp(p, theta, std::numeric_limits<float>::max()));
        const float b = std::log1p(-std::clamp(p, 0.0f, 1.0f - theta));
        logOneMinus[i] = b;
        scores[i] = a - b + kLn2;
    }
    for (std::size_t f = 0; n > 0 && f < count / n; ++f) {
        float sum = 0.0f;
        for (std::size_t s = 0; s < n; ++s) sum += logOneMinus[f * n + s];
        for (std::size_t s = 0; s < n; ++s) scores[f * n + s] += sum;
    }
    return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              int frameCount, int minPosScores) const {
    // The qualifier is needed: without it the name would find this member function instead of the
    // free one.
    zuruduve::disableLowScores(preds, scores, frameCount, config_.numSpeakers, minPosScores);
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int frameCount, int k,
                                             float scaleFactor) const {
    // The logarithm of 0.5 is negative, so the minus makes this a bonus: about 1.39 for a factor
    // of 2 and 0.69 for a factor of 1.
    boostTopScores(scores, frameCount, config_.numSpeakers, k, -scaleFactor * std::log(0.5f));
}

SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(std::span<const float> scores, int frameCount,
                                                                     int k) const {
    // frameCount includes the appended infinity rows, so returned indices can refer to frames that
    // do not exist in the cache; compressSpkcache tests for that.
    return selectCacheFrames(scores, frameCount, config_.numSpeakers, k, config_.maxIndex,
                             config_.spkcacheSilFramesPerSpk);
}

}  // namespace zuruduve
