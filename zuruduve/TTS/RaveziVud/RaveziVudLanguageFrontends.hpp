#pragma once
// What the Kokoro engine needs of its Mandarin, Japanese, Spanish and French
// front ends. Those front ends live in their own module and install their
// builders here; the engine fetches the assets, builds each pipeline once per
// model store and calls it. A front end that was never installed makes its
// variant fail with RaveziVudError::inputProcessingFailed naming it, while
// the English variant needs nothing from here.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zuruduve/TTS/RaveziVud/RaveziVudLexicon.hpp"

namespace zuruduve {

// A built language pipeline: text in, Kokoro phoneme string out. Its own
// failures are RaveziVudError::inputProcessingFailed.
class RaveziVudPhonemePipeline {
public:
    virtual ~RaveziVudPhonemePipeline() = default;
    virtual std::string phonemize(const std::string& text) = 0;
    // User overrides (word -> phonemes); only Mandarin pipelines use them.
    virtual void setCustomLexicon(const std::map<std::string, std::string>& lexicon) { (void)lexicon; }
};

struct RaveziVudLanguageFrontends {
    using CustomLexicon = std::map<std::string, std::string>;
    using Pipeline = std::shared_ptr<RaveziVudPhonemePipeline>;
    // Word -> phonemes of the multilingual G2P model, or none.
    using WordFallback = std::function<std::optional<std::string>(const std::string& word)>;

    struct MandarinAssets {
        std::filesystem::path dictionaryDirectory;              // the two pinyin tables
        std::optional<std::filesystem::path> jiebaDirectory;    // the three HMM tables, when present
        std::optional<std::filesystem::path> g2pwDirectory;     // vocab, catalog and "g2pw.mlmodelc", when present
        CustomLexicon customLexicon;
    };

    // Mandarin: the Hanzi test, the number normaliser and the pipeline.
    std::function<bool(const std::string&)> looksLikeHanzi;
    std::function<std::string(const std::string&)> mandarinNormalizeNumbers;
    std::function<Pipeline(const MandarinAssets&)> buildMandarin;
    // Japanese: half-width folding and the pipeline over the dictionary folder.
    std::function<std::string(const std::string&)> foldHalfWidthForms;
    std::function<Pipeline(const std::filesystem::path&)> buildJapanese;
    // Spanish and French: number spelling ("spanish" or "french"), the
    // Spanish rules over its lexicon, the French pipeline over its lexicon
    // and the multilingual fallback.
    std::function<std::string(const std::string& text, const std::string& language)> romanceNormalizeNumbers;
    std::function<std::string(const std::string&, const RaveziVudLexicon&)> spanishPhonemize;
    std::function<Pipeline(const RaveziVudLexicon&, WordFallback)> buildFrench;

    // The process-wide set (a copy); missing members take the defaults:
    // looksLikeHanzi is the CJK ideograph test, the Spanish and French
    // number spelling, the half-width folding, SpanishG2P, FrenchG2P and
    // JapaneseG2P are the real front ends, the Mandarin number normaliser
    // leaves text as it is, and the absent Mandarin builder fails.
    static RaveziVudLanguageFrontends installed();
    static void install(RaveziVudLanguageFrontends frontends);

    // CJK ideographs (U+3400-4DBF, U+4E00-9FFF, U+F900-FAFF, U+20000-2FA1F,
    // U+30000-3134F) or U+3007 anywhere in the text.
    static bool containsHanzi(const std::string& text);
};

}  // namespace zuruduve
