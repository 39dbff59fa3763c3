/*
 * Converts text to phonemes in one pass through phonemize(): numbers and punctuation are
 * normalised, the text is split into characters, and segmentWith() sorts these into segments.
 * Characters with several readings are also listed as targets, which the optional disambiguator
 * may answer by replacing their segments. The segments are then read in order; syllables collect
 * until text or punctuation interrupts them, and each such stretch is merged, put through sandhi
 * and encoded as a unit. The custom lexicon is the one member that changes after construction, and
 * the mutex guards the pointer to it.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2P.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/system/Error.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinErhua.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinText.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Segment = MandarinG2P::Segment;

// ---- Segments ----------------------------------------------------------------

Segment Segment::pinyin(std::vector<std::string> readings, int hanziCount, std::vector<std::string> chars) {
    Segment s;
    s.kind = Kind::pinyin;
    s.readings = std::move(readings);
    s.hanziCount = hanziCount;
    s.chars = std::move(chars);
    return s;
}

Segment Segment::ofSyllables(std::vector<Syllable> syllables) {
    Segment s;
    s.kind = Kind::syllables;
    s.syllables = std::move(syllables);
    return s;
}

namespace {

Segment textSegment(Segment::Kind kind, std::string text) {
    Segment s;
    s.kind = kind;
    s.text = std::move(text);
    return s;
}

// Serves looksLikeHanzi() alone; segmentWith() does not consult it and decides by table lookups.
// U+3007 lies outside the ranges and is tested by itself.
bool isHanScalar(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007;
}

// Full-width punctuation folded to ASCII, corner brackets to curly quotes.
const std::unordered_map<std::string, const char*>& foldings() {
    // Each result is in MandarinBopomofoMap::allowedPunctuation(), so segmentWith() sees folded
    // marks as punctuation and not as characters to read.
    static const std::unordered_map<std::string, const char*> map = {
        {"\uFF0C", ","}, {"\u3001", ","}, {"\u3002", "."}, {"\uFF01", "!"},       {"\uFF1F", "?"},
        {"\uFF1B", ";"}, {"\uFF1A", ":"}, {"\uFF08", "("}, {"\uFF09", ")"},       {"\uFF0F", "/"},
        {"\u300C", "\u201C"}, {"\u300E", "\u201C"}, {"\u300D", "\u201D"}, {"\u300F", "\u201D"},
    };
    return map;
}

// No bounds check: begin + count must not exceed chars.size().
std::string joined(const std::vector<std::string>& chars, std::size_t begin, std::size_t count) {
    std::string s;
    for (std::size_t k = 0; k < count; ++k) s += chars[begin + k];
    return s;
}

}  // namespace

Segment Segment::punctuation(std::string text) { return textSegment(Kind::punctuation, std::move(text)); }
Segment Segment::literal(std::string text) { return textSegment(Kind::literal, std::move(text)); }
Segment Segment::bopomofoOverride(std::string text) { return textSegment(Kind::bopomofoOverride, std::move(text)); }

// ---- Construction ------------------------------------------------------------

MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::shared_ptr<const MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinPolyphoneDisambiguator> g2pw)
    : dict_(std::move(dict)),
      jiebaHmm_(std::move(jiebaHmm)),
      g2pw_(std::move(g2pw)),
      customLexicon_(std::make_shared<const MandarinCustomLexicon>()),
      logger_("MandarinG2P") {
    // Only the dictionary is required. Without a segmenter, leftover characters are read one by
    // one; without a disambiguator, the first dictionary reading stands.
    if (!dict_) throw std::invalid_argument("MandarinG2P needs a pinyin dictionary");
}

MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, MandarinCustomLexicon customLexicon)
    : MandarinG2P(std::move(dict), nullptr, nullptr) {
    // Replaces the empty lexicon set by the delegated constructor. No lock is needed, as no other
    // thread can hold the object yet.
    customLexicon_ = std::make_shared<const MandarinCustomLexicon>(std::move(customLexicon));
}

std::shared_ptr<const MandarinCustomLexicon> MandarinG2P::customLexicon() const {
    // The lock covers only the copy of the pointer; the caller's copy keeps its lexicon alive even
    // if setCustomLexicon() replaces it meanwhile.
    std::lock_guard lock(mutex_);
    return customLexicon_;
}

void MandarinG2P::setCustomLexicon(MandarinCustomLexicon lexicon) {
    // Built before the lock is taken, so readers do not wait for the allocation.
    auto next = std::make_shared<const MandarinCustomLexicon>(std::move(lexicon));
    std::lock_guard lock(mutex_);
    customLexicon_ = std::move(next);
}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (char32_t c : unicode::scalars(text))
        if (isHanScalar(c)) return true;
    return false;
}

// ---- Normalisation and segmentation --------------------------------------------

std::string MandarinG2P::normalizeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inWhitespace = false;
    for (const auto& ch : unicode::graphemes(text)) {
        if (unicode::isWhitespaceOrNewline(mandarintext::firstScalar(ch))) {
            // A run of whitespace gives one space, and none at the start, where out is still
            // empty; the final trim removes one left at the end. "  你  好 " becomes "你 好".
            if (!inWhitespace && !out.empty()) out.push_back(' ');
            inWhitespace = true;
            continue;
        }
        inWhitespace = false;
        const auto it = foldings().find(ch);
        out += it == foldings().end() ? ch.c_str() : it->second;
    }
    return unicode::trimWhitespaceAndNewlines(out);
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
    // The temporary shared_ptr lives until the call returns, so the lexicon cannot vanish during
    // segmentation. The result holds copies, not references into it.
    return segmentWith(*customLexicon(), chars);
}

MandarinG2P::SegmentResult MandarinG2P::segmentWith(const MandarinCustomLexicon& lexicon,
                                                    const std::vector<std::string>& chars) const {
    // Two stretches can be pending: ASCII text in literal, and unmatched characters as runStart
    // and runLength. When both are, the literal is the earlier one, because adding ASCII text
    // flushes the run first. Each flush relies on this to keep the segments in text order.
    SegmentResult result;
    auto& segments = result.segments;
    std::string literal;
    std::size_t runStart = 0, runLength = 0;
    const std::size_t n = chars.size();
    // Kept at 2 or more, the shortest length the phrase loop below tries.
    const std::size_t maxPhrase = static_cast<std::size_t>(std::max(dict_->maxPhraseCharCount(), 2));

    const auto flushLiteral = [&] {
        if (literal.empty()) return;
        segments.push_back(Segment::literal(std::move(literal)));
        // A moved-from string has no specified content, so it is cleared before reuse.
        literal.clear();
    };
    const auto pushSingle = [&](std::size_t pos) {
        const auto it = dict_->singles().find(static_cast<std::uint32_t>(mandarintext::firstScalar(chars[pos])));
        // A character without a reading passes through as literal text.
        if (it == dict_->singles().end() || it->second.empty()) {
            segments.push_back(Segment::literal(chars[pos]));
            return;
        }
        // Recorded before the push, so segments.size() is the index the new segment will get.
        // Segments are only ever appended here, which keeps that index valid.
        if (it->second.size() >= 2) result.targets.push_back({segments.size(), pos});
        segments.push_back(Segment::pinyin({it->second.front()}, 1, {chars[pos]}));
    };
    const auto flushRun = [&] {
        if (runLength == 0) return;
        // Literal text still pending precedes the run and must be written first: for "ab你", "ab"
        // goes out before 你.
        flushLiteral();
        std::vector<std::size_t> words;
        if (jiebaHmm_) {
            const std::vector<std::string> run(chars.begin() + static_cast<std::ptrdiff_t>(runStart),
                                               chars.begin() + static_cast<std::ptrdiff_t>(runStart + runLength));
            words = jiebaHmm_->segmentLengths(run);
        } else {
            words.assign(runLength, 1);
        }
        std::size_t offset = runStart;
        // The lengths must add up to runLength, since offset advances by them unchecked. A word of
        // several characters without a phrase entry is read character by character.
        for (std::size_t len : words) {
            const std::vector<std::string>* readings =
                len > 1 ? dict_->phraseReadings(joined(chars, offset, len)) : nullptr;
            if (readings != nullptr) {
                segments.push_back(Segment::pinyin(*readings, static_cast<int>(len),
                                                   {chars.begin() + static_cast<std::ptrdiff_t>(offset),
                                                    chars.begin() + static_cast<std::ptrdiff_t>(offset + len)}));
            } else {
                for (std::size_t j = 0; j < len; ++j) pushSingle(offset + j);
            }
            offset += len;
        }
        runLength = 0;
    };
    // Joins neighbouring tokens of one kind into one segment. Ready bopomofo becomes a literal,
    // which phonemize() copies unchanged and which ends the syllable stretch before it. At most
    // one of the two buffers is filled at any time, so the order of the two closing flushes does
    // not matter.
    const auto emitTokens = [&](const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::vector<Syllable> pendingSyllables;
        std::string pendingBopomofo;
        for (const auto& token : tokens) {
            if (token.kind == MandarinCustomLexicon::Token::Kind::bopomofo) {
                if (!pendingSyllables.empty()) {
                    segments.push_back(Segment::ofSyllables(std::move(pendingSyllables)));
                    pendingSyllables.clear();
                }
                pendingBopomofo += token.text;
            } else {
                if (!pendingBopomofo.empty()) {
                    segments.push_back(Segment::literal(std::move(pendingBopomofo)));
                    pendingBopomofo.clear();
                }
                pendingSyllables.push_back(token.syllable);
            }
        }
        if (!pendingSyllables.empty()) segments.push_back(Segment::ofSyllables(std::move(pendingSyllables)));
        if (!pendingBopomofo.empty()) segments.push_back(Segment::literal(std::move(pendingBopomofo)));
    };

    const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();
    std::size_t i = 0;
    while (i < n) {
        const std::string& x = chars[i];
        const bool isPunctuation = punctuation.count(x) != 0;
        // Tested before the lexicon, so a lexicon word is looked up only from a character that is
        // neither punctuation nor ASCII.
        if (isPunctuation || mandarintext::firstScalar(x) < 0x80) {
            flushRun();
            if (isPunctuation) {
                flushLiteral();
                segments.push_back(Segment::punctuation(x));
            } else {
                literal += x;
            }
            ++i;
            continue;
        }
        // Comes before the phrase search, so at the same starting point a user's word wins even
        // over a longer dictionary phrase.
        if (const auto match = lexicon.longestMatch(chars, i)) {
            flushRun();
            flushLiteral();
            emitTokens(*match->tokens);
            i += match->length;
            continue;
        }
        bool matched = false;
        if (n - i >= 2) {
            // Tries the longest phrase first: with 3 characters left and maxPhrase 4, it looks up
            // 3, then 2. Single characters are left to the run.
            for (std::size_t h = std::min(n - i, maxPhrase); h >= 2; --h) {
                const auto* readings = dict_->phraseReadings(joined(chars, i, h));
                if (readings == nullptr) continue;
                flushRun();
                flushLiteral();
                segments.push_back(Segment::pinyin(*readings, static_cast<int>(h),
                                                   {chars.begin() + static_cast<std::ptrdiff_t>(i),
                                                    chars.begin() + static_cast<std::ptrdiff_t>(i + h)}));
                i += h;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (runLength == 0) runStart = i;
        ++runLength;
        ++i;
    }
    // The run goes first because it flushes any earlier literal itself; the second call handles
    // text that ends in ASCII.
    flushRun();
    flushLiteral();
    return result;
}

// ---- Phonemes ----------------------------------------------------------------

std::string MandarinG2P::phonemize(std::string_view text) const {
    // One snapshot serves the whole call, so a lexicon set meanwhile cannot affect it.
    const std::shared_ptr<const MandarinCustomLexicon> lexicon = customLexicon();
    // Numbers must be converted before segmentation, where a remaining ASCII digit would be copied
    // out as literal text. Input of whitespace alone ends up empty and is refused below.
    const std::string normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw RaveziVudError::inputProcessingFailed("(empty input)");
    const std::vector<std::string> chars = unicode::graphemes(normalized);
    SegmentResult result = segmentWith(*lexicon, chars);

    if (g2pw_ && !result.targets.empty()) {
        std::vector<std::size_t> positions;
        positions.reserve(result.targets.size());
        // Positions index chars, the same array that was segmented, so answers can be matched back
        // by charPos.
        for (const auto& t : result.targets) positions.push_back(t.charPos);
        try {
            const auto answers = g2pw_->disambiguate(chars, positions);
            for (const auto& t : result.targets) {
                const auto it = answers.find(t.charPos);
                // A target without an answer keeps its first dictionary reading.
                if (it == answers.end()) continue;
                // Replaced in place, so the indices of the other targets still hold. The override
                // is finished text: it takes no part in erhua merging or sandhi and separates the
                // syllables on either side.
                result.segments[t.segmentIdx] =
                    Segment::bopomofoOverride(MandarinPolyphoneCatalog::toneDigitForm(it->second));
            }
        } catch (const CancellationError&) {
            // Caught ahead of the general handler, so that a cancelled call ends instead of being
            // taken for a model failure and carried on.
            throw;
        } catch (const std::exception& e) {
            // A failing model costs accuracy, not the call: segments not yet replaced keep their
            // dictionary reading.
            logger_.warning(std::string("g2pW disambiguation failed (") + e.what() +
                            ") \u2014 falling back to dict pick");
        }
    }

    std::string out;
    std::vector<Syllable> pending;
    std::vector<std::string> sources;  // the character each pending syllable reads, "" unknown
    const auto flush = [&] {
        if (pending.empty()) return;
        // Merging runs first, so sandhi sees the stretch without the folded "er" syllables. It
        // shortens pending and sources together, which keeps them parallel for the next step.
        MandarinErhua::merge(pending, sources);
        MandarinToneSandhi::apply(pending, sources);
        for (const auto& s : pending) {
            if (const auto encoded = MandarinBopomofoMap::encode(s.base, s.tone, s.erhua)) {
                out += *encoded;
            } else {
                // One syllable that cannot be encoded is left out and logged; the rest of the
                // stretch is still spoken.
                logger_.warning("Mandarin G2P dropped untranslatable syllable '" + s.base + std::to_string(s.tone) +
                                "'");
            }
        }
        pending.clear();
        sources.clear();
    };
    for (const auto& segment : result.segments) {
        switch (segment.kind) {
            case Segment::Kind::pinyin: {
                // Characters are credited as sources only when there is one per reading: 花儿 with
                // two readings gives 花 and 儿. Otherwise the sources stay blank, and a blank one
                // lets "er" merge.
                const bool known = segment.chars.size() == segment.readings.size();
                for (std::size_t k = 0; k < segment.readings.size(); ++k) {
                    pending.push_back(MandarinPinyinNormalizer::normalize(segment.readings[k]));
                    sources.push_back(known ? segment.chars[k] : std::string());
                }
                break;
            }
            case Segment::Kind::syllables:
                pending.insert(pending.end(), segment.syllables.begin(), segment.syllables.end());
                // Pads with blank sources, so an "er" from the lexicon merges whichever character
                // it was written for: "hua1 er2" becomes one syllable with erhua.
                sources.resize(pending.size());
                break;
            case Segment::Kind::punctuation:
            case Segment::Kind::literal:
            case Segment::Kind::bopomofoOverride:
                // Pending syllables come earlier in the text, so they are written before this
                // segment. Spaces count as punctuation, so merging and sandhi do not reach across
                // them.
                flush();
                out += segment.text;
                break;
        }
    }
    // Writes the last stretch, which no text or punctuation follows.
    flush();
    if (out.empty())
        throw RaveziVudError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                    std::string(text) + "'");
    return out;
}

}  // namespace zuruduve
