#pragma once
// The Chatterbox loaders' safetensors reader: an 8-byte little-endian header
// length, a JSON header, then raw tensor bytes. The file is read whole once;
// every offset and size is checked against it before use, so a damaged or
// hostile file fails with ChatterboxError::malformedAsset (a JSON syntax
// error keeps the parser's own type).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zuruduve/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

namespace zuruduve {

class SafetensorsFile {
public:
    struct Entry {
        std::string dtype;  // "F32", "F16", "I32"; others are refused when read
        std::vector<std::int64_t> shape;
        std::int64_t begin = 0;  // byte range relative to dataStart
        std::int64_t end = 0;
    };

    explicit SafetensorsFile(const std::filesystem::path& url);

    const Entry& entry(const std::string& name) const;
    std::vector<float> floatValues(const std::string& name) const;
    std::vector<std::int32_t> int32Values(const std::string& name) const;
    ChatterboxTables::Table table(const std::string& name) const;

    const std::map<std::string, Entry>& entries() const noexcept { return entries_; }
    std::int64_t dataStart() const noexcept { return dataStart_; }

private:
    std::string data_;
    std::map<std::string, Entry> entries_;
    std::int64_t dataStart_ = 0;
};

}  // namespace zuruduve
