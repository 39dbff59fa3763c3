// One clause of the LuxTTS phonemiser: phrases grouped longest first, the
// word-class context that picks homographs and the breaks before pause
// words (left to right), then each unit's variant chosen from what follows
// it (right to left).
#include <array>
#include <utility>

#include "zuruduve/TTS/LuxTts/LuxTtsG2pData.hpp"

namespace zuruduve {

using namespace luxttsg2p;

namespace {

// Takes the items of a clause through three passes: grouping into units, a forward walk that notes
// homograph keys and pauses on them, and a backward walk that picks the pronunciations. The last
// pass must run backwards because a variant depends on the first phone, the stress and the break
// of what follows, known only once the later units are done. Phrases are settled inside
// phonemizeClause, while words and compounds go through selectWord and selectHyph, which share
// rowVariant. Words the lexicon lacks go to oovPron.
constexpr std::string_view rhotic = "\u0279";

// A run of length items from start, spoken as one piece; only a phrase spans more than one. The
// phrase pointer refers into the shared store and is set for phrases alone, as key and pause are
// for words alone.
struct Unit {
    enum class Kind { phrase, word, hyph, literal } kind = Kind::word;
    std::size_t start = 0, length = 1;
    const LuxTtsG2p::PhraseEntry* phrase = nullptr;
    std::optional<std::string> key;
    bool pause = false;
};

// Open word-class contexts: how many of the following words each still reaches.
struct Counters {
    int verbLeft = 0, verbsLeft = 0, nounLeft = 0, pastLeft = 0;

    // The order of the tests ranks the contexts: verb before past, past before noun. A verbsLeft
    // context claims only tokens ending in "s"; for others the past and noun contexts still get
    // their turn.
    std::optional<std::string> homographKey(std::string_view token) const {
        if (verbLeft > 0) return "verb";
        if (verbsLeft > 0 && endsWith(lower(token), "s")) return "verb";
        if (pastLeft >= 1) return "past";
        if (nounLeft >= 1) return "noun";
        return std::nullopt;
    }

