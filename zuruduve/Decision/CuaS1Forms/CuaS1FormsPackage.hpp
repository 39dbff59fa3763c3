#pragma once
// A model package made ready to compile: the package itself when it holds
// no symbolic link, else a copy in a private staging folder with every link
// replaced by what it points to. A link to a file may point anywhere (hub
// caches link a snapshot's files into a blob folder); a link to a folder
// must resolve inside the package; only files and folders are copied. Links
// inside the package may reach one folder by many paths (each level of two
// links doubles the copy), so a copy is bounded in entries and bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zuruduve {

struct CuaS1FormsPackage {
    std::filesystem::path url;
    // The staging folder to remove afterwards; none when nothing was copied.
    std::optional<std::filesystem::path> temporaryDirectory;

    // Far above a real package (a handful of files, some hundred megabytes).
    static constexpr std::size_t maximumCopiedEntries = 4096;
    static constexpr std::uintmax_t maximumCopiedBytes = std::uintmax_t{8} << 30;

    // Throws CuaS1FormsError::invalidModel for a link cycle, a link to a
    // folder outside the package, an entry that is neither file nor folder
    // or a copy larger than the bounds above, and
    // the file system's errors; a failed copy leaves no staging folder.
    static CuaS1FormsPackage prepare(const std::filesystem::path& url);
    // Removes the staging folder, ignoring failures; the package stays.
    void cleanup() const;

    // A new folder named by a random UUID inside the temporary folder, made
    // exclusively and readable by the owner only.
    static std::filesystem::path makePrivateDirectory();

private:
    struct CopyBudget {
        std::size_t entries = 0;
        std::uintmax_t bytes = 0;
    };
    static void copyResolvingLinks(const std::filesystem::path& from, const std::filesystem::path& to,
                                   std::vector<std::filesystem::path> ancestors, const std::filesystem::path& root,
                                   CopyBudget& budget);
};

}  // namespace zuruduve
