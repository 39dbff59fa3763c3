// CTC match evaluation: a candidate replacement is decided by how well the
// term's tokens and the transcript's own tokens fit the span's audio.
#include <cmath>
#include <limits>

#include "platform/system/NumberFormat.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace zuruduve {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Turns infinities and NaN into nullopt, so the optional score fields of a result hold only finite
// numbers.
std::optional<float> finite(float v) { return std::isfinite(v) ? std::optional<float>(v) : std::nullopt; }

std::string f2(double v) { return platform::system::formatPrintf("%.2f", v); }

// Leading spaces are skipped. A phrase that is empty or all spaces is returned unchanged.
std::string firstWord(const std::string& phrase) {
    std::size_t i = 0;
    while (i < phrase.size() && phrase[i] == ' ') ++i;
    if (i == phrase.size()) return phrase;
    std::size_t j = i;
    while (j < phrase.size() && phrase[j] != ' ') ++j;
    return phrase.substr(i, j - i);
}

}  // namespace

// Scores the term and the original phrase over the same frames, adds the adaptive boost to the
// term's score, and recommends replacement only if the term then scores strictly higher.
// frameDuration must not be zero, as the times are divided by it.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbMatrix& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
    const int frames = static_cast<int>(logProbs.size());
    // Divisions truncate to whole frames. With 0.08 s frames and a 0.5 s margin, the margin is 6
    // frames, and a span of 2.05 to 2.45 s becomes frames 25 - 6 = 19 to 30 + 6 = 36, clamped to
    // the matrix.
    const int marginFrames = static_cast<int>(marginSeconds / frameDuration);
    const int startFrame = std::max(0, static_cast<int>(candidate.spanStartTime / frameDuration) - marginFrames);
    const int endFrame = std::min(frames, static_cast<int>(candidate.spanEndTime / frameDuration) + marginFrames);
    auto score = [&](const std::vector<int>& tokens) {
        return spotter_.ctcWordSpotConstrained(logProbs, tokens, startFrame, endFrame).score;
    };

    float vocabScore = score(candidate.vocabTokens);
    // Points at whichever token list wins, since the boost depends on that list's length. Both
    // lists outlive the pointer.
    const std::vector<int>* bestTokens = &candidate.vocabTokens;

    // Leaves both flags false, so no replacement is recommended. vocabScore is captured by
    // reference, so a later call reports the better of the two term scores, without boost.
    auto unavailable = [&](const char* reason) {
        return CTCMatchResult{false, false, kNegInf, vocabScore, finite(vocabScore), std::nullopt, std::nullopt,
                              candidate.vocabTerm, reason};
    };
    if (!ctcTokenizer_) {
        debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        return unavailable("No tokenizer available");
    }

    const std::vector<int> alt = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    bool altWon = false;
    // An identical encoding would only repeat the same scoring pass.
    if (!alt.empty() && alt != candidate.vocabTokens) {
        const float altScore = score(alt);
        // The comparison is strict, so a tie keeps the stored tokens.
        if (altScore > vocabScore) {
            vocabScore = altScore;
            bestTokens = &alt;
            altWon = true;
        }
    }

    const std::vector<int> origTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (origTokens.empty()) {
        debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return unavailable("Empty tokens for original phrase");
    }

    const float originalScore = score(origTokens);
    const int tokenCount = static_cast<int>(bestTokens->size());
    const float boost = config_.adaptiveCbw(cbw, tokenCount);
    const float boosted = vocabScore + boost;
    // With the original at -5.0, the term at -6.5 and a boost of 2.0, the term reaches -4.5 and
    // wins. Equal scores keep the original, also when both are negative infinity.
    const bool shouldReplace = originalScore < boosted;
    // Only the first word of the phrase serves as the capitalization model, even for a longer
    // span.
    const std::string replacement = preserveCapitalization(firstWord(candidate.originalPhrase), candidate.vocabTerm);
    const std::string prefix = candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC";
    // nonNumericComparisonReason recognises this text by its spaced comparison sign, so the two
    // must change together. Scores are rounded to two decimals, so close ones can print as equal.
    const std::string reason = prefix + ": '" + candidate.vocabTerm + "'=" + f2(boosted) + " " +
                               (shouldReplace ? ">" : "<=") + " '" + candidate.originalPhrase + "'=" + f2(originalScore);

    // Checked here as well as in debug, to avoid formatting these long lines when they would be
    // dropped.
    if (debugMode_) {
        debug("  '" + candidate.originalPhrase + "' vs '" + candidate.vocabTerm + "' (sim=" + f2(candidate.similarity) +
              ", span=" + std::to_string(candidate.spanLength) + ") at " + f2(candidate.spanStartTime) + "-" +
              f2(candidate.spanEndTime) + "s, frames " + std::to_string(startFrame) + "-" + std::to_string(endFrame));
        debug("    vocab=" + f2(vocabScore) + " (" + (altWon ? "unmarked" : "stored") + " tokens, " +
              std::to_string(tokenCount) + ") + boost " + f2(boost) + " (base " + f2(cbw) + ") = " + f2(boosted) +
              ", original=" + f2(originalScore) + " -> " + (shouldReplace ? "REPLACE" : "KEEP"));
    }
    // The plain score fields may be infinite, while the optional ones beside them are then empty.
    return CTCMatchResult{shouldReplace,       true,           originalScore, boosted, finite(vocabScore),
                          finite(originalScore), finite(boost), replacement,   reason};
}

// Returns the similarity threshold to use for this pair, raised when the word is both short in
// itself and short relative to the term. Three characters against nine give a ratio of 0.33. An
// empty term cannot give a ratio below the limit, so minSimilarity stands.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
    const auto wordLength = platform::system::unicode::graphemeCount(normalizedWord);
    const float ratio = static_cast<float>(wordLength) /
                        static_cast<float>(platform::system::unicode::graphemeCount(vocabTerm));
    if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
        wordLength <= static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength)) {
        // Taking the maximum means this rule can raise a stricter caller's threshold but never
        // lower it.
        const float result = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
        // Logged only if the word would have passed the old threshold. The returned value does not
        // depend on currentSimilarity.
        if (currentSimilarity >= minSimilarity)
            debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + f2(ratio) + "), raising threshold to " +
                  f2(result));
        return result;
    }
    return minSimilarity;
}

// Replaces a reason that contains scores with a sentence free of numbers. Reasons without a
// comparison sign, such as "No tokenizer available", pass through unchanged.
std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                           bool comparisonPassed) {
    if (legacyReason.find(" > ") == std::string::npos && legacyReason.find(" <= ") == std::string::npos)
        return legacyReason;
    // Tested before the outcome, so comparisonPassed is ignored when no comparison took place.
    if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") +
           ": one or more finite diagnostic scores were unavailable";
}

}  // namespace zuruduve
