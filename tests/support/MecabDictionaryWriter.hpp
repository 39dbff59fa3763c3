#pragma once
// Writes MeCab-format compiled dictionaries for the Japanese front end's
// tests and benchmark: "sys.dic" and "unk.dic" (a double-array trie built
// from the sorted keys, token records, feature strings), "char.bin" (names
// and one category word per code point U+0000-U+FFFE), "matrix.bin" and the
// word list "ja_words.txt".
//
// The default category table has the order DEFAULT, SPACE, KANJI, SYMBOL,
// NUMERIC, ALPHA, HIRAGANA, KATAKANA that the kana reader's indices 3, 6 and
// 7 assume.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct MecabEntry {
    std::string surface;  // the key (a category name in "unk.dic")
    std::uint16_t leftID = 0;
    std::uint16_t rightID = 0;
    std::int16_t cost = 0;
    std::string feature;  // comma-separated fields
};

struct MecabCategory {
    std::string name;
    bool invoke = false;
    bool group = false;
    std::uint32_t length = 0;
};

struct MecabDictionarySpec {
    std::vector<MecabEntry> system;
    std::vector<MecabEntry> unknown;
    std::vector<MecabCategory> categories = defaultCategories();
    // Category index of a code point; its type mask is that category's bit.
    std::function<std::uint32_t(char32_t)> categoryOf = defaultCategoryOf;
    std::uint16_t leftSize = 1;
    std::uint16_t rightSize = 1;
    // Cost at r + leftSize × l; absent costs are 0.
    std::function<std::int16_t(std::uint16_t r, std::uint16_t l)> connection;
    std::vector<std::string> words;  // the lines of "ja_words.txt"

    // DEFAULT, SPACE, KANJI, SYMBOL, NUMERIC, ALPHA, HIRAGANA, KATAKANA with
    // the usual invoke, group and length settings.
    static std::vector<MecabCategory> defaultCategories();
    static std::uint32_t defaultCategoryOf(char32_t c);
    // One unknown-word entry (cost `cost`, feature "名詞,*,*") per category.
    static std::vector<MecabEntry> unknownEntriesFor(const std::vector<MecabCategory>& categories,
                                                     std::int16_t cost = 1000);
};

// A ".dic" file holding `entries` (several entries may share a key; they
// keep their order) with the given context counts.
std::string mecabLexiconBytes(std::vector<MecabEntry> entries, std::uint32_t leftSize, std::uint32_t rightSize);
// "char.bin": `categories` named in order, with one word per code point
// from `word` (bits as the file packs them).
std::string mecabCharBinBytes(const std::vector<std::string>& names, const std::function<std::uint32_t(char32_t)>& word);
std::string mecabMatrixBytes(std::uint16_t leftSize, std::uint16_t rightSize,
                             const std::function<std::int16_t(std::uint16_t, std::uint16_t)>& cost);
// The packed category word.
std::uint32_t mecabCategoryWord(std::uint32_t typeMask, std::uint32_t defaultType, std::uint32_t length, bool group,
                                bool invoke);

// The five files by name ("sys.dic", "unk.dic", "char.bin", "matrix.bin",
// "ja_words.txt"), and the same written into `folder` (created when missing).
std::map<std::string, std::string> mecabDictionaryFiles(const MecabDictionarySpec& spec);
void writeMecabDictionary(const std::filesystem::path& folder, const MecabDictionarySpec& spec);

// The Japanese front end's fixture: 東京 (トーキョー), で, 散 (サン) and 歩 (ポ)
// with 散歩 in the word list, 匹 (ヒキ), の, 猫 (ネコ), です, は (ワ), ツ (kana
// only), こんにちは (コンニチワ), 切手 (キッテ) and あっ (アッ), all of cost 100
// with connection costs 0; unknown words cost 5000.
MecabDictionarySpec japaneseFixtureDictionary();

}  // namespace testsupport
