// What the rescoring passes share: the stopword sets, the tokens under a
// span of words, the audit of each evaluated candidate, the spotter rescue,
// and the arbitration and application of the approved replacements.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/system/KeyedHash.hpp"
#include "platform/system/NumberFormat.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace zuruduve {

namespace {

// Handed to the spotter as the lowest score it should report. It is only a first sieve:
// collectSpotterAnchoredCandidates still tests each detection for string similarity and sends it
// through the CTC comparison.
constexpr float kSpotterRescueMinScore = -10.0f;
// Seconds. When a detection overlaps no word, the nearest word stands in for it if the two
// midpoints lie no further apart than this.
constexpr double kSpotterRescueRadius = 0.5;
// A detection covering more words than this is dropped whole; it is not trimmed to fit.
constexpr std::size_t kSpotterRescueMaxWords = 4;

std::string f2(double v) { return platform::system::formatPrintf("%.2f", v); }

// The audit records hold an absent value where a score or time is NaN or infinite, so readers of
// the evidence need only one test for "no number".
std::optional<float> finiteValue(const std::optional<float>& v) {
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}
std::optional<double> finiteValue(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

// ---- Finding replaced spans in the transcript

struct Splice {
    // Both ends are indices into the base words and both are included, so a one-word span has
    // first equal to last.
    int first;
    int last;
    std::string replacement;
};

// The scalar starting at byte i (0 on a malformed byte) and its length.
std::pair<char32_t, std::size_t> scalarAt(std::string_view s, std::size_t i) {
    // Reads s[i] unchecked, so i must be below s.size(). The length returned is at least 1, which
    // lets callers step through malformed text without stalling.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE2 shifted right by 4 is 0xE, hence three bytes. A stray
    // continuation byte such as 0x80 fits no pattern and counts as one.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, so neither the decoding
    // nor the caller's next step runs past the end.
    if (i + n > s.size()) n = 1;
    const auto scalars = platform::system::unicode::scalars(s.substr(i, n));
    return {scalars.size() == 1 ? scalars[0] : 0, n};
}

std::size_t previousScalarStart(std::string_view s, std::size_t i) {
    // Needs i > 0, since i - 1 would wrap around at zero; callers test for that first. The loop
    // backs over continuation bytes (10xxxxxx) until it reaches a lead byte or the start.
    std::size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    return j;
}

bool wordScalar(char32_t c) { return platform::system::unicode::isAlphanumeric(c); }

// The word without leading punctuation (first word of a span) or trailing
// punctuation (last word), so that punctuation around a span stays.
std::string_view peel(std::string_view w, bool leading, bool trailing) {
    // With both flags set, "(Hello," becomes "Hello". Whole scalars are removed, so a multi-byte
    // quotation mark is never cut in half. A word made only of punctuation ends up empty, which
    // occurrences refuses to match.
    while (leading && !w.empty()) {
        auto [c, n] = scalarAt(w, 0);
        if (wordScalar(c)) break;
        w.remove_prefix(n);
    }
    while (trailing && !w.empty()) {
        const std::size_t start = previousScalarStart(w, w.size());
        auto [c, n] = scalarAt(w, start);
        if (wordScalar(c)) break;
        w.remove_suffix(w.size() - start);
    }
    return w;
}

// Every byte range where the words occur in order, separated by at least
// one non-word character and bounded by non-word characters.
std::vector<IndexRange> occurrences(std::string_view text, const std::vector<std::string_view>& words) {
    std::vector<IndexRange> found;
    // An empty first word would be found at every position, so it counts as not found.
    if (words.empty() || words.front().empty()) return found;
    // The search resumes one byte after the last hit and not after the whole match, so overlapping
    // occurrences are found too and an ambiguous span is seen to be ambiguous.
    for (std::size_t at = text.find(words.front()); at != std::string_view::npos;
         at = text.find(words.front(), at + 1)) {
        // Left boundary: "art" must not be found inside "cart".
        if (at > 0 && wordScalar(scalarAt(text, previousScalarStart(text, at)).first)) continue;
        std::size_t end = at + words.front().size();
        bool ok = true;
        for (std::size_t k = 1; k < words.size() && ok; ++k) {
            // Skips whatever separates two words in the transcript. For "new" and "york" in "new,
            // york", end is 3, gap moves to 5, the word matches there and end becomes 9.
            std::size_t gap = end;
            while (gap < text.size()) {
                auto [c, n] = scalarAt(text, gap);
                if (wordScalar(c)) break;
                gap += n;
            }
            // gap > end demands at least one separator, so "newyork" does not match the two words.
            // If gap has reached the end of the text, substr gives an empty view, which differs
            // from the non-empty word.
            ok = gap > end && !words[k].empty() && text.substr(gap, words[k].size()) == words[k];
            end = gap + words[k].size();
        }
        if (!ok) continue;
        // Right boundary, the counterpart of the check before the first word: "art" must not match
        // the start of "artist".
        if (end < text.size() && wordScalar(scalarAt(text, end).first)) continue;
        found.push_back({static_cast<int>(at), static_cast<int>(end)});
    }
    return found;
}

// The transcript with the replaced spans rewritten and everything else kept
// as it was written; absent when a span cannot be placed with certainty.
std::optional<std::string> spliceIntoTranscript(const std::string& transcript, const std::vector<std::string>& baseWords,
                                                std::vector<Splice> splices) {
    // Left-to-right order is needed twice below: ranges[k] is paired with splices[k], and the copy
    // cursor can only move forward.
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.first < b.first; });
    std::vector<IndexRange> ranges;
    const auto aligned = VocabularyRescorer::alignBaseWordsToUTF8Ranges(transcript, baseWords);
    // The alignment is used only if every base word received a range. With a single gap in it, all
    // spans are searched for in the text instead.
    const bool allAligned =
        !aligned.empty() && std::all_of(aligned.begin(), aligned.end(), [](const auto& r) { return r.has_value(); });
    for (const Splice& s : splices) {
        // One unusable span gives up the whole splice, and the caller then builds the text from
        // the words.
        if (s.first < 0 || s.last >= static_cast<int>(baseWords.size()) || s.last < s.first) return std::nullopt;
        if (allAligned) {
            ranges.push_back({aligned[static_cast<std::size_t>(s.first)]->lowerBound,
                              aligned[static_cast<std::size_t>(s.last)]->upperBound});
            continue;
        }
        std::vector<std::string_view> words;
        for (int k = s.first; k <= s.last; ++k)
            words.push_back(peel(baseWords[static_cast<std::size_t>(k)], k == s.first, k == s.last));
        const auto found = occurrences(transcript, words);
        // With no occurrence, or several, there is no telling which one the audio span meant.
        // Replacing "Paris" in "Paris, Paris" is refused here instead of changing the wrong one.
        if (found.size() != 1) return std::nullopt;
        ranges.push_back(found.front());
    }
    // Overlapping ranges would make lowerBound - cursor negative in the copy below, and the cast
    // would turn that into a huge length.
    for (std::size_t k = 1; k < ranges.size(); ++k)
        if (ranges[k].lowerBound < ranges[k - 1].upperBound) return std::nullopt;
    std::string out;
    int cursor = 0;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        out.append(transcript, static_cast<std::size_t>(cursor), static_cast<std::size_t>(ranges[k].lowerBound - cursor));
        out += splices[k].replacement;
        cursor = ranges[k].upperBound;
    }
    out.append(transcript, static_cast<std::size_t>(cursor), std::string::npos);
    return out;
}

}  // namespace

