#pragma once
// A model package made ready to compile: the package itself when it holds
// no symbolic link, else a copy in a private staging folder with every link
// replaced by what it points to. A link to a file may point anywhere (hub
// caches link a snapshot's files into a blob folder); a link to a folder
// must resolve inside the package; only files and folders are copied.
#include <filesystem>
#include <optional>
#include <vector>

namespace zuruduve {

struct CuaS1FormsPackage {
    std::filesystem::path url;
    // The staging folder to remove afterwards; none when nothing was copied.
    std::optional<std::filesystem::path> temporaryDirectory;

    // Throws CuaS1FormsError::invalidModel for a link cycle, a link to a
    // folder outside the package or an entry that is neither file nor folder, and
    // the file system's errors; a failed copy leaves no staging folder.
    static CuaS1FormsPackage prepare(const std::filesystem::path& url);
    // Removes the staging folder, ignoring failures; the package stays.
    void cleanup() const;

    // A new folder named by a random UUID inside the temporary folder, made
    // exclusively and readable by the owner only.
    static std::filesystem::path makePrivateDirectory();

private:
    static void copyResolvingLinks(const std::filesystem::path& from, const std::filesystem::path& to,
                                   std::vector<std::filesystem::path> ancestors, const std::filesystem::path& root);
};

}  // namespace zuruduve
