#pragma once
// Whole-file reads and existence tests for the G2P and lexicon loaders.
#include <filesystem>
#include <string>

namespace zuruduve::g2pfiles {

// The file's bytes; throws std::filesystem::filesystem_error (with the
// system's reason) when it cannot be opened or read.
std::string readFile(const std::filesystem::path& path);

// Whether something is at `path`; a path that cannot be looked at (a link to
// itself, say) counts as nothing there rather than escaping as an error.
bool isPresent(const std::filesystem::path& path);

}  // namespace zuruduve::g2pfiles
