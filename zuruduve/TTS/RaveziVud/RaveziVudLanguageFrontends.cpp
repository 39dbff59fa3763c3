#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"

#include <mutex>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseCutlet.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/RomanceNumberNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Spanish/SpanishG2P.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

namespace zuruduve {

namespace {

std::mutex& installMutex() {
    static std::mutex m;
    return m;
}

RaveziVudLanguageFrontends& installedSet() {
    static RaveziVudLanguageFrontends set;
    return set;
}

std::string unchanged(const std::string& text) { return text; }

std::string romanceNumbers(const std::string& text, const std::string& language) {
    if (language == "spanish") return RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::spanish);
    if (language == "french") return RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::french);
    return text;
}

}  // namespace

bool RaveziVudLanguageFrontends::containsHanzi(const std::string& text) {
    for (char32_t c : platform::system::unicode::scalars(text)) {
        if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
            (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007)
            return true;
    }
    return false;
}

RaveziVudLanguageFrontends RaveziVudLanguageFrontends::installed() {
    RaveziVudLanguageFrontends f;
    {
        std::lock_guard lock(installMutex());
        f = installedSet();
    }
    if (!f.looksLikeHanzi) f.looksLikeHanzi = &containsHanzi;
    if (!f.mandarinNormalizeNumbers) f.mandarinNormalizeNumbers = &unchanged;
    if (!f.foldHalfWidthForms) f.foldHalfWidthForms = &JapaneseCutlet::foldingHalfWidthForms;
    if (!f.romanceNormalizeNumbers) f.romanceNormalizeNumbers = &romanceNumbers;
    if (!f.buildMandarin)
        f.buildMandarin = [](const MandarinAssets&) -> Pipeline {
            throw RaveziVudError::inputProcessingFailed("Mandarin front end is not available in this build");
        };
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
    installedSet() = std::move(frontends);
}

}  // namespace zuruduve
