#pragma once
// The constants loader's minimal safetensors reader and the voice snapshot
// builder over it. Files come from the network: every size, offset and count
// is checked before use. Failures are PocketTtsConstantsLoader::LoadError,
// each message starting with the label and ".safetensors: ".
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceCacheSnapshot.hpp"

namespace zuruduve {

struct PocketTtsSafetensorsReader {
    PocketTtsSafetensorsReader() = delete;

    struct SafetensorsTensor {
        std::string dtype;  // "F32", "I64", ...
        std::vector<std::int64_t> shape;
        std::int64_t byteOffset = 0;  // from the start of the file
        std::int64_t byteCount = 0;
    };

    // Tensor name to tensor; "__metadata__" and non-object entries are skipped.
    static std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view file, const std::string& fileLabel);

    // The transformer.layers.<i>.self_attn/cache and /offset tensors as a snapshot.
    static PocketTtsVoiceCacheSnapshot buildSnapshot(std::string_view file, const std::string& fileLabel);
};

}  // namespace zuruduve
