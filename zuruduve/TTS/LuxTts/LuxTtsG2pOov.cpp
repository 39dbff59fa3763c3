// Words missing from the LuxTTS lexicon: possessives and plurals of known
// words, camel-case parts, and everything else spelled by letter names.
#include "zuruduve/TTS/LuxTts/LuxTtsG2pData.hpp"

namespace zuruduve {

using namespace luxttsg2p;

// Tries a known base word plus an s sound first, then letter names for all-capital words, then
// camel-case parts. The suffix tests use the folded word; the later tests need the original
// spelling, because folding erases the case they look at.
std::string LuxTtsG2p::oovPron(std::string_view word) const {
    const std::string w = foldedWord(word);
    for (const std::string_view ending : {std::string_view("'s"), std::string_view("s'")}) {
        if (!endsWith(w, ending)) continue;
        // Both endings are two bytes, so "dogs'" loses its s along with the apostrophe and is
        // looked up as "dog"; suffixS then adds the sound back.
        const std::string base = w.substr(0, w.size() - ending.size());
        auto row = entry(base);
        if (!row) row = entry(lower(base));
        if (row) return suffixS(row->mid);
    }
    if (endsWith(w, "s"))
        if (const auto row = lookup(std::string_view(w).substr(0, w.size() - 1))) return suffixS(row->mid);
    if (characterCount(word) > 1 && upper(word) == word && !contains(word, "'")) return spellLetters(word);

    const auto parts = camelParts(word);
    // An unsplit word is spelled here, which ends the recursion: with two or more non-empty parts
    // each is shorter than word, so the nested oovPron call always works on less text.
    if (parts.size() < 2) return spellLetters(word);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        std::string piece;
        if (characterCount(part) == 1 && isLetterCharacter(part)) {
            const auto it = data_->letters.find(lower(part));
            piece = letterNameWithStress(it == data_->letters.end() ? std::string_view() : it->second, primaryStress);
        } else if (const auto row = lookup(part)) {
            piece = row->mid;
        } else {
            piece = oovPron(part);
        }
        if (i) out += ' ';
        out += piece;
    }
    return out;
}

// Picks the ending from the final sound: s, z, ʃ or ʒ takes ɪz, voiceless p, t, k, f or θ takes s,
// and the rest take z. So kˈæt gains s and dˈɔɡ gains z.
std::string LuxTtsG2p::suffixS(std::string_view pron) {
    if (pron.empty()) return {};
    const std::string last = lastCharacter(pron);
    std::string out(pron);
    if (last == "s" || last == "z" || last == "\u0283" || last == "\u0292")
        out += "\u026Az";
    else if (last == "p" || last == "t" || last == "k" || last == "f" || last == "\u03B8" || last == "s" ||
             last == "\u0283")
        out += "s";
    else
        out += "z";
    return out;
}

// Drops digits and punctuation and joins the letter names without spaces, the main stress on the
// last: "USB" gets secondary stress on u and s, primary on b. No letters gives an empty string.
std::string LuxTtsG2p::spellLetters(std::string_view word) const {
    std::vector<std::string> kept;
    for (auto& c : characters(lower(word)))
        if (isLetterCharacter(c)) kept.push_back(std::move(c));
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto it = data_->letters.find(kept[i]);
        out += letterNameWithStress(it == data_->letters.end() ? std::string_view() : it->second,
                                    i + 1 == kept.size() ? primaryStress : secondaryStress);
    }
    return out;
}

// Removes any stress already in the name and puts mark right before the first vowel: "bˈiː" with
// the secondary mark becomes "bˌiː". Without a vowel the mark goes in front.
std::string LuxTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
    std::vector<std::string> chars;
    for (auto& c : characters(name))
        if (!isStressMark(c)) chars.push_back(std::move(c));
    std::string out;
    bool placed = false;
    for (const auto& c : chars) {
        if (!placed && isVowel(c)) {
            out += mark;
            placed = true;
        }
        out += c;
    }
    return placed ? out : std::string(mark) + out;
}

std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
    const auto chars = characters(word);
    const auto lowerOrApostrophe = [&](std::size_t k) { return chars[k] == "'" || isLowerCharacter(chars[k]); };
    std::vector<std::string> parts;
    std::string current;
    std::size_t i = 0;
    const auto continuePart = [&] {
        // The character at i, then every lower-case letter or apostrophe after it.
        current += chars[i++];
        while (i < chars.size() && lowerOrApostrophe(i)) current += chars[i++];
        parts.push_back(std::move(current));
        current.clear();
    };
    while (i < chars.size()) {
        if (isUpperCharacter(chars[i])) {
            std::size_t runEnd = i;
            while (runEnd < chars.size() && isUpperCharacter(chars[runEnd])) ++runEnd;
            // The last capital of a run belongs to the lower-case letters after it: "HTMLParser"
            // gives "HTML" and "Parser". For a single capital, as in "Phone", the run before it is
            // empty and is erased at the end.
            if (runEnd < chars.size() && lowerOrApostrophe(runEnd)) {
                std::string run;
                for (std::size_t k = i; k + 1 < runEnd; ++k) run += chars[k];
                parts.push_back(std::move(run));
                current = chars[runEnd - 1];
                i = runEnd;
                continuePart();
            } else {
                std::string run;
                for (std::size_t k = i; k < runEnd; ++k) run += chars[k];
                parts.push_back(std::move(run));
                i = runEnd;
            }
        } else {
            continuePart();
        }
    }
    std::erase_if(parts, [](const std::string& p) { return p.empty(); });
    return parts;
}

}  // namespace zuruduve
