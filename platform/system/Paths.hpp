#pragma once
// Per-user folders: the application-support stand-in
// (${XDG_DATA_HOME:-$HOME/.local/share}), the caches folder
// (${XDG_CACHE_HOME:-$HOME/.cache}), the home folder and the temporary folder.
#include <filesystem>

namespace platform::system {

std::filesystem::path homeDirectory();
std::filesystem::path applicationSupportDirectory();
std::filesystem::path cachesDirectory();
std::filesystem::path temporaryDirectory();
// Expands a leading "~" or "~/" to the home folder.
std::filesystem::path expandTilde(const std::string& path);

}  // namespace platform::system
