#pragma once
// The decoded voice-style file: two components, each nested float data, its
// tensor shape and an uninterpreted type text.
#include <cstdint>
#include <string>
#include <vector>

namespace zuruduve {

struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<std::int64_t> dims;
        std::string type;
        bool operator==(const Component&) const = default;
    };
    Component styleTtl;
    Component styleDp;

    // Every member required; other members ignored. Throws std::runtime_error.
    static Supertonic3VoiceStyleData decode(const std::string& json);
    // Keys in the order "style_ttl", "style_dp"; "data", "dims", "type".
    std::string encode() const;
    bool operator==(const Supertonic3VoiceStyleData&) const = default;
};

}  // namespace zuruduve
