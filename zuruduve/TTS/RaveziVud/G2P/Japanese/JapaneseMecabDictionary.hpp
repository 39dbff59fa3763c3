#pragma once
// MeCab's compiled dictionary files of the Japanese front end: "sys.dic" and
// "unk.dic" (header, double-array trie, token table, features), "char.bin"
// (character categories) and "matrix.bin" (connection costs). All integers
// are little-endian.
//
// The structure checks below run on every cached file before it is
// trusted; a file that fails is fetched again. Each failure is
// RaveziVudError::modelNotLoaded with a message naming the file.
#include <filesystem>
#include <string>
#include <string_view>

namespace zuruduve {

class JapaneseMecabDictionary {
public:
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
};

}  // namespace zuruduve