    // The word that opens a context also counts it down once. A verbf word sets verbLeft to 2 and
    // leaves it at 1, so it reaches one following word; a pastf word goes from 3 to 2 and reaches
    // two.
    void update(std::string_view token, const LuxTtsG2p& g2p) {
        const std::string w = foldedWord(token);
        // A lower-case "i" opens nothing and never extends a context.
        if (!(w == "i" && token != "I")) {
            static const std::array<std::pair<std::string_view, std::string_view>, 3> contractionBase = {
                {{"won't", "will"}, {"can't", "can"}, {"shan't", "shall"}}};
            // Contractions are judged by their base, so "didn't" is looked up as "did" and
            // "she'll" as "will". The irregular ones are matched first, since cutting "n't" from
            // "won't" would leave "wo".
            std::string base = w;
            bool irregular = false;
            for (const auto& [from, to] : contractionBase)
                if (w == from) {
                    base = to;
                    irregular = true;
                }
            if (!irregular) {
                if (endsWith(w, "n't"))
                    base = w.substr(0, w.size() - 3);
                else if (endsWith(w, "'ll"))
                    base = "will";
                else if (endsWith(w, "'ve"))
                    base = "have";
                else if (endsWith(w, "'s"))
                    base = "is";
            }
            // The first set that holds the base wins, so a word listed in several opens one
            // context only.
            if (g2p.pastf().count(base)) {
                nounLeft = 0, verbLeft = 0, pastLeft = 3;
            } else if (g2p.verbf().count(base)) {
                nounLeft = 0, verbsLeft = 0, verbLeft = 2;
            } else if (g2p.verbsf().count(base)) {
                pastLeft = 0, nounLeft = 0, verbLeft = 0, verbsLeft = 2;
            } else if (g2p.nounf().count(base)) {
                pastLeft = 0, nounLeft = 2, verbsLeft = 0, verbLeft = 0;
            }
            // Returning before the countdown lets the open contexts reach one word further.
            if (g2p.verbextend().count(base)) return;
        }
        if (verbLeft > 0) --verbLeft;
        if (verbsLeft > 0) --verbsLeft;
        if (nounLeft > 0) --nounLeft;
        pastLeft = pastLeft > 1 ? pastLeft - 1 : 0;
    }
};

// A mid, midcap, vowel or rvar form makes a phrase usable anywhere, even if the variant pass later
// finds none that fits and falls back to its single words. Otherwise a final form needs the clause
// end, and a start form the clause start, plus the end as well when atEndOnly is set.
bool usablePhrase(const LuxTtsG2p::PhraseEntry& e, bool endsClause, bool atStart) {
    if (e.mid || e.midcap || e.vowel || e.rvar) return true;
    if (e.final && endsClause) return true;
    return (e.start || e.startcap) && atStart && (!e.atEndOnly || endsClause);
}

bool nextIsVowel(const std::optional<std::string>& next) { return next && isVowel(*next); }

}  // namespace

// An empty pronunciation, or one of stress marks alone, gives nothing, which the unit before it
// reads as no following phone.
std::optional<std::string> LuxTtsG2p::firstPhone(std::string_view pron) {
    for (auto& c : characters(pron))
        if (!isStressMark(c)) return std::move(c);
    return std::nullopt;
}

std::vector<std::string> LuxTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                    const std::vector<bool>& breakBefore) const {
    const std::size_t n = items.size();
    // Items beyond the end of breakBefore count as having no break, so a short or empty vector is
    // accepted.
    const auto breakAt = [&](std::size_t i) { return i < breakBefore.size() && breakBefore[i]; };
    const auto wordAt = [&](std::size_t i) -> const std::string* {
        const auto* w = std::get_if<Word>(&items[i]);
        return w ? &w->text : nullptr;
    };
    std::vector<std::string> lowered(n);
    for (std::size_t i = 0; i < n; ++i)
        if (const std::string* w = wordAt(i)) lowered[i] = lower(*w);

    // Pass 1: units, the longest usable phrase first.
    std::vector<Unit> units;
    for (std::size_t i = 0; i < n;) {
        Unit unit;
        unit.start = i;
        if (std::holds_alternative<Hyph>(items[i])) unit.kind = Unit::Kind::hyph;
        if (std::holds_alternative<Literal>(items[i])) unit.kind = Unit::Kind::literal;
        if (unit.kind == Unit::Kind::word) {
            // The words left in the clause cap the length. When this comes to 1 the loop does not
            // run, and since it stops below 2 the unsigned length cannot wrap past zero.
            const std::size_t longest = std::min<std::size_t>(static_cast<std::size_t>(data_->maxPhraseLength), n - i);
            for (std::size_t length = longest; length >= 2; --length) {
                std::string key;
                bool words = true;
                // A phrase cannot contain a compound or literal, nor a break before any word but
                // its first. The key is the lower-cased words joined by single spaces, so keys of
                // the phrases table have to be in that form to match.
                for (std::size_t k = i; k < i + length && words; ++k) {
                    const std::string* w = wordAt(k);
                    words = w && !(k > i && breakAt(k));
                    if (words) key += (k > i ? " " : "") + lowered[k];
                }
                if (!words) continue;
                const auto it = data_->phrases.find(key);
                if (it == data_->phrases.end() ||
                    !usablePhrase(it->second, i + length == n, clauseInitial && i == 0))
                    continue;
                unit.kind = Unit::Kind::phrase;
                unit.length = length;
                unit.phrase = &it->second;
                break;
            }
        }
        i += unit.length;
        units.push_back(std::move(unit));
    }

    // Pass 2: homograph keys and pause breaks.
    Counters counters;
    int sinceBreak = 0;
    for (auto& unit : units) {
        const std::size_t f = unit.start;
        if (breakAt(f)) sinceBreak = 0;
        if (unit.kind == Unit::Kind::word) {
            const std::string& t = *wordAt(f);
            unit.key = counters.homographKey(t);
            // A pause goes before a pause word only after at least two items since the last break,
            // and not at the clause's last item. If "and" is a pause word and no phrase matches,
            // "we walked home and slept" reaches it with sinceBreak at 3, so it gets one.
            if (data_->pauseWords.count(lowered[f]) && sinceBreak >= 2 && f + 1 != n) {
                unit.pause = true;
                sinceBreak = 0;
            }
        }
        // Updating after the key was read keeps a word from setting its own homograph context.
        // Words inside a phrase update the contexts too, though the phrase takes no key. A pause
        // word is not counted, so two more items must pass before the next pause.
        for (std::size_t k = f; k < f + unit.length; ++k) {
            if (const std::string* w = wordAt(k)) counters.update(*w, *this);
            if (!unit.pause) ++sinceBreak;
        }
    }

    // Pass 3: variants, from the clause end backwards.
    std::vector<std::string> results(units.size());
    // These describe what stands to the right of the unit in hand, and start out empty for the
    // last one, which goes by atEnd instead.
    std::optional<std::string> next;
    bool nextIsBreak = false, stressedAfter = false;
    for (std::size_t u = units.size(); u-- > 0;) {
        const Unit& unit = units[u];
        const bool atEnd = unit.start + unit.length == n;
        const bool atStart = clauseInitial && unit.start == 0;
        std::string r;
        switch (unit.kind) {
            case Unit::Kind::phrase: {
                const PhraseEntry& e = *unit.phrase;
                const std::string& first = *wordAt(unit.start);
                const auto firstChars = characters(first);
                const bool capitalised =
                    !firstChars.empty() && isLetterCharacter(firstChars[0]) && isUpperCharacter(firstChars[0]);
                std::optional<std::string> chosen;
                // The start form is tried before the final one, so a phrase that fills the whole
                // clause takes its start form if it has one. An unset choice falls through to the
                // next test.
                if (atStart) chosen = capitalised && e.startcap ? e.startcap : e.start;
                if (!chosen && atEnd) chosen = e.final;
                if (!chosen && next && !atEnd && !nextIsBreak) {
                    if (*next == rhotic && e.rvar)
                        chosen = e.rvar;
                    else if (isVowel(*next) && e.vowel)
                        chosen = e.vowel;
                }
                // At the clause end the mid form is not used: a phrase without a fitting form is
                // built from its words below, where the last word can take its own final form.
                if (!chosen && !atEnd) chosen = capitalised && e.midcap ? e.midcap : e.mid;
                if (chosen) {
                    r = *chosen;
                } else {
                    for (std::size_t k = unit.start; k < unit.start + unit.length; ++k) {
                        const std::string& w = *wordAt(k);
                        std::string piece;
                        if (const auto row = lookup(w))
                            piece = atEnd && k + 1 == unit.start + unit.length && row->final ? *row->final : row->mid;
                        else
                            piece = oovPron(w);
                        if (k > unit.start) r += ' ';
                        r += piece;
                    }
                }
                break;
            }
            case Unit::Kind::word:
                r = selectWord(*wordAt(unit.start), unit.key, atEnd, atStart, next, nextIsBreak, stressedAfter);
                break;
            case Unit::Kind::hyph:
                r = selectHyph(std::get<Hyph>(items[unit.start]).parts, std::nullopt, atEnd, atStart, next,
                               nextIsBreak, stressedAfter);
                break;
            case Unit::Kind::literal:
                r = std::get<Literal>(items[unit.start]).phonemes;
                break;
        }
        // Once set, this holds for the rest of the walk, so unstressed forms are open only to
        // units with no primary stress anywhere after them.
        if (contains(r, primaryStress)) stressedAfter = true;
        next = firstPhone(r);
        // A break before this unit is what the unit on its left sees as a break after itself.
        nextIsBreak = unit.pause || breakAt(unit.start);
        results[u] = std::move(r);
    }
    return results;
}