// Built on the first call and shared from then on. Lookups pass words through
// normalizeForSimilarity first, so a new entry must be written in that normalised form or it will
// not be found.
const platform::system::KeyedStringSet& VocabularyRescorer::stopwords() {
    static const platform::system::KeyedStringSet set{
        "a",     "an",     "the",   "some",   "any",     "no",    "every", "each",  "all",    "and",   "or",
        "but",   "so",     "if",    "then",   "than",    "as",    "in",    "on",    "at",     "to",    "for",
        "of",    "with",   "by",    "from",   "up",      "down",  "out",   "about", "into",   "over",  "after",
        "before", "between", "under", "is",   "are",     "was",   "were",  "be",    "been",   "being", "am",
        "have",  "has",    "had",   "do",     "does",    "did",   "will",  "would", "can",    "could", "go",
        "goes",  "went",   "come",  "comes",  "came",    "get",   "got",   "take",  "took",   "make",  "made",
        "say",   "said",   "see",   "saw",    "know",    "knew",  "think", "thought", "i",    "you",   "he",
        "she",   "it",     "we",    "they",   "me",      "him",   "her",   "us",    "them",   "my",    "your",
        "his",   "its",    "our",   "their",  "this",    "that",  "these", "those", "who",    "what",  "which",
        "where", "when",   "how",   "why",    "just",    "also",  "only",  "even",  "still",  "now",   "here",
        "there", "very",   "well",  "back",   "way",     "own",   "new",   "old",   "good",   "great", "first",
        "last"};
    return set;
}

