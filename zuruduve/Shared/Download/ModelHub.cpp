/*
 * Fetches a model repository into a local folder, one file after another. ModelHub::download runs
 * downloadRepository, which lists the hub through the filter from repoIncludeRule, turns each
 * listed path into a checked local one, and only then begins to change the disk. A file with
 * content is written under a partial name and moved into place when finished, so a later run skips
 * what is there and fetches the rest. Leftover partial files are cleared before the required names
 * are verified. The offline switch and the shared session live in HFClient.
 */
#include "zuruduve/Shared/Download/ModelHub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/net/Url.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/PathConfinement.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/FileDownloader.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/HFTreeLister.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/Shared/Download/ProgressDelivery.hpp"
#include "zuruduve/Shared/Download/ProgressReporter.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isModelBundle(const std::string& p) {
    return endsWith(p, ".mlmodelc") || endsWith(p, ".mlpackage") || p.find(".mlmodelc/") != std::string::npos ||
           p.find(".mlpackage/") != std::string::npos;
}

std::string lastComponent(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

void createEmptyFile(const fs::path& file) {
    // O_NOFOLLOW makes the open fail on a link at the last component, so a link's target cannot be
    // truncated; O_TRUNC empties a plain file already there.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw fs::filesystem_error("Cannot create empty file", file, std::error_code(errno, std::generic_category()));
    ::close(fd);
}

// Where a listed file goes: below `folder`, without the variant folder's
// prefix when it has one. Refuses any path that could lead out of `folder`.
std::string relativePathFor(const RemoteFile& file, const std::optional<std::string>& subPath) {
    // With the subfolder "v1", "v1/a/b.json" becomes "a/b.json", while a fallback file such as
    // "vocab.json" from the repository root stays as it is. verifyModelsPresent looks for required
    // names directly under the folder, so the prefix has to go.
    if (subPath && startsWith(file.path, *subPath + "/")) return file.path.substr(subPath->size() + 1);
    return file.path;
}

}  // namespace

const AppLogger& ModelHub::logger() {
    static const AppLogger l("DownloadUtils");
    return l;
}

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }
void ModelHub::setOfflineMode(bool on) { HFClient::setOfflineMode(on); }
platform::net::HttpSession& ModelHub::session() { return HFClient::session(); }

ModelHub::IncludeRule ModelHub::repoIncludeRule(const std::optional<std::string>& subPath,
                                                std::vector<std::string> patterns) {
    return [subPath, patterns = std::move(patterns)](const std::string& p, bool isDirectory) {
        const bool noPatterns = patterns.empty();
        auto any = [&](auto&& test) {
            for (const auto& q : patterns)
                if (test(q)) return true;
            return false;
        };
        if (!subPath) {
            if (noPatterns) return true;
            // A folder is visited when it lies inside a pattern or on the way to one: for the
            // pattern "a/Enc.mlmodelc/", both "a" and "a/Enc.mlmodelc/weights" pass and
            // "Dec.mlmodelc" does not.
            if (isDirectory)
                return any([&](const std::string& q) { return startsWith(p, q) || startsWith(q, p + "/"); });
            // The comparison with p + "/" accepts a required plain file, since its pattern also
            // ends in a slash: "vocab.bin/" matches the file "vocab.bin".
            return any([&](const std::string& q) { return startsWith(p, q) || q == p + "/"; }) ||
                   endsWith(p, ".json") || endsWith(p, ".txt");
        }
        const std::string& s = *subPath;
        const bool insideS = startsWith(p, s + "/");
        if (isDirectory) {
            if (isModelBundle(p)) {
                if (noPatterns) return p == s || insideS;
                // With patterns given, a bundle is visited only when one asks for it, which saves
                // the requests for the others. The added slash lets the bundle folder itself
                // match: "v1/Enc.mlmodelc" becomes "v1/Enc.mlmodelc/".
                return any([&](const std::string& q) { return startsWith(p + "/", q) || startsWith(q, p + "/"); });
            }
            return p == s || insideS ||
                   any([&](const std::string& q) { return startsWith(p, q) || startsWith(q, p + "/"); });
        }
        if (!insideS) return false;
        if (noPatterns) return true;
        if (any([&](const std::string& q) { return startsWith(p, q); })) return true;
        // Has to come before the suffix test: "v1/Dec.mlmodelc/coremldata.bin" of a model that is
        // not required ends in ".bin" and would otherwise be kept.
        if (isModelBundle(p)) return false;
        return endsWith(p, ".json") || endsWith(p, ".model") || endsWith(p, ".bin");
    };
}

