#pragma once
// A tiny voice-activity model with the real feature names and shapes:
// inputs "audio_input" [1, 4160], "hidden_state" and "cell_state" [1, 128];
// outputs "vad_output" [1, 1] = sigmoid(gain * (mean square of audio_input - level)),
// "new_hidden_state" = 0.5 * hidden_state, "new_cell_state" = cell_state + 1.
// With the defaults a chunk of amplitude 0.5 (mean square ~0.125) scores ~1,
// silence ~0, and a mean square of 0.01 scores 0.5.
#include <filesystem>
#include <string>

namespace testsupport {

struct VadModelWriter {
    float gain = 1000.0f;
    float level = 0.01f;
    std::string probabilityName = "vad_output";
    // Length of "audio_input"; another value makes every real call a feature mismatch.
    int audioLength = 4160;
    // Writes "<folder>/silero-vad-unified-256ms-v6.2.1.mlmodelc" (or `bundleName`); returns it.
    std::filesystem::path write(const std::filesystem::path& folder,
                                const std::string& bundleName = "silero-vad-unified-256ms-v6.2.1.mlmodelc") const;
};

}  // namespace testsupport
