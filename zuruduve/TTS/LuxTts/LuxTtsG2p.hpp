#pragma once
// The LuxTTS English grapheme-to-phoneme converter: normalised text cut into
// clauses, each word pronounced from a lexicon with context variants
// (clause end, before a vowel or "ɹ", before a break, unstressed, clause
// start), multi-word phrases, homographs chosen by the word before, and
// unknown words built from known parts or spelled. No neural model.
//
// Immutable once loaded; copies share one read-only store, so any number of
// threads may phonemise with one instance or its copies at once.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class ResourceBundle;

class LuxTtsG2p {
public:
    // One lexicon word. The texts point into the instance's shared store and
    // stay valid while the instance or any copy of it lives.
    struct Row {
        std::string_view mid;
        std::optional<std::string_view> final, unstr, vowel, pause, start, rvar;
    };
    struct PhraseEntry {
        std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
        bool atEndOnly = false;
        std::vector<std::string> flagWords;
    };

    // Items of a clause: a word as written, the parts of a hyphenated
    // compound, or phonemes used verbatim.
    struct Word { std::string text; };
    struct Hyph { std::vector<std::string> parts; };
    struct Literal { std::string phonemes; };
    using Item = std::variant<Word, Hyph, Literal>;

    // Decompressed lexicons larger than this are refused rather than inflated
    // without bound.
    static constexpr std::size_t maxLexiconBytes = std::size_t{64} << 20;
    // The text of a raw DEFLATE lexicon (no zlib or gzip wrapper); a stream
    // that is corrupt, ends early or inflates past `cap` throws
    // "cannot decompress lexicon: …" and gives nothing.
    static std::string inflateLexicon(std::string_view compressed, std::size_t cap = maxLexiconBytes);

    // The pronunciation data bundled with the library.
    LuxTtsG2p();
    // The same resources ("luxtts_en_us_lexicon.tsv"/"zz", "luxtts_en_us_g2p_aux"/"json") of another bundle.
    explicit LuxTtsG2p(const ResourceBundle& bundle);
    LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL);
    // The same formats from memory: a raw DEFLATE lexicon and the aux JSON text.
    static LuxTtsG2p fromData(std::string_view compressedLexicon, std::string_view auxJson);

    // Curly apostrophes read as straight ones; the word as written first,
    // then lower-cased.
    std::optional<Row> lookup(std::string_view word) const;

    std::string phonemize(std::string_view text) const;
    std::string phonemizeNormalized(std::string_view text) const;

    // Words missing from the lexicon.
    std::string oovPron(std::string_view word) const;
    static std::string suffixS(std::string_view pron);
    std::string spellLetters(std::string_view word) const;
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);
    static std::vector<std::string> camelParts(std::string_view word);

    // One clause: one pronunciation per unit (some may be empty).
    std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                             const std::vector<bool>& breakBefore) const;
    std::string selectWord(std::string_view word, const std::optional<std::string>& flag, bool atEnd, bool atStart,
                           const std::optional<std::string>& nextFirstPhone, bool nextIsBreak,
                           bool stressedAfter) const;
    std::string selectHyph(const std::vector<std::string>& parts, const std::optional<std::string>& flag, bool atEnd,
                           bool atStart, const std::optional<std::string>& nextFirstPhone, bool nextIsBreak,
                           bool stressedAfter) const;
    // The first character that is not a stress mark.
    static std::optional<std::string> firstPhone(std::string_view pron);

    // The loaded tables.
    std::size_t entryCount() const;
    const platform::system::KeyedStringMap<PhraseEntry>& phrases() const;
    int maxPhraseLength() const;
    using StringSet = platform::system::KeyedStringSet;
    const platform::system::KeyedStringMap<platform::system::KeyedStringMap<std::string>>& homographs() const;
    const StringSet& verbf() const;
    const StringSet& verbsf() const;
    const StringSet& nounf() const;
    const StringSet& pastf() const;
    const StringSet& verbextend() const;
    const StringSet& pauseWords() const;
    const StringSet& allcapsWords() const;
    const platform::system::KeyedStringMap<std::string>& letters() const;

    struct Data;

private:
    explicit LuxTtsG2p(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    static std::shared_ptr<const Data> load(std::string_view compressedLexicon,
                                            const std::function<std::string()>& auxText);
    std::optional<Row> entry(std::string_view key) const;
    std::string unstressedForm(const Row& row, const std::optional<std::string>& next) const;
    std::string rowVariant(const Row& row, bool atEnd, bool atStart, const std::optional<std::string>& next,
                           bool nextIsBreak, bool stressedAfter) const;
    bool spelledAsLetters(std::string_view word) const;

    std::shared_ptr<const Data> data_;
};

}  // namespace zuruduve