// The stopwords minus those that may well belong to a name of several words. "new" still blocks a
// replacement of that single word, but does not raise the threshold of the span "new york",
// whereas "in" does for "in york". A word added to stopwords() counts here too unless it is also
// listed as dropped.
const platform::system::KeyedStringSet& VocabularyRescorer::multiWordStopwords() {
    static const platform::system::KeyedStringSet set = [] {
        static const platform::system::KeyedStringSet dropped{
            "go",   "goes", "went", "come",  "comes", "came", "get",  "got",  "take", "took", "make", "made",
            "say",  "said", "see",  "saw",   "know",  "knew", "think", "thought", "just", "also", "only", "even",
            "still", "now", "here", "there", "very",  "well", "back", "way",  "own",  "new",  "old",  "good",
            "great", "first", "last"};
        platform::system::KeyedStringSet out;
        for (const auto& w : stopwords())
            if (!dropped.count(w)) out.insert(w);
        return out;
    }();
    return set;
}

// Joins the token ranges of neighbouring words into one. Words at 4 to 6 and 6 to 9 give 4 to 9;
// if the second began at 7 the result would be absent, because the joined range would cover a
// token belonging to neither word. Indices that are out of bounds or not consecutive, and words
// without a token range, also give an absent result.
std::optional<IndexRange> VocabularyRescorer::tokenRange(const std::vector<int>& indices,
                                                         const std::vector<WordTiming>& wordTimings) {
    if (indices.empty()) return std::nullopt;
    for (int i : indices)
        if (i < 0 || i >= static_cast<int>(wordTimings.size())) return std::nullopt;
    const auto& first = wordTimings[static_cast<std::size_t>(indices.front())].tokenRange;
    if (!first) return std::nullopt;
    IndexRange range = *first;
    for (std::size_t k = 1; k < indices.size(); ++k) {
        if (indices[k] != indices[k - 1] + 1) return std::nullopt;
        const auto& next = wordTimings[static_cast<std::size_t>(indices[k])].tokenRange;
        if (!next || next->lowerBound != range.upperBound) return std::nullopt;
        range.upperBound = next->upperBound;
    }
    return range;
}

// Files the evidence of a candidate whether it won its comparison or not. The id is the
// candidate's position in the collector's list and later links the record to the outcome of
// arbitration. Without a collector nothing is recorded and the candidate carries no id.
std::optional<int> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                               const CTCMatchResult& result,
                                                               CandidateEvidenceCollector* collector) {
    if (collector == nullptr) return std::nullopt;
    const int id = static_cast<int>(collector->candidates.size());
    IndexRange wordRange{0, 0};
    const auto& span = candidate.spanIndices;
    // The upper bound is exclusive: indices 3, 4, 5 give 3 to 6. A span with gaps cannot be
    // written as one range and keeps the empty 0 to 0, which also rules out a text range below.
    if (!span.empty()) {
        bool ascending = true;
        for (std::size_t k = 0; k < span.size(); ++k) ascending = ascending && span[k] == span.front() + static_cast<int>(k);
        if (ascending) wordRange = {span.front(), span.back() + 1};
    }
    std::optional<IndexRange> textRange;
    const auto& ranges = collector->baseWordUTF8Ranges;
    if (!wordRange.isEmpty() && wordRange.lowerBound >= 0 && wordRange.upperBound <= static_cast<int>(ranges.size())) {
        bool present = true;
        for (int k = wordRange.lowerBound; k < wordRange.upperBound; ++k) present = present && ranges[static_cast<std::size_t>(k)];
        if (present) {
            const IndexRange u{ranges[static_cast<std::size_t>(wordRange.lowerBound)]->lowerBound,
                               ranges[static_cast<std::size_t>(wordRange.upperBound - 1)]->upperBound};
            // The aligned bytes are believed only if they read the same as the candidate's phrase
            // once both are normalised. Otherwise the text range stays absent and does not point
            // at the wrong piece of the transcript.
            const auto piece = substring(collector->baseText, u);
            if (piece && normalizeForSimilarity(*piece) == normalizeForSimilarity(candidate.originalPhrase)) textRange = u;
        }
    }
    const auto rawVocab = finiteValue(result.rawVocabularyCTCScore);
    const auto rawOriginal = finiteValue(result.rawOriginalCTCScore);
    const auto boost = finiteValue(result.effectiveBoost);
    const bool passed = result.comparisonWasPerformed && result.shouldReplace;
    // "applied" is provisional here, since arbitration has not run yet. finalizeReplacements has
    // reconcileLegacyOutcomes settle it once the overlaps are resolved.
    const LegacyApplicationOutcome outcome = result.comparisonWasPerformed
                                                 ? (passed ? LegacyApplicationOutcome::applied
                                                           : LegacyApplicationOutcome::rejectedByComparison)
                                                 : LegacyApplicationOutcome::unavailableEvidence;
    // When one of the three scores is not a finite number, the evaluation's own reason text is
    // passed through nonNumericComparisonReason before it is stored.
    const std::string reason = (!rawVocab || !rawOriginal || !boost)
                                   ? nonNumericComparisonReason(result.reason, result.comparisonWasPerformed, passed)
                                   : result.reason;
    collector->candidates.push_back(CandidateEvidence{id, candidate.origin, candidate.originalPhrase,
                                                      candidate.vocabTerm, candidate.matchedAlias, candidate.similarity,
                                                      rawVocab, rawOriginal, boost, wordRange, candidate.tokenRange,
                                                      textRange, finiteValue(candidate.spanStartTime),
                                                      finiteValue(candidate.spanEndTime), passed, outcome, reason});
    return id;
}

