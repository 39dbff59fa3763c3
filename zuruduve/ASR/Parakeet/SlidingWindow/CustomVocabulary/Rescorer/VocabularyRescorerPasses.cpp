// Constrained CTC rescoring: the term-centric pass (the default) scans the
// transcript for spans that resemble each term; the word-centric pass asks
// candidate matching which terms each word may stand for. Either way every
// proposal that passes the string thresholds is decided by its CTC evidence
// and the winners are arbitrated and applied at the end.
#include <algorithm>
#include <unordered_set>

#include "platform/system/KeyedHash.hpp"
#include "platform/system/NumberFormat.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace zuruduve {

namespace {

// The least similarity accepted for a span of two or more words. It lifts lower thresholds and
// leaves higher ones as they are.
constexpr float kSpanSimilarityBar = 0.55f;
// A neighbour at least this similar to a single-word form counts as the term itself and is not
// glued to the word before it.
constexpr float kCompoundGuard = 0.9f;
// The term-centric pass runs the spotter rescue only for vocabularies of at most this many terms.
constexpr int kSpotterRescueMaxTerms = 10;

// Counts user-perceived characters, not bytes, so an accented letter counts once however it is
// encoded. The result is signed to match the minimum term length it is compared with.
std::int64_t characters(const std::string& s) {
    return static_cast<std::int64_t>(platform::system::unicode::graphemeCount(s));
}

// The caller must make sure that first + count stays within the list; nothing is checked here.
std::string joined(const std::vector<std::string>& words, std::size_t first, std::size_t count) {
    std::string out;
    for (std::size_t k = 0; k < count; ++k) {
        if (k) out += ' ';
        out += words[first + k];
    }
    return out;
}

std::string f2(double v) { return platform::system::formatPrintf("%.2f", v); }
std::string f4(double v) { return platform::system::formatPrintf("%.4f", v); }

}  // namespace

// Groups the token timings into words and hands over to rescore. From there on, every span index
// refers to this word list and not to the tokens.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    return rescore(transcript, buildWordTimings(tokenTimings), logProbs, frameDuration, cbw, marginSeconds,
                   minSimilarity);
}

// useBKTree_ chooses the pass. The null collector turns the audit off, so proposals carry no id
// and only the rewritten result comes back.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescore(const std::string& transcript,
                                                              const std::vector<WordTiming>& wordTimings,
                                                              const CtcLogProbMatrix& logProbs, double frameDuration,
                                                              float cbw, double marginSeconds,
                                                              float minSimilarity) const {
    if (useBKTree_)
        return rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                    marginSeconds, minSimilarity, nullptr);
    return rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity, nullptr);
}

// Runs the same pass as rescore but keeps only the evidence: the rewritten text is discarded and
// the transcript is returned as it came in. The outcomes still show what would have been applied,
// because the pass arbitrates as usual.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    const auto wordTimings = buildWordTimings(tokenTimings);
    CandidateEvidenceCollector collector;
    // The collector must be filled before the pass runs, since recordCandidateEvidence reads the
    // text and the word ranges from it to place each candidate.
    collector.baseText = transcript;
    for (const auto& w : wordTimings) collector.baseWords.push_back(w.word);
    collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
    if (useBKTree_)
        rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                             minSimilarity, &collector);
    else
        rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                             minSimilarity, &collector);
    return CandidateEvidenceOutput{transcript, collector.baseWords, std::move(collector.candidates)};
}

// Treats stopwords in two ways. A lone stopword is not to be replaced at all, while a span
// containing one may be, but only at a higher similarity. The words must already be normalised.
// For spans shouldSkip is always false, so callers need only the adjusted threshold.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord,
                                                                            int spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            const std::string& vocabTerm,
                                                                            float currentSimilarity) const {
    if (spanLength <= 1) {
        if (stopwords().count(normalizedWord)) {
            if (debugMode_) debug("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" + vocabTerm + "'");
            return {true, currentSimilarity};
        }
        return {false, currentSimilarity};
    }
    for (const auto& w : spanWords) {
        if (multiWordStopwords().count(w)) {
            // Taking the maximum means that a stopword can only make the test stricter: a
            // threshold already above the constant stays. One stopword settles it, and the rest of
            // the span need not be looked at.
            const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
            if (debugMode_) {
                std::string words;
                for (std::size_t k = 0; k < spanWords.size(); ++k) words += (k ? " " : "") + spanWords[k];
                debug("    [STOPWORD] span '" + words + "' contains stopword, raising threshold to " + f2(raised));
            }
            return {false, raised};
        }
    }
    return {false, currentSimilarity};
}

