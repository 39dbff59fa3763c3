/*
 * Turns lists of words, categories and costs into the byte images of a compiled MeCab dictionary,
 * kept in memory until the last step. mecabDictionaryFiles() drives it: it takes a spec, has each
 * file built by its own function and returns them by name, and writeMecabDictionary() puts them on
 * disk. The lexicon is the involved part: entries are sorted and grouped by surface, each group
 * becomes one trie key whose value locates its tokens, and each token holds an offset into the
 * feature text.
 */
#include "tests/support/MecabDictionaryWriter.hpp"

#include <algorithm>
#include <stdexcept>

#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace {

// Low byte first whatever the host's byte order, so the files come out the same on each platform.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& s, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// A double array in the layout the dictionary reads: the child of a node with
// base b on code c (0 for the end of a key, byte + 1 otherwise) sits at b + c
// with check b; an end unit has base -value - 1. Bases are unique, so a check
// identifies its parent.
class DoubleArrayBuilder {
public:
    struct Key {
        std::string bytes;
        std::uint32_t value;
    };

    // Keys must be sorted by unsigned byte and unique: place() groups neighbours only, and of two
    // equal keys the second value would be lost. The list is held by reference and must outlive
    // the builder. Unit 0 is the root and is reserved before the children are placed.
    explicit DoubleArrayBuilder(const std::vector<Key>& keys) : keys_(keys) {
        grow(1);
        used_[0] = true;
        base_[0] = keys_.empty() ? 1 : place(0, 0, keys_.size());
    }

    std::string bytes() const {
        std::string out;
        out.reserve(base_.size() * 8);
        for (std::size_t i = 0; i < base_.size(); ++i) {
            put32(out, static_cast<std::uint32_t>(base_[i]));
            put32(out, check_[i]);
        }
        return out;
    }

private:
    struct Child {
        std::uint32_t code;
        std::size_t begin, end;
    };

    void grow(std::size_t size) {
        if (size <= base_.size()) return;
        base_.resize(size, 0);
        // An unused unit must not look like a child of base 0.
        check_.resize(size, 0xFFFFFFFFu);
        used_.resize(size, false);
    }

    // The + 1 keeps code 0 free for the end of a key even when a key holds a zero byte. A key that
    // is a prefix of another sorts first, so its end is the first child.
    std::uint32_t codeAt(std::size_t key, std::size_t depth) const {
        const std::string& k = keys_[key].bytes;
        return depth < k.size() ? static_cast<unsigned char>(k[depth]) + 1u : 0u;
    }

    // Places the children of the node spanning keys [begin, end) at `depth`
    // and returns the node's base.
    std::int32_t place(std::size_t depth, std::size_t begin, std::size_t end) {
        // Sorted keys put equal codes side by side, so each child is one contiguous range: "ab",
        // "ac", "b" at depth 0 give 'a' over [0, 2) and 'b' over [2, 3). Codes also ascend, which
        // lets front() and back() serve as the smallest and largest below.
        std::vector<Child> children;
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t c = codeAt(i, depth);
            if (children.empty() || children.back().code != c) children.push_back({c, i, i + 1});
            else children.back().end = i + 1;
        }
        // Scan from the first free unit; once the scanned stretch is nearly
        // full, later nodes start past it, which keeps building linear.
        std::size_t pos = std::max<std::size_t>(nextFree_, children.front().code + 1) - 1;
        std::size_t occupied = 0;
        bool firstFree = true;
        std::size_t base = 0;
        for (;;) {
            grow(++pos + 1);
            if (used_[pos]) {
                ++occupied;
                continue;
            }
            if (firstFree) {
                nextFree_ = pos;
                firstFree = false;
            }
            // `pos` is tried as the slot of the smallest child. The scan starts no lower than that
            // child's code + 1, so the subtraction cannot wrap and the base is at least 1. For the
            // single key "a" (code 98) the root gets base 1 and its child unit 99.
            base = pos - children.front().code;
            if (base < 1) continue;
            grow(base + children.back().code + 1);
            // Two nodes with one base would accept each other's children, as the check holds the
            // parent's base and not its index.
            if (base < usedBase_.size() && usedBase_[base]) continue;
            bool free = true;
            for (const Child& c : children)
                if (used_[base + c.code]) {
                    free = false;
                    break;
                }
            if (free) break;
        }
        if (static_cast<double>(occupied) / static_cast<double>(pos - nextFree_ + 1) >= 0.95) nextFree_ = pos;
        if (usedBase_.size() <= base) usedBase_.resize(base + 1, false);
        usedBase_[base] = true;
        // All children are claimed before any recursion; otherwise a descendant could be placed in
        // a sibling's slot.
        for (const Child& c : children) {
            used_[base + c.code] = true;
            check_[base + c.code] = static_cast<std::uint32_t>(base);
        }
        for (const Child& c : children) {
            if (c.code == 0) {
                // The end child has code 0, so it sits at the base itself. The stored number is
                // below zero for value 0 too (-1), which sets it apart from real bases; value 515
                // is stored as -516.
                base_[base] = -static_cast<std::int32_t>(keys_[c.begin].value) - 1;
            } else {
                // The recursive call can resize base_, so its result is taken before the element
                // is addressed.
                const std::int32_t childBase = place(depth + 1, c.begin, c.end);
                base_[base + c.code] = childBase;
            }
        }
        return static_cast<std::int32_t>(base);
    }

    const std::vector<Key>& keys_;
    std::vector<std::int32_t> base_;
    std::vector<std::uint32_t> check_;
    std::vector<bool> used_;
    std::vector<bool> usedBase_;
    std::size_t nextFree_ = 1;
};

