/*
 * Puts custom vocabulary terms that were heard in the audio into a finished transcript. The
 * spotter searches the audio for the tokenised terms, and its detections are reduced to one
 * candidate per term. Each candidate that the text lacks then replaces the most similar run of
 * words or, if that is switched on, is inserted at the place its start time suggests. The
 * candidates work one after the other on the same word list, so their order affects the result.
 * The booster itself is not changed by a call.
 */
#include "zuruduve/ASR/Canary/CanaryKeywordBooster.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.hpp"

namespace zuruduve {
namespace unicode = platform::system::unicode;
namespace {

struct Candidate {
    CustomVocabularyTerm term;
    float score;
    double startTime;
};

// Runs of spaces give no empty words: "a  b" yields two. Other white space does not split.
std::vector<std::string> splitOnSpaces(std::string_view text) {
    std::vector<std::string> words;
    std::size_t begin = 0;
    // With begin equal to the size, find gives npos, end is clamped to the size and no word is
    // added. The next begin lies past the end and stops the loop, so an empty text gives an empty
    // list.
    while (begin <= text.size()) {
        const std::size_t end = std::min(text.find(' ', begin), text.size());
        if (end > begin) words.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return words;
}

std::string join(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
    std::string out;
    for (auto it = first; it != last; ++it) {
        if (it != first) out += ' ';
        out += *it;
    }
    return out;
}

std::string join(const std::vector<std::string>& words) { return join(words.begin(), words.end()); }

// Word position for a term heard at `startTime`: the same fraction of the
// words as of the audio, halves rounded up.
std::size_t insertionPoint(double startTime, double duration, std::size_t wordCount) {
    double f = startTime / duration;
    // Written as a negation so that NaN becomes 0 too, as the cast to an index below needs a real
    // number. Example: 5 s of 10 s with 5 words gives 2.5, rounded to position 3.
    if (!(f > 0)) f = 0;
    f = std::min(f, 1.0);
    const double p = std::round(f * static_cast<double>(wordCount));
    return std::min(static_cast<std::size_t>(p), wordCount);
}

}  // namespace

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor) {
    const auto folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
    auto models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    auto tokenizer = CtcTokenizer::load();
    return CanaryKeywordBooster(CtcKeywordSpotter(std::move(models), defaultBlankId), std::move(tokenizer), minScore,
                                minSimilarity, defaultMaxSimilarity, insertOnMiss, insertScoreFloor);
}

CanaryKeywordBooster::CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer,
                                           float minScore, float minSimilarity, float maxSimilarity,
                                           bool insertOnMiss, float insertScoreFloor)
    : spotter_(std::move(spotter)),
      tokenizer_(std::move(tokenizer)),
      minScore_(minScore),
      minSimilarity_(minSimilarity),
      maxSimilarity_(maxSimilarity),
      insertOnMiss_(insertOnMiss),
      insertScoreFloor_(insertScoreFloor) {}

// Returns a copy in which each term carries CTC token ids, as the spotter searches by ids. Ids
// that came with a term are kept. A term with none, or with an empty list, gets them from its
// text, and its other settings are copied over.
CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(vocabulary.terms.size());
    for (const auto& term : vocabulary.terms) {
        if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) {
            terms.push_back(term);
            continue;
        }
        terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(), tokenizer_->encode(term.text()),
                           term.minSimilarity());
    }
    return CustomVocabularyContext(std::move(terms), vocabulary.alpha, vocabulary.minCtcScore, vocabulary.minSimilarity,
                                   vocabulary.minCombinedConfidence, vocabulary.minTermLength);
}

