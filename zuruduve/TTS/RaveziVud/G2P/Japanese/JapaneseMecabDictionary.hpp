#pragma once
// MeCab's compiled dictionary files of the Japanese front end: "sys.dic" and
// "unk.dic" (header, double-array trie, token table, features), "char.bin"
// (character categories) and "matrix.bin" (connection costs). All integers
// are little-endian.
//
// The structure checks run on every cached file before it is trusted; a file
// that fails is fetched again. Each failure is RaveziVudError::modelNotLoaded
// with a message naming the file.
//
// An opened dictionary keeps the files mapped read-only (read into memory
// where mapping fails) and answers every lookup from those bytes without
// leaving the section it reads. The downloader replaces files by rename, so a
// mapping never sees a file shrink under it. Immutable after construction.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuruduve {

class JapaneseMecabDictionary {
public:
    // The bytes of one file, mapped or read; shared by the readers of it.
    class Bytes {
    public:
        static Bytes open(const std::filesystem::path& path);
        explicit Bytes(std::string contents);
        std::string_view view() const noexcept { return view_; }

    private:
        Bytes() = default;
        std::shared_ptr<const void> owner_;
        std::string_view view_;
    };

    // One token of a lexicon matched at a position.
    struct Entry {
        std::int64_t byteLength = 0;
        std::int64_t leftID = 0;
        std::int64_t rightID = 0;
        std::int64_t cost = 0;
        std::int64_t featureOffset = 0;
        bool operator==(const Entry&) const = default;
    };

    // The first three fields of a feature string; "*" or a missing field is empty.
    struct Feature {
        std::string lead;
        std::string pron;
        std::string kana;
        bool operator==(const Feature&) const = default;
    };

    // One category word of "char.bin".
    struct CharInfo {
        std::uint32_t typeMask = 0;    // bit k: the character is in category k
        std::uint32_t defaultType = 0; // the category a word starting here opens
        std::uint32_t length = 0;      // longest unknown word to propose, in characters
        bool group = false;            // also propose the whole run of the category
        bool invoke = false;           // propose unknown words even where the lexicon has entries
        bool operator==(const CharInfo&) const = default;
    };

    // One ".dic" file; only its header is parsed.
    class Lexicon {
    public:
        // Named in messages by the file name of `url`.
        explicit Lexicon(const std::filesystem::path& url);
        Lexicon(Bytes data, const std::string& name);

        // (value, length in bytes from `from`) of every key that is a prefix
        // of the bytes from `from`, shortest first.
        std::vector<std::pair<std::int64_t, std::int64_t>> commonPrefixSearch(std::string_view bytes,
                                                                              std::size_t from) const;
        // The tokens of every such key: shorter keys first, then token order.
        std::vector<Entry> entries(std::string_view bytes, std::size_t from) const;
        std::vector<Entry> entries(const std::string& forExactKey) const;
        Feature feature(std::int64_t at) const;

        std::int64_t leftSize() const noexcept { return leftSize_; }
        std::int64_t rightSize() const noexcept { return rightSize_; }
        std::int64_t tokenCount() const noexcept { return tokenCount_; }

    private:
        Bytes data_;
        std::int64_t dartsOffset_ = 0;
        std::int64_t dartsUnits_ = 0;
        std::int64_t tokensOffset_ = 0;
        std::int64_t tokenCount_ = 0;
        std::int64_t featuresOffset_ = 0;
        std::int64_t featuresLength_ = 0;
        std::int64_t leftSize_ = 0;
        std::int64_t rightSize_ = 0;
    };

    // Opens "sys.dic", "unk.dic", "char.bin" and "matrix.bin" of the folder,
    // in that order; the first failure ends construction. Read errors pass
    // through unchanged.
    explicit JapaneseMecabDictionary(const std::filesystem::path& directory);

    const Lexicon& system() const noexcept { return system_; }
    const Lexicon& unknown() const noexcept { return unknown_; }
    const std::vector<std::string>& categoryNames() const noexcept { return categoryNames_; }
    // U+FFFF and every scalar beyond it use the word of U+0000.
    CharInfo charInfo(char32_t scalar) const;
    std::int64_t leftSize() const noexcept { return leftSize_; }
    std::int64_t rightSize() const noexcept { return rightSize_; }
    // Cost of a node with right context `r` followed by one with left
    // context `l`; 0 outside the matrix.
    std::int64_t connectionCost(std::int64_t r, std::int64_t l) const;

    // A ".dic" file: version 102, non-empty sections of the right
    // granularity, and a size equal to what the header implies. `name`
    // appears in the messages.
    static void validateLexicon(std::string_view data, const std::string& name);
    // "char.bin": n > 0 category names of 32 bytes, then 65535 category words.
    static void validateCharCategories(std::string_view data);
    // "matrix.bin": L and R > 0, then L × R 16-bit costs.
    static void validateConnectionMatrix(std::string_view data);

    // Reads the file (read errors pass through) and checks it by its name:
    // the three tests above for "sys.dic"/"unk.dic", "char.bin" and
    // "matrix.bin"; any other file (the word list) must not be empty.
    static void validateAsset(const std::string& name, const std::filesystem::path& url);

private:
    Lexicon system_;
    Lexicon unknown_;
    Bytes charData_;
    std::vector<std::string> categoryNames_;
    std::int64_t charMapOffset_ = 0;
    Bytes matrix_;
    std::int64_t leftSize_ = 0;
    std::int64_t rightSize_ = 0;
};

}  // namespace zuruduve
