/*
 * Converts the HMM tables between their binary form and memory, and looks up emission rows by
 * character. load reads the three files and hands their bytes to the parsing constructor, which
 * checks the size of a part before reading from it; encoded writes the same layout back. Emission
 * keys are folded by keyScalar while parsing, and emission folds the character it is asked for in
 * the same way, so the two must change together or lookups will miss.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinText.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Reads four bytes, lowest first, whatever the byte order of the machine; the caller guarantees
// that i + 3 is in range. The step through unsigned char stops bytes from 0x80 up from being
// sign-extended into the higher bits.
std::uint32_t u32At(std::string_view d, std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[i + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[i + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[i + 3])) << 24;
}

// Copies the bit pattern instead of converting the integer: 0x3F800000 becomes 1.0.
double floatAt(std::string_view d, std::size_t i) {
    const std::uint32_t bits = u32At(d, i);
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return f;
}

void putU32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Narrows to single precision. Values that came from floatAt return to the same number, while
// doubles given to the other constructor may be rounded.
void putFloat(std::string& out, double v) {
    const float f = static_cast<float>(v);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    putU32(out, bits);
}

// The scalar a one-scalar character is stored under: its NFC form when that
// is one scalar too (compatibility ideographs fold onto unified ones).
char32_t keyScalar(char32_t c) {
    // A shortcut past the string conversions for scalars that normalization leaves alone.
    if (mandarintext::isNfcStable(c)) return c;
    const std::string s = unicode::fromScalar(c);
    const std::string n = mandarintext::nfcKey(s);
    if (n == s) return c;
    const auto scalars = unicode::scalars(n);
    // A form of several scalars cannot be a key, so the original scalar is kept.
    return scalars.size() == 1 ? scalars[0] : c;
}

}  // namespace

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string what) {
    // The message is built before what is moved into the error.
    std::string message = "Jieba HMM table " + what + " is truncated";
    return LoadError(Kind::truncated, std::move(what), 0, 0, std::move(message));
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string what, long long expected,
                                                                               long long actual) {
    std::string message = fmt::format("Jieba HMM table {} has size {} bytes, expected {}", what, actual, expected);
    return LoadError(Kind::wrongSize, std::move(what), expected, actual, std::move(message));
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emit emit)
    : start_(start), trans_(trans), emit_(std::move(emit)) {}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    // Four floats of 4 bytes; the exact size also keeps the reads below in range.
    if (startData.size() != 16)
        throw LoadError::wrongSize("start", 16, static_cast<long long>(startData.size()));
    for (std::size_t s = 0; s < 4; ++s) start_[s] = floatAt(startData, 4 * s);
    if (transData.size() != 64)
        throw LoadError::wrongSize("trans", 64, static_cast<long long>(transData.size()));
    // Stored row by row by the state left: from 2 to 3 lies at byte 16 * 2 + 4 * 3 = 44.
    for (std::size_t from = 0; from < 4; ++from)
        for (std::size_t to = 0; to < 4; ++to) trans_[from][to] = floatAt(transData, 16 * from + 4 * to);
    // A record is a 4-byte code point plus four floats, 20 bytes. Empty data passes and gives a
    // table without entries.
    if (emitData.size() % 20 != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    emit_.reserve(emitData.size() / 20);
    for (std::size_t at = 0; at < emitData.size(); at += 20) {
        const std::uint32_t cp = u32At(emitData, at);
        // Rejects surrogates and values past the Unicode range before the cast, as neither is a
        // scalar value.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw LoadError::truncated(fmt::format("emit codepoint U+{:X}", cp));
        Row row{};
        for (std::size_t s = 0; s < 4; ++s) row[s] = floatAt(emitData, at + 4 + 4 * s);
        // If two records fold to one key, the later one replaces the earlier.
        emit_[keyScalar(static_cast<char32_t>(cp))] = row;
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string start = RaveziVudFiles::readWholeFile(directory / "jieba_hmm_start.bin");
    const std::string trans = RaveziVudFiles::readWholeFile(directory / "jieba_hmm_trans.bin");
    const std::string emit = RaveziVudFiles::readWholeFile(directory / "jieba_hmm_emit.bin");
    return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
    Encoded out;
    for (double v : start_) putFloat(out.start, v);
    for (const auto& row : trans_)
        for (double v : row) putFloat(out.trans, v);
    std::vector<const Emit::value_type*> entries;
    entries.reserve(emit_.size());
    for (const auto& e : emit_) entries.push_back(&e);
    // Hash map order is arbitrary; sorting by scalar makes equal tables encode to equal bytes.
    std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.emit.reserve(entries.size() * 20);
    for (const auto* e : entries) {
        putU32(out.emit, static_cast<std::uint32_t>(e->first));
        for (double v : e->second) putFloat(out.emit, v);
    }
    return out;
}

// The result points into emit_, so it must not be used after the tables are gone.
const MandarinJiebaHmmTables::Row* MandarinJiebaHmmTables::emission(std::string_view character) const {
    if (character.empty()) return nullptr;
    char32_t c = mandarintext::firstScalar(character);
    // A character of more than one scalar has an entry only when its NFC form is one scalar.
    if (unicode::fromScalar(c).size() != character.size()) {
        // The first scalar does not cover the whole character here, so a base with a combining
        // mark is composed first.
        const auto scalars = unicode::scalars(mandarintext::nfcKey(character));
        if (scalars.size() != 1) return nullptr;
        c = scalars[0];
    } else {
        c = keyScalar(c);
    }
    const auto it = emit_.find(c);
    return it == emit_.end() ? nullptr : &it->second;
}

}  // namespace zuruduve
