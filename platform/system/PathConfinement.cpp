/*
 * Decides in two stages whether a relative path may be joined to a folder. relativePathViolation
 * judges the text alone, without touching the disk; isInside then compares the resolved forms of
 * folder and result, which shows where symbolic links lead. confinedPath and requireConfinedPath
 * run both in that order and differ in how they report a refusal.
 */
#include "platform/system/PathConfinement.hpp"

#include <cstdio>
#include <system_error>

namespace platform::system {

namespace fs = std::filesystem;

const char* describe(PathViolation violation) {
    switch (violation) {
        case PathViolation::empty: return "the path is empty";
        case PathViolation::absolute: return "the path is absolute";
        case PathViolation::parentComponent: return "the path has a '..' component";
        case PathViolation::currentComponent: return "the path has a '.' component";
        case PathViolation::emptyComponent: return "the path has an empty component";
        case PathViolation::backslash: return "the path contains a backslash";
        case PathViolation::nul: return "the path contains a NUL byte";
        case PathViolation::escapesFolder: return "the path leads outside its folder";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new one is not handled.
    return "the path is not a plain relative path";
}

std::optional<PathViolation> relativePathViolation(std::string_view path) {
    if (path.empty()) return PathViolation::empty;
    // A system call takes the path as a C string and would stop at the NUL, using a different name
    // from the one checked.
    if (path.find('\0') != std::string_view::npos) return PathViolation::nul;
    if (path.find('\\') != std::string_view::npos) return PathViolation::backslash;
    // Tested before the split, which would report "/a" as having an empty component.
    if (path.front() == '/') return PathViolation::absolute;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // In "a//b" the second slash is found right at start, and in "a/" start equals the length;
        // both give an empty component.
        if (component.empty()) return PathViolation::emptyComponent;
        if (component == "..") return PathViolation::parentComponent;
        if (component == ".") return PathViolation::currentComponent;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

namespace {

std::string printable(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    // The unsigned type matters: as negative chars, UTF-8 bytes would pass for control characters
    // and be escaped.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    // Resolves the part of the path that exists and appends the rest, so a file still to be
    // created can be checked.
    fs::path canonical = fs::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal();
    return canonical.lexically_normal();
}

}  // namespace

// The base is initialised before the members, so the message is built while path still has its
// text, ahead of the move.
UnsafePathError::UnsafePathError(std::string path, PathViolation violation)
    : zuruduve::Error("Refusing unsafe relative path \"" + printable(path) + "\": " + describe(violation)),
      path_(std::move(path)),
      violation_(violation) {}

const std::string& requireSafeRelativePath(const std::string& path) {
    if (auto v = relativePathViolation(path)) throw UnsafePathError(path, *v);
    return path;
}

bool isInside(const fs::path& root, const fs::path& candidate) {
    fs::path r = resolved(root);
    fs::path c = resolved(candidate);
    // A trailing separator leaves an empty last element; ignore it.
    auto rEnd = r.end();
    // "/models/" iterates as "/", "models" and "", and the empty element would be compared with
    // the child's name. The root "/" has no such element and stays whole.
    if (!r.empty() && r.has_relative_path() && !r.has_filename()) --rEnd;
    auto ci = c.begin();
    // Comparing whole elements keeps "/models-old/x" out of "/models", which a string prefix test
    // would let in.
    for (auto ri = r.begin(); ri != rEnd; ++ri, ++ci) {
        if (ci == c.end() || *ci != *ri) return false;
    }
    // Something must follow the root, and it must not be just an empty element.
    for (; ci != c.end(); ++ci)
        if (!ci->empty()) return true;
    return false;
}

std::optional<fs::path> confinedPath(const fs::path& root, std::string_view relative) {
    // Must precede the join, because joining an absolute path with the / operator discards root.
    if (relativePathViolation(relative)) return std::nullopt;
    fs::path joined = root / fs::path(std::string(relative));
    if (!isInside(root, joined)) return std::nullopt;
    return joined;
}

fs::path requireConfinedPath(const fs::path& root, std::string_view relative) {
    std::string rel(relative);
    requireSafeRelativePath(rel);
    fs::path joined = root / fs::path(rel);
    // Only a symbolic link on disk can still lead out of the folder here.
    if (!isInside(root, joined)) throw UnsafePathError(rel, PathViolation::escapesFolder);
    return joined;
}

}  // namespace platform::system
