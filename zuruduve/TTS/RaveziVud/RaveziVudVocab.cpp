/*
 * Turns phoneme text into model token ids. Loading filters a JSON object down to entries with a
 * one-character key and an integral id, and the constructor then normalises the keys and derives a
 * second table that holds just the single-scalar ones. Encoding reads that second table only, one
 * scalar at a time, so it must be filled after the keys are in their final form.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudVocab.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/system/JsonReader.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Text made of scalars below U+0300 is already in NFC.
std::string nfcKey(const std::string& key) {
    // In UTF-8, U+0300 starts with byte 0xCC and continuation bytes stay below 0xC0, so a byte of
    // 0xCC or more means a scalar from U+0300 up.
    for (unsigned char c : key)
        if (c >= 0xCC) return unicode::nfc(key);
    return key;
}

// No scalar below U+0340 changes under NFC on its own.
constexpr char32_t firstNfcUnstableScalar = 0x0340;

// An id when the value is a number with an integral value; nullopt for
// anything else. Integral values outside 32 bits fail the whole file.
std::optional<std::int64_t> integralValue(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // Unsigned values too big for the signed type are pinned to its maximum instead of
        // wrapping negative, so the range check in load still rejects them.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 7.0 counts as the id 7, while 7.5 gives nullopt and load skips the entry.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d >= 9.3e18 || d <= -9.3e18) return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

RaveziVudVocab::RaveziVudVocab(Map map) {
    map_.reserve(map.size());
    // Spellings of one NFC key: the NFC one wins, else the first in key order.
    for (const auto* entry : platform::system::inKeyOrder(map)) {
        std::string key = nfcKey(entry->first);
        // Assignment overwrites and emplace does not, which gives the NFC spelling priority in
        // either order. For example, "e" plus U+0301 sorts first and is stored under the composed
        // key; the entry already spelled U+00E9 then replaces its id.
        if (key == entry->first) map_[std::move(key)] = entry->second;
        else map_.emplace(std::move(key), entry->second);
    }
    // A key that stays several scalars long after NFC remains in map_, but encode cannot reach it.
    for (const auto& [key, id] : map_) {
        const auto scalars = unicode::scalars(key);
        if (scalars.size() == 1) scalarIds_[scalars[0]] = id;
    }
}

RaveziVudVocab RaveziVudVocab::load(const std::filesystem::path& url) {
    if (!RaveziVudFiles::itemExists(url)) throw RaveziVudError::vocabMissing(url);
    const std::string bytes = RaveziVudFiles::readWholeFile(url);
    const nlohmann::json document = platform::system::JsonReader::parse(bytes);
    if (!document.is_object()) throw RaveziVudError::vocabParseFailed(url, "expected top-level JSON object");
    Map map;
    map.reserve(document.size());
    for (const auto& [key, value] : document.items()) {
        if (unicode::graphemeCount(key) != 1) continue;
        const auto id = integralValue(value);
        if (!id) continue;
        // The check has to come before the cast to 32 bits, which would otherwise turn an
        // oversized id into a different one.
        if (*id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max())
            throw RaveziVudError::vocabParseFailed(url, "id of '" + key + "' is outside the 32-bit range");
        map[key] = static_cast<std::int32_t>(*id);
    }
    return RaveziVudVocab(std::move(map));
}

std::int64_t RaveziVudVocab::phonemeLength(std::string_view phonemes) {
    return static_cast<std::int64_t>(unicode::scalars(phonemes).size());
}

std::vector<std::int32_t> RaveziVudVocab::encode(std::string_view phonemes) const {
    const std::vector<char32_t> scalars = unicode::scalars(phonemes);
    const auto n = static_cast<std::int64_t>(scalars.size());
    // The limit counts every scalar, including those dropped later as unknown, but not the two
    // boundary tokens. The result therefore holds at most 512 ids.
    if (n > RaveziVudConstants::maxPhonemeLength) throw RaveziVudError::phonemeSequenceTooLong(n);
    std::vector<std::int32_t> ids;
    ids.reserve(scalars.size() + 2);
    ids.push_back(RaveziVudConstants::bosTokenId);
    for (char32_t c : scalars) {
        auto it = scalarIds_.find(c);
        if (it == scalarIds_.end() && c >= firstNfcUnstableScalar) {
            // A singleton like U+212B ANGSTROM SIGN equals its NFC form.
            const auto composed = unicode::scalars(unicode::nfc(unicode::fromScalar(c)));
            // Some scalars turn into several under NFC, such as U+0958; those have no
            // single-scalar key to find and are dropped like other unknowns.
            if (composed.size() == 1 && composed[0] != c) it = scalarIds_.find(composed[0]);
        }
        if (it != scalarIds_.end()) ids.push_back(it->second);
    }
    ids.push_back(RaveziVudConstants::eosTokenId);
    return ids;
}

}  // namespace zuruduve
