/*
 * Turns the bytes of a voice file into a per-layer cache snapshot. parseSafetensors reads the
 * length field and JSON header and yields tensor descriptions whose byte ranges lie inside the
 * file; it copies no tensor data. buildSnapshot calls it, picks out the cache and offset tensors
 * by name, checks that they form a gapless run of layers of one shape, and only then copies the
 * data. Both read from the caller's view, which must stay valid during the call, while the
 * returned snapshot owns its floats.
 */
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsSafetensorsReader.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/system/JsonReader.hpp"
#include "zuruduve/Shared/StringUtils.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

namespace zuruduve {

namespace {

// buildSnapshot copies floats with memcpy and so depends on this; readU64 assembles its value byte
// by byte and would work on either byte order.
static_assert(std::endian::native == std::endian::little, "tensor bytes are little-endian");

using LoadError = PocketTtsConstantsLoader::LoadError;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// A header number by its integer value (a fraction dropped), when that value
// is a count or offset: finite, not negative and within 64 signed bits.
std::optional<std::int64_t> headerCount(const nlohmann::json& v) {
    // is_number_integer() is also true for unsigned numbers, so these are taken first and compared
    // in their own type, before any cast to signed.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return i;
    }
    if (v.is_number_float()) {
        // 3.9 becomes 3, and -0.5 becomes negative zero, which passes as 0. The upper bound is
        // 2^63 and is excluded, because int64 ends one below it and casting a double outside the
        // range is undefined.
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Reads eight little-endian bytes, highest first: 10 01 followed by six zeros gives 1 and then (1
// << 8) | 0x10 = 272. The caller must make sure that eight bytes are there; the pointer needs no
// alignment.
std::uint64_t readU64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::map<std::string, PocketTtsSafetensorsReader::SafetensorsTensor> PocketTtsSafetensorsReader::parseSafetensors(
    std::string_view file, const std::string& fileLabel) {
    const std::string prefix = fileLabel + ".safetensors: ";
    const auto size = static_cast<std::int64_t>(file.size());
    if (file.size() < 8) throw LoadError::invalidSize(prefix + "too small", 8, size);
    const std::uint64_t headerLength = readU64(reinterpret_cast<const unsigned char*>(file.data()));
    // Has to come before the cast to signed, where a larger value would turn negative and slip
    // past the comparison below.
    if (headerLength > static_cast<std::uint64_t>(kInt64Max))
        throw LoadError::invalidSize(prefix + "header length " + std::to_string(headerLength) + " exceeds Int.max",
                                     kInt64Max, size);
    const auto n = static_cast<std::int64_t>(headerLength);
    // Written as a subtraction because n + 8 could overflow, while size is at least 8 here. A
    // header that fills the file exactly passes and leaves an empty data region.
    if (n > size - 8) throw LoadError::invalidSize(prefix + "header overflow", size, n);

    nlohmann::json header;
    try {
        const char* begin = file.data() + 8;
        header = platform::system::JsonReader::parse(std::string_view(begin, static_cast<std::size_t>(n)));
    } catch (const nlohmann::json::exception& e) {
        throw LoadError::malformed(prefix + "header JSON parse failed: " + e.what());
    }
    if (!header.is_object()) throw LoadError::malformed(prefix + "header is not a JSON object");

    std::map<std::string, SafetensorsTensor> tensors;
    // Header offsets count from the end of the header. In a 200-byte file with n = 92, dataStart
    // and room are both 100, and data_offsets [20, 60] give byteOffset 120 and byteCount 40.
    const std::int64_t dataStart = 8 + n;
    const std::int64_t room = size - dataStart;  // bytes of the data region
    for (const auto& [key, entry] : header.items()) {
        if (key == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (entry.empty() || dtype == entry.end() || !dtype->is_string() || shape == entry.end() ||
            !shape->is_array() || offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
            throw LoadError::malformed(prefix + "malformed entry '" + key + "'");
        SafetensorsTensor t;
        t.dtype = dtype->get<std::string>();
        for (const auto& d : *shape) {
            const auto value = headerCount(d);
            if (!value) throw LoadError::malformed(prefix + "bad shape for '" + key + "'");
            t.shape.push_back(*value);
        }
        const auto begin = headerCount((*offsets)[0]);
        const auto end = headerCount((*offsets)[1]);
        if (!begin || !end) throw LoadError::malformed(prefix + "bad offsets for '" + key + "'");
        if (*end < *begin) throw LoadError::invalidSize(prefix + "negative span for '" + key + "'", *begin, *end);
        // Comparing with room avoids adding dataStart to an unchecked number. The sum is needed
        // only for the error, where it is capped at the largest int64.
        if (*end > room) {
            const std::int64_t actual = *end > kInt64Max - dataStart ? kInt64Max : dataStart + *end;
            throw LoadError::invalidSize(prefix + "tensor '" + key + "' overflows file", size, actual);
        }
        // From here 0 <= begin <= end <= room holds, so byteOffset + byteCount can't exceed the
        // file size. buildSnapshot relies on this when it reads through these offsets.
        t.byteOffset = dataStart + *begin;
        t.byteCount = *end - *begin;
        tensors.emplace(key, std::move(t));
    }
    return tensors;
}

PocketTtsVoiceCacheSnapshot PocketTtsSafetensorsReader::buildSnapshot(std::string_view file,
                                                                      const std::string& fileLabel) {
    const std::string prefix = fileLabel + ".safetensors: ";
    const auto tensors = parseSafetensors(file, fileLabel);

    static const std::string kLayerPrefix = "transformer.layers.";
    // The maps point into `tensors`, which must outlive them and stay unchanged. Being ordered by
    // number, they put layer 10 after layer 9, which the name order of `tensors` would not.
    std::map<std::int64_t, const SafetensorsTensor*> caches, offsets;
    for (const auto& [name, tensor] : tensors) {
        if (name.compare(0, kLayerPrefix.size(), kLayerPrefix) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(kLayerPrefix.size());
        // "transformer.layers.3.self_attn/cache" leaves "3.self_attn/cache", which splits into
        // index 3 and suffix ".self_attn/cache". Names that don't fit this pattern are ignored and
        // are no error.
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = StringUtils::parseDecimalInteger(rest.substr(0, dot));
        if (!index) continue;
        const std::string_view suffix = rest.substr(dot);
        auto* map = suffix == ".self_attn/cache" ? &caches : suffix == ".self_attn/offset" ? &offsets : nullptr;
        if (!map) continue;
        // "1" and "01" name the same layer: neither may silently win.
        if (!map->emplace(*index, &tensor).second)
            throw LoadError::malformed(prefix + "duplicate layer index " + std::to_string(*index));
    }

    // Also guards caches.begin() below, which must not be dereferenced on an empty map.
    if (caches.empty())
        throw LoadError::invalidSize(prefix + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::vector<std::int64_t> cacheIndices, offsetIndices;
    for (const auto& [i, t] : caches) cacheIndices.push_back(i);
    for (const auto& [i, t] : offsets) offsetIndices.push_back(i);
    // Both lists are in ascending order, so this compares the two sets of layers. Once they are
    // equal, offsets.at(i) below can't fail.
    if (cacheIndices != offsetIndices)
        throw LoadError::malformed(prefix + "cache/offset layer indices differ (caches: " + StringUtils::formatIntegerList(cacheIndices) +
                                   ", offsets: " + StringUtils::formatIntegerList(offsetIndices) + ")");
    // Indices must run 0, 1, 2 and so on, as a layer's place in the vector is its only label. For
    // 0, 1, 3 the check fails at k = 2 with expected 2 and actual 3; a negative index fails at k =
    // 0.
    for (std::size_t k = 0; k < cacheIndices.size(); ++k)
        if (cacheIndices[k] != static_cast<std::int64_t>(k))
            throw LoadError::invalidSize(prefix + "layer indices not contiguous (gap at " + std::to_string(k) + ")",
                                         static_cast<std::int64_t>(k), cacheIndices[k]);

    // The lowest layer sets the shape that the others must repeat. Only dimension 2 may vary
    // between files, and it becomes cacheSeqLen.
    const std::vector<std::int64_t>& reference = caches.begin()->second->shape;
    if (reference.size() != 5 || reference[0] != 2 || reference[1] != 1 || reference[3] != 16 || reference[4] != 64)
        throw LoadError::malformed(prefix + "unexpected cache shape " + StringUtils::formatIntegerList(reference));

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = reference[2];
    snapshot.layers.reserve(caches.size());
    for (const auto& [i, cache] : caches) {
        const std::string layer = "layer " + std::to_string(i);
        if (cache->shape != reference)
            throw LoadError::malformed(prefix + "cache shape mismatch at layer " + std::to_string(i) + " (" +
                                       StringUtils::formatIntegerList(cache->shape) + " vs " + StringUtils::formatIntegerList(reference) + ")");
        if (cache->dtype != "F32")
            throw LoadError::malformed(prefix + layer + " cache dtype " + cache->dtype + " (want F32)");
        const SafetensorsTensor* offset = offsets.at(i);
        if (offset->dtype != "I64" || offset->shape != std::vector<std::int64_t>{1})
            throw LoadError::malformed(prefix + layer + " offset shape/dtype unexpected (" + StringUtils::formatIntegerList(offset->shape) +
                                       ", " + offset->dtype + ")");
        // A shape of [1] is only what the header says, so the span is checked as well before
        // readU64 takes eight bytes from it.
        if (offset->byteCount < 8)
            throw LoadError::invalidSize(prefix + layer + " offset holds " + std::to_string(offset->byteCount) +
                                             " bytes",
                                         8, offset->byteCount);
        PocketTtsVoiceCacheSnapshot::LayerCache entry;
        // Counts whole floats, so the copy stays within the tensor's span: 4098 bytes give 1024
        // floats, and the last 2 bytes are left out.
        entry.cache.resize(static_cast<std::size_t>(cache->byteCount / 4));
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!entry.cache.empty())
            std::memcpy(entry.cache.data(), file.data() + cache->byteOffset, entry.cache.size() * sizeof(float));
        // The cast keeps the bit pattern, so eight 0xFF bytes give -1. The value is stored as
        // read, without a range check.
        entry.offset = static_cast<std::int64_t>(
            readU64(reinterpret_cast<const unsigned char*>(file.data() + offset->byteOffset)));
        snapshot.layers.push_back(std::move(entry));
    }
    return snapshot;
}

}  // namespace zuruduve
