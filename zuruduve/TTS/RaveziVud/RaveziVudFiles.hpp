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
// Writes beside the destination, then renames over it: a reader (or a crash)
// never leaves a partial file under the final name. Throws filesystem_error.
void writeAtomically(const std::filesystem::path& destination, const std::string& bytes);

}  // namespace zuruduve::RaveziVudFiles
