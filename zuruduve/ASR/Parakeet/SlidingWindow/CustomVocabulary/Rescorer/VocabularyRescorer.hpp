#pragma once
// Replaces misrecognised transcript words by custom-vocabulary terms when the
// CTC acoustic evidence and the string similarity agree: "deploy to cooper
// net ease now" becomes "deploy to Kubernetes now" when the CTC model hears
// "kubernetes" better than "cooper net ease" in that stretch of audio.
//
// Besides the rescoring passes this type holds the text operations they use:
// the normalisation before any comparison, the similarity score, the
// normalised forms of terms, the carrying over of an initial capital, and
// the placing of transcript words at UTF-8 byte ranges of the transcript.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/IndexRange.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class BKTree;
class CtcTokenizer;
struct VocabularyRescorerTestAccess;

class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds;
        int referenceTokenCount;
        std::int64_t shortTermCbwTaperPivot;
        float shortTermCbwTaperExponent;
        float spotterRescueMinSimilarity;
        float spotterRescueMultiWordMinSimilarity;
        bool spotterRescueEnabled;

        Config(bool useAdaptiveThresholds, int referenceTokenCount, std::int64_t shortTermCbwTaperPivot,
               float shortTermCbwTaperExponent, float spotterRescueMinSimilarity,
               float spotterRescueMultiWordMinSimilarity, bool spotterRescueEnabled)
            : useAdaptiveThresholds(useAdaptiveThresholds), referenceTokenCount(referenceTokenCount),
              shortTermCbwTaperPivot(shortTermCbwTaperPivot), shortTermCbwTaperExponent(shortTermCbwTaperExponent),
              spotterRescueMinSimilarity(spotterRescueMinSimilarity),
              spotterRescueMultiWordMinSimilarity(spotterRescueMultiWordMinSimilarity),
              spotterRescueEnabled(spotterRescueEnabled) {}
        bool operator==(const Config&) const = default;

        // Built once, on first use, from the LIRRA_* variables.
        static const Config& defaultConfig();

        // The boost for a term of `tokenCount` CTC tokens: tapered below the
        // pivot, raised logarithmically above the reference count.
        float adaptiveCbw(float baseCbw, int tokenCount) const;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
        bool operator==(const RescoringResult&) const = default;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
        std::vector<std::string> detectedTerms;
        bool operator==(const RescoreOutput&) const = default;
    };

    class CandidateOrigin {
    public:
        enum Case { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
        constexpr CandidateOrigin(Case c) noexcept : value_(c) {}
        constexpr operator Case() const noexcept { return value_; }
        std::string rawValue() const;
        static std::optional<CandidateOrigin> fromRawValue(std::string_view raw);
        static const std::array<CandidateOrigin, 4>& allCases();

    private:
        Case value_;
    };

    class LegacyApplicationOutcome {
    public:
        enum Case { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };
        constexpr LegacyApplicationOutcome(Case c) noexcept : value_(c) {}
        constexpr operator Case() const noexcept { return value_; }
        std::string rawValue() const;
        static std::optional<LegacyApplicationOutcome> fromRawValue(std::string_view raw);
        static const std::array<LegacyApplicationOutcome, 4>& allCases();

    private:
        Case value_;
    };

    struct CandidateEvidence {
        int candidateID;
        CandidateOrigin origin;
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        IndexRange wordRange;
        std::optional<IndexRange> tokenRange;
        std::optional<IndexRange> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        bool comparisonPassed;
        LegacyApplicationOutcome legacyOutcome;
        std::string reason;
        bool operator==(const CandidateEvidence&) const = default;
    };

    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;
        bool operator==(const CandidateEvidenceOutput&) const = default;
    };

    // A transcript word rebuilt from recognised tokens.
    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        // Token indices of the word; absent when skipped tokens interrupted it.
        std::optional<IndexRange> tokenRange;
        bool operator==(const WordTiming&) const = default;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity;
        int spanLength;
    };

    struct CTCMatchCandidate {
        CandidateOrigin origin;
        std::string originalPhrase;
        std::string vocabTerm;
        std::optional<std::string> matchedAlias;
        std::vector<int> vocabTokens;
        float similarity;
        int spanLength;
        std::vector<int> spanIndices;
        std::optional<IndexRange> tokenRange;
        double spanStartTime;
        double spanEndTime;
    };

    struct CTCMatchResult {
        bool shouldReplace;
        bool comparisonWasPerformed;
        float originalScore;
        float boostedVocabScore;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        std::optional<int> candidateID;
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity;
    };

    struct ReplacementArbitration {
        std::vector<PendingReplacement> accepted;
        std::set<int> rejectedCandidateIDs;
    };

    struct CandidateEvidenceCollector {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<std::optional<IndexRange>> baseWordUTF8Ranges;
        std::vector<CandidateEvidence> candidates;
    };

    struct ModifiedWord {
        std::string word;
        double startTime;
        double endTime;
    };

    struct NearestWord {
        int index;
        double delta;
    };

    // Loads the CTC tokenizer from `ctcModelDirectory` (or the default CTC
    // model folder); its errors are thrown unchanged.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    const AppLogger& logger() const { return logger_; }
    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
    bool debugMode() const { return debugMode_; }
    bool useBKTree() const { return useBKTree_; }
    const std::shared_ptr<const BKTree>& bkTree() const { return bkTree_; }
    int bkTreeMaxDistance() const { return bkTreeMaxDistance_; }
    const Config& config() const { return config_; }

    // Groups subword tokens into words; "<blank>", "<pad>" and empty tokens
    // are skipped.
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

    // Rescoring of one transcript (the term-centric pass, or the word-centric
    // one when useBKTree is set).
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    // The same pass, reporting every candidate that reached the acoustic comparison.
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity) const;
    // The pass over word timings built beforehand (what the boosting session runs).
    RescoreOutput rescore(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                          const CtcLogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                          float minSimilarity) const;

    // ---- Candidate matching
    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity,
                                                          std::optional<float> searchFloor = std::nullopt) const;

    // ---- CTC match evaluation
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbMatrix& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
    float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                float currentSimilarity, float minSimilarity) const;

    // ---- Spotter rescue, arbitration and finalisation
    static const platform::system::KeyedStringSet& stopwords();
    static const platform::system::KeyedStringSet& multiWordStopwords();
    static std::optional<IndexRange> tokenRange(const std::vector<int>& indices,
                                                const std::vector<WordTiming>& wordTimings);
    static std::optional<int> recordCandidateEvidence(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                                                      CandidateEvidenceCollector* candidateEvidence);
    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
                                          double frameDuration, float cbw, double marginSeconds,
                                          const platform::system::KeyedStringSet& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const;
    std::vector<int> wordIndices(const std::vector<WordTiming>& words, double start, double end,
                                 double fallbackRadius) const;
    static std::optional<NearestWord> nearestWord(const std::vector<WordTiming>& words, double center);
    static ReplacementArbitration arbitratePendingReplacements(const std::vector<PendingReplacement>& pending,
                                                               const std::set<int>& occupiedIndices);
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates, const std::set<int>& appliedCandidateIDs);
    // Applies the arbitration's winners to `modifiedWords`. The text is the
    // non-empty words joined by single spaces, except that once a
    // replacement is made and the replaced spans can be found in
    // `transcript`, the transcript is kept outside them.
    RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                       std::vector<ModifiedWord>& modifiedWords, std::set<int>& replacedIndices,
                                       std::vector<RescoringResult>& replacements,
                                       CandidateEvidenceCollector* candidateEvidence,
                                       const std::string& transcript = {}) const;

    // One written form of a term: the canonical text or one alias, normalised.
    struct NormalizedForm {
        std::string normalized;  // never empty
        int wordCount = 0;       // non-empty pieces of `normalized` split at spaces
        std::optional<std::string> matchedAlias;  // the alias as listed; absent for the canonical form

        bool operator==(const NormalizedForm&) const = default;
        struct Hash {
            std::size_t operator()(const NormalizedForm& f) const;
        };
    };

    // Lower-cases, keeps letters, marks, numbers, "'" and "-", turns runs of
    // space, tab and line feed into one space and drops everything else.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 - edit distance / longer length over the lower-cased characters; 1 for
    // two empty strings.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // The distinct non-empty normalised forms, canonical first.
    static std::vector<NormalizedForm> normalizedForms(std::string_view canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    // The forms of a term with the aliases of every vocabulary entry that
    // spells the same term (ignoring case) pooled in.
    static std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term,
                                                            const std::vector<CustomVocabularyTerm>& vocabulary);
    // Every normalised term text and alias of the vocabulary.
    static platform::system::KeyedStringSet buildVocabularyNormalizedSet(
        const std::vector<CustomVocabularyTerm>& vocabulary);

    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const {
        return buildNormalizedForms(term, vocabulary_.terms);
    }
    platform::system::KeyedStringSet buildVocabularyNormalizedSet() const {
        return buildVocabularyNormalizedSet(vocabulary_.terms);
    }

    // Gives `replacement` an initial capital when `original` starts with one
    // and `replacement` starts in lower case.
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);

    // The byte range of each base word's lexical core in `baseText` (quotes
    // and sentence punctuation peeled off), when the words cover the text in
    // exactly one way with only non-word characters between them; otherwise
    // every entry is absent.
    static std::vector<std::optional<IndexRange>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                            const std::vector<std::string>& baseWords);
    // The part of `text` between two UTF-8 offsets that lie on character
    // boundaries; a view into `text`.
    static std::optional<std::string_view> substring(std::string_view text, IndexRange utf8Range);

