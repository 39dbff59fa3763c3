#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace zuruduve {

// One file of a hub repository as the listing reports it.
struct RemoteFile {
    std::string path;        // from the repository root, "/"-separated
    std::int64_t size = -1;  // bytes; -1 when the listing gives none
    // Lower-case hex SHA-256 of the content when the listing gives one (the
    // hub's LFS object id); the download verifies the finished file against it.
    std::optional<std::string> sha256;

    // Two entries are the same file when path and size agree.
    bool operator==(const RemoteFile& other) const { return path == other.path && size == other.size; }
};

}  // namespace zuruduve
