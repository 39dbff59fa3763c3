#pragma once
// A loaded, flattened voice style: the values and shapes of "style_ttl" and "style_dp".
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zuruduve {

struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads, decodes and checks the shapes ([1, 50, 256] then [1, 8, 16]);
    // throws Supertonic3Error (voiceStyleLoadFailed, voiceStyleShapeMismatch).
    static Supertonic3VoiceStyle load(const std::filesystem::path& url);

    // Voice-style files are a few hundred kilobytes; anything far larger is refused.
    static constexpr std::uintmax_t maxFileBytes = 16ull << 20;
};

}  // namespace zuruduve