// The common end of both text scans: turns a span of words into a candidate, has its CTC evidence
// weighed and queues it if it wins. No word is changed here; that waits for finalizeReplacements.
// The length must be at least 1 and the span must lie within wordTimings, as neither is checked.
void VocabularyRescorer::evaluateProposal(CandidateOrigin origin, const std::vector<WordTiming>& wordTimings, int first,
                                          int length, const CustomVocabularyTerm& term, const std::vector<int>& tokens,
                                          std::optional<std::string> matchedAlias, float similarity,
                                          const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                          double marginSeconds, std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const {
    std::vector<int> indices;
    std::string phrase;
    for (int k = 0; k < length; ++k) {
        indices.push_back(first + k);
        if (k) phrase += ' ';
        // Uses the words as written, not their normalised forms, because this phrase is what gets
        // reported as the replaced original.
        phrase += wordTimings[static_cast<std::size_t>(first + k)].word;
    }
    CTCMatchCandidate candidate{origin,
                                phrase,
                                term.text(),
                                std::move(matchedAlias),
                                tokens,
                                similarity,
                                length,
                                indices,
                                tokenRange(indices, wordTimings),
                                wordTimings[static_cast<std::size_t>(first)].startTime,
                                wordTimings[static_cast<std::size_t>(first + length - 1)].endTime};
    CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    // Losing candidates are recorded too. The call must precede the push, which moves candidate
    // and result away.
    const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
    if (result.shouldReplace)
        pendingReplacements.push_back(PendingReplacement{id, std::move(candidate), std::move(result), similarity});
}

// Anchors at each word in turn and asks findCandidateTermsForWord which terms could begin there,
// alone or with the words that follow. Each match must then pass the vocabulary, threshold and
// stopword checks before its CTC evidence is weighed.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence) const {
    // Without words or acoustic frames there is nothing to compare, so the transcript goes back
    // untouched.
    if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
    if (debugMode_) {
        debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        debug("Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()) +
              ", Vocab: " + std::to_string(vocabulary_.terms.size()));
        debug("Frame duration: " + f4(frameDuration) + "s");
        debug("CBW: " + platform::system::formatFloat(cbw) + ", Margin: " + platform::system::formatDouble(marginSeconds) +
              "s, MinSimilarity: " + platform::system::formatFloat(minSimilarity));
        debug(std::string("Mode: ") + (useBKTree_ ? "BK-tree O(W × log V)" : "Linear scan O(W × V)"));
    }
    std::vector<ModifiedWord> modifiedWords;
    for (const auto& w : wordTimings) modifiedWords.push_back({w.word, w.startTime, w.endTime});
    std::set<int> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const auto vocabularyNormalizedSet = buildVocabularyNormalizedSet();

    // The search has to use the lowest minimum of any term, or terms with a lenient one would not
    // be found. With a default of 0.5 and one term at 0.4 the search runs at 0.4; a term without
    // its own minimum still has its threshold start from 0.5 further down.
    float searchFloor = minSimilarity;
    for (const auto& t : vocabulary_.terms) searchFloor = std::min(searchFloor, t.minSimilarity().value_or(minSimilarity));

    std::vector<std::string> normalizedWords;
    for (const auto& w : wordTimings) normalizedWords.push_back(normalizeForSimilarity(w.word));
    std::vector<std::string> words;
    for (const auto& w : wordTimings) words.push_back(w.word);

    const std::size_t W = wordTimings.size();
    for (std::size_t i = 0; i < W; ++i) {
        if (normalizedWords[i].empty()) continue;
        std::vector<std::string> adjacent;
        // Offers at most the three following words and stops at the first that normalises to
        // nothing, so no span reaches across it.
        for (std::size_t k = i + 1; k < W && k <= i + 3; ++k) {
            if (normalizedWords[k].empty()) break;
            adjacent.push_back(normalizedWords[k]);
        }
        const auto matches = findCandidateTermsForWord(normalizedWords[i], adjacent, minSimilarity, searchFloor);
        if (matches.empty()) continue;
        if (debugMode_) {
            std::string list;
            for (std::size_t m = 0; m < matches.size() && m < 5; ++m)
                list += (m ? ", " : "") + matches[m].term.text() + "(sim=" + f2(matches[m].similarity) +
                        ", span=" + std::to_string(matches[m].spanLength) + ")";
            debug("  '" + words[i] + "' -> " + std::to_string(matches.size()) + " candidates: " + list);
        }
        for (const CandidateMatch& match : matches) {
            const CustomVocabularyTerm& t = match.term;
            const std::vector<int>* tokens = t.spottingTokenIds();
            if (characters(t.text()) < vocabulary_.minTermLength || tokens == nullptr) continue;
            const int L = match.spanLength;
            // Must come before the joins and the slice below, which would read past the last word.
            if (i + static_cast<std::size_t>(L) > W) continue;
            const std::string phrase = joined(words, i, static_cast<std::size_t>(L));
            const std::string normPhrase = joined(normalizedWords, i, static_cast<std::size_t>(L));
            // The words already read as the term itself, so there is nothing to correct.
            if (normPhrase == normalizeForSimilarity(t.text())) continue;
            // A phrase that is a form of another term must not be overwritten by this one. If it
            // is one of this term's own forms, such as an alias, it goes on and may be rewritten
            // to the term's text.
            if (vocabularyNormalizedSet.count(normPhrase)) {
                bool own = false;
                for (const auto& form : buildNormalizedForms(t)) own = own || form.normalized == normPhrase;
                if (!own) {
                    if (debugMode_) debug("  Skipping '" + t.text() + "': phrase '" + phrase + "' matches another vocab term");
                    continue;
                }
            }
            float threshold = t.minSimilarity().value_or(minSimilarity);
            // Spans need at least 0.55: a term minimum of 0.4 is lifted to that, while 0.7 stays.
            if (L >= 2 && threshold <= kSpanSimilarityBar) threshold = kSpanSimilarityBar;
            if (L >= 2) {
                std::vector<std::string> spanWords(normalizedWords.begin() + static_cast<std::ptrdiff_t>(i),
                                                   normalizedWords.begin() + static_cast<std::ptrdiff_t>(i) + L);
                // Only the threshold matters here, since the stopword rules do not skip a span of
                // two or more words.
                threshold = checkStopwordRules(normalizedWords[i], L, spanWords, t.text(), threshold).adjustedMinSimilarity;
            } else {
                threshold = checkLengthRatioRules(normalizedWords[i], t.text(), match.similarity, threshold);
                // For a single word only the skip matters; its threshold comes from the length
                // ratio rules just before.
                if (checkStopwordRules(normalizedWords[i], 1, {normalizedWords[i]}, t.text(), threshold).shouldSkip)
                    continue;
            }
            if (match.similarity < threshold) continue;
            evaluateProposal(CandidateOrigin::wordCentric, wordTimings, static_cast<int>(i), L, t, *tokens,
                             std::nullopt, match.similarity, logProbs, frameDuration, cbw, marginSeconds, pending,
                             candidateEvidence);
        }
    }
    // Nothing is applied until every word has been scanned, so overlapping proposals from
    // different starting words compete on equal terms.
    return finalizeReplacements(pending, modifiedWords, replacedIndices, replacements, candidateEvidence, transcript);
}