// Lower-cases and drops punctuation but keeps spaces, so "Hello," compares as "hello" and word
// borders survive.
std::string CanaryKeywordBooster::normalize(std::string_view text) {
    std::vector<char32_t> kept;
    for (const char32_t c : unicode::scalars(unicode::toLower(text)))
        if (!unicode::isPunctuation(c)) kept.push_back(c);
    return unicode::fromScalars(kept);
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         const std::vector<float>& audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const auto spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore_);

    // One candidate per lower-cased text: the first of its best scores.
    std::vector<Candidate> candidates;
    // Holds indexes, not pointers, because the candidate vector may move its elements as it grows.
    std::map<std::string, std::size_t> byText;
    for (const auto& d : spotted.detections) {
        // The negated test also drops a score that is NaN.
        if (!(d.score >= minScore_)) continue;
        const auto [it, fresh] = byText.try_emplace(d.term.textLowercased(), candidates.size());
        if (fresh) {
            candidates.push_back({d.term, d.score, d.startTime});
        } else if (d.score > candidates[it->second].score) {
            candidates[it->second] = {d.term, d.score, d.startTime};
        }
    }
    Result result;
    // Lists what was heard, sorted by text, even if the transcript is left alone. The applied list
    // holds only terms that were written, in the order of the work.
    for (const auto& c : candidates) result.detected.push_back(c.term.text());
    std::sort(result.detected.begin(), result.detected.end());
    if (candidates.empty()) {
        // The transcript goes back as it came. On the other path it is rebuilt from its words,
        // which turns runs of spaces into one.
        result.text = transcript;
        return result;
    }

    // Longer terms first, then the better heard.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        const auto wa = splitOnSpaces(a.term.text()).size(), wb = splitOnSpaces(b.term.text()).size();
        if (wa != wb) return wa > wb;
        return a.score > b.score;
    });

    std::vector<std::string> words = splitOnSpaces(transcript);
    // Samples are taken to be at 16 kHz. The lower limit keeps empty audio from causing a division
    // by zero.
    const double duration = std::max(static_cast<double>(audioSamples.size()) / 16000.0, 0.001);
    for (const auto& c : candidates) {
        const std::string& target = c.term.textLowercased();
        // Joined anew for each candidate, since an earlier one may have changed the words.
        if (unicode::toLower(join(words)).find(target) != std::string::npos) continue;
        const auto termWords = splitOnSpaces(c.term.text());
        if (termWords.empty()) continue;  // nothing to write
        const std::size_t n = termWords.size();

        float best = 0;
        std::optional<std::size_t> bestStart;
        // Slides a window of as many words as the term has. Adding n on the left avoids an
        // unsigned wrap when the transcript is shorter, in which case no window is tried.
        for (std::size_t s = 0; s + n <= words.size(); ++s) {
            const float similarity = VocabularyRescorer::stringSimilarity(
                normalize(join(words.begin() + static_cast<std::ptrdiff_t>(s),
                               words.begin() + static_cast<std::ptrdiff_t>(s + n))),
                target);
            // Strictly greater, so the first of equal windows wins and a similarity of 0 never
            // sets a start.
            if (similarity > best) {
                best = similarity;
                bestStart = s;
            }
        }
        if (bestStart && best >= minSimilarity_ && best < maxSimilarity_) {
            const auto at = words.begin() + static_cast<std::ptrdiff_t>(*bestStart);
            words.erase(at, at + static_cast<std::ptrdiff_t>(n));
            // Takes the position from begin() again because erase made the old iterator invalid.
            // As many words go in as came out, so the word count stays the same.
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(*bestStart), termWords.begin(), termWords.end());
            result.applied.push_back(c.term.text());
            continue;
        }
        // Words this close already stand for the term: writing it beside
        // them would only double it.
        if (bestStart && best >= maxSimilarity_) continue;
        // Reached only when no window was similar enough. An empty transcript stays empty,
        // whatever was heard.
        if (insertOnMiss_ && c.score >= insertScoreFloor_ && !words.empty()) {
            const std::size_t p = insertionPoint(c.startTime, duration, words.size());
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(p), termWords.begin(), termWords.end());
            result.applied.push_back(c.term.text());
        }
    }
    result.text = join(words);
    return result;
}

}  // namespace zuruduve
