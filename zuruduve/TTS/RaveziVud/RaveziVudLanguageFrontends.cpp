/*
 * Keeps one process-wide set of language front end functions and hands out copies in which empty
 * members are filled with built-in defaults. install replaces the stored set and installed copies
 * it, both under the same mutex. The defaults go into the copy, so the stored set keeps its gaps,
 * and a caller that already holds a copy does not see a later install.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"

#include <mutex>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseCutlet.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/RomanceNumberNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Spanish/SpanishG2P.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

namespace zuruduve {

namespace {

// Built on first use, so install can also be called from static initialisers of other translation
// units.
std::mutex& installMutex() {
    static std::mutex m;
    return m;
}

RaveziVudLanguageFrontends& installedSet() {
    static RaveziVudLanguageFrontends set;
    return set;
}

// The names are matched exactly: "Spanish" or any other language gets its text back unchanged.
std::string romanceNumbers(const std::string& text, const std::string& language) {
    if (language == "spanish") return RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::spanish);
    if (language == "french") return RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::french);
    return text;
}

}  // namespace

RaveziVudLanguageFrontends RaveziVudLanguageFrontends::installed() {
    RaveziVudLanguageFrontends f;
    {
        std::lock_guard lock(installMutex());
        f = installedSet();
    }
    // The lock is already released: f is a private copy, so filling it needs no protection.
    if (!f.looksLikeHanzi) f.looksLikeHanzi = [](const std::string& t) { return MandarinG2P::looksLikeHanzi(t); };
    if (!f.mandarinNormalizeNumbers)
        f.mandarinNormalizeNumbers = [](const std::string& t) { return MandarinNumberNormalizer::normalize(t); };
    if (!f.foldHalfWidthForms) f.foldHalfWidthForms = &JapaneseCutlet::foldingHalfWidthForms;
    if (!f.romanceNormalizeNumbers) f.romanceNormalizeNumbers = &romanceNumbers;
    if (!f.buildJapanese)
        f.buildJapanese = [](const std::filesystem::path& directory) -> Pipeline {
            return std::make_shared<JapaneseG2P>(directory);
        };
    if (!f.buildFrench)
        f.buildFrench = [](const RaveziVudLexicon& lexicon, WordFallback fallback) -> Pipeline {
            return std::make_shared<FrenchG2P>(lexicon, std::move(fallback));
        };
    if (!f.spanishPhonemize)
        f.spanishPhonemize = [](const std::string& text, const RaveziVudLexicon& lexicon) {
            return SpanishG2P::phonemize(text, lexicon);
        };
    return f;
}

void RaveziVudLanguageFrontends::install(RaveziVudLanguageFrontends frontends) {
    std::lock_guard lock(installMutex());
    // Replaces the whole set and merges nothing: installing a set with just buildFrench filled in
    // sends the other six members back to their defaults.
    installedSet() = std::move(frontends);
}

}  // namespace zuruduve
