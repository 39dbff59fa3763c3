#pragma once
// Judges the local copy of a hub repository: whether the folder belongs to
// the wanted revision (the marker ".zuruduve-revision"), which required files
// are missing, incomplete or smaller than published, and whether a compiled
// model folder is whole. Creates folders past a stray file and removes a
// folder judged corrupted. Everything is read from disk at the call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/system/Error.hpp"
#include "zuruduve/Shared/Download/RemoteFile.hpp"

namespace zuruduve {

class AppLogger;

class ModelCache {
public:
    static constexpr const char* revisionMarkerName = ".zuruduve-revision";
    // A revision is a commit id or a ref name: a longer marker is none.
    static constexpr std::size_t maximumRevisionMarkerBytes = 1 << 16;
    using Names = std::set<std::string>;

    // A compiled model folder that is absent or broken.
    class FileError : public Error {
    public:
        enum class Kind { fileNoSuchFile = 4, fileReadCorruptFile = 259 };
        FileError(Kind kind, std::filesystem::path path, std::string description)
            : Error(std::move(description)), kind_(kind), path_(std::move(path)) {}
        Kind kind() const noexcept { return kind_; }
        // The file the error is about.
        const std::filesystem::path& path() const noexcept { return path_; }

    private:
        Kind kind_;
        std::filesystem::path path_;
    };

    // Names (sorted) for which nothing exists at folder/name.
    static std::vector<std::string> missingModels(const std::filesystem::path& folder, const Names& models);
    // Names (sorted) that are missing, or compiled models (".mlmodelc") that
    // fail the layout check or hold a ".partial" file at any depth.
    static std::vector<std::string> incompleteFiles(const std::filesystem::path& folder, const Names& requiredFiles);

    // True when the marker says the folder belongs to `revision`: the marker
    // equals it (trimmed, valid UTF-8), or there is no readable marker (a
    // plain file of its own, never a link) and the revision is "main".
    // Changes nothing.
    static bool revisionMatches(const std::filesystem::path& folder, const std::string& revision);

    // Keeps the folder when its marker matches `revision`, else empties it
    // and writes the marker (only for revisions other than "main"). The
    // folder exists afterwards. File-system errors are thrown.
    static void prepareForDownload(const std::filesystem::path& folder, const std::string& revision);

    // Creates `directory` with its parents; a file that blocks a folder on
    // the way is replaced by the folder, but only strictly inside `root`:
    // nothing at or above `root`, nor anything a symbolic link leads to
    // outside it, is ever removed. A directory outside `root` is created
    // without removing anything.
    static void createDirectoryRobustly(const std::filesystem::path& directory, const std::filesystem::path& root);

    // Throws DownloadError::modelNotFound with the first missing name.
    static void verifyModelsPresent(const std::filesystem::path& folder, const Names& models);

    // Throws FileError when `path` is missing, not a folder, or has no
    // "coremldata.bin" directly inside.
    static void validateCompiledModelLayout(const std::filesystem::path& path, const std::string& name);

    // Removes the folder; never throws a file-system error (a failure is
    // logged and the folder left for the next download to overwrite).
    // Waits for another process working on the folder to finish.
    static void purgeCorruptedCache(const std::filesystem::path& folder);

    // "name (local/published bytes)" for each listed file with a published
    // size whose local copy is smaller, sorted. The subfolder prefix is
    // removed from paths inside it.
    static std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                                    const std::filesystem::path& folder,
                                                    const std::optional<std::string>& subPath);

    // Removes a repository folder (a file or symbolic link at its path is
    // removed itself, never what a link points to), under the folder's lock.
    // When the calling thread already holds that lock the lock file stays,
    // so the lock remains valid for the rest of the operation. Throws
    // file-system errors; a folder that does not exist is no error.
    static void removeRepositoryFolder(const std::filesystem::path& folder);

    // Partial downloads left in a folder (at any depth): partial files, their
    // validator sidecars and a sidecar's temporary file. A run ended in the
    // middle of a transfer leaves them; a completed download leaves none.
    static bool isPartialDownloadState(const std::string& fileName);
    static bool hasPartialDownloads(const std::filesystem::path& folder);
    // Removes every such entry below `folder` except those at `keep`
    // (normalised paths of files whose published names look like partial
    // state); links are removed themselves, never followed.
    static void removePartialDownloads(const std::filesystem::path& folder, const std::set<std::filesystem::path>& keep = {});

    // platform::system::writeFileAtomically: a fresh private file beside
    // `file` (never through a link planted there), flushed and renamed over
    // it. Throws file-system errors; nothing is left behind on failure.
    static void writeFileAtomically(const std::filesystem::path& file, const std::string& content);

    static const AppLogger& logger();
};

}  // namespace zuruduve