private:
    friend struct VocabularyRescorerTestAccess;

    struct Characters;
    struct StopwordDecision {
        bool shouldSkip;
        float adjustedMinSimilarity;
    };

    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config);

    static bool isSafeLexicalBoundary(std::string_view character);
    static std::optional<IndexRange> lexicalUTF8Range(IndexRange characterRange, const Characters& text);
    static std::string nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                  bool comparisonPassed);

    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    StopwordDecision checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                        const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                        float currentSimilarity) const;
    // Builds, evaluates and records one proposal; appends it when approved.
    void evaluateProposal(CandidateOrigin origin, const std::vector<WordTiming>& wordTimings, int first, int length,
                          const CustomVocabularyTerm& term, const std::vector<int>& tokens,
                          std::optional<std::string> matchedAlias, float similarity, const CtcLogProbMatrix& logProbs,
                          double frameDuration, float cbw, double marginSeconds,
                          std::vector<PendingReplacement>& pendingReplacements,
                          CandidateEvidenceCollector* candidateEvidence) const;
    void debug(const std::string& line) const;

    AppLogger logger_;
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = false;
    std::shared_ptr<const BKTree> bkTree_;
    int bkTreeMaxDistance_ = 3;
    Config config_;
};

// True when a subword token starts a word: it begins with "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view token);
// The token without its first character when that is a word-start marker.
std::string stripWordBoundaryPrefix(std::string_view token);

}  // namespace zuruduve
