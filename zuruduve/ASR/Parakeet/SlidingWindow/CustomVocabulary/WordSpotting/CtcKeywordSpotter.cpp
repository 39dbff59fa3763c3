/*
 * Turns audio or a ready log-probability matrix into timed keyword detections. The public spotting
 * calls differ in where the matrix comes from and whether it is handed back, but they share one
 * loop that aligns the vocabulary's terms one by one and appends the hits. A separate path scores
 * a single token sequence inside a frame window, and the softmax helpers turn raw model scores
 * into the log-probabilities that the alignment expects. The spotting calls are const and pass
 * their results by value or through an output vector.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

namespace zuruduve {

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : logger_("CtcKeywordSpotter"),
      models_(std::move(models)),
      blankId_(blankId),
      temperature_(ContextBiasingConstants::ctcTemperature),
      blankBias_(ContextBiasingConstants::blankBias) {}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Exactly 240000 samples, 15 s at 16 kHz, still fit one window; one sample more takes the
    // chunked run.
    CtcLogProbResult computed = audioSamples.size() > static_cast<std::size_t>(maxModelSamples_)
                                    ? computeLogProbsChunked(audioSamples)
                                    : computeWithStagedModels(audioSamples);
    if (computed.logProbs.empty()) return {};
    SpotKeywordsResult result;
    // Terms are aligned and frames counted before the matrix is moved into the result, since it
    // must not be read after the move.
    spotTerms(computed.logProbs, computed.frameDuration, customVocabulary, minScore, result.detections);
    result.totalFrames = static_cast<int>(computed.logProbs.size());
    result.frameDuration = computed.frameDuration;
    result.logProbs = std::move(computed.logProbs);
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    CtcLogProbMatrix logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    spotTerms(logProbs, frameDuration, customVocabulary, minScore, result.detections);
    // The frame count has to be taken before the next line moves the matrix away.
    result.totalFrames = static_cast<int>(logProbs.size());
    result.logProbs = std::move(logProbs);
    result.frameDuration = frameDuration;
    return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::detectionsFromLogProbs(
    const CtcLogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    if (!logProbs.empty()) spotTerms(logProbs, frameDuration, customVocabulary, minScore, detections);
    return detections;
}

// Appends detections in vocabulary order, and by start frame within a term, so the combined list
// is not sorted by time.
void CtcKeywordSpotter::spotTerms(const CtcLogProbMatrix& logProbs, double frameDuration,
                                  const CustomVocabularyContext& customVocabulary, std::optional<float> minScore,
                                  std::vector<KeywordDetection>& detections) const {
    const int totalFrames = static_cast<int>(logProbs.size());
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // Length is counted in graphemes, not bytes, so an accented letter counts once. Terms
        // below the minimum are skipped without any alignment.
        if (static_cast<std::int64_t>(platform::system::unicode::graphemeCount(term.text())) <
            customVocabulary.minTermLength)
            continue;
        const std::vector<int>* tokens = term.spottingTokenIds();
        if (tokens == nullptr) continue;
        const int n = static_cast<int>(tokens->size());
        // A caller's threshold is lowered for long terms: two tokens past the baseline subtract
        // the per-token relaxation twice, and terms at or below the baseline subtract nothing.
        // Wildcards count towards this length. Without a caller's threshold the default applies
        // unrelaxed.
        const float floor = minScore ? *minScore - static_cast<float>(std::max(0, n - ContextBiasingConstants::baselineTokenCountForThreshold)) *
                                                       ContextBiasingConstants::thresholdRelaxationPerToken
                                     : ContextBiasingConstants::defaultMinSpotterScore;
        for (const auto& d : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, floor, true, blankId_)) {
            // Frame indices become seconds by multiplication: with 0.08 s frames, 25-30 gives 2.0
            // to 2.4 s. The end time is where the first frame after the match begins.
            detections.emplace_back(term, d.score, totalFrames, d.startFrame, d.endFrame,
                                    static_cast<double>(d.startFrame) * frameDuration,
                                    static_cast<double>(d.endFrame) * frameDuration);
            if (debugMode_)
                logger_.debug("Spotted '" + term.text() + "' score " + std::to_string(d.score) + " frames " +
                              std::to_string(d.startFrame) + "-" + std::to_string(d.endFrame));
        }
    }
}

// Aligns on the window alone and returns the best end row, without applying a threshold. The
// caller has to judge the score.
CtcKeywordSpotter::ConstrainedMatch CtcKeywordSpotter::ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs,
                                                                              const std::vector<int>& keywordTokens,
                                                                              int searchStartFrame,
                                                                              int searchEndFrame) const {
    const int T = static_cast<int>(logProbs.size());
    const int lo = std::max(0, searchStartFrame);
    const int hi = std::min(searchEndFrame, T);
    const int N = static_cast<int>(keywordTokens.size());
    constexpr float negInf = -std::numeric_limits<float>::infinity();
    // An empty keyword, an empty window or one with fewer frames than symbols yields minus
    // infinity and an empty range at the clamped start.
    if (N == 0 || hi <= lo) return {negInf, lo, lo};
    const int W = hi - lo;
    if (W < N) return {negInf, lo, lo};
    const auto tables = CtcDPAlgorithm::fillDPTable(logProbs, static_cast<std::size_t>(lo),
                                                    static_cast<std::size_t>(hi), keywordTokens, blankId_);
    float best = CtcDPAlgorithm::NEG;
    int row = 0;
    for (int k = N; k <= W; ++k) {
        // Being strict, this keeps the earliest of equal end rows. If no row can complete the
        // keyword, row stays 0, whose last column is NEG; the result is then a huge negative but
        // finite score with an empty range at lo, so testing for infinity alone does not detect
        // every failure.
        if (tables.dpAt(k, N) > best) {
            best = tables.dpAt(k, N);
            row = k;
        }
    }
    const int count = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    const float value = tables.dpAt(row, N);
    const float score = count == 0 ? value : value / static_cast<float>(count);
    // Table frames count from the window start, so lo is added back: with lo 100, a backtrack of 4
    // means frame 104.
    return {score, lo + tables.backtrackAt(row, N), lo + tables.lastMatchAt(row, N)};
}

CtcLogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                                    float blankBias) {
    CtcLogProbMatrix out;
    out.reserve(rawLogits.size());
    for (const auto& frame : rawLogits) {
        std::vector<float> normalised = logSoftmax(frame, temperature);
        // The bias is taken off after normalising, so it changes the blank alone: -0.5 with a bias
        // of 1 becomes -1.5. The frame's probabilities then no longer sum to one. A blank id
        // outside the frame leaves it untouched.
        if (blankBias != 0 && blankId >= 0 && static_cast<std::size_t>(blankId) < normalised.size())
            normalised[static_cast<std::size_t>(blankId)] -= blankBias;
        out.push_back(std::move(normalised));
    }
    return out;
}

std::vector<float> CtcKeywordSpotter::logSoftmax(const std::vector<float>& frame, float temperature) {
    // An empty frame has no maximum to dereference below, so it is returned as it is.
    if (frame.empty()) return {};
    std::vector<float> x = frame;
    if (temperature != 1.0f)
        for (float& v : x) v /= temperature;
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and, for finite
    // input, the sum is at least 1. For {1000, 1000} the sum is 2 and both entries become about
    // -0.693, where exp(1000) would overflow a float.
    const float m = *std::max_element(x.begin(), x.end());
    float s = 0;
    for (float v : x) s += std::exp(v - m);
    const float logSum = std::log(s);
    for (float& v : x) v = (v - m) - logSum;
    return x;
}

}  // namespace zuruduve
