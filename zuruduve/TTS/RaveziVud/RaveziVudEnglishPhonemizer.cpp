/*
 * Turns English text into a phoneme string. The text is trimmed, its apostrophes are unified and
 * it is split into words and single marks; each word then goes through a chain of lookups, and the
 * first that succeeds decides. The chain runs from the caller's own entries through the bundled
 * lexicons to spelling, compound and possessive rules, and ends with the caller's fallback.
 * Compounds and possessives call back into the chain with shorter words, so the recursion ends.
 * The object's lexicons are only read after construction.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudEnglishPhonemizer.hpp"

#include <array>

#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/Shared/EnglishInitialisms.hpp"
#include "zuruduve/TTS/Shared/TtsText.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("RaveziVudEnglishPhonemizer");
    return instance;
}

// Character tests look at the character's first scalar.
bool isLetter(const std::string& c) { return !c.empty() && ttstext::isAlphabetic(ttstext::firstScalar(c)); }
bool isNumber(const std::string& c) { return ttstext::isNumberCharacter(c); }
bool isSpace(const std::string& c) { return !c.empty() && unicode::isWhitespaceOrNewline(ttstext::firstScalar(c)); }

// Entries must be lower case with a straight apostrophe, since they are compared with a lowercased
// candidate built that way.
const std::array<const char*, 6>& knownLeadingApostropheWords() {
    static const std::array<const char*, 6> words{"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    return words;
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
}

// The word without its last two characters (the "'s" of a possessive), when
// that leaves a non-empty base that does not itself end in an apostrophe.
std::optional<std::string> possessiveBase(const std::string& word) {
    auto characters = unicode::graphemes(word);
    // Counted in graphemes, not bytes. The test also keeps the subtraction below from wrapping for
    // a one-character word.
    if (characters.size() < 2) return std::nullopt;
    characters.resize(characters.size() - 2);
    if (characters.empty() || characters.back() == "'") return std::nullopt;
    std::string base;
    for (const auto& c : characters) base += c;
    return base;
}

// "s" after a voiceless non-sibilant, "ᵻz" after a sibilant, else "z".
std::string withPossessiveSuffix(const std::string& phonemes) {
    static const std::array<const char*, 5> voiceless{"p", "t", "k", "f", "θ"};
    static const std::array<const char*, 6> sibilants{"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"};
    // Only the last grapheme decides: "kæt" gives "kæts", "bʌs" gives "bʌsᵻz" and "dɔɡ" gives
    // "dɔɡz". Empty phonemes match neither table and get "z".
    const auto characters = unicode::graphemes(phonemes);
    const std::string last = characters.empty() ? std::string() : characters.back();
    for (const char* v : voiceless)
        if (last == v) return phonemes + "s";
    for (const char* s : sibilants)
        if (last == s) return phonemes + "ᵻz";
    return phonemes + "z";
}

// Accepts two to five plain capitals, so "FBI" passes while "A", "U2" and "FBI's" do not.
bool isAsciiAcronym(const std::string& word) {
    if (word.size() < 2 || word.size() > 5) return false;
    for (const char c : word)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

}  // namespace

// A null lexicon is replaced by an empty one, so the lookups can dereference both pointers without
// a check.
RaveziVudEnglishPhonemizer::RaveziVudEnglishPhonemizer(std::shared_ptr<const PhonemeLexicon> wordToPhonemes,
                                                       std::shared_ptr<const PhonemeLexicon> caseSensitiveWordToPhonemes,
                                                       std::map<std::string, std::string> customLexicon,
                                                       std::set<std::string> allowedPunctuation)
    : wordToPhonemes_(wordToPhonemes ? std::move(wordToPhonemes) : std::make_shared<const PhonemeLexicon>()),
      caseSensitiveWordToPhonemes_(caseSensitiveWordToPhonemes ? std::move(caseSensitiveWordToPhonemes)
                                                               : std::make_shared<const PhonemeLexicon>()),
      customLexicon_(std::move(customLexicon)),
      allowedPunctuation_(std::move(allowedPunctuation)) {}

RaveziVudEnglishPhonemizer::RaveziVudEnglishPhonemizer(PhonemeLexicon wordToPhonemes,
                                                       PhonemeLexicon caseSensitiveWordToPhonemes,
                                                       std::map<std::string, std::string> customLexicon,
                                                       std::set<std::string> allowedPunctuation)
    : RaveziVudEnglishPhonemizer(std::make_shared<const PhonemeLexicon>(std::move(wordToPhonemes)),
                                 std::make_shared<const PhonemeLexicon>(std::move(caseSensitiveWordToPhonemes)),
                                 std::move(customLexicon), std::move(allowedPunctuation)) {}

// Throws when the input is blank or when nothing in it yields phonemes. A single word that cannot
// be resolved is left out and the rest goes on.
std::string RaveziVudEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback) const {
    const std::string trimmed = unicode::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) throw RaveziVudError::inputProcessingFailed("(empty input)");

    std::vector<std::string> pieces;
    for (const auto& token : splitWords(normalizeApostrophes(trimmed))) {
        if (token.empty()) continue;
        // A lone hyphen or apostrophe is handled here as punctuation too, although both can be
        // part of a word.
        if (unicode::graphemeCount(token) == 1 && !isLetter(token) && !isNumber(token)) {
            if (allowedPunctuation_.count(token) == 0) continue;
            // A mark is attached to the piece before it, so with "," and "!" allowed, "Hi, Bob!"
            // gives two pieces and one space. A mark at the very start has nothing to attach to
            // and becomes a piece of its own.
            if (pieces.empty()) pieces.push_back(token);
            else pieces.back() += token;
            continue;
        }
        if (auto phonemes = resolveWord(token, true, fallback)) pieces.push_back(std::move(*phonemes));
    }

    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += ' ';
        out += pieces[i];
    }
    if (out.empty()) throw RaveziVudError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return out;
}

// Has to run before splitWords, which recognises only the straight apostrophe. The comparison
// works on bytes: in UTF-8 a match cannot begin inside another character, and compare shortens the
// range at the end of the text.
std::string RaveziVudEnglishPhonemizer::normalizeApostrophes(std::string_view text) {
    static const std::array<std::string_view, 3> smart{"\u2019", "\u2018", "\u02BC"};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto s : smart)
            if (text.compare(i, s.size(), s) == 0) {
                out += '\'';
                i += s.size();
                replaced = true;
                break;
            }
        if (!replaced) out += text[i++];
    }
    return out;
}

bool RaveziVudEnglishPhonemizer::startsKnownLeadingApostropheWord(const std::vector<std::string>& characters,
                                                                  std::size_t index) {
    if (index + 1 >= characters.size() || !isLetter(characters[index + 1])) return false;
    std::string run;
    // Takes the whole run of letters, so "'em" is recognised but "'embers" is not.
    for (std::size_t i = index + 1; i < characters.size() && isLetter(characters[i]); ++i) run += characters[i];
    const std::string candidate = "'" + unicode::toLower(run);
    for (const char* w : knownLeadingApostropheWords())
        if (candidate == w) return true;
    return false;
}

// Words are runs of letters, digits, hyphens and inner apostrophes. White space ends a word and is
// dropped; any other character ends it and becomes a token of its own.
std::vector<std::string> RaveziVudEnglishPhonemizer::splitWords(std::string_view text) {
    const auto characters = unicode::graphemes(text);
    std::vector<std::string> tokens;
    std::string current;
    auto emit = [&] {
        if (!current.empty()) tokens.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before it is reused.
        current.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        if (isSpace(c)) {
            emit();
        } else if (isLetter(c) || isNumber(c) || c == "-") {
            current += c;
        } else if (c == "'") {
            if (!current.empty()) {
                // An apostrophe stays in the word only if a letter or digit follows: "don't" is
                // one token, while "dogs'" becomes "dogs" and "'".
                const bool joins = i + 1 < characters.size() && (isLetter(characters[i + 1]) || isNumber(characters[i + 1]));
                if (joins) {
                    current += c;
                } else {
                    emit();
                    tokens.push_back(c);
                }
            } else if (startsKnownLeadingApostropheWord(characters, i)) {
                // No word is open at this point, so the apostrophe starts one: "'tis" stays whole,
                // while "'hello'" gives "'", "hello" and "'".
                current = c;
            } else {
                tokens.push_back(c);
            }
        } else {
            emit();
            tokens.push_back(c);
        }
    }
    emit();
    return tokens;
}

// Hyphens are dropped along with other punctuation, so "Well-Known" becomes "wellknown". Marks are
// kept so that a decomposed accent survives. The result may be empty.
std::string RaveziVudEnglishPhonemizer::normalizeKey(std::string_view word) {
    std::vector<char32_t> kept;
    for (const char32_t c : unicode::scalars(unicode::toLower(word)))
        if (unicode::isLetter(c) || unicode::isMark(c) || unicode::isDecimalDigit(c) || c == U'\'') kept.push_back(c);
    return unicode::fromScalars(kept);
}

std::optional<std::string> RaveziVudEnglishPhonemizer::customEntry(const std::string& word) const {
    if (customLexicon_.empty()) return std::nullopt;
    // The exact spelling goes before the normalised key. Keys are lower case, so an entry written
    // with capitals matches only a word spelled exactly like it.
    if (const auto it = customLexicon_.find(word); it != customLexicon_.end()) return it->second;
    if (const auto it = customLexicon_.find(normalizeKey(word)); it != customLexicon_.end()) return it->second;
    return std::nullopt;
}

// The order of the steps is the priority of the sources. None means that the word has no
// pronunciation here, and phonemize then leaves it out.
std::optional<std::string> RaveziVudEnglishPhonemizer::resolveWord(const std::string& word, bool allowFallback,
                                                                   const Fallback& fallback) const {
    if (auto custom = customEntry(word)) return custom;

    // Tested before the lexicon, so that a listed word is spelled out even where the lexicon has a
    // pronunciation for it.
    if (EnglishInitialisms::letterNameOverrides().count(word) != 0) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        logger().warning("Letter-name override '" + word +
                         "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
    }

    if (auto found = lookupMisakiWord(word)) return found;

    // Comes after the lexicon, so capitals that have an entry are read as that entry says and only
    // unknown ones are spelled.
    if (isAsciiAcronym(word))
        if (auto spelled = spellAsLetterNames(word)) return spelled;

    const std::string lowered = unicode::toLower(word);
    // Must precede the split at hyphens: "mother-in-law's" can then use the entry for
    // "mother-in-law" instead of being read as "mother", "in" and "law's".
    if (auto p = resolveWholeCompoundPossessive(word, lowered)) return p;
    if (word.find('-') != std::string::npos)
        if (auto compound = resolveHyphenatedCompound(word, allowFallback, fallback)) return compound;
    if (auto p = resolvePossessive(word, lowered, fallback)) return p;

    if (!allowFallback || !fallback) return std::nullopt;
    // The fallback sees the normalised key, without capitals or hyphens. A word made up only of
    // dropped characters leaves nothing to ask about.
    const std::string key = normalizeKey(word);
    if (key.empty()) return std::nullopt;
    std::optional<std::vector<std::string>> tokens;
    try {
        tokens = fallback(key);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        logger().warning("G2P failed on word '" + key + "': " + e.what());
        throw;
    }
    if (!tokens || tokens->empty()) {
        logger().warning("G2P returned nil for word '" + key + "' — skipping");
        return std::nullopt;
    }
    return joined(*tokens);
}

std::optional<std::string> RaveziVudEnglishPhonemizer::lookupMisakiWord(const std::string& word) const {
    const std::string key = normalizeKey(word);
    const std::vector<std::string>* tokens = nullptr;
    // Does nothing once an entry is found, so the four calls below read as a priority list: the
    // exact spelling and the key in the case-sensitive lexicon, then the lowercased word and the
    // key in the general one. For "Co-op" the last two are "co-op" and "coop".
    auto find = [&](const PhonemeLexicon& map, const std::string& k) {
        if (tokens) return;
        if (const auto it = map.find(k); it != map.end()) tokens = &it->second;
    };
    find(*caseSensitiveWordToPhonemes_, word);
    find(*caseSensitiveWordToPhonemes_, key);
    find(*wordToPhonemes_, unicode::toLower(word));
    find(*wordToPhonemes_, key);
    // The first entry found decides, even one that lost all its tokens.
    if (!tokens || tokens->empty()) return std::nullopt;
    return joined(*tokens);
}

// All or nothing: one letter without an entry discards the whole spelling. Letters are looked up
// with their case kept, and the names are separated by spaces, as if they were words.
std::optional<std::string> RaveziVudEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    if (caseSensitiveWordToPhonemes_->empty() || word.empty()) return std::nullopt;
    std::string out;
    bool first = true;
    for (const auto& letter : unicode::graphemes(word)) {
        const auto it = caseSensitiveWordToPhonemes_->find(letter);
        if (it == caseSensitiveWordToPhonemes_->end() || it->second.empty()) return std::nullopt;
        if (!first) out += ' ';
        out += joined(it->second);
        first = false;
    }
    return out;
}

std::optional<std::string> RaveziVudEnglishPhonemizer::resolveWholeCompoundPossessive(const std::string& word,
                                                                                      const std::string& lowered) const {
    // Testing the lowercased form lets "'S" count as well, while the base below is cut from the
    // original word and keeps its capitals for the lookups.
    if (word.find('-') == std::string::npos || !endsWith(lowered, "'s")) return std::nullopt;
    const auto base = possessiveBase(word);
    if (!base) return std::nullopt;
    auto phonemes = customEntry(*base);
    if (!phonemes) phonemes = lookupMisakiWord(*base);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return withPossessiveSuffix(*phonemes);
}

std::optional<std::string> RaveziVudEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 bool allowFallback,
                                                                                 const Fallback& fallback) const {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty stretches from leading, trailing or doubled hyphens are skipped. After a trailing
    // hyphen start equals the size, the search finds nothing and the loop ends.
    while (start <= word.size()) {
        const std::size_t dash = word.find('-', start);
        const std::size_t end = dash == std::string::npos ? word.size() : dash;
        if (end > start) parts.push_back(word.substr(start, end - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    // A word such as "-5" has one part and is no compound.
    if (parts.size() < 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The parts contain no hyphen, so this call cannot come back to this method. If one part
        // fails the whole compound fails, and the caller goes on with the unsplit word.
        const auto phonemes = resolveWord(parts[i], allowFallback, fallback);
        if (!phonemes || phonemes->empty()) return std::nullopt;
        if (i) out += ' ';
        out += *phonemes;
    }
    return out;
}

std::optional<std::string> RaveziVudEnglishPhonemizer::resolvePossessive(const std::string& word,
                                                                         const std::string& lowered,
                                                                         const Fallback& fallback) const {
    // The length test keeps a bare "'s" out, which would have no base.
    if (unicode::graphemeCount(lowered) <= 2 || !endsWith(lowered, "'s")) return std::nullopt;
    const auto base = possessiveBase(word);
    if (!base) return std::nullopt;
    // The base is resolved without the fallback. If it is unknown, the caller hands the whole
    // word, "'s" included, to the fallback instead of adding a rule-based ending to a guessed
    // base. "FBI's" gets the letter names of "FBI" plus the ending if the lexicon has no entry for
    // either.
    const auto phonemes = resolveWord(*base, false, fallback);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return withPossessiveSuffix(*phonemes);
}

}  // namespace zuruduve