namespace {

// The repository download itself, reporting to `handler`.
void downloadRepository(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                        const ModelHub::Names& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& handler,
                        const std::optional<platform::net::SessionConfiguration>& configuration) {
    const std::string& folderName = repo.folderName();
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
    ModelHub::logger().info("Downloading " + folderName + " from HuggingFace...");

    // A session made from `configuration` belongs to this call and ends with it.
    std::optional<platform::net::HttpSession> own;
    if (configuration) own.emplace(*configuration);
    platform::net::HttpSession& session = own ? *own : HFClient::session();

    const fs::path folder = directory / folderName;
    // The mapped revision serves the listing, the file URLs and the folder's marker alike, so a
    // mapping that yields another value makes prepareForDownload empty the folder.
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    ModelHub::Names required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const std::optional<std::string>& subPath = repo.subPath();
    std::vector<std::string> patterns;
    for (const auto& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    if (handler) handler(DownloadProgress{0, DownloadPhase::listing()});

    const auto fetch = HFTreeLister::fetch(session);
    std::vector<RemoteFile> files =
        HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""),
                               ModelHub::repoIncludeRule(subPath, std::move(patterns)), fetch);

    if (subPath) {
        // Plain required files that the variant folder lacks may sit at the
        // repository root; compiled models are never looked for there.
        std::set<std::string> listedNames;
        for (const auto& f : files) listedNames.insert(lastComponent(f.path));
        std::set<std::string> missing;
        for (const auto& name : required) {
            if (endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage")) continue;
            const std::string last = lastComponent(name);
            if (!listedNames.count(last)) missing.insert(last);
        }
        if (!missing.empty()) {
            auto rootFiles = HFTreeLister::listTree(
                repo.remotePath(), revision, "",
                [&missing](const std::string& p, bool isDirectory) {
                    // Refusing folders keeps this listing at the root level, so a file of the same
                    // name in another variant's folder is not picked up.
                    return !isDirectory && missing.count(lastComponent(p)) > 0;
                },
                fetch);
            files.insert(files.end(), rootFiles.begin(), rootFiles.end());
        }
    }

    // Every destination is checked before anything on disk changes.
    std::vector<std::string> relativePaths;
    relativePaths.reserve(files.size());
    for (const auto& f : files) {
        std::string rel = relativePathFor(f, subPath);
        platform::system::requireSafeRelativePath(rel);
        relativePaths.push_back(std::move(rel));
    }

    ModelCache::createDirectoryRobustly(folder, directory);
    // The listing ran without the lock; from here to the return it is held, transfers included.
    // prepareForDownload takes it again on this thread, so the lock has to allow nesting.
    RepositoryLock lock(folder);
    ModelCache::prepareForDownload(folder, revision);
    ModelHub::logger().info("Found " + std::to_string(files.size()) + " files to download");

    std::int64_t totalBytes = 0;
    // The sizes come from the hub, and a plain signed sum of them could overflow, which is
    // undefined behaviour; completedBytes is added up the same way.
    for (const auto& f : files) totalBytes = saturatingAdd(totalBytes, f.size);
    std::int64_t completedBytes = 0;
    const int count = static_cast<int>(files.size());
    const ProgressReporter reporter{handler, 0.5};

    for (int i = 0; i < count; ++i) {
        platform::system::checkCancellation();
        const RemoteFile& file = files[static_cast<std::size_t>(i)];
        const std::string& rel = relativePaths[static_cast<std::size_t>(i)];
        // A link planted at the file itself goes; one on the way to it (a
        // folder leading outside) is refused by the confinement check.
        const fs::path lexical = (folder / rel).lexically_normal();
        // The first test covers a file directly in the folder, the second a deeper one. If the
        // parent leads elsewhere, nothing is removed and requireConfinedPath decides.
        if (lexical.parent_path() == folder.lexically_normal() || platform::system::isInside(folder, lexical.parent_path()))
            FileDownloader::removeLinkAtDestination(lexical);
        const fs::path destination = platform::system::requireConfinedPath(folder, rel);
        ByteProgressCallback onBytes = reporter.liveBytesCallback(completedBytes, totalBytes, i, count);

        std::error_code ec;
        // Whatever is still at the destination counts as finished, because a transfer reaches this
        // path only through moveIntoPlace. Its published size is added all the same: with three
        // files of 100 bytes and the first present, the second starts at 100 of 300.
        if (!FileDownloader::removeLinkAtDestination(destination) && fs::exists(fs::symlink_status(destination, ec))) {
            FileDownloader::clearPartialState(destination);
            completedBytes = saturatingAdd(completedBytes, file.size);
            continue;
        }
        ModelCache::createDirectoryRobustly(destination.parent_path(), folder);
        if (file.size == 0) {
            createEmptyFile(destination);
            continue;
        }

        // The request uses file.path, not `rel`: the hub knows the file by its full path, while
        // `rel` may have lost the variant prefix. For "v1/a b.json" at revision "main" the URL
        // ends in "/resolve/main/v1/a%20b.json".
        const std::string text = ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(repo.remotePath()) +
                                 "/resolve/" + revision + "/" + platform::net::percentEncodePath(file.path);
        if (!platform::net::Url::parse(text)) throw ModelRegistry::Error::invalidURL(text);
        platform::net::HttpRequest request(text, config.timeout);
        HFClient::applyAuthorization(request);

        // The data stays under the partial name until it is complete, so an interrupted transfer
        // cannot pass the existence test above on the next run.
        const fs::path finished = FileDownloader::download(
            request, file.path, file.size, FileDownloader::partialFileFor(destination), std::move(onBytes),
            FileDownloader::ensureMaxAttempts, FileDownloader::ensureMinBackoff, config, configuration, file.sha256);
        FileDownloader::moveIntoPlace(finished, destination);

        completedBytes = saturatingAdd(completedBytes, file.size);
        if ((i + 1) % 10 == 0 || i + 1 == count)
            ModelHub::logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        reporter.reportFileProgress(i + 1, count, completedBytes, totalBytes);
    }

    // Partial state of files no longer listed would make every later run
    // take the folder for unfinished.
    std::set<fs::path> listedDestinations;
    // Normalised in the same way as removePartialDownloads normalises what it finds; otherwise a
    // published file whose own name ends in ".partial" could be deleted.
    for (const auto& rel : relativePaths) listedDestinations.insert((folder / rel).lexically_normal());
    ModelCache::removePartialDownloads(folder, listedDestinations);
    // Throws on the first absent name, so a listing that lacked a required model fails here
    // although every transfer succeeded. What was fetched stays on disk.
    ModelCache::verifyModelsPresent(folder, required);
    ModelHub::logger().info("Downloaded all required models for " + folderName);
}

}  // namespace

void ModelHub::download(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                        const Names& additionalModelNames, const DownloadConfig& config,
                        DownloadProgressHandler progressHandler,
                        const std::optional<platform::net::SessionConfiguration>& configuration) {
    // The transfers run beside this thread, which hands their reports to the
    // handler with none of their locks (the repository's among them) held.
    ProgressDelivery::runDelivering(ProgressReporter::monotone(std::move(progressHandler)),
                                    [&](const DownloadProgressHandler& handler) {
                                        // The lambda captures the arguments by reference, which
                                        // holds only while this call is running: runDelivering
                                        // must not return before the lambda has ended.
                                        downloadRepository(repo, directory, variant, additionalModelNames, config,
                                                           handler, configuration);
                                    });
}

}  // namespace zuruduve
