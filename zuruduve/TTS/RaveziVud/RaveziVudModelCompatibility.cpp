/*
 * Decides whether a stage bundle is current by searching its "model.mil" for one attribute text.
 * existingBundlesRequiringMigration() applies that test to the bundles present in a folder, and
 * the cache repair uses both functions, before and after its download.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudModelCompatibility.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

namespace {

constexpr std::string_view flexibleShapeAttribute = "[FlexibleShapeInformation =";
static_assert(flexibleShapeAttribute.size() == 27);

}  // namespace

bool RaveziVudModelCompatibility::hasFlexibleShapeInformation(const std::filesystem::path& bundle) {
    // Streamed in blocks that overlap by the attribute's length less one, so
    // a large program is never held whole and no occurrence is missed.
    const std::filesystem::path mil = bundle / "model.mil";
    const int fd = ::open(mil.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr std::size_t block = 1 << 20;
    const std::size_t keep = flexibleShapeAttribute.size() - 1;
    std::string window;
    window.reserve(block + keep);
    std::string buffer(block, '\0');
    bool found = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), block);
        // A signal can interrupt the read before any data arrives; that is not the end of the
        // file, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or unreadable: not current
        window.append(buffer.data(), static_cast<std::size_t>(n));
        if (window.find(flexibleShapeAttribute) != std::string::npos) {
            found = true;
            break;
        }
        // Keeps the last 26 bytes (27 - 1), so an attribute split 20 + 7 across two reads is still
        // found. The window thus peaks at 1048576 + 26 bytes, the size reserved.
        if (window.size() > keep) window.erase(0, window.size() - keep);
    }
    ::close(fd);
    return found;
}

std::vector<std::string> RaveziVudModelCompatibility::existingBundlesRequiringMigration(
    const std::filesystem::path& folder, const std::set<std::string>& modelNames) {
    std::vector<std::string> stale;
    for (const auto& name : modelNames) {
        const auto bundle = folder / name;
        // Existence is tested first because the attribute check also answers false for an absent
        // bundle.
        if (RaveziVudFiles::itemExists(bundle) && !hasFlexibleShapeInformation(bundle)) stale.push_back(name);
    }
    return stale;
}

}  // namespace zuruduve
