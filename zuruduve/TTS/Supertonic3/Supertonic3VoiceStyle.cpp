/*
 * Loads a voice style from disk into flat value arrays with their shapes. The file is read under a
 * size limit, decoded, checked against the two expected shapes and only then flattened, so a
 * caller gets either a complete style or an exception.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <exception>

#include "zuruduve/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Json.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyleData.hpp"

namespace zuruduve {

namespace {

// Keeps row-major order, with the innermost index running fastest: [[[1,2],[3,4]]] becomes 1, 2,
// 3, 4.
std::vector<float> flatten(const std::vector<std::vector<std::vector<float>>>& data) {
    std::size_t n = 0;
    for (const auto& o : data)
        for (const auto& m : o) n += m.size();
    std::vector<float> out;
    out.reserve(n);
    for (const auto& o : data)
        for (const auto& m : o) out.insert(out.end(), m.begin(), m.end());
    return out;
}

}  // namespace

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& url) {
    const std::string path = url.string();
    std::string bytes;
    try {
        bytes = supertonic3json::readFile(url, maxFileBytes);
    } catch (const std::exception& e) {
        throw Supertonic3Error::voiceStyleLoadFailed(path, e.what());
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(bytes);
    } catch (const std::exception& e) {
        // The "decode: " prefix tells bad content from a failed read, as both use the same error
        // kind.
        throw Supertonic3Error::voiceStyleLoadFailed(path, std::string("decode: ") + e.what());
    }
    const std::vector<std::int64_t> ttl{1, Supertonic3Constants::ttlStyleTokens, Supertonic3Constants::ttlStyleDim};
    const std::vector<std::int64_t> dp{1, Supertonic3Constants::dpStyleTokens, Supertonic3Constants::dpStyleDim};
    // Compares the dims stated in the file. These throws sit outside the try blocks, so a mismatch
    // keeps its own error kind.
    if (data.styleTtl.dims != ttl) throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttl, data.styleTtl.dims);
    if (data.styleDp.dims != dp) throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dp, data.styleDp.dims);
    Supertonic3VoiceStyle style;
    // The name comes from the file, not its content: "F1.json" gives "F1".
    style.name = url.stem().string();
    style.ttlValues = flatten(data.styleTtl.data);
    style.ttlDims = ttl;
    style.dpValues = flatten(data.styleDp.data);
    style.dpDims = dp;
    return style;
}

}  // namespace zuruduve
