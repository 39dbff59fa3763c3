#pragma once
// Writes safetensors files for tests: an 8-byte little-endian header length,
// the JSON header (entries in insertion order, padded with blanks to a
// multiple of 8) and the data region. Raw entries and raw headers build
// broken files.
//
//     testsupport::SafetensorsWriter w;
//     w.f32("weight", {2, 3}, values).metadata("format", "pt");
//     testsupport::writeFile(dir / "x.safetensors", w.bytes());
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class SafetensorsWriter {
public:
    // A tensor whose bytes are appended to the data region.
    SafetensorsWriter& tensor(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape,
                              const std::string& bytes);
    SafetensorsWriter& f32(const std::string& name, const std::vector<std::int64_t>& shape,
                           const std::vector<float>& values);
    // Values rounded to half precision.
    SafetensorsWriter& f16(const std::string& name, const std::vector<std::int64_t>& shape,
                           const std::vector<float>& values);
    SafetensorsWriter& i32(const std::string& name, const std::vector<std::int64_t>& shape,
                           const std::vector<std::int32_t>& values);
    SafetensorsWriter& i64(const std::string& name, const std::vector<std::int64_t>& shape,
                           const std::vector<std::int64_t>& values);
    SafetensorsWriter& metadata(const std::string& key, const std::string& value);
    // An entry written as given: `json` is the entry's value text.
    SafetensorsWriter& rawEntry(const std::string& name, const std::string& json);
    // Bytes appended to the data region without an entry.
    SafetensorsWriter& data(const std::string& bytes);
    std::size_t dataSize() const { return data_.size(); }

    std::string header() const;
    std::string bytes() const;

    // A file of a given header text and data, with the header length written
    // as given or, by default, as the header's size.
    static std::string file(const std::string& header, const std::string& data,
                            std::optional<std::uint64_t> headerLength = std::nullopt);

private:
    std::vector<std::pair<std::string, std::string>> entries_;  // name, JSON value
    std::vector<std::pair<std::string, std::string>> metadata_;
    std::string data_;
};

}  // namespace testsupport