// Spelling needs two or more characters, all letters and all upper case. "BBC" is spelled unless
// "bbc" is in allcapsWords; a lone "I" is not.
bool LuxTtsG2p::spelledAsLetters(std::string_view word) const {
    const auto chars = characters(word);
    if (chars.size() < 2 || upper(word) != word) return false;
    for (const auto& c : chars)
        if (!isLetterCharacter(c)) return false;
    return !data_->allcapsWords.count(lower(word));
}

// Carries the change that mid undergoes before a vowel over to the unstressed form, provided both
// end in the same character. With mid "ðæt", vowel "ðæɾ" and unstr "ðət" the result is "ðəɾ"; a
// vowel form that only adds "ɹ" to mid adds it here too. The caller must have checked that
// row.unstr is set.
std::string LuxTtsG2p::unstressedForm(const Row& row, const std::optional<std::string>& next) const {
    const std::string u(*row.unstr);
    if (!row.vowel || !nextIsVowel(next) || row.mid.empty()) return u;
    const std::string c = lastCharacter(row.mid);
    if (!endsWith(u, c)) return u;
    const std::string_view vowel = *row.vowel;
    if (std::string(row.mid) + std::string(rhotic) == vowel) return u + std::string(rhotic);
    if (std::string(dropLastCharacter(row.mid)) + "\u027E" == vowel) return std::string(dropLastCharacter(u)) + "\u027E";
    return u;
}

