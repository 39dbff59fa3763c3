/*
 * Turns English text into a phoneme string and then into symbol ids. The text is trimmed,
 * normalised and split into tokens. Punctuation tokens pass through as they are, and each
 * remaining token tries a fixed chain of sources: letter-name override, lexicon, acronym spelling,
 * then the shared G2P model. A token that no source resolves goes out as its own graphemes, and
 * the call fails only when the text has words and none was resolved. Both lexicon maps are keyed
 * once, in the constructor, and the methods only read them.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"

#include <exception>

#include "platform/system/Error.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/Shared/EnglishInitialisms.hpp"
#include "zuruduve/TTS/Shared/EnglishTextNormalizer.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Rekeys a lexicon by composed form, so a lookup with an NFC word matches however the source file
// wrote its accents. When two words share one NFC form, emplace keeps whichever was met first.
PhonemeLexicon nfcKeyed(PhonemeLexicon lexicon) {
    PhonemeLexicon out;
    out.reserve(lexicon.size());
    for (auto& [word, tokens] : lexicon) out.emplace(unicode::nfc(word), std::move(tokens));
    return out;
}

// Maps one shorthand capital to its two-symbol diphthong. Null means the character is not
// shorthand and must be kept as it is.
const char* shorthandFor(char32_t c) {
    switch (c) {
        case U'A': return "e\u026A";
        case U'I': return "a\u026A";
        case U'O': return "o\u028A";
        case U'W': return "a\u028A";
        case U'Y': return "\u0254\u026A";
        default: return nullptr;
    }
}

// Compares whole graphemes, so a mark with an accent attached does not count as punctuation. The
// set comes from the symbol table and holds the space too, but no hyphen or apostrophe.
bool isPunctuationCharacter(const std::string& g) {
    static const std::vector<std::string> set = unicode::graphemes(StyleTTS2TextCleaner::punctuation);
    for (const auto& p : set)
        if (g == p) return true;
    return false;
}

// Gives 0 for an empty grapheme, a value that splitWords does not treat as part of a word.
char32_t firstScalar(const std::string& g) {
    const auto s = unicode::scalars(g);
    return s.empty() ? 0 : s.front();
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(PhonemeLexicon wordToPhonemes, PhonemeLexicon caseSensitiveWordToPhonemes)
    : logger_("StyleTTS2Phonemizer"),
      wordToPhonemes_(nfcKeyed(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(nfcKeyed(std::move(caseSensitiveWordToPhonemes))) {}

// Must run on phoneme strings only: ordinary text such as "I" would be rewritten as well. The 8
// spare bytes are only a reserve, and the string still grows when more is needed.
std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char32_t c : unicode::scalars(text)) {
        if (const char* r = shorthandFor(c))
            out += r;
        else
            out += unicode::fromScalar(c);
    }
    return out;
}

// Cuts text into words and single-grapheme tokens, dropping white space. "don't stop!" gives
// "don't", "stop" and "!", while "well-known" stays one token.
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) tokens.push_back(std::move(current));
        // A moved-from string has no specified content, so it is cleared before the next word is
        // gathered.
        current.clear();
    };
    for (const std::string& g : unicode::graphemes(text)) {
        // The first scalar decides the class of the whole grapheme, so a letter followed by a
        // combining accent stays inside its word.
        const char32_t c = firstScalar(g);
        if (unicode::isWhitespaceOrNewline(c)) {
            flush();
        } else if (unicode::isLetter(c) || unicode::isNumber(c) || c == U'\'' || c == U'-') {
            current += g;
        } else {
            flush();
            tokens.push_back(g);
        }
    }
    flush();
    return tokens;
}

// Lower-cases the word and keeps letters, decimal digits and apostrophes. "Well-known" becomes
// "wellknown", and a lone "-" becomes an empty key.
std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    std::vector<char32_t> kept;
    // Composed first, so an accent written as a separate mark stays with its letter.
    for (char32_t c : unicode::scalars(unicode::nfc(unicode::toLower(word))))
        if (unicode::isLetter(c) || unicode::isDecimalDigit(c) || c == U'\'') kept.push_back(c);
    return unicode::fromScalars(kept);
}

// Tries the exact spelling first, then the normalised key in the case-sensitive map, then the same
// key in the lower-case map. The pointer refers into a member map. It may lead to an entry with no
// tokens, which phonemize treats as a miss.
const std::vector<std::string>* StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    if (auto it = caseSensitiveWordToPhonemes_.find(unicode::nfc(word)); it != caseSensitiveWordToPhonemes_.end())
        return &it->second;
    const std::string key = normalizeKey(word);
    if (key.empty()) return nullptr;
    if (auto it = caseSensitiveWordToPhonemes_.find(key); it != caseSensitiveWordToPhonemes_.end()) return &it->second;
    if (auto it = wordToPhonemes_.find(key); it != wordToPhonemes_.end()) return &it->second;
    return nullptr;
}

// All or nothing: one letter without an entry makes the call fail, and `spelled` is written only
// on success, so the caller can go on to another source. Letter names are joined with single
// spaces.
bool StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word, std::string& spelled) const {
    if (caseSensitiveWordToPhonemes_.empty()) return false;
    const auto letters = unicode::graphemes(word);
    if (letters.empty()) return false;
    std::string out;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const auto it = caseSensitiveWordToPhonemes_.find(unicode::nfc(letters[i]));
        if (it == caseSensitiveWordToPhonemes_.end() || it->second.empty()) return false;
        if (i) out += ' ';
        out += expandMisakiShorthand(joined(it->second));
    }
    spelled = std::move(out);
    return true;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const std::string trimmed = unicode::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return "";
    const std::vector<std::string> tokens = splitWords(EnglishTextNormalizer::normalize(trimmed));

    std::vector<std::string> output;
    int lexiconHits = 0;
    int g2pHits = 0;
    bool hasWords = false;
    bool wordResolved = false;
    for (const std::string& token : tokens) {
        if (token.empty()) continue;
        const auto characters = unicode::graphemes(token);
        // A token counts as punctuation only if each of its graphemes does, so a lone "-" is
        // handled as a word.
        bool allPunctuation = true;
        for (const auto& g : characters)
            if (!isPunctuationCharacter(g)) allPunctuation = false;
        if (allPunctuation) {
            output.push_back(token);
            continue;
        }
        hasWords = true;

        std::string spelled;
        // Overrides come before the lexicon because the lookup ignores case in its later steps, so
        // a token in capitals could otherwise match an ordinary lower-case word.
        if (EnglishInitialisms::letterNameOverrides().count(token)) {
            if (spellAsLetterNames(token, spelled)) {
                output.push_back(std::move(spelled));
                ++lexiconHits;
                wordResolved = true;
                continue;
            }
            logger_.notice("Letter-name override '" + token +
                           "' unspellable (missing per-letter lexicon entries); falling back to the bundled "
                           "pronunciation");
        }
        if (const auto* entry = lookupLexicon(token); entry && !entry->empty()) {
            output.push_back(expandMisakiShorthand(joined(*entry)));
            ++lexiconHits;
            wordResolved = true;
            continue;
        }
        // Only two to five plain ASCII capitals qualify. This follows the lexicon lookup, so an
        // acronym with its own pronunciation there keeps it.
        bool acronym = characters.size() >= 2 && characters.size() <= 5;
        for (const auto& g : characters)
            if (g.size() != 1 || g[0] < 'A' || g[0] > 'Z') acronym = false;
        if (acronym && spellAsLetterNames(token, spelled)) {
            output.push_back(std::move(spelled));
            ++lexiconHits;
            wordResolved = true;
            continue;
        }
        try {
            const auto phonemes = G2PModel::shared()->phonemize(token);
            if (phonemes && !phonemes->empty()) {
                output.push_back(expandMisakiShorthand(joined(*phonemes)));
                ++g2pHits;
                wordResolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
                // The raw token keeps its place in the output, but wordResolved is left alone, so
                // a text made only of such words still ends in the error below.
                output.push_back(token);
            }
        } catch (const CancellationError&) {
            // Cancellation must reach the caller and not be taken for a failed word by the general
            // handler.
            throw;
        } catch (const std::exception& e) {
            logger_.warning("G2P failed for '" + token + "': " + e.what() + "; passing graphemes");
            output.push_back(token);
        }
    }
    if (!wordToPhonemes_.empty())
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pHits));
    // Punctuation alone resolves a text only when it has no words at all.
    if (hasWords && !wordResolved) {
        // Cutting by grapheme keeps the 40-character excerpt from splitting a character.
        const auto scalars = unicode::graphemes(text);
        std::string head;
        for (std::size_t i = 0; i < scalars.size() && i < 40; ++i) head += scalars[i];
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" + head + "')");
    }
    // A space goes between all tokens, punctuation included, so "hi" and "!" come out with a space
    // between them.
    std::string out;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i) out += ' ';
        out += output[i];
    }
    return out;
}

// Blank text still yields one id, the pad, because phonemize returns an empty string and the pad
// is added regardless.
std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace zuruduve
