#pragma once
// Makes an Inflect variant folder (models root + "inflect-v2-coreml/micro" or
// ".../nano") hold its nine compiled models, fetching the variant's
// repository subfolder when any is missing or incomplete.
#include <filesystem>
#include <optional>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/Inflect/InflectVariant.hpp"

namespace zuruduve {

class AppLogger;

class InflectResourceDownloader {
public:
    InflectResourceDownloader() = delete;

    // The variant folder. Download failures throw InflectError::downloadFailed;
    // cancellation passes unchanged.
    static std::filesystem::path ensureModels(InflectVariant variant,
                                              const std::optional<std::filesystem::path>& directory,
                                              const DownloadProgressHandler& progressHandler = nullptr);

    static const AppLogger& logger();

private:
    static std::filesystem::path defaultCacheRoot();
};

}  // namespace zuruduve
