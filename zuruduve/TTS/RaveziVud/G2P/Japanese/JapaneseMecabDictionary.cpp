/*
 * Answers MeCab dictionary lookups straight from the bytes of four binary files, mapped where
 * possible. Construction checks each file's header against its size and then the context counts of
 * both lexicons against the matrix; the readers below rely on those checks and do little of their
 * own. In a lexicon, a prefix search over the double array yields packed values, entries unpacks
 * them into token records, and feature reads the text at the offset a record carries.
 * validateAsset applies the same header checks to a file without loading it whole.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseMecabDictionary.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/audio/MappedFile.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t lexiconHeaderSize = 72;
constexpr std::uint32_t lexiconVersion = 102;
// The leading category count, then one 32-bit word for each scalar from 0 to 0xFFFE; the category
// names come on top of this.
constexpr std::uint64_t categoryTableBytes = 4 + 65535ull * 4;  // 262144
constexpr const char* times = "\u00D7";

// Puts the value together byte by byte as little-endian, so neither alignment nor host byte order
// matters. There is no bounds check: the caller must know that offset + 4 lies within the data.
std::uint32_t u32(std::string_view data, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t u16(std::string_view data, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The cast to 32 bits restores the sign before widening: FF FF FF FF gives -1, not 4294967295.
std::int64_t i32(std::string_view data, std::size_t offset) {
    return static_cast<std::int32_t>(u32(data, offset));
}

std::int64_t i16(std::string_view data, std::size_t offset) { return static_cast<std::int16_t>(u16(data, offset)); }

[[noreturn]] void reject(std::string message) { throw RaveziVudError::modelNotLoaded(std::move(message)); }

// The checks read the first bytes (`head`) and the size of a file only.
void checkLexicon(std::string_view head, std::uint64_t size, const std::string& name) {
    if (size < lexiconHeaderSize || head.size() < lexiconHeaderSize) reject("MeCab dictionary " + name + " is truncated");
    const std::uint32_t version = u32(head, 4);
    if (version != lexiconVersion)
        reject("MeCab dictionary " + name + " has version " + std::to_string(version) + ", expected 102");
    const std::uint32_t entries = u32(head, 12), left = u32(head, 16), right = u32(head, 20);
    const std::uint32_t darts = u32(head, 24), tokens = u32(head, 28), features = u32(head, 32);
    // The remainders matter because the constructor divides these sizes by 8 and 16 to get unit
    // and token counts.
    if (entries == 0 || left == 0 || right == 0 || darts == 0 || tokens == 0 || features == 0 || darts % 8 != 0 ||
        tokens % 16 != 0)
        reject("MeCab dictionary " + name + " has an empty section");
    // Summed in 64 bits, since three 32-bit sizes could wrap. Sections of 80, 32 and 10 bytes
    // imply a file of 72 + 80 + 32 + 10 = 194 bytes. An exact match is what lets later reads trust
    // the section offsets.
    const std::uint64_t implied = lexiconHeaderSize + static_cast<std::uint64_t>(darts) + tokens + features;
    if (size != implied)
        reject("MeCab dictionary " + name + " is " + std::to_string(size) + " bytes, header implies " +
               std::to_string(implied));
}

void checkCharCategories(std::string_view head, std::uint64_t size) {
    if (size < 4 || head.size() < 4) reject("MeCab char.bin is truncated");
    const std::uint32_t n = u32(head, 0);
    // With 8 categories the file must have 32 * 8 + 262144 = 262400 bytes.
    if (n == 0 || size != 32ull * n + categoryTableBytes)
        reject("MeCab char.bin is " + std::to_string(size) + " bytes with " + std::to_string(n) + " categories");
}

void checkConnectionMatrix(std::string_view head, std::uint64_t size) {
    if (size < 4 || head.size() < 4) reject("MeCab matrix.bin is truncated");
    const std::uint16_t left = u16(head, 0), right = u16(head, 2);
    // The product starts from 2ull so that it is computed in 64 bits. A 3 by 2 matrix takes 4 + 2
    // * 3 * 2 = 16 bytes.
    if (left == 0 || right == 0 || size != 4 + 2ull * left * right)
        reject("MeCab matrix.bin is " + std::to_string(size) + " bytes for " + std::to_string(left) + times +
               std::to_string(right) + " contexts");
}

// A unit is a signed base and an unsigned check of four bytes each. The lookups below spell the 8
// and 16 out as literals, so these sizes have to change together with them.
constexpr std::size_t unitBytes = 8;
constexpr std::size_t tokenBytes = 16;
constexpr std::size_t nameSlotBytes = 32;

}  // namespace

// ---- Bytes -------------------------------------------------------------------

JapaneseMecabDictionary::Bytes JapaneseMecabDictionary::Bytes::open(const fs::path& path) {
    // Only a std::system_error leads to the plain read; other exceptions pass through. The view is
    // taken before the owner is moved, and it stays good because the mapping itself does not move.
    try {
        auto mapped = platform::audio::MappedFile::open(path);
        Bytes b;
        b.view_ = std::string_view(reinterpret_cast<const char*>(mapped->bytes().data()), mapped->size());
        b.owner_ = std::move(mapped);
        return b;
    } catch (const std::system_error&) {
        // Not mappable (or not there): a plain read, whose error is the one reported.
        return Bytes(RaveziVudFiles::readWholeFile(path));
    }
}

// The string goes to the heap before the view is taken. Held directly as a member, a short string
// would carry its characters along on a move and leave the view dangling.
JapaneseMecabDictionary::Bytes::Bytes(std::string contents) {
    auto owned = std::make_shared<const std::string>(std::move(contents));
    view_ = *owned;
    owner_ = std::move(owned);
}

// ---- Lexicon -----------------------------------------------------------------

JapaneseMecabDictionary::Lexicon::Lexicon(const fs::path& url) : Lexicon(Bytes::open(url), url.filename().string()) {}

JapaneseMecabDictionary::Lexicon::Lexicon(Bytes data, const std::string& name) : data_(std::move(data)) {
    const std::string_view d = data_.view();
    // Must come before the header reads below, which have no bounds checks. With sections of 80
    // and 32 bytes, the tokens start at 72 + 80 = 152 and the features at 184.
    validateLexicon(d, name);
    const std::int64_t darts = u32(d, 24), tokens = u32(d, 28), features = u32(d, 32);
    dartsOffset_ = lexiconHeaderSize;
    dartsUnits_ = darts / static_cast<std::int64_t>(unitBytes);
    tokensOffset_ = dartsOffset_ + darts;
    tokenCount_ = tokens / static_cast<std::int64_t>(tokenBytes);
    featuresOffset_ = tokensOffset_ + tokens;
    featuresLength_ = features;
    leftSize_ = u32(d, 16);
    rightSize_ = u32(d, 20);
}

// Finds each key that starts at `from`, shortest first, as pairs of value and byte length. From a
// state with base b, byte c leads to unit b + c + 1, which belongs to that state only if its check
// equals b. The + 1 keeps unit b itself free to mark the end of a key. With b = 1, byte 0x41 leads
// to unit 67, whose check must be 1.
std::vector<std::pair<std::int64_t, std::int64_t>> JapaneseMecabDictionary::Lexicon::commonPrefixSearch(
    std::string_view bytes, std::size_t from) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> found;
    if (dartsUnits_ < 1 || from > bytes.size()) return found;
    const std::string_view d = data_.view();
    const auto base = [&](std::int64_t unit) { return i32(d, static_cast<std::size_t>(dartsOffset_) + unit * 8); };
    const auto check = [&](std::int64_t unit) { return u32(d, static_cast<std::size_t>(dartsOffset_) + unit * 8 + 4); };
    const auto terminal = [&](std::int64_t b, std::size_t i) {
        // Compared unsigned: a negative base is outside the units too.
        if (static_cast<std::uint64_t>(b) >= static_cast<std::uint64_t>(dartsUnits_)) return;
        if (check(b) != static_cast<std::uint32_t>(b)) return;
        // An end unit stores its value as -value - 1, so that even value 0 is negative: a base of
        // -515 means 514.
        const std::int64_t n = base(b);
        if (n < 0) found.emplace_back(-n - 1, static_cast<std::int64_t>(i - from));
    };
    std::int64_t b = base(0);
    for (std::size_t i = from; i < bytes.size(); ++i) {
        // Tested before byte i is consumed, so a key ending just before it is reported with length
        // i - from.
        terminal(b, i);
        const std::int64_t p = b + static_cast<unsigned char>(bytes[i]) + 1;
        // No key continues with this byte. The two range tests come first because check(p) would
        // otherwise read outside the units.
        if (b < 0 || p >= dartsUnits_ || check(p) != static_cast<std::uint32_t>(b)) return found;
        b = base(p);
    }
    // The loop tests only in front of a byte, so a key that reaches the end of the input is found
    // here.
    terminal(b, bytes.size());
    return found;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(std::string_view bytes,
                                                                                      std::size_t from) const {
    std::vector<Entry> out;
    const std::string_view d = data_.view();
    for (const auto& [value, length] : commonPrefixSearch(bytes, from)) {
        // The low 8 bits count the tokens that share the key, and the rest is the index of the
        // first: 514 = 2 * 256 + 2 means tokens 2 and 3.
        const std::int64_t first = value >> 8;
        const std::int64_t count = value & 255;
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t index = first + k;
            if (index < 0 || index >= tokenCount_) continue;
            const std::size_t at = static_cast<std::size_t>(tokensOffset_ + index * 16);
            // Within a 16-byte token record, the left context id is at 0, the right one at 2, the
            // signed cost at 6 and the feature offset at 8.
            out.push_back({length, u16(d, at), u16(d, at + 2), i16(d, at + 6), u32(d, at + 8)});
        }
    }
    return out;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(
    const std::string& forExactKey) const {
    std::vector<Entry> out = entries(forExactKey, 0);
    // The search also reports shorter keys: for "ab" it may return entries of "a", which are
    // dropped here.
    std::erase_if(out, [&](const Entry& e) { return e.byteLength != static_cast<std::int64_t>(forExactKey.size()); });
    return out;
}

// Reads the first three comma-separated fields of the NUL-terminated text at byte `at` of the
// feature section. A field that is "*" or absent keeps its default: "a,*,c" sets lead and kana but
// not pron. An offset outside the section gives a default Feature.
JapaneseMecabDictionary::Feature JapaneseMecabDictionary::Lexicon::feature(std::int64_t at) const {
    Feature f;
    if (at < 0 || at >= featuresLength_) return f;
    const std::string_view section =
        data_.view().substr(static_cast<std::size_t>(featuresOffset_), static_cast<std::size_t>(featuresLength_));
    std::string_view text = section.substr(static_cast<std::size_t>(at));
    text = text.substr(0, text.find('\0'));
    std::string* fields[] = {&f.lead, &f.pron, &f.kana};
    std::size_t start = 0;
    for (std::string* field : fields) {
        if (start > text.size()) break;
        // Without a further comma, find returns npos and min turns it into the end of the text.
        // start then becomes size + 1, which ends the loop on the next pass.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        if (piece != "*") *field = platform::system::unicode::replacingInvalidUtf8(piece);
        start = comma + 1;
    }
    return f;
}

// ---- Dictionary ----------------------------------------------------------------

namespace {

// Lets the check run inside the initializer list, so the constructor body reads only data that has
// passed it.
JapaneseMecabDictionary::Bytes openValidated(const fs::path& path, void (*validate)(std::string_view)) {
    auto bytes = JapaneseMecabDictionary::Bytes::open(path);
    validate(bytes.view());
    return bytes;
}

}  // namespace

JapaneseMecabDictionary::JapaneseMecabDictionary(const fs::path& directory)
    : system_(directory / RaveziVudConstants::japaneseSystemDictionaryFile),
      unknown_(directory / RaveziVudConstants::japaneseUnknownDictionaryFile),
      charData_(openValidated(directory / RaveziVudConstants::japaneseCharCategoryFile, &validateCharCategories)),
      matrix_(openValidated(directory / RaveziVudConstants::japaneseConnectionMatrixFile, &validateConnectionMatrix)) {
    const std::string_view chars = charData_.view();
    const std::uint32_t n = u32(chars, 0);
    categoryNames_.reserve(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        std::string_view slot = chars.substr(4 + nameSlotBytes * k, nameSlotBytes);
        // A name that fills all 32 bytes has no NUL; find then gives npos and the whole slot is
        // kept.
        slot = slot.substr(0, slot.find('\0'));
        categoryNames_.push_back(platform::system::unicode::replacingInvalidUtf8(slot));
    }
    charMapOffset_ = 4 + static_cast<std::int64_t>(nameSlotBytes) * n;
    leftSize_ = u16(matrix_.view(), 0);
    rightSize_ = u16(matrix_.view(), 2);
    // Context ids from the token records index the matrix, so both lexicons must have been built
    // for the same dimensions.
    for (const Lexicon* lexicon : {&system_, &unknown_}) {
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_)
            reject("MeCab dictionary contexts " + std::to_string(lexicon->leftSize()) + times +
                   std::to_string(lexicon->rightSize()) + " do not match matrix.bin " + std::to_string(leftSize_) +
                   times + std::to_string(rightSize_));
    }
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t scalar) const {
    // The table ends at 0xFFFE, so higher scalars share the entry of U+0000; U+20000, for example,
    // reads word 0.
    const std::size_t index = scalar < 0xFFFF ? scalar : 0;
    const std::uint32_t w = u32(charData_.view(), static_cast<std::size_t>(charMapOffset_) + 4 * index);
    // From the low end: 18 bits of category mask, 8 of default category, 4 of length, then the
    // group and invoke flags. The word 0x40180040 gives mask 0x40, category 6, length 0, group set
    // and invoke clear.
    return {w & 0x3FFFFu, (w >> 18) & 0xFFu, (w >> 26) & 0xFu, ((w >> 30) & 1u) != 0, ((w >> 31) & 1u) != 0};
}

// r varies fastest in the table: with leftSize_ 3, r = 1 and l = 2 read cell 1 + 3 * 2 = 7, at
// byte 18. An id out of range costs 0 instead of raising an error.
std::int64_t JapaneseMecabDictionary::connectionCost(std::int64_t r, std::int64_t l) const {
    if (r < 0 || l < 0 || r >= leftSize_ || l >= rightSize_) return 0;
    return i16(matrix_.view(), static_cast<std::size_t>(4 + 2 * (r + leftSize_ * l)));
}

void JapaneseMecabDictionary::validateLexicon(std::string_view data, const std::string& name) {
    checkLexicon(data, data.size(), name);
}

void JapaneseMecabDictionary::validateCharCategories(std::string_view data) { checkCharCategories(data, data.size()); }

void JapaneseMecabDictionary::validateConnectionMatrix(std::string_view data) {
    checkConnectionMatrix(data, data.size());
}

void JapaneseMecabDictionary::validateAsset(const std::string& name, const std::filesystem::path& url) {
    // Only the headers and the sizes decide, so the large files are not read whole.
    std::uint64_t size = 0;
    // 72 bytes cover the largest header; the other two formats need only their first four. A
    // shorter file is caught by the size checks.
    const std::string head = RaveziVudFiles::readHead(url, lexiconHeaderSize, size);
    using C = RaveziVudConstants;
    if (name == C::japaneseSystemDictionaryFile || name == C::japaneseUnknownDictionaryFile) {
        checkLexicon(head, size, name);
    } else if (name == C::japaneseCharCategoryFile) {
        checkCharCategories(head, size);
    } else if (name == C::japaneseConnectionMatrixFile) {
        checkConnectionMatrix(head, size);
    } else if (size == 0) {
        reject("Japanese G2P asset " + name + " is empty");
    }
}

}  // namespace zuruduve
