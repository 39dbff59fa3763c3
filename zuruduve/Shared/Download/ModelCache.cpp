/*
 * Judges model folders on disk and empties, repairs or clears them. For a download,
 * prepareForDownload takes the folder's lock, asks revisionMatches and, on a mismatch, calls
 * removeRepositoryFolder, which notices that the lock is already held and spares the lock file.
 * incompleteFiles, undersizedFiles and verifyModelsPresent compare the content with what is
 * required or published. The scans use error-code overloads, so an unreadable path gives an answer
 * instead of an exception, whereas createDirectoryRobustly and removeRepositoryFolder throw and
 * purgeCorruptedCache turns a file-system error into log lines.
 */
#include "zuruduve/Shared/Download/ModelCache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "platform/system/PathConfinement.hpp"
#include "platform/system/SafeFile.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

// The size test comes first because size() is unsigned: for a string shorter than the suffix the
// subtraction would wrap round and compare would throw std::out_of_range.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool existsFollowingLinks(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A failed stat yields 0, so undersizedFiles reports an absent file as 0 bytes instead of failing.
// stat follows links, so a link is measured by its target.
std::int64_t localSize(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

// `p` is `root` itself or lies below it, symbolic links resolved.
bool atOrBelow(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
    fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (!ec && r.lexically_normal() == c.lexically_normal()) return true;
    return platform::system::isInside(root, p);
}

}  // namespace

const AppLogger& ModelCache::logger() {
    static const AppLogger l("DownloadUtils");
    return l;
}

std::vector<std::string> ModelCache::missingModels(const fs::path& folder, const Names& models) {
    std::vector<std::string> out;
    for (const auto& name : models)
        if (!existsFollowingLinks(folder / name)) out.push_back(name);
    return out;  // a std::set iterates in ascending order
}

std::vector<std::string> ModelCache::incompleteFiles(const fs::path& folder, const Names& requiredFiles) {
    std::vector<std::string> out;
    for (const auto& name : requiredFiles) {
        const fs::path p = folder / name;
        if (!endsWith(name, ".mlmodelc")) {
            if (!existsFollowingLinks(p)) out.push_back(name);
            continue;
        }
        try {
            validateCompiledModelLayout(p, name);
        } catch (const FileError&) {
            out.push_back(name);
            continue;
        }
        std::error_code ec;
        fs::recursive_directory_iterator it(p, ec), end;
        if (ec) continue;  // cannot be walked: counts as complete
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            // One partial file is enough, and stopping here keeps the name from being listed
            // twice. A sidecar such as "w.partial.etag" has the extension ".etag" and does not
            // count here.
            if (it->path().extension() == ".partial") {
                out.push_back(name);
                break;
            }
        }
    }
    return out;
}

bool ModelCache::revisionMatches(const fs::path& folder, const std::string& revision) {
    // Only a plain file of its own is a marker: a link is not followed (nor a
    // pipe waited on, nor a huge file read whole).
    auto marker = platform::system::readPlainFile(folder / revisionMarkerName, maximumRevisionMarkerBytes);
    // No marker stands for "main", which is why prepareForDownload writes none for that revision.
    // Another revision must be proved by the marker: the content "v1.0\n" matches "v1.0" after
    // trimming.
    if (!marker) return revision == "main";
    if (!platform::system::unicode::isValidUtf8(*marker)) return false;
    return platform::system::unicode::trimWhitespaceAndNewlines(*marker) == revision;
}

void ModelCache::prepareForDownload(const fs::path& folder, const std::string& revision) {
    // A file (or a link to nothing or to a file) where the folder belongs is ours to replace.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec)) && !fs::is_directory(folder, ec)) fs::remove(folder);

    // Held for the whole check and wipe, so that no other process works on
    // the folder between the two.
    RepositoryLock lock(folder);
    if (revisionMatches(folder, revision)) return;
    // This thread holds the lock, so the call empties the folder but leaves the folder itself and
    // its lock file. An old marker goes with the rest, so the new one has to be written
    // afterwards.
    removeRepositoryFolder(folder);
    fs::create_directories(folder);
    if (revision != "main") writeFileAtomically(folder / revisionMarkerName, revision + "\n");
}

