#pragma once
// Whole-file reads for the G2P and lexicon loaders.
#include <filesystem>
#include <string>

namespace zuruduve::g2pfiles {

// The file's bytes; throws std::filesystem::filesystem_error (with the
// system's reason) when it cannot be opened or read.
std::string readFile(const std::filesystem::path& path);

}  // namespace zuruduve::g2pfiles
