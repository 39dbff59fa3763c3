#pragma once
// The voice program's models folder and the fixed subfolders every mode
// keeps its models in.
#include <filesystem>

namespace lumenhall {

struct ModelPaths {
    std::filesystem::path root;

    // ".lumen-hall/models/voice" under the home folder.
    static ModelPaths defaultFor(const std::filesystem::path& homeDirectory);

    std::filesystem::path vad() const;        // the voice-activity model
    std::filesystem::path smartTurn() const;  // the turn model and its ready marker
    std::filesystem::path kokoro() const;     // synthesis models, voices and lexicons
    std::filesystem::path asr() const;        // the Parakeet TDT model set, "asr/ravavidu-devur"

    bool operator==(const ModelPaths& other) const = default;
};

}  // namespace lumenhall