constexpr std::uint32_t kCategoryCount = 8;

}  // namespace

// A category's position is the index defaultCategoryOf() returns, so the two must change together.
// The values after the name are invoke, group and length.
std::vector<MecabCategory> MecabDictionarySpec::defaultCategories() {
    return {{"DEFAULT", false, true, 0}, {"SPACE", false, true, 0},   {"KANJI", false, false, 2},
            {"SYMBOL", true, true, 0},   {"NUMERIC", true, true, 0},  {"ALPHA", true, true, 0},
            {"HIRAGANA", false, true, 2}, {"KATAKANA", true, true, 2}};
}

// The tests run from narrow to wide and the first match wins: digits and letters lie inside the
// symbol ranges further down and must be caught before them.
std::uint32_t MecabDictionarySpec::defaultCategoryOf(char32_t c) {
    static_assert(kCategoryCount == 8);
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x3000) return 1;
    if ((c >= 0x30 && c <= 0x39) || (c >= 0xFF10 && c <= 0xFF19)) return 4;
    if ((c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || (c >= 0xFF21 && c <= 0xFF3A) ||
        (c >= 0xFF41 && c <= 0xFF5A))
        return 5;
    if (c >= 0x3041 && c <= 0x309F) return 6;
    if ((c >= 0x30A1 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F)) return 7;
    // U+3005, the kanji repetition mark, lies within the symbol range U+3001-U+303F, so it has to
    // be tested first.
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || c == 0x3005) return 2;
    if ((c >= 0x21 && c <= 0x7E) || (c >= 0x3001 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF65) ||
        (c >= 0x2000 && c <= 0x206F) || c == 0xAB || c == 0xBB)
        return 3;
    return 0;
}

std::vector<MecabEntry> MecabDictionarySpec::unknownEntriesFor(const std::vector<MecabCategory>& categories,
                                                               std::int16_t cost) {
    std::vector<MecabEntry> out;
    for (const MecabCategory& c : categories) out.push_back({c.name, 0, 0, cost, "名詞,*,*"});
    return out;
}

// Layout from the low end: 18 bits of type mask, 8 of default type, 4 of length, then group at bit
// 30 and invoke at bit 31. Wider values are cut to their field. KANJI (index 2, mask 4, length 2,
// both flags off) packs to 0x08080004.
std::uint32_t mecabCategoryWord(std::uint32_t typeMask, std::uint32_t defaultType, std::uint32_t length, bool group,
                                bool invoke) {
    return (typeMask & 0x3FFFFu) | (defaultType & 0xFFu) << 18 | (length & 0xFu) << 26 |
           static_cast<std::uint32_t>(group) << 30 | static_cast<std::uint32_t>(invoke) << 31;
}

std::string mecabLexiconBytes(std::vector<MecabEntry> entries, std::uint32_t leftSize, std::uint32_t rightSize) {
    // Stable, so entries that share a surface keep the caller's order; the byte order is also the
    // one the trie builder needs.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const MecabEntry& a, const MecabEntry& b) { return a.surface < b.surface; });
    std::vector<DoubleArrayBuilder::Key> keys;
    std::string tokens, features;
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t j = i;
        while (j < entries.size() && entries[j].surface == entries[i].surface) ++j;
        // The group size is kept in the low 8 bits of the key's value; 256 would spill into the
        // token index above it. With 2 entries for the first surface and 3 for the second, the
        // values are 0 << 8 | 2 = 2 and 2 << 8 | 3 = 515.
        if (j - i > 255) throw std::invalid_argument("more than 255 entries for one key");
        keys.push_back({entries[i].surface, static_cast<std::uint32_t>(i << 8 | (j - i))});
        for (std::size_t k = i; k < j; ++k) {
            const MecabEntry& e = entries[k];
            // A token takes 16 bytes: four 16-bit and two 32-bit fields. The feature offset is
            // read before the text is appended, so it points at the start of this entry's
            // zero-terminated string.
            put16(tokens, e.leftID);
            put16(tokens, e.rightID);
            put16(tokens, 0);
            put16(tokens, static_cast<std::uint16_t>(e.cost));
            put32(tokens, static_cast<std::uint32_t>(features.size()));
            put32(tokens, 0);
            features += e.feature;
            features.push_back('\0');
        }
        i = j;
    }
    const std::string darts = DoubleArrayBuilder(keys).bytes();
    std::string out;
    // Ten 32-bit words and the 32-byte charset field make a 72-byte header. The three section
    // sizes stand in the order in which the sections follow it: trie, tokens, features.
    put32(out, 0xE1172181u);
    put32(out, 102);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, leftSize);
    put32(out, rightSize);
    put32(out, static_cast<std::uint32_t>(darts.size()));
    put32(out, static_cast<std::uint32_t>(tokens.size()));
    put32(out, static_cast<std::uint32_t>(features.size()));
    put32(out, 0);
    std::string charset = "UTF-8";
    charset.resize(32, '\0');
    out += charset;
    out += darts;
    out += tokens;
    out += features;
    return out;
}

