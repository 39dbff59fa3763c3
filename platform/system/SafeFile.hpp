#pragma once
// Files written into folders that others may also write (model caches,
// download folders): never through a symbolic link planted at the name, and
// never seen half-written. Markers are trusted only as plain files of their
// own: a link, even to a file, is no marker.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

// Writes `content` to a fresh private file beside `file` (made exclusively,
// so no planted link is followed), flushes it to disk and renames it over
// `file`: an entry already at `file`, a link above all, is replaced itself,
// never written through. Throws std::filesystem::filesystem_error; nothing
// is left behind on failure.
void writeFileAtomically(const std::filesystem::path& file, std::string_view content);

// True when a plain file is at `file` itself; a link (to anything), a
// folder, nothing or an unreadable entry is not. Never throws.
bool isPlainFile(const std::filesystem::path& file) noexcept;

// The bytes of the plain file at `file`, opened without following a link;
// nothing for anything else, a file that cannot be read or one longer than
// `maximumBytes`. Never throws a file-system error.
std::optional<std::string> readPlainFile(const std::filesystem::path& file, std::size_t maximumBytes);

}  // namespace platform::system
