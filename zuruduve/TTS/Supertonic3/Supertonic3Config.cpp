/*
 * Decodes the model's size settings from JSON text and writes them back. decode parses the text,
 * takes the "ae" and "ttl" objects and pulls four numbers through two helpers: one finds a member,
 * the other demands a positive 32-bit integer. Only when each number has passed alone are the
 * sample rate and the two products that size a latent frame checked against the limits of the
 * class. Each refusal is a std::runtime_error naming the member or the sizes at fault.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3Config.hpp"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zuruduve/TTS/Supertonic3/Supertonic3Json.hpp"

namespace zuruduve {

namespace {

using nlohmann::json;

// Holding each factor to at most 2^31 - 1 keeps a product of two below 2^62, so the size checks in
// decode cannot overflow.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// The returned reference points into `object`, so it lives only as long as the parsed document
// that decode keeps in `root`.
const json& member(const json& object, const char* key, const std::string& where) {
    if (!object.is_object()) throw std::runtime_error(where + " is not an object");
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error("missing member \"" + where + "/" + key + "\"");
    return *it;
}

// A wrong type, a fraction, zero and a negative number all end in the same message, because the
// integer reader answers none for each of them.
std::int64_t positive(const json& object, const char* key, const std::string& where) {
    const auto v = supertonic3json::integer(member(object, key, where), 1, kInt32Max);
    if (!v) throw std::runtime_error("member \"" + where + "/" + key + "\" is not a positive 32-bit integer");
    return *v;
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(const std::string& text) {
    const json root = supertonic3json::parse(text, "invalid JSON: ");
    if (!root.is_object()) throw std::runtime_error("top level is not an object");
    Supertonic3Config c;
    const json& ae = member(root, "ae", "");
    if (!ae.is_object()) throw std::runtime_error("member \"ae\" is not an object");
    c.ae.sampleRate = positive(ae, "sample_rate", "ae");
    c.ae.baseChunkSize = positive(ae, "base_chunk_size", "ae");
    const json& ttl = member(root, "ttl", "");
    if (!ttl.is_object()) throw std::runtime_error("member \"ttl\" is not an object");
    c.ttl.chunkCompressFactor = positive(ttl, "chunk_compress_factor", "ttl");
    c.ttl.latentDim = positive(ttl, "latent_dim", "ttl");
    // Products of two 32-bit values: exact in 64 bits.
    if (c.ae.sampleRate < minimumSampleRate || c.ae.sampleRate > maximumSampleRate)
        throw std::runtime_error("member \"ae/sample_rate\" is " + std::to_string(c.ae.sampleRate) + ", outside " +
                                 std::to_string(minimumSampleRate) + "-" + std::to_string(maximumSampleRate) + " Hz");
    // With the defaults this is 512 x 6 = 3072 samples, well under 65536.
    if (c.ae.baseChunkSize * c.ttl.chunkCompressFactor > maximumSamplesPerLatentFrame)
        throw std::runtime_error("a latent frame of " + std::to_string(c.ae.baseChunkSize * c.ttl.chunkCompressFactor) +
                                 " samples (ae/base_chunk_size x ttl/chunk_compress_factor) is more than " +
                                 std::to_string(maximumSamplesPerLatentFrame));
    if (c.ttl.latentDim * c.ttl.chunkCompressFactor > maximumLatentChannels)
        throw std::runtime_error("a latent frame of " + std::to_string(c.ttl.latentDim * c.ttl.chunkCompressFactor) +
                                 " channels (ttl/latent_dim x ttl/chunk_compress_factor) is more than " +
                                 std::to_string(maximumLatentChannels));
    return c;
}

// The values are plain integers, so no JSON escaping is needed.
std::string Supertonic3Config::encode() const {
    return "{\"ae\":{\"sample_rate\":" + std::to_string(ae.sampleRate) +
           ",\"base_chunk_size\":" + std::to_string(ae.baseChunkSize) +
           "},\"ttl\":{\"chunk_compress_factor\":" + std::to_string(ttl.chunkCompressFactor) +
           ",\"latent_dim\":" + std::to_string(ttl.latentDim) + "}}";
}

}  // namespace zuruduve
