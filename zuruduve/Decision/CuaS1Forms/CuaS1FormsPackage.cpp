/*
 * Readies a package folder for compiling. The folder is walked in search of a symbolic link;
 * finding one starts a recursive copy into a new private folder, otherwise the resolved original
 * is handed back. All branches of the copy draw on one budget, while each has its own list of
 * enclosing folders. The struct has no destructor that cleans up, so whoever calls prepare must
 * call cleanup when done with the path.
 */
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsPackage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/system/PathConfinement.hpp"
#include "platform/system/Paths.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsError.hpp"
#include "zuruduve/Shared/UUID.hpp"

namespace zuruduve {
namespace fs = std::filesystem;

fs::path CuaS1FormsPackage::makePrivateDirectory() {
    const fs::path parent = platform::system::temporaryDirectory();
    fs::create_directories(parent);
    const fs::path folder = parent / UUID::random().uuidString();
    // mkdir fails when the name exists and sets the mode as it creates the folder, so there is no
    // moment at which others could open it.
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw fs::filesystem_error("cannot create staging folder", folder, std::error_code(errno, std::generic_category()));
    return folder;
}

CuaS1FormsPackage CuaS1FormsPackage::prepare(const fs::path& url) {
    // Resolves a link in the package path itself and throws when the path does not exist. Links to
    // folders are later measured against this root.
    const fs::path root = fs::canonical(url);
    bool hasLink = false;
    std::error_code ec;
    // The iterator does not follow links to folders by default, so such a link shows up as an
    // entry instead of being entered.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_symlink()) {  // throws when the entry cannot be read
            hasLink = true;
            break;
        }
    }
    if (!hasLink) return {root, std::nullopt};
    const fs::path staging = makePrivateDirectory();
    // Keeps the file name the caller gave, and with it the extension, even if root resolved to
    // another name.
    const fs::path copy = staging / url.filename();
    try {
        CopyBudget budget;
        copyResolvingLinks(root, copy, {}, root, budget);
    } catch (...) {
        // The caller receives no object on failure and could not call cleanup, so the folder is
        // removed here.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    return {copy, staging};
}

void CuaS1FormsPackage::copyResolvingLinks(const fs::path& from, const fs::path& to, std::vector<fs::path> ancestors,
                                           const fs::path& root, CopyBudget& budget) {
    // Everything below judges the target and not the link; a link that leads nowhere throws here.
    const fs::path source = fs::canonical(from);
    const auto status = fs::status(source);
    if (++budget.entries > maximumCopiedEntries)
        throw CuaS1FormsError::invalidModel("Package copy would hold more than " +
                                            std::to_string(maximumCopiedEntries) + " entries");
    // A file is copied wherever its link points: hub caches keep the files
    // of a snapshot as links into a separate blob folder.
    if (fs::is_regular_file(status)) {
        const std::uintmax_t size = fs::file_size(source);
        // Subtracting cannot wrap, since budget.bytes never exceeds the maximum, whereas adding
        // size to it first might.
        if (size > maximumCopiedBytes - budget.bytes)
            throw CuaS1FormsError::invalidModel("Package copy would be larger than " +
                                                std::to_string(maximumCopiedBytes) + " bytes");
        budget.bytes += size;
        fs::copy_file(source, to);
        return;
    }
    // Pipes, sockets and devices are never read: a pipe would block for ever.
    if (!fs::is_directory(status))
        throw CuaS1FormsError::invalidModel("Package contains an entry that is neither a file nor a folder");
    // Folders must lie inside the package: a link to "/" would otherwise
    // copy the whole disk.
    if (source != root && !platform::system::isInside(root, source))
        throw CuaS1FormsError::invalidModel("Package contains a symbolic link that leaves the package");
    // The list is passed by value, so it holds only the folders around this one. Two links side by
    // side to one folder are fine; a folder reached again from within itself would recurse without
    // end.
    if (std::find(ancestors.begin(), ancestors.end(), source) != ancestors.end())
        throw CuaS1FormsError::invalidModel("Package contains a symbolic-link cycle");
    ancestors.push_back(source);
    if (!fs::create_directory(to))
        throw fs::filesystem_error("destination exists", to, std::make_error_code(std::errc::file_exists));
    // The name comes from the entry and not its target, so a file linked to a blob keeps its name
    // in the package.
    for (const auto& entry : fs::directory_iterator(source))
        copyResolvingLinks(entry.path(), to / entry.path().filename(), ancestors, root, budget);
}

void CuaS1FormsPackage::cleanup() const {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

}  // namespace zuruduve