// Works from the audio towards the text: the spotter says where a term seems to have been spoken,
// wordIndices finds the words at that time, and similarity and CTC evidence decide whether they
// may be replaced. Proposals join the list the caller has already filled and compete with the
// others in the same arbitration.
void VocabularyRescorer::collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings,
                                                          const CtcLogProbMatrix& logProbs, double frameDuration,
                                                          float cbw, double marginSeconds,
                                                          const platform::system::KeyedStringSet& vocabularyNormalizedSet,
                                                          std::vector<PendingReplacement>& pendingReplacements,
                                                          CandidateEvidenceCollector* candidateEvidence) const {
    auto detections = spotter_.detectionsFromLogProbs(logProbs, frameDuration, vocabulary_, kSpotterRescueMinScore);
    if (detections.empty()) return;
    // Best score first, because the duplicate check below keeps the first detection of a term over
    // a given span.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    platform::system::KeyedStringSet seen;
    for (const auto& d : detections) {
        const CustomVocabularyTerm& t = d.term;
        if (static_cast<std::int64_t>(platform::system::unicode::graphemeCount(t.text())) < vocabulary_.minTermLength)
            continue;
        const auto indices = wordIndices(wordTimings, d.startTime, d.endTime, kSpotterRescueRadius);
        if (indices.empty() || indices.size() > kSpotterRescueMaxWords) continue;
        // wordIndices returns consecutive indices, so the first index and the count identify the
        // span: words 3 and 4 give the key "term:3:2".
        const std::string key = t.text() + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size());
        if (!seen.insert(key).second) continue;
        std::string phrase;
        for (std::size_t k = 0; k < indices.size(); ++k)
            phrase += (k ? " " : "") + wordTimings[static_cast<std::size_t>(indices[k])].word;
        const std::string n = normalizeForSimilarity(phrase);
        // The words already read as something in the vocabulary, so they are left alone, even when
        // that is a form of this very term.
        if (vocabularyNormalizedSet.count(n)) continue;
        const std::vector<int>* tokens = t.spottingTokenIds();
        if (tokens == nullptr) continue;
        // A single content word is enough to go on: "in the" is skipped, "the cat" is not.
        bool allStopwords = true;
        for (int i : indices)
            allStopwords = allStopwords &&
                           stopwords().count(normalizeForSimilarity(wordTimings[static_cast<std::size_t>(i)].word));
        if (allStopwords) continue;
        // The strict comparison keeps the earlier of two equally similar forms. If no form scores
        // above zero, alias stays absent.
        float best = 0;
        std::optional<std::string> alias;
        for (const auto& form : buildNormalizedForms(t)) {
            const float s = stringSimilarity(n, form.normalized);
            if (s > best) {
                best = s;
                alias = form.matchedAlias;
            }
        }
        const float configured = indices.size() == 1 ? config_.spotterRescueMinSimilarity
                                                      : config_.spotterRescueMultiWordMinSimilarity;
        // A term's own minimum can raise the floor but not lower it: against a configured 0.5, a
        // term asking for 0.7 gets 0.7 and one asking for 0.3 gets 0.5.
        const float floor = std::max(configured, t.minSimilarity().value_or(0.0f));
        if (best < floor) {
            debug("  [SPOTTER-RESCUE] Skipping '" + t.text() + "' over '" + phrase + "': similarity " + f2(best) +
                  " < floor " + f2(floor) + " (span=" + std::to_string(indices.size()) + ")");
            continue;
        }
        CTCMatchCandidate candidate{CandidateOrigin::spotterRescue,
                                    phrase,
                                    t.text(),
                                    alias,
                                    *tokens,
                                    best,
                                    static_cast<int>(indices.size()),
                                    indices,
                                    tokenRange(indices, wordTimings),
                                    wordTimings[static_cast<std::size_t>(indices.front())].startTime,
                                    wordTimings[static_cast<std::size_t>(indices.back())].endTime};
        CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        // Has to come before the push below, which moves candidate and result away.
        const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
        if (result.shouldReplace) {
            debug("  [SPOTTER-RESCUE] '" + phrase + "' \xE2\x86\x92 '" + t.text() + "' spotter=" + f2(d.score) +
                  ", sim=" + f2(best));
            pendingReplacements.push_back(PendingReplacement{id, std::move(candidate), std::move(result), best});
        }
    }
}