std::string mecabCharBinBytes(const std::vector<std::string>& names,
                              const std::function<std::uint32_t(char32_t)>& word) {
    std::string out;
    out.reserve(4 + 32 * names.size() + 65535 * 4);
    put32(out, static_cast<std::uint32_t>(names.size()));
    for (std::string name : names) {
        // Fixed 32-byte fields: short names are padded with zeros, longer ones cut. Eight names
        // give 4 + 256 + 65535 * 4 = 262400 bytes in all.
        name.resize(32, '\0');
        out += name;
    }
    for (char32_t c = 0; c < 0xFFFF; ++c) put32(out, word(c));
    return out;
}

std::string mecabMatrixBytes(std::uint16_t leftSize, std::uint16_t rightSize,
                             const std::function<std::int16_t(std::uint16_t, std::uint16_t)>& cost) {
    std::string out;
    out.reserve(4 + 2u * leftSize * rightSize);
    put16(out, leftSize);
    put16(out, rightSize);
    // `r` runs below leftSize and is the inner loop, so with leftSize 3 the cost for r = 2, l = 1
    // is entry 5, at byte 4 + 2 * 5 = 14.
    for (std::uint32_t l = 0; l < rightSize; ++l)
        for (std::uint32_t r = 0; r < leftSize; ++r)
            put16(out, static_cast<std::uint16_t>(cost ? cost(static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(l)) : 0));
    return out;
}

std::map<std::string, std::string> mecabDictionaryFiles(const MecabDictionarySpec& spec) {
    std::map<std::string, std::string> files;
    const auto unknown = spec.unknown.empty() ? MecabDictionarySpec::unknownEntriesFor(spec.categories) : spec.unknown;
    files["sys.dic"] = mecabLexiconBytes(spec.system, spec.leftSize, spec.rightSize);
    files["unk.dic"] = mecabLexiconBytes(unknown, spec.leftSize, spec.rightSize);
    std::vector<std::string> names;
    for (const MecabCategory& c : spec.categories) names.push_back(c.name);
    files["char.bin"] = mecabCharBinBytes(names, [&](char32_t c) {
        // An index past the category list throws from at(), before a word that names no category
        // can be written. The mask is the single bit 1 << k, so an index of 18 or more would fall
        // outside the mask field.
        const std::uint32_t k = spec.categoryOf(c);
        const MecabCategory& cat = spec.categories.at(k);
        return mecabCategoryWord(1u << k, k, cat.length, cat.group, cat.invoke);
    });
    files["matrix.bin"] = mecabMatrixBytes(spec.leftSize, spec.rightSize, spec.connection);
    std::string words;
    for (const std::string& w : spec.words) words += w + "\n";
    files["ja_words.txt"] = words;
    return files;
}

void writeMecabDictionary(const std::filesystem::path& folder, const MecabDictionarySpec& spec) {
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : mecabDictionaryFiles(spec)) writeFile(folder / name, bytes);
}

MecabDictionarySpec japaneseFixtureDictionary() {
    MecabDictionarySpec spec;
    const std::vector<std::pair<std::string, std::string>> words = {
        {"東京", "名詞,トーキョー,トウキョウ"}, {"で", "助詞,デ,デ"},       {"散", "名詞,サン,サン"},
        {"歩", "名詞,ポ,ポ"},                 {"匹", "名詞,ヒキ,ヒキ"},   {"の", "助詞,ノ,ノ"},
        {"猫", "名詞,ネコ,ネコ"},             {"です", "助動詞,デス,デス"}, {"は", "助詞,ワ,ハ"},
        {"ツ", "名詞,*,ツ"},                  {"こんにちは", "感動詞,コンニチワ,コンニチハ"},
        {"切手", "名詞,キッテ,キッテ"},       {"あっ", "感動詞,アッ,アッ"},
    };
    for (const auto& [surface, feature] : words) spec.system.push_back({surface, 0, 0, 100, feature});
    // One unknown word costs as much as fifty fixture words, so with free connections a
    // lowest-cost path prefers known words where they cover the text.
    spec.unknown = MecabDictionarySpec::unknownEntriesFor(spec.categories, 5000);
    spec.words = {"散歩"};
    return spec;
}

}  // namespace testsupport
