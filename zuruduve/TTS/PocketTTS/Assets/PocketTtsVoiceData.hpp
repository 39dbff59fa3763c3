#pragma once
// A voice: conditioning frames of a cloned voice, or the cache snapshot of a
// shipped one.
#include <cstdint>
#include <optional>
#include <vector>

#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceCacheSnapshot.hpp"

namespace zuruduve {

struct PocketTtsVoiceData {
    // Frame after frame, 1024 values each; empty for a shipped voice.
    std::vector<float> audioPrompt;
    // Frames in audioPrompt; 0 for a shipped voice.
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
    bool operator==(const PocketTtsVoiceData&) const = default;
};

}  // namespace zuruduve
