/*
 * Converts voice-style data between JSON text and nested vectors. Decoding parses the whole text,
 * then reads the two components one after the other through a shared routine that checks the type
 * of each value before using it and throws on the first problem. Encoding writes the text by hand
 * and leaves only numbers and string escaping to the JSON library.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyleData.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zuruduve/TTS/Supertonic3/Supertonic3Json.hpp"

namespace zuruduve {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxDims = 16;

// The result refers into object, which must outlive it. The where prefix turns the key into a path
// for the message, such as "style_ttl/data".
const json& member(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error("keyNotFound: \"" + where + key + "\"");
    return *it;
}

Supertonic3VoiceStyleData::Component component(const json& root, const char* key) {
    const json& c = member(root, key, "");
    const std::string where = std::string(key) + "/";
    // Checked before any lookup, since find on a non-object reports no match and the error would
    // wrongly name a missing key.
    if (!c.is_object()) throw std::runtime_error("typeMismatch: \"" + std::string(key) + "\" is not an object");
    Supertonic3VoiceStyleData::Component out;
    const json& data = member(c, "data", where);
    if (!data.is_array()) throw std::runtime_error("typeMismatch: \"" + where + "data\" is not an array");
    out.data.reserve(data.size());
    for (const json& outer : data) {
        if (!outer.is_array()) throw std::runtime_error("typeMismatch: \"" + where + "data\" needs nested arrays");
        auto& o = out.data.emplace_back();
        o.reserve(outer.size());
        for (const json& middle : outer) {
            if (!middle.is_array()) throw std::runtime_error("typeMismatch: \"" + where + "data\" needs nested arrays");
            auto& m = o.emplace_back();
            m.reserve(middle.size());
            for (const json& v : middle) {
                if (!v.is_number()) throw std::runtime_error("typeMismatch: \"" + where + "data\" holds a non-number");
                // JSON numbers, integers included, are narrowed to float here.
                m.push_back(v.get<float>());
            }
        }
    }
    const json& dims = member(c, "dims", where);
    if (!dims.is_array()) throw std::runtime_error("typeMismatch: \"" + where + "dims\" is not an array");
    // Bounds the shape list, which voice-style loading later compares and may put in an error.
    if (dims.size() > kMaxDims) throw std::runtime_error("dataCorrupted: \"" + where + "dims\" has too many entries");
    for (const json& d : dims) {
        // The limits span all of int64, so negative and zero dimensions pass here; judging the
        // shape is left to the caller.
        const auto v = supertonic3json::integer(d, std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max());
        if (!v) throw std::runtime_error("typeMismatch: \"" + where + "dims\" holds a non-integer");
        out.dims.push_back(*v);
    }
    const json& type = member(c, "type", where);
    if (!type.is_string()) throw std::runtime_error("typeMismatch: \"" + where + "type\" is not a string");
    out.type = type.get<std::string>();
    return out;
}


}  // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(const std::string& text) {
    const json root = supertonic3json::parse(text, "dataCorrupted: ");
    if (!root.is_object()) throw std::runtime_error("typeMismatch: the top level is not an object");
    Supertonic3VoiceStyleData out;
    out.styleTtl = component(root, "style_ttl");
    out.styleDp = component(root, "style_dp");
    return out;
}

// Built by hand because the library's default object type sorts its keys, which would put
// "style_dp" before "style_ttl".
std::string Supertonic3VoiceStyleData::encode() const {
    auto write = [](const Component& c) {
        std::string s = "{\"data\":[";
        for (std::size_t i = 0; i < c.data.size(); ++i) {
            if (i) s += ",";
            s += "[";
            for (std::size_t j = 0; j < c.data[i].size(); ++j) {
                if (j) s += ",";
                s += "[";
                for (std::size_t k = 0; k < c.data[i][j].size(); ++k) {
                    if (k) s += ",";
                    const float v = c.data[i][j][k];
                    // The library writes NaN and infinity as null, which decode rejects as a
                    // non-number. Writing 0 keeps the text decodable, though such a value does not
                    // survive a round trip.
                    s += std::isfinite(v) ? json(v).dump() : "0";
                }
                s += "]";
            }
            s += "]";
        }
        s += "],\"dims\":[";
        for (std::size_t i = 0; i < c.dims.size(); ++i) s += (i ? "," : "") + std::to_string(c.dims[i]);
        // Dumping through the library quotes and escapes the type text; it throws if that text is
        // not valid UTF-8.
        return s + "],\"type\":" + json(c.type).dump() + "}";
    };
    return "{\"style_ttl\":" + write(styleTtl) + ",\"style_dp\":" + write(styleDp) + "}";
}

}  // namespace zuruduve
