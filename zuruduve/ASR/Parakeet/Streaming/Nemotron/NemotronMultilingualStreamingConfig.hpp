#pragma once
// Framing, vocabulary, cache geometry, language prompts and language-tag
// tokens of the multilingual Nemotron streaming model, as its metadata.json
// states them. A plain value: the default is the 1120 ms model.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zuruduve {

struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 13087;
    std::int64_t blankIdx = 13087;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int64_t numPrompts = 128;
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};
    std::set<std::int64_t> langTagTokenIds;

    NemotronMultilingualStreamingConfig() = default;

    // Reads a multilingual metadata.json. Absent keys and values of another
    // kind take their fallbacks: chunk_ms falls back to chunk_mel_frames × 10,
    // total_mel_frames to chunk_mel_frames + 9, blank_idx to vocab_size; a
    // prompt_dictionary with any value that is not an integral number is
    // replaced whole by {"auto": 101}. Errors as NemotronStreamingConfig's,
    // with "Invalid multilingual metadata.json format" and "Invalid
    // multilingual metadata.json value for <key>"; prompt and tag ids must
    // fit 32 bits too.
    static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& metadataFile);

    std::int64_t chunkSamples() const noexcept { return chunkMelFrames * 160; }

    // The prompt of a language code: the code as given, then with "_" as
    // "-", then as lower-case language "-" upper-case region, then the
    // lower-case language alone; defaultPromptId when nothing matches or no
    // language is given.
    std::int64_t promptId(const std::optional<std::string>& language) const;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace zuruduve