// Takes the terms one by one and looks for each throughout the transcript. Forms of several words
// are compared with sliding windows; single-word forms are compared with each word and with two or
// three words glued together, which catches a term the recogniser split. The spotter rescue may
// add proposals afterwards, and all of them are arbitrated together.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence) const {
    if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
    if (debugMode_) {
        debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        debug("Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()));
        debug("Frame duration: " + f4(frameDuration) + "s");
        debug("CBW: " + platform::system::formatFloat(cbw) + ", Margin: " + platform::system::formatDouble(marginSeconds) +
              "s, MinSimilarity: " + platform::system::formatFloat(minSimilarity));
    }
    std::vector<ModifiedWord> modifiedWords;
    for (const auto& w : wordTimings) modifiedWords.push_back({w.word, w.startTime, w.endTime});
    std::set<int> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const auto vocabularyNormalizedSet = buildVocabularyNormalizedSet();

    std::vector<std::string> words, normalizedWords;
    for (const auto& w : wordTimings) {
        words.push_back(w.word);
        normalizedWords.push_back(normalizeForSimilarity(w.word));
    }
    const int W = static_cast<int>(wordTimings.size());

    for (const CustomVocabularyTerm& t : vocabulary_.terms) {
        const std::int64_t length = characters(t.text());
        if (length < vocabulary_.minTermLength) {
            if (debugMode_) debug("  Skipping '" + t.text() + "': too short (" + std::to_string(length) + " < " +
                  std::to_string(vocabulary_.minTermLength) + " chars)");
            continue;
        }
        const std::vector<int>* tokens = t.spottingTokenIds();
        const auto forms = buildNormalizedForms(t);
        if (tokens == nullptr || forms.empty()) continue;
        const std::string canon = normalizeForSimilarity(t.text());
        platform::system::KeyedStringSet formSet;
        // These pointers refer to elements of forms, which must therefore stay unchanged while the
        // term is being scanned.
        std::vector<const NormalizedForm*> multiForms, singleForms;
        for (const auto& form : forms) {
            formSet.insert(form.normalized);
            if (form.wordCount > 1) multiForms.push_back(&form);
            else if (form.wordCount == 1) singleForms.push_back(&form);
        }
        const float T = t.minSimilarity().value_or(minSimilarity);
        // T applies to single words, and spanBar, never below 0.55, to spans.
        const float spanBar = std::max(T, kSpanSimilarityBar);
        // True for a phrase that is a form of some other term but not of this one. This term's own
        // aliases pass, so they can be replaced by its proper text.
        auto otherTerms = [&](const std::string& n) { return vocabularyNormalizedSet.count(n) && !formSet.count(n); };

        if (!multiForms.empty()) {
            int smallest = multiForms.front()->wordCount, largest = smallest;
            for (const auto* f : multiForms) {
                smallest = std::min(smallest, f->wordCount);
                largest = std::max(largest, f->wordCount);
            }
            const int minSpan = std::max(2, smallest);
            // Allows one word more than the longest form, in case one of its words was split in
            // the transcript, but no more than four. Forms of two and three words give windows of
            // two to four words.
            const int maxSpan = std::min(4, largest + 1);
            if (maxSpan < minSpan) continue;
            for (int L = minSpan; L <= maxSpan && L <= W; ++L) {
                for (int start = 0; start + L <= W; ++start) {
                    const std::string phrase = joined(words, static_cast<std::size_t>(start), static_cast<std::size_t>(L));
                    const std::string n = normalizeForSimilarity(phrase);
                    // An exact match with the term needs no correction, and an empty phrase has
                    // nothing to compare.
                    if (n.empty() || n == canon) continue;
                    if (otherTerms(n)) {
                        if (debugMode_)
                            debug("  [MULTI] Skipping '" + t.text() + "': phrase '" + phrase + "' matches another vocab term");
                        continue;
                    }
                    float best = 0;
                    std::optional<std::string> alias;
                    // Keeps the alias of the most similar form along with its score. On a tie the
                    // earlier form stays.
                    for (const auto* f : multiForms) {
                        const float s = stringSimilarity(n, f->normalized);
                        if (s > best) {
                            best = s;
                            alias = f->matchedAlias;
                        }
                    }
                    if (best < spanBar) continue;
                    evaluateProposal(CandidateOrigin::termCentricMultiWord, wordTimings, start, L, t, *tokens, alias,
                                     best, logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
                }
            }
        }

        if (!singleForms.empty()) {
            // Guards the gluing below. In "use kubernetes" the second word is already the term,
            // and gluing would let the replacement swallow "use" as well.
            auto nearlyForm = [&](const std::string& w) {
                for (const auto* f : singleForms)
                    if (stringSimilarity(w, f->normalized) >= kCompoundGuard) return true;
                return false;
            };
            for (int i = 0; i < W; ++i) {
                const std::string& nw = normalizedWords[static_cast<std::size_t>(i)];
                if (nw.empty() || nw == canon) continue;
                if (otherTerms(nw)) {
                    if (debugMode_) debug("  Skipping '" + t.text() + "': word '" + words[static_cast<std::size_t>(i)] +
                          "' matches another vocab term");
                    continue;
                }
                float best = 0;
                std::optional<std::string> alias;
                int L = 1;
                for (const auto* f : singleForms) {
                    const float s = stringSimilarity(nw, f->normalized);
                    if (s > best) {
                        best = s;
                        alias = f->matchedAlias;
                    }
                }
                // Null at the end of the list, so the last words are tried with fewer neighbours
                // or none.
                const std::string* x = i + 1 < W ? &normalizedWords[static_cast<std::size_t>(i + 1)] : nullptr;
                const std::string* y = i + 2 < W ? &normalizedWords[static_cast<std::size_t>(i + 2)] : nullptr;
                if (x && !x->empty()) {
                    // Terms shorter than four characters are not tried against glued pairs. For a
                    // longer one, "kuber" followed by "netes" is compared as "kubernetes".
                    if (length >= 4 && !nearlyForm(*x)) {
                        for (const auto* f : singleForms) {
                            const float s = stringSimilarity(nw + *x, f->normalized);
                            // L grows only when the longer span is strictly more similar, so on a
                            // tie the shorter span is kept and fewer words are replaced.
                            if (s > best) {
                                best = s;
                                alias = f->matchedAlias;
                                L = 2;
                            }
                        }
                    }
                    // Three words are glued only for terms of at least eight characters, and only
                    // if neither neighbour is nearly the term on its own.
                    if (y && !y->empty() && length >= 8 && !nearlyForm(*x) && !nearlyForm(*y)) {
                        for (const auto* f : singleForms) {
                            const float s = stringSimilarity(nw + *x + *y, f->normalized);
                            if (s > best) {
                                best = s;
                                alias = f->matchedAlias;
                                L = 3;
                            }
                        }
                    }
                }
                float threshold;
                // The winning length decides the rules: a single word faces the length ratio and
                // stopword checks starting from T, a glued span starts from spanBar, which a
                // stopword in it can raise.
                if (L == 1) {
                    threshold = checkLengthRatioRules(nw, t.text(), best, T);
                    if (checkStopwordRules(nw, 1, {nw}, t.text(), threshold).shouldSkip) continue;
                } else {
                    // Stays within the list, because L reaches 2 or 3 only when the second or
                    // third word exists.
                    std::vector<std::string> spanWords(normalizedWords.begin() + i, normalizedWords.begin() + i + L);
                    threshold = checkStopwordRules(nw, L, spanWords, t.text(), spanBar).adjustedMinSimilarity;
                }
                if (best < threshold) continue;
                evaluateProposal(CandidateOrigin::termCentricSingleWord, wordTimings, i, L, t, *tokens, alias, best,
                                 logProbs, frameDuration, cbw, marginSeconds, pending, candidateEvidence);
            }
        }
    }

    // Runs after the scans and appends to the same list. As arbitration keeps the order of equals,
    // a scan proposal wins over a rescue proposal that ties with it in every respect.
    if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= static_cast<std::size_t>(kSpotterRescueMaxTerms))
        collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                         vocabularyNormalizedSet, pending, candidateEvidence);
    return finalizeReplacements(pending, modifiedWords, replacedIndices, replacements, candidateEvidence, transcript);
}

}  // namespace zuruduve
