#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseMecabDictionary.hpp"

#include <cstdint>

#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

namespace {

constexpr std::size_t lexiconHeaderSize = 72;
constexpr std::uint32_t lexiconVersion = 102;
constexpr std::uint64_t categoryTableBytes = 4 + 65535ull * 4;  // 262144
constexpr const char* times = "\u00D7";

std::uint32_t u32(std::string_view data, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t u16(std::string_view data, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

[[noreturn]] void reject(std::string message) { throw RaveziVudError::modelNotLoaded(std::move(message)); }

// The checks read the first bytes (`head`) and the size of a file only.
void checkLexicon(std::string_view head, std::uint64_t size, const std::string& name) {
    if (size < lexiconHeaderSize || head.size() < lexiconHeaderSize) reject("MeCab dictionary " + name + " is truncated");
    const std::uint32_t version = u32(head, 4);
    if (version != lexiconVersion)
        reject("MeCab dictionary " + name + " has version " + std::to_string(version) + ", expected 102");
    const std::uint32_t entries = u32(head, 12), left = u32(head, 16), right = u32(head, 20);
    const std::uint32_t darts = u32(head, 24), tokens = u32(head, 28), features = u32(head, 32);
    if (entries == 0 || left == 0 || right == 0 || darts == 0 || tokens == 0 || features == 0 || darts % 8 != 0 ||
        tokens % 16 != 0)
        reject("MeCab dictionary " + name + " has an empty section");
    const std::uint64_t implied = lexiconHeaderSize + static_cast<std::uint64_t>(darts) + tokens + features;
    if (size != implied)
        reject("MeCab dictionary " + name + " is " + std::to_string(size) + " bytes, header implies " +
               std::to_string(implied));
}

void checkCharCategories(std::string_view head, std::uint64_t size) {
    if (size < 4 || head.size() < 4) reject("MeCab char.bin is truncated");
    const std::uint32_t n = u32(head, 0);
    if (n == 0 || size != 32ull * n + categoryTableBytes)
        reject("MeCab char.bin is " + std::to_string(size) + " bytes with " + std::to_string(n) + " categories");
}

void checkConnectionMatrix(std::string_view head, std::uint64_t size) {
    if (size < 4 || head.size() < 4) reject("MeCab matrix.bin is truncated");
    const std::uint16_t left = u16(head, 0), right = u16(head, 2);
    if (left == 0 || right == 0 || size != 4 + 2ull * left * right)
        reject("MeCab matrix.bin is " + std::to_string(size) + " bytes for " + std::to_string(left) + times +
               std::to_string(right) + " contexts");
}

}  // namespace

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