// Maps a time interval to the run of words it touches, falling back on the nearest word when it
// touches none. The words must be in time order, since the scan stops at the first one that starts
// after the interval.
std::vector<int> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start, double end,
                                                 double fallbackRadius) const {
    // Written as a negation so that a NaN time is refused along with an empty or reversed
    // interval.
    if (words.empty() || !(start < end)) return {};
    std::vector<int> collected;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].endTime < start) continue;
        if (words[i].startTime > end) break;
        collected.push_back(static_cast<int>(i));
    }
    std::vector<int> run;
    // A word whose end time is out of step can leave a hole in the collected indices. Only the
    // part before it is kept: 2, 3, 5 gives 2, 3.
    for (int i : collected) {
        if (!run.empty() && i != run.back() + 1) break;
        run.push_back(i);
    }
    if (!run.empty()) return run;
    const auto nearest = nearestWord(words, (start + end) / 2);
    if (!nearest) return {};
    const std::string& word = words[static_cast<std::size_t>(nearest->index)].word;
    // The distance runs between midpoints, not edges. A detection from 1.0 to 1.4 and a word from
    // 1.5 to 1.7 are 0.4 apart, within the rescue's half second.
    if (nearest->delta <= fallbackRadius) {
        debug("  [SPOTTER-RESCUE] detection " + f2(start) + "\xE2\x80\x93" + f2(end) + "s overlaps no word; using nearest '" +
              word + "' (" + f2(nearest->delta) + "s away)");
        return {nearest->index};
    }
    debug("  [SPOTTER-RESCUE] detection " + f2(start) + "\xE2\x80\x93" + f2(end) + "s overlaps no word; nearest '" + word +
          "' is " + f2(nearest->delta) + "s away (> " + f2(fallbackRadius) + "s), skipped");
    return {};
}

std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWord(const std::vector<WordTiming>& words,
                                                                               double center) {
    if (words.empty()) return std::nullopt;
    NearestWord best{0, std::abs((words[0].startTime + words[0].endTime) / 2 - center)};
    for (std::size_t i = 1; i < words.size(); ++i) {
        const double delta = std::abs((words[i].startTime + words[i].endTime) / 2 - center);
        // The strict comparison lets the earlier word win a tie.
        if (delta < best.delta) best = {static_cast<int>(i), delta};
    }
    return best;
}

