#pragma once
// Small file helpers the Kokoro readers and downloader share.
#include <cstdint>
#include <filesystem>
#include <string>

namespace zuruduve::RaveziVudFiles {

// True when anything (file, folder, or link, even a dangling one) is at the path.
bool itemExists(const std::filesystem::path& path);
// The whole file; throws std::filesystem::filesystem_error naming the path.
std::string readWholeFile(const std::filesystem::path& path);
// The first `maxBytes` of a file (fewer when it is shorter) and, in
// `fileSize`, its whole size. Throws filesystem_error naming the path.
std::string readHead(const std::filesystem::path& path, std::size_t maxBytes, std::uint64_t& fileSize);

}  // namespace zuruduve::RaveziVudFiles
