/*
 * Decodes two binary tables of pinyin readings into hash maps and answers phrase lookups. load
 * reads both files, the two parsers walk their records front to back through the shared
 * readReadings, and the constructor then brings the phrase keys to NFC and measures the longest
 * one. phraseReadings depends on that rekeying, since it converts its argument to NFC before
 * searching. A record that runs past the end, or text that is not UTF-8, throws LoadError, so no
 * partly decoded table is returned.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <algorithm>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinText.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

using Bytes = std::string_view;

// The cast keeps bytes of 0x80 and above from widening as negative numbers where char is signed,
// which would corrupt lengths and code points.
std::uint8_t byteAt(Bytes d, std::size_t i) { return static_cast<std::uint8_t>(d[i]); }

// n readings from `p` on; `p` ends after the last one.
std::vector<std::string> readReadings(Bytes d, std::size_t& p, unsigned n, const std::string& part) {
    std::vector<std::string> readings;
    readings.reserve(n);
    for (unsigned k = 0; k < n; ++k) {
        if (p >= d.size()) throw MandarinPinyinDict::LoadError::truncated(part + " pinyin");
        const std::size_t len = byteAt(d, p);
        // The length byte itself is the 1 here; a length of 0 passes and gives an empty reading.
        if (p + 1 + len > d.size()) throw MandarinPinyinDict::LoadError::truncated(part + " pinyin payload");
        const Bytes text = d.substr(p + 1, len);
        if (!unicode::isValidUtf8(text)) throw MandarinPinyinDict::LoadError::truncated(part + " pinyin utf8");
        readings.emplace_back(text);
        p += 1 + len;
    }
    return readings;
}

}  // namespace

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view d) {
    Singles table;
    table.reserve(d.size() / 12);
    std::size_t pos = 0;
    while (pos < d.size()) {
        if (pos + 5 > d.size()) throw LoadError::truncated("singles");
        // Little-endian: the bytes 2D 4E 00 00 give U+4E2D.
        const std::uint32_t codePoint = static_cast<std::uint32_t>(byteAt(d, pos)) |
                                        static_cast<std::uint32_t>(byteAt(d, pos + 1)) << 8 |
                                        static_cast<std::uint32_t>(byteAt(d, pos + 2)) << 16 |
                                        static_cast<std::uint32_t>(byteAt(d, pos + 3)) << 24;
        const unsigned n = byteAt(d, pos + 4);
        std::size_t p = pos + 5;
        // A later record for the same code point replaces the earlier readings.
        table.insert_or_assign(codePoint, readReadings(d, p, n, "singles"));
        pos = p;
    }
    return table;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view d) {
    Phrases table;
    table.reserve(d.size() / 24);  // about the size of a two-character record
    std::size_t pos = 0;
    while (pos < d.size()) {
        if (pos + 3 > d.size()) throw LoadError::truncated("phrases");
        // Little-endian byte length, not a character count: 06 00 announces 6 bytes, two Han
        // characters of three bytes each. The 3 in the check below covers these two bytes and the
        // reading count that follows the phrase.
        const std::size_t k = byteAt(d, pos) + 256u * byteAt(d, pos + 1);
        if (pos + 3 + k > d.size()) throw LoadError::truncated("phrases payload");
        const Bytes phrase = d.substr(pos + 2, k);
        if (!unicode::isValidUtf8(phrase)) throw LoadError::truncated("phrases utf8");
        const unsigned n = byteAt(d, pos + 2 + k);
        std::size_t p = pos + 3 + k;
        table.insert_or_assign(std::string(phrase), readReadings(d, p, n, "phrases"));
        pos = p;
    }
    return table;
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    // Keys are rekeyed in place where they are not in NFC (rare); a key
    // already in NFC wins over an equivalent spelling, else the first in
    // byte order (the table's own order follows the process's hash key).
    std::vector<std::string> denormal;
    // Keys are only collected in this loop, because moving nodes to new keys while iterating would
    // disturb the walk. The longest count starts at 1, so an empty table still reports 1.
    for (const auto& [key, readings] : phrases_) {
        if (mandarintext::mayNeedNfc(key) && mandarintext::nfcKey(key) != key) denormal.push_back(key);
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, static_cast<int>(mandarintext::characterCount(key)));
    }
    std::sort(denormal.begin(), denormal.end());
    for (const auto& key : denormal) {
        auto node = phrases_.extract(key);
        node.key() = mandarintext::nfcKey(key);
        phrases_.insert(std::move(node));  // keeps an entry already under the NFC key
    }
}

const std::vector<std::string>* MandarinPinyinDict::phraseReadings(std::string_view phrase) const {
    const auto it = phrases_.find(mandarintext::nfcKey(phrase));
    return it == phrases_.end() ? nullptr : &it->second;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    Singles singles = parseSingles(RaveziVudFiles::readWholeFile(singlesURL));
    Phrases phrases = parsePhrases(RaveziVudFiles::readWholeFile(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace zuruduve
