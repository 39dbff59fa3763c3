#pragma once
// Brings the Supertonic3 repository into the synthesis cache: the files the
// chosen vector-estimator variant needs, and single preset voice styles.
#include <filesystem>
#include <optional>
#include <string>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace zuruduve {

class AppLogger;

struct Supertonic3ResourceDownloader {
    static constexpr const char* repoFolderName = "supertonic-3";

    // The repository folder, complete for the variant's required files
    // (compiled models judged whole, so an interrupted download is finished).
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const std::optional<std::string>& veVariant,
                                              const DownloadProgressHandler& progressHandler = nullptr);
    // The voice's JSON file; only that file is fetched when absent.
    static std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                                    const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                    const DownloadProgressHandler& progressHandler = nullptr);
    static Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                                const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                const DownloadProgressHandler& progressHandler = nullptr);

    static const AppLogger& logger();

private:
    static std::filesystem::path cacheRoot(const std::optional<std::filesystem::path>& directory);
};

}  // namespace zuruduve