// The order of the tests is the rule. A break hides the next phone, so no linking form crosses it,
// and the start form comes late, so a first word before a vowel prefers its vowel form. A missing
// final or pause form gives mid, while the other missing forms fall through.
std::string LuxTtsG2p::rowVariant(const Row& row, bool atEnd, bool atStart, const std::optional<std::string>& next,
                                  bool nextIsBreak, bool stressedAfter) const {
    if (atEnd) return std::string(row.final ? *row.final : row.mid);
    if (row.unstr && !stressedAfter && !nextIsBreak) return unstressedForm(row, next);
    if (nextIsBreak) return std::string(row.pause ? *row.pause : row.mid);
    if (next && *next == rhotic && row.rvar) return std::string(*row.rvar);
    if (nextIsVowel(next) && row.vowel) return std::string(*row.vowel);
    if (atStart && row.start) return std::string(*row.start);
    return std::string(row.mid);
}

// Spelling comes first, so an upper-case word is read by letters even if the lexicon has it. A
// homograph match is returned as it stands, without context variants; a flag the word has no entry
// for falls through to the lexicon.
std::string LuxTtsG2p::selectWord(std::string_view word, const std::optional<std::string>& flag, bool atEnd,
                                  bool atStart, const std::optional<std::string>& next, bool nextIsBreak,
                                  bool stressedAfter) const {
    if (spelledAsLetters(word)) return spellLetters(word);
    if (flag) {
        if (const auto h = data_->homographs.find(lower(word)); h != data_->homographs.end())
            if (const auto v = h->second.find(*flag); v != h->second.end()) return v->second;
    }
    const auto row = lookup(word);
    return row ? rowVariant(*row, atEnd, atStart, next, nextIsBreak, stressedAfter) : oovPron(word);
}

std::string LuxTtsG2p::selectHyph(const std::vector<std::string>& parts, const std::optional<std::string>& flag,
                                  bool atEnd, bool atStart, const std::optional<std::string>& next, bool nextIsBreak,
                                  bool stressedAfter) const {
    // A compound the lexicon holds whole is treated as one word. Otherwise its parts are joined
    // without a space, the earlier ones in their mid form.
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "-" : "") + parts[i];
    if (lookup(joined)) return selectWord(joined, flag, atEnd, atStart, next, nextIsBreak, stressedAfter);
    std::string out;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto row = lookup(parts[i]);
        out += row ? std::string(row->mid) : oovPron(parts[i]);
    }
    // The last part alone takes a context variant (never a homograph or its clause-start form).
    if (!parts.empty()) {
        const std::string& last = parts.back();
        const bool spelled = spelledAsLetters(last);
        const auto row = spelled ? std::optional<Row>() : lookup(last);
        out += spelled ? spellLetters(last)
               : row                  ? rowVariant(*row, atEnd, false, next, nextIsBreak, stressedAfter)
                                      : oovPron(last);
    }
    return out;
}

}  // namespace zuruduve