void ModelCache::createDirectoryRobustly(const fs::path& directory, const fs::path& root) {
    std::error_code ec;
    if (fs::is_directory(directory, ec)) return;
    fs::create_directories(root);

    // Worked out on the path text, without reading links: for the root "/m", the directory
    // "/m/a/b" gives "a/b", "/m" itself gives "." and "/x" gives "../x". An absolute path against
    // a relative one gives an empty path. Only the first form takes the step-by-step walk below.
    const fs::path rel = directory.lexically_normal().lexically_relative(root.lexically_normal());
    const bool below = !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
    if (!below) {
        fs::create_directories(directory);
        return;
    }
    fs::path current = root;
    for (const auto& component : rel) {
        if (component.empty()) continue;
        current /= component;
        // Reads the status of the link itself, so that a link to nothing counts as an entry and
        // gets replaced; following it would make it look absent.
        const auto linkStatus = fs::symlink_status(current, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("Cannot read the status of", current, ec);
        if (!fs::exists(linkStatus)) {
            fs::create_directories(directory);
            return;
        }
        // A link to a folder passes too, so `current` may leave the root; the check before the
        // removal catches that.
        if (fs::is_directory(current, ec)) continue;
        // Only an entry whose own folder lies inside the root may go; the
        // entry itself is removed, never what a link points to.
        if (!atOrBelow(root, current.parent_path()))
            throw platform::system::UnsafePathError(rel.string(), platform::system::PathViolation::escapesFolder);
        logger().warning("Removing file blocking directory creation: " + current.string());
        fs::remove(current);
        fs::create_directory(current);
    }
}

void ModelCache::verifyModelsPresent(const fs::path& folder, const Names& models) {
    auto missing = missingModels(folder, models);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void ModelCache::validateCompiledModelLayout(const fs::path& path, const std::string& name) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileError(FileError::Kind::fileNoSuchFile, path, "Model file not found: " + name);
    if (!fs::is_directory(path, ec))
        throw FileError(FileError::Kind::fileReadCorruptFile, path, "Model path is not a directory: " + name);
    const fs::path data = path / "coremldata.bin";
    if (!fs::exists(data, ec)) {
        logger().error("Missing coremldata.bin in " + name);
        throw FileError(FileError::Kind::fileReadCorruptFile, data, "Missing coremldata.bin in model: " + name);
    }
}

void ModelCache::writeFileAtomically(const fs::path& file, const std::string& content) {
    platform::system::writeFileAtomically(file, content);
}

bool ModelCache::isPartialDownloadState(const std::string& fileName) {
    return endsWith(fileName, ".partial") || endsWith(fileName, ".partial.etag") ||
           fileName.find(".partial.etag.") != std::string::npos;
}

bool ModelCache::hasPartialDownloads(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (isPartialDownloadState(it->path().filename().string())) return true;
    return false;
}

void ModelCache::removePartialDownloads(const fs::path& folder, const std::set<fs::path>& keep) {
    // Paths are collected first, because removing entries under a live iterator leaves it
    // unspecified whether the iterator still sees them. Paths in `keep` must start from the same
    // `folder`, as the comparison is on path text. A failed removal is ignored.
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (isPartialDownloadState(it->path().filename().string()) && !keep.count(it->path().lexically_normal()))
            found.push_back(it->path());
    for (const auto& p : found) fs::remove_all(p, ec);
}

void ModelCache::removeRepositoryFolder(const fs::path& folder) {
    std::error_code ec;
    const auto linkStatus = fs::symlink_status(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("Cannot read the status of", folder, ec);
    if (!fs::exists(linkStatus)) return;
    if (!fs::is_directory(linkStatus)) {
        fs::remove(folder);
        return;
    }
    // Must be asked before the next line takes the lock: afterwards the answer would be true for
    // every caller, and the lock file and the folder would stay behind.
    const bool nested = RepositoryLock::isHeldByCurrentThread(folder);
    RepositoryLock lock(folder);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (nested && entry.path().filename() == RepositoryLock::fileName) continue;
        entries.push_back(entry.path());
    }
    for (const auto& p : entries) fs::remove_all(p);
    // A nested caller still relies on the lock file in this folder, so the folder stays, emptied
    // of the rest.
    if (!nested) fs::remove(folder);
}

void ModelCache::purgeCorruptedCache(const fs::path& folder) {
    try {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder, ec))) return;  // nothing to delete, nothing to say
        removeRepositoryFolder(folder);
        logger().info("Successfully deleted corrupted cache at " + folder.string());
    } catch (const fs::filesystem_error& e) {
        // A folder that vanished in the meantime counts as done and is not logged.
        if (e.code() == std::errc::no_such_file_or_directory) return;
        logger().warning(std::string("Failed to delete cache: ") + e.what());
        logger().info("Will attempt to overwrite during re-download");
    }
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                                     const std::optional<std::string>& subPath) {
    std::vector<std::string> out;
    for (const auto& file : remote) {
        if (file.size <= 0) continue;
        std::string name = file.path;
        if (subPath) {
            const std::string prefix = *subPath + "/";
            // With the subfolder "v1", "v1/a.bin" is measured at folder/a.bin, while "v10/a.bin"
            // keeps its name because the slash is part of the prefix.
            if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
        }
        // A name that could lead out of the folder has no local copy to measure.
        auto local = platform::system::confinedPath(folder, name);
        const std::int64_t have = local ? localSize(*local) : 0;
        // A local file of 40 bytes published with 100 gives "a.bin (40/100 bytes)"; one of equal
        // or larger size is not listed.
        if (have < file.size)
            out.push_back(name + " (" + std::to_string(have) + "/" + std::to_string(file.size) + " bytes)");
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace zuruduve
