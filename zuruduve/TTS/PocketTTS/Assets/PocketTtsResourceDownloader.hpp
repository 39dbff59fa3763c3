#pragma once
// Puts what PocketTTS needs on disk: one language pack of the model hub's
// pocket-tts repository, single voice files, and the two Mimi encoders of
// voice cloning. Loads no model; keeps no state.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsPrecision.hpp"

namespace zuruduve {

struct PocketTtsResourceDownloader {
    PocketTtsResourceDownloader() = delete;

    // Accepted sizes of fetched single files; anything else is refused unwritten.
    static constexpr std::size_t bosBeforeVoiceMinBytes = 4096;
    static constexpr std::size_t bosBeforeVoiceMaxBytes = 4099;
    static constexpr std::size_t projectionFileBytes = 131072;

    // <base>/Models/pocket-tts, base = `directory` or the synthesis cache root.
    static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);

    // The language root, after downloading the pack when it is missing or incomplete.
    static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                              const std::optional<std::filesystem::path>& directory,
                                              PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                              DownloadProgressHandler progressHandler = nullptr);
    // Fetches the voice file when missing, then loads it.
    static PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                                          const std::filesystem::path& languageRoot);
    // The shared encoder "mimi_encoderv2.mlmodelc" in the repository folder.
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);
    // The pack's own encoder, or nullopt when the shared one must be used;
    // throws only cancellation.
    static std::optional<std::filesystem::path> ensurePackMimiEncoder(
        PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory);

    // Whether a listed file (path from the repository root) stays out of a pack download.
    static bool shouldSkipAsset(const std::string& path, const std::set<std::string>& required);
};

}  // namespace zuruduve
