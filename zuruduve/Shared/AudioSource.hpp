#pragma once

namespace zuruduve {

// The live inputs the streaming recognisers key their streams by.
enum class AudioSource { microphone, system };

// The case name, as log lines and errors show it: "microphone" or "system".
constexpr const char* audioSourceName(AudioSource source) noexcept {
    return source == AudioSource::microphone ? "microphone" : "system";
}

}  // namespace zuruduve
