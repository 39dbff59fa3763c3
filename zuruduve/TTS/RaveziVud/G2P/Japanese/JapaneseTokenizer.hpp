#pragma once
// Splits Japanese text into words the way MeCab does over a compiled
// dictionary: a lattice over the text's UTF-8 bytes with the system
// dictionary's words and, where it has none (or a character's category asks
// for them), unknown words proposed by category; the cheapest path wins,
// costs being word costs plus connection costs. Ties go to the node created
// first and, among predecessors, to the one listed first at a position.
// White space belongs to no word and is crossed for free.
//
// A plain value over a shared, read-only dictionary: calls may run in
// parallel.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseMecabDictionary.hpp"

namespace zuruduve {

class JapaneseTokenizer {
public:
    struct Word {
        std::string surface;  // the covered bytes (ill-formed UTF-8 becomes U+FFFD)
        std::string pron;     // second feature field of a dictionary word; empty for an unknown word
        std::string kana;     // third feature field likewise
        std::int64_t charType = 0;  // default category of the word's first character
        bool isUnknown = false;
        bool operator==(const Word&) const = default;
    };

    explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary);

    // A byte span of the text that is one given word: no other word starts,
    // ends or crosses inside it, and its neighbours connect to it as to an
    // unknown number (the "NUMERIC" unknown words, else "DEFAULT").
    struct ReadyWord {
        std::size_t offset = 0;
        std::size_t length = 0;
        Word word;
    };

    // The words of the cheapest path in text order; empty when no path
    // covers the whole text. Never fails.
    std::vector<Word> tokenize(const std::string& text) const;
    // The same with ready words, in text order, on scalar boundaries and
    // apart from each other; a span that is not is ignored.
    std::vector<Word> tokenize(const std::string& text, const std::vector<ReadyWord>& ready) const;

    const std::shared_ptr<const JapaneseMecabDictionary>& dictionary() const noexcept { return dictionary_; }

private:
    std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
    // The unknown-word entries of each category name, and of "DEFAULT" for
    // an index beyond the names; looked up once.
    std::vector<std::vector<JapaneseMecabDictionary::Entry>> unknownByCategory_;
    std::vector<JapaneseMecabDictionary::Entry> unknownDefault_;
    // The contexts a ready word takes.
    std::vector<JapaneseMecabDictionary::Entry> readyEntries_;
};

}  // namespace zuruduve
