#include "zuruduve/TTS/Shared/RepoFileFetch.hpp"

#include <cstdint>
#include <optional>

#include "platform/net/Url.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/TTS/Shared/TokenizerText.hpp"

namespace zuruduve {

namespace {

// A body checked in memory (speaker references run to kilobytes); this
// bounds a hostile one. Files without a check are limited only by the disk.
constexpr std::uint64_t kCheckedBodyLimit = std::uint64_t{512} << 20;

}  // namespace

void RepoFileFetch::fetch(const Repo& repo, const std::string& path, const std::filesystem::path& destination,
                          const std::string& description, const AppLogger& logger,
                          const std::function<void(const std::string&)>& check) {
    const std::string url =
        ModelRegistry::resolveModel(repo.remotePath(), platform::net::percentEncodePath(path), "main");
    AssetDownloader::FileCheck fileCheck;
    std::optional<std::uint64_t> limit;
    if (check) {
        fileCheck = [&](const std::filesystem::path& temporary, std::uint64_t) {
            check(TokenizerText::readFile(temporary));
        };
        limit = kCheckedBodyLimit;
    }
    AssetDownloader::fetchToFile(url, description, destination, ModelHub::session(), logger, fileCheck, limit);
}

}  // namespace zuruduve
