// The rescorer's configuration, creation, result types and the grouping of
// recognised tokens into words.
#include <cmath>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace zuruduve {

// Built once on the first call and then shared, so the constants are read at that moment and the
// returned reference stays valid afterwards.
const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    static const Config config(ContextBiasingConstants::defaultUseAdaptiveThresholds,
                               ContextBiasingConstants::defaultReferenceTokenCount,
                               ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
                               ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
                               ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
                               ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
                               ContextBiasingConstants::defaultSpotterRescueEnabled());
    return config;
}

// Scales the base weight by token count: reduced below the pivot, raised above the reference
// count, unchanged otherwise. The taper is tested first, so it wins if a count satisfies both
// conditions.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    // A pivot of 1 or less turns the taper off.
    if (shortTermCbwTaperPivot > 1 && tokenCount < shortTermCbwTaperPivot) {
        // Counts below 1 are treated as 1, which keeps the ratio above zero. With base 3, pivot 4,
        // exponent 1 and two tokens, the result is 3 * 0.5 = 1.5.
        const float ratio = static_cast<float>(std::max(tokenCount, 1)) / static_cast<float>(shortTermCbwTaperPivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
    }
    if (tokenCount > referenceTokenCount) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
        // Growth is logarithmic: twice the reference count gives 1.3 times the base, four times
        // gives 1.6. It starts from 1.0 at the reference count, so there is no jump there.
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

namespace {

// Searches allCases and compares rawValue, so each spelling is written in one place only. The
// match is exact and case-sensitive.
template <class E>
std::optional<E> fromRaw(std::string_view raw) {
    for (E e : E::allCases())
        if (e.rawValue() == raw) return e;
    return std::nullopt;
}

}  // namespace

std::string VocabularyRescorer::CandidateOrigin::rawValue() const {
    switch (value_) {
        case wordCentric: return "wordCentric";
        case termCentricSingleWord: return "termCentricSingleWord";
        case termCentricMultiWord: return "termCentricMultiWord";
        case spotterRescue: return "spotterRescue";
    }
    // Reached only if value_ holds none of the listed cases.
    return "";
}

std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::CandidateOrigin::fromRawValue(
    std::string_view raw) {
    return fromRaw<CandidateOrigin>(raw);
}

// fromRawValue can find only what is listed here, so a new case needs an entry here as well as in
// rawValue, and a larger array size.
const std::array<VocabularyRescorer::CandidateOrigin, 4>& VocabularyRescorer::CandidateOrigin::allCases() {
    static const std::array<CandidateOrigin, 4> all{CandidateOrigin(wordCentric), CandidateOrigin(termCentricSingleWord),
                                                    CandidateOrigin(termCentricMultiWord),
                                                    CandidateOrigin(spotterRescue)};
    return all;
}

std::string VocabularyRescorer::LegacyApplicationOutcome::rawValue() const {
    switch (value_) {
        case applied: return "applied";
        case rejectedByComparison: return "rejectedByComparison";
        case unavailableEvidence: return "unavailableEvidence";
        case supersededByOverlap: return "supersededByOverlap";
    }
    return "";
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::LegacyApplicationOutcome::fromRawValue(
    std::string_view raw) {
    return fromRaw<LegacyApplicationOutcome>(raw);
}

// Parsing depends on this list in the same way as for CandidateOrigin.
const std::array<VocabularyRescorer::LegacyApplicationOutcome, 4>&
VocabularyRescorer::LegacyApplicationOutcome::allCases() {
    static const std::array<LegacyApplicationOutcome, 4> all{
        LegacyApplicationOutcome(applied), LegacyApplicationOutcome(rejectedByComparison),
        LegacyApplicationOutcome(unavailableEvidence), LegacyApplicationOutcome(supersededByOverlap)};
    return all;
}

// ctcTokenizer may be null: evaluateCTCMatch then reports the comparison as unavailable. The
// search tree and its switch are not set here.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      bkTreeMaxDistance_(ContextBiasingConstants::bkTreeMaxDistance),
      config_(std::move(config)) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    // Without a directory the loader is called with no argument and chooses the source itself.
    auto tokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), std::move(config));
}

// The flag is tested only after the caller has built the string, so costly messages should check
// debugMode_ first, as evaluateCTCMatch does.
void VocabularyRescorer::debug(const std::string& line) const {
    if (debugMode_) logger_.debug(line);
}

namespace {

// These tokens add no text or time to a word and do not end it, but buildWordTimings notes where
// they occur.
bool skippedToken(const std::string& text) { return text.empty() || text == "<blank>" || text == "<pad>"; }

// Space separators and tab at both ends.
std::string trimWhitespace(const std::string& text) {
    const auto characters = platform::system::unicode::graphemes(text);
    auto blank = [](const std::string& c) {
        const auto scalars = platform::system::unicode::scalars(c);
        // A space carrying a combining mark is one grapheme of several scalars, so it is not
        // trimmed.
        return scalars.size() == 1 && platform::system::unicode::isWhitespace(scalars[0]);
    };
    std::size_t first = 0, last = characters.size();
    while (first < last && blank(characters[first])) ++first;
    while (last > first && blank(characters[last - 1])) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) out += characters[i];
    return out;
}

}  // namespace

// Walks the tokens once, gathering text into current and emitting a word whenever the next one
// begins. A word's time runs from its first kept token's start to its last kept token's end.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0, lastEnd = 0;
    int firstIndex = 0, afterLast = 0;
    bool contiguous = true;
    bool skipped = false;

    auto emit = [&] {
        // emit leaves current as it is, because the caller overwrites it straight afterwards or
        // has finished.
        if (current.empty()) return;
        std::string trimmed = trimWhitespace(current);
        if (trimmed.empty()) return;
        WordTiming w;
        w.word = std::move(trimmed);
        w.startTime = start;
        w.endTime = lastEnd;
        // The range is half-open and set only when the word's tokens are adjacent. Kept tokens at
        // 0, 1 and 3 with a blank at 2 form one word without a range.
        if (contiguous) w.tokenRange = IndexRange{firstIndex, afterLast};
        words.push_back(std::move(w));
    };

    for (std::size_t i = 0; i < tokenTimings.size(); ++i) {
        const TokenTiming& t = tokenTimings[i];
        if (skippedToken(t.token)) {
            skipped = true;
            continue;
        }
        const int index = static_cast<int>(i);
        // An empty current also opens a word. This covers a first token without a boundary mark,
        // and a mark with no text of its own, after which the word takes its start and index from
        // the next token.
        if (isWordBoundary(t.token) || current.empty()) {
            emit();
            current = isWordBoundary(t.token) ? stripWordBoundaryPrefix(t.token) : t.token;
            start = t.startTime;
            firstIndex = index;
            contiguous = true;
        } else {
            current += t.token;
            // A skipped token matters only inside a word. Between two words it is harmless, as the
            // boundary branch sets contiguous back to true.
            if (skipped) contiguous = false;
        }
        skipped = false;
        // Updated after emit has run, so a word closed above still gets the end time and index of
        // its own last token.
        lastEnd = t.endTime;
        afterLast = index + 1;
    }
    // No boundary follows the last word, so it has to be flushed here.
    emit();
    return words;
}

}  // namespace zuruduve
