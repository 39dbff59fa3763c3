// Term lists tokenised for the CTC keyword spotter.
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace zuruduve {

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                       CtcModelVariant ctcVariant) {
    const auto folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    CustomVocabularyContext vocabulary = loadVocabularyFile(std::filesystem::path(path));
    // The tokenizer is read from the default cache folder, not through `folder`, so this has to
    // come after the download above, which fills that cache.
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(vocabulary.terms.size());
    for (const auto& term : vocabulary.terms) {
        std::vector<int> ids = tokenizer->encode(term.text());
        if (ids.empty()) continue;
        // Terms have no setters, so each kept one is built anew. Token ids that the list file
        // carried are not taken over: the general ones become absent and the CTC ones are replaced
        // by `ids`, which spottingTokenIds() then returns.
        terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids),
                           term.minSimilarity());
    }
    vocabulary.terms = std::move(terms);
    return {std::move(vocabulary), std::move(models)};
}

}  // namespace zuruduve
