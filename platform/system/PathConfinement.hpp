#pragma once
// Relative paths that arrive from outside (hub listings, model variants, Link
// pages) are joined to a local folder only after they pass these checks, so
// that no file is ever read, written or removed outside that folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/Error.hpp"

namespace platform::system {

enum class PathViolation {
    empty,             // "" names the folder itself
    absolute,          // leading "/"
    parentComponent,   // a ".." component
    currentComponent,  // a "." component
    emptyComponent,    // "a//b", a trailing "/"
    backslash,         // "\" (a separator elsewhere; never a file-name character here)
    nul,               // an embedded NUL byte
    escapesFolder,     // joined, it leads out of the folder (through a symbolic link)
};

// Short English reason, for error texts and log lines.
const char* describe(PathViolation violation);

// The first reason `path` may not be joined to a folder, or nullopt when it
// is a plain relative path of one or more "/"-separated names.
std::optional<PathViolation> relativePathViolation(std::string_view path);
inline bool isSafeRelativePath(std::string_view path) { return !relativePathViolation(path); }

// Thrown for a refused relative path; the text names the path (with control
// bytes escaped) and the reason.
class UnsafePathError : public zuruduve::Error {
public:
    UnsafePathError(std::string path, PathViolation violation);
    const std::string& path() const noexcept { return path_; }
    PathViolation violation() const noexcept { return violation_; }

private:
    std::string path_;
    PathViolation violation_;
};

// Returns `path` unchanged, or throws UnsafePathError.
const std::string& requireSafeRelativePath(const std::string& path);

// True when `candidate` lies strictly below `root` (the root itself is not
// inside). Both are made absolute and normalised; symbolic links that exist
// on disk are resolved, so a link inside the folder that points out of it
// does not count as inside.
bool isInside(const std::filesystem::path& root, const std::filesystem::path& candidate);

// `root` joined with a checked relative path; nullopt when the path is
// refused or the result would not lie inside `root`.
std::optional<std::filesystem::path> confinedPath(const std::filesystem::path& root, std::string_view relative);
// The same, throwing UnsafePathError instead of answering nullopt.
std::filesystem::path requireConfinedPath(const std::filesystem::path& root, std::string_view relative);

}  // namespace platform::system
