/*
 * Builds a table of user pronunciations and finds its words in split text. load() reads and checks
 * a file and hands it to parse(), which collects the lines and passes them to the token-text
 * constructor, where each token is validated. Entries are stored under NFC keys, and the length of
 * the longest key is kept beside them to bound longestMatch(). A bad word or token throws, so no
 * partly filled lexicon reaches a caller.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include <set>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinText.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

const char* const kPrefix = "MandarinCustomLexicon: ";

// Being noreturn, it lets callers go on to use a value they have just checked, as parseToken does
// with its optional syllable.
[[noreturn]] void fail(const std::string& message) {
    throw RaveziVudError::inputProcessingFailed(kPrefix + message);
}

// The phoneme symbols of initials and finals, the tone digits and the kept punctuation.
const std::set<std::string>& allowedBopomofoCharSet() {
    static const std::set<std::string> set = [] {
        std::set<std::string> s;
        const auto addCharacters = [&](const std::string& text) {
            for (auto& ch : unicode::graphemes(text)) s.insert(mandarintext::nfcKey(ch));
        };
        for (const auto& [initial, symbol] : MandarinBopomofoMap::initialMap()) addCharacters(symbol);
        for (const auto& [final, symbol] : MandarinBopomofoMap::finalMap()) addCharacters(symbol);
        addCharacters("12345");
        for (const auto& p : MandarinBopomofoMap::allowedPunctuation()) addCharacters(p);
        return s;
    }();
    return set;
}

// Looks at characters one by one, not at whether they form a syllable: "ㄗㄭ4" passes as three known
// characters.
void validateBopomofo(const std::string& text, const std::string& word) {
    for (const auto& ch : unicode::graphemes(text))
        if (allowedBopomofoCharSet().count(mandarintext::nfcKey(ch)) == 0)
            fail("'" + word + "' bopomofo token contains char '" + ch + "' that is not in the v1.1-zh vocab");
}

MandarinCustomLexicon::Token parseToken(const std::string& t, const std::string& word) {
    using Token = MandarinCustomLexicon::Token;
    if (t.empty()) fail("'" + word + "' has an empty token");
    if (t[0] == '@') {
        std::string rest = t.substr(1);
        if (rest.empty()) fail("'" + word + "' has a bare '@' token");
        validateBopomofo(rest, word);
        return Token::ofBopomofo(std::move(rest));
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(t);
    if (!syllable)
        fail("'" + word + "' has invalid pinyin token '" + t + "' (expected base+tone-digit, e.g. 'zi4')");
    // A trial encoding whose result is dropped: a syllable without a mapping is refused here
    // instead of being skipped with a warning while speaking. The syllable itself is stored, so
    // erhua merging and tone sandhi can still change it.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false))
        fail("'" + word + "' token '" + t + "' parsed but MandarinBopomofoMap can't encode it");
    return Token::ofSyllable(*syllable);
}

// Space separators and tabs at both ends.
std::string trimBlanks(std::string_view line) { return unicode::trimWhitespace(line); }

}  // namespace

// Tokens are taken as already parsed and are not validated.
MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
    for (auto& [word, tokens] : entries) entries_[mandarintext::nfcKey(word)] = std::move(tokens);
    computeMaxKeyCharCount();
}

MandarinCustomLexicon::MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& tokenTexts) {
    for (const auto& [word, texts] : tokenTexts) {
        if (word.empty()) fail("empty word");
        if (texts.empty()) fail("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        tokens.reserve(texts.size());
        for (const auto& t : texts) tokens.push_back(parseToken(t, word));
        entries_[mandarintext::nfcKey(word)] = std::move(tokens);
    }
    computeMaxKeyCharCount();
}

// Must run after every change to entries_: a value too small would hide long words from
// longestMatch().
void MandarinCustomLexicon::computeMaxKeyCharCount() {
    maxKeyCharCount_ = 0;
    for (const auto& [word, tokens] : entries_)
        maxKeyCharCount_ = std::max(maxKeyCharCount_, static_cast<int>(mandarintext::characterCount(word)));
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon e;
    return e;
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::map<std::string, std::vector<std::string>> recorded;
    std::set<std::string> seen;
    std::size_t lineNumber = 0;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t lf = text.find('\n', begin);
        std::string_view raw = text.substr(begin, lf == std::string_view::npos ? std::string_view::npos : lf - begin);
        // Without a further LF, begin moves past text.size() and ends the loop. Text ending in LF
        // yields one last empty line, which is skipped.
        begin = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
        // Counted before blank and comment lines are skipped, so messages match the file's own
        // numbering.
        ++lineNumber;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string line = trimBlanks(raw);
        if (line.empty() || line[0] == '#') continue;
        auto fields = unicode::splitOnWhitespace(line);
        if (fields.size() < 2) fail("line " + std::to_string(lineNumber) + " has no tokens: '" + line + "'");
        const std::string word = fields[0];
        // Duplicates are compared in NFC, while recorded keeps the word as written for error
        // messages.
        if (!seen.insert(mandarintext::nfcKey(word)).second)
            fail("duplicate word '" + word + "' on line " + std::to_string(lineNumber));
        recorded[word] = std::vector<std::string>(fields.begin() + 1, fields.end());
    }
    // Tokens are parsed only now, in the order of the map, so their errors name the word.
    return MandarinCustomLexicon(recorded);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& path) {
    const std::string text = RaveziVudFiles::readWholeFile(path);
    if (!unicode::isValidUtf8(text)) fail("file is not valid UTF-8 at " + path.string());
    return parse(text);
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars,
                                                                                std::size_t start) const {
    if (entries_.empty() || start >= chars.size()) return std::nullopt;
    // With 5 characters, start 3 and a longest key of 4, the first try is 2 characters long. The
    // check above keeps the subtraction from wrapping.
    const std::size_t longest = std::min(chars.size() - start, static_cast<std::size_t>(maxKeyCharCount_));
    std::string key;
    for (std::size_t len = longest; len >= 1; --len) {
        key.clear();
        for (std::size_t k = 0; k < len; ++k) key += chars[start + k];
        const auto it = entries_.find(mandarintext::nfcKey(key));
        // The pointer refers into entries_, so the lexicon must outlive the match.
        if (it != entries_.end()) return Match{len, &it->second};
    }
    return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    MandarinCustomLexicon out = *this;
    // Keys are already in NFC on both sides; a shared word has its whole token list replaced.
    for (const auto& [word, tokens] : other.entries_) out.entries_[word] = tokens;
    out.computeMaxKeyCharCount();
    return out;
}

}  // namespace zuruduve
