/*
 * Prepares a term list for spotting in audio and turns spotting results into a rescored
 * transcript. The constructor fills in missing CTC token ids, then builds the spotter, the
 * size-dependent settings and the rescorer from the resulting terms. Each rescore call runs the
 * spotter over the samples and passes its log-probabilities, with word timings built from the
 * token timings, to the rescorer. The spotter's detections take a second path: they become the
 * list of heard terms, which can be returned even when the transcript stays as it was.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/system/Error.hpp"
#include "platform/system/KeyedHash.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace zuruduve {

namespace {

constexpr double kMarginSeconds = 0.5;

bool hasCtcTokens(const CustomVocabularyTerm& t) { return t.ctcTokenIds() && !t.ctcTokenIds()->empty(); }

// Returns the vocabulary with ids on all remaining terms, in their original order. Terms that
// already carry ids are copied unchanged, so supplied ids take precedence over the tokenizer's.
CustomVocabularyContext tokenized(CustomVocabularyContext vocabulary, const std::filesystem::path& folder,
                                  const AppLogger& logger) {
    // Avoids loading the tokenizer when there is nothing to encode. An empty term list also leaves
    // here, because all_of is true for an empty range.
    if (std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(), hasCtcTokens)) return vocabulary;
    const auto tokenizer = CtcTokenizer::load(folder);
    std::vector<CustomVocabularyTerm> terms;
    std::vector<std::string> dropped;
    int count = 0;
    for (const auto& t : vocabulary.terms) {
        if (hasCtcTokens(t)) {
            terms.push_back(t);
            continue;
        }
        std::vector<int> ids = tokenizer->encode(t.text());
        if (ids.empty()) {
            dropped.push_back(t.text());
            continue;
        }
        terms.emplace_back(t.text(), t.weight(), t.aliases(), t.tokenIds(), std::move(ids), t.minSimilarity());
        ++count;
    }
    logger.info("Tokenized " + std::to_string(count) + " vocabulary term(s) with the CTC tokenizer");
    for (const auto& text : dropped) logger.warning("Vocabulary term '" + text + "' produced no CTC tokens; dropped");
    vocabulary.terms = std::move(terms);
    return vocabulary;
}

}  // namespace

// Initialisation follows the declaration order in the class: logger_ must exist before
// vocabulary_, since tokenized logs through it, and vocabSizeConfig_ comes after vocabulary_
// because it depends on the number of terms left after dropping. With ten terms given and two
// dropped, the settings are chosen for eight.
VocabularyBoostingSession::VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                     std::optional<VocabularyRescorer::Config> config)
    : logger_("VocabBoosting"),
      vocabulary_(tokenized(std::move(vocabulary), CtcModels::defaultCacheDirectory(ctcModels.variant), logger_)),
      spotter_(ctcModels, static_cast<int>(ctcModels.vocabulary.size())),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<int>(vocabulary_.terms.size()))) {
    if (vocabulary_.terms.empty())
        logger_.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
    // Built in the body because it needs the finished spotter and vocabulary; the optional stays
    // empty until then, and rescore dereferences it without a check.
    rescorer_.emplace(VocabularyRescorer::create(spotter_, vocabulary_,
                                                 config ? *config : VocabularyRescorer::Config::defaultConfig(),
                                                 CtcModels::defaultCacheDirectory(ctcModels.variant)));
}

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    // Constructed on the first call and shared afterwards, so the returned reference stays valid.
    // The constructor does not choose this configuration by itself; a caller has to pass it.
    static const VocabularyRescorer::Config config(ContextBiasingConstants::defaultUseAdaptiveThresholds,
                                                   ContextBiasingConstants::defaultReferenceTokenCount,
                                                   ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
                                                   ContextBiasingConstants::defaultShortTermCbwTaperExponent(), 0.3f,
                                                   0.5f, ContextBiasingConstants::defaultSpotterRescueEnabled());
    return config;
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& audioSamples) const {
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spot;
    try {
        spot = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt);
    } catch (const CancellationError&) {
        // Cancellation goes on to the caller instead of being logged as a failure and turned into
        // an empty result.
        throw;
    } catch (const std::exception& e) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
        return std::nullopt;
    }
    if (spot.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    const auto wordTimings = VocabularyRescorer::buildWordTimings(tokenTimings);
    // The stricter of the two thresholds wins: 0.50 from the vocabulary and 0.60 from the size
    // settings give 0.60.
    const float minSimilarity = std::max(vocabulary_.minSimilarity, vocabSizeConfig_.minSimilarity);
    auto output = rescorer_->rescore(text, wordTimings, spot.logProbs, spot.frameDuration, vocabSizeConfig_.cbw,
                                     kMarginSeconds, minSimilarity);
    auto detected = detectedTermTexts(spot.detections);
    if (output.wasModified) {
        logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) + " replacement(s)");
        for (const auto& r : output.replacements)
            if (r.shouldReplace)
                logger_.debug("  '" + r.originalWord + "' \xE2\x86\x92 '" + r.replacementWord.value_or("") + "'");
        output.detectedTerms = std::move(detected);
        return output;
    }
    // Terms were heard but the text needed no change: the input text is returned with wasModified
    // false, so a caller can still see the detections.
    if (!detected.empty())
        return VocabularyRescorer::RescoreOutput{text, std::move(output.replacements), false, std::move(detected)};
    return std::nullopt;
}

std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(
    const std::vector<CtcKeywordSpotter::KeywordDetection>& detections) {
    std::vector<const CtcKeywordSpotter::KeywordDetection*> order;
    for (const auto& d : detections) order.push_back(&d);
    // Sorting pointers leaves the detections uncopied and in place; the stable sort keeps the
    // spotter's order for equal start times.
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->startTime < b->startTime; });
    platform::system::KeyedStringSet seen;
    std::vector<std::string> out;
    for (const auto* d : order)
        if (seen.insert(d->term.textLowercased()).second) out.push_back(d->term.text());
    return out;
}

}  // namespace zuruduve
