#pragma once
// Brings the LuxTTS repository into the synthesis cache: every model file of
// one variant, the shared vocoders, the token table and config.json.
#include <filesystem>
#include <optional>
#include <string>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class AppLogger;

struct LuxTtsResourceDownloader {
    static constexpr const char* repoFolderName = "luxtts";

    // The repository folder, complete for the variant's required files
    // (compiled models judged whole, so an interrupted download is finished).
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const std::string& variant,
                                              const DownloadProgressHandler& progressHandler = nullptr);

    static const AppLogger& logger();
};

}  // namespace zuruduve