// Greedy choice among overlapping proposals: take them in order of merit and accept each one whose
// words are all still free. The caller's occupied set is copied, not changed.
VocabularyRescorer::ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pending, const std::set<int>& occupiedIndices) {
    // Similarities are compared in steps of 0.05, so a tiny lead does not outweigh a shorter span.
    // 0.91 and 0.89 both round to step 18 and the shorter span goes first; 0.86 falls to step 17
    // and comes after both. Fixed steps also keep the ordering transitive, as sorting requires,
    // which a "nearly equal" test would not.
    auto bucket = [](float similarity) { return std::round(similarity / 0.05f); };
    std::vector<const PendingReplacement*> order;
    for (const auto& p : pending) order.push_back(&p);
    // Proposals equal in step, span length and similarity keep the order in which the pass
    // produced them.
    std::stable_sort(order.begin(), order.end(), [&](const PendingReplacement* a, const PendingReplacement* b) {
        const float ba = bucket(a->similarity), bb = bucket(b->similarity);
        if (ba != bb) return ba > bb;
        if (a->candidate.spanLength != b->candidate.spanLength) return a->candidate.spanLength < b->candidate.spanLength;
        return a->similarity > b->similarity;
    });
    ReplacementArbitration out;
    std::set<int> occupied = occupiedIndices;
    for (const PendingReplacement* p : order) {
        bool clash = false;
        // Only accepted proposals claim words. If spans 3-4, 4-5 and 5-6 come in that order, the
        // second loses to the first, and the third is accepted because the second claimed nothing.
        for (int i : p->candidate.spanIndices) clash = clash || occupied.count(i);
        if (clash) {
            if (p->candidateID) out.rejectedCandidateIDs.insert(*p->candidateID);
            continue;
        }
        out.accepted.push_back(*p);
        occupied.insert(p->candidate.spanIndices.begin(), p->candidate.spanIndices.end());
    }
    return out;
}

// Touches only candidates that won their comparison. The outcomes set for failed or impossible
// comparisons stand as recorded.
void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<int>& appliedCandidateIDs) {
    for (auto& c : candidates)
        if (c.comparisonPassed)
            c.legacyOutcome = appliedCandidateIDs.count(c.candidateID) ? LegacyApplicationOutcome::applied
                                                                       : LegacyApplicationOutcome::supersededByOverlap;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<ModifiedWord>& modifiedWords,
    std::set<int>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence, const std::string& transcript) const {
    // The words must be copied before the loop below overwrites them, because the splice looks for
    // the original wording in the transcript.
    std::vector<std::string> baseWords;
    for (const auto& w : modifiedWords) baseWords.push_back(w.word);
    const auto arbitration = arbitratePendingReplacements(pendingReplacements, replacedIndices);
    std::set<int> applied;
    std::vector<Splice> splices;
    for (const PendingReplacement& p : arbitration.accepted) {
        const auto& span = p.candidate.spanIndices;
        if (!span.empty()) {
            for (std::size_t k = 0; k < span.size(); ++k) {
                const int i = span[k];
                // The first word of the span takes the whole replacement and the others become
                // empty. The list keeps its length, so the indices of later spans stay valid.
                if (i >= 0 && i < static_cast<int>(modifiedWords.size()))
                    modifiedWords[static_cast<std::size_t>(i)].word = k == 0 ? p.result.replacement : std::string();
                replacedIndices.insert(i);
            }
            replacements.push_back(RescoringResult{p.candidate.originalPhrase, p.result.originalScore,
                                                   p.result.replacement, p.result.boostedVocabScore, true,
                                                   p.result.reason});
            // A splice needs its lower index first, whatever the order of the span.
            const auto [lo, hi] = std::minmax_element(span.begin(), span.end());
            splices.push_back({*lo, *hi, p.result.replacement});
        }
        if (p.candidateID) applied.insert(*p.candidateID);
    }
    if (candidateEvidence) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

    std::string text;
    std::optional<std::string> kept;
    // Rebuilding from the token words would drop what the transcript had
    // outside the replaced spans (punctuation, inverse-text-normalised
    // forms, spacing); keep the transcript there when the spans can be found.
    if (!replacements.empty() && !transcript.empty()) kept = spliceIntoTranscript(transcript, baseWords, splices);
    if (kept) {
        text = std::move(*kept);
    } else {
        // Reached when nothing was replaced, the transcript is empty, or a span could not be
        // placed. Words emptied by a longer replacement are passed over, so they leave no double
        // spaces.
        for (const auto& w : modifiedWords) {
            if (w.word.empty()) continue;
            if (!text.empty()) text += ' ';
            text += w.word;
        }
    }
    debug("Final: " + text);
    debug("Replacements: " + std::to_string(replacements.size()));
    debug("===========================================");
    return RescoreOutput{text, replacements, !replacements.empty(), {}};
}

}  // namespace zuruduve
