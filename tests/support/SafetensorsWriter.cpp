/*
 * Builds a safetensors file in memory from three growing members: entries, metadata pairs and one
 * data string. The typed methods turn their values into raw bytes and pass them to tensor(), which
 * records the offsets and appends the bytes together. The JSON text is put together only when
 * header() or bytes() is called, and neither changes the writer, so it can be extended and asked
 * again.
 */
#include "tests/support/SafetensorsWriter.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/accel/Half.hpp"

namespace testsupport {

SafetensorsWriter& SafetensorsWriter::tensor(const std::string& name, const std::string& dtype,
                                             const std::vector<std::int64_t>& shape, const std::string& bytes) {
    // The offsets must be taken before the append below, so that data_.size() is still the start:
    // after 24 bytes, an 8-byte tensor gets [24, 32]. The shape is not compared with the byte
    // count.
    nlohmann::json entry = {{"dtype", dtype},
                            {"shape", shape},
                            {"data_offsets", {data_.size(), data_.size() + bytes.size()}}};
    entries_.emplace_back(name, entry.dump());
    data_ += bytes;
    return *this;
}

SafetensorsWriter& SafetensorsWriter::f32(const std::string& name, const std::vector<std::int64_t>& shape,
                                          const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return tensor(name, "F32", shape, bytes);
}

SafetensorsWriter& SafetensorsWriter::f16(const std::string& name, const std::vector<std::int64_t>& shape,
                                          const std::vector<float>& values) {
    std::vector<std::uint16_t> halves(values.size());
    platform::accel::floatToHalf(values.data(), halves.data(), values.size());
    std::string bytes(values.size() * 2, '\0');
    if (!values.empty()) std::memcpy(bytes.data(), halves.data(), bytes.size());
    return tensor(name, "F16", shape, bytes);
}

SafetensorsWriter& SafetensorsWriter::i32(const std::string& name, const std::vector<std::int64_t>& shape,
                                          const std::vector<std::int32_t>& values) {
    std::string bytes(values.size() * 4, '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return tensor(name, "I32", shape, bytes);
}

SafetensorsWriter& SafetensorsWriter::i64(const std::string& name, const std::vector<std::int64_t>& shape,
                                          const std::vector<std::int64_t>& values) {
    std::string bytes(values.size() * 8, '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return tensor(name, "I64", shape, bytes);
}

SafetensorsWriter& SafetensorsWriter::metadata(const std::string& key, const std::string& value) {
    metadata_.emplace_back(key, value);
    return *this;
}

SafetensorsWriter& SafetensorsWriter::rawEntry(const std::string& name, const std::string& json) {
    entries_.emplace_back(name, json);
    return *this;
}

SafetensorsWriter& SafetensorsWriter::data(const std::string& bytes) {
    data_ += bytes;
    return *this;
}

std::string SafetensorsWriter::header() const {
    std::string out = "{";
    bool first = true;
    if (!metadata_.empty()) {
        nlohmann::json meta = nlohmann::json::object();
        // A repeated key keeps its last value, unlike entries_, where both copies are written.
        for (const auto& [k, v] : metadata_) meta[k] = v;
        out += "\"__metadata__\":" + meta.dump();
        first = false;
    }
    for (const auto& [name, json] : entries_) {
        if (!first) out += ",";
        first = false;
        // The name is quoted and escaped by the JSON library, but the value is pasted as it
        // stands, which lets rawEntry() put malformed text into the header.
        out += nlohmann::json(name).dump() + ":" + json;
    }
    out += "}";
    while (out.size() % 8) out += ' ';
    return out;
}

std::string SafetensorsWriter::bytes() const { return file(header(), data_); }

std::string SafetensorsWriter::file(const std::string& header, const std::string& data,
                                    std::optional<std::uint64_t> headerLength) {
    // An explicit length changes only the prefix, not the header text that follows it.
    const std::uint64_t n = headerLength.value_or(header.size());
    std::string out(8, '\0');
    // Lowest byte first: 300 (0x12C) becomes 2C 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + header + data;
}

}  // namespace testsupport
