/*
 * Works out per-user folders from the environment, with fallbacks so that each lookup ends in some
 * path. The environment is read again on each call, and no folder is created here.
 */
#include "platform/system/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::system {

namespace fs = std::filesystem;

fs::path homeDirectory() {
    // An empty HOME counts as unset; the password database is asked next.
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

namespace {
fs::path xdg(const char* var, const char* fallback) {
    // The XDG rules ignore relative values.
    if (const char* v = std::getenv(var); v != nullptr && *v == '/') return v;
    return homeDirectory() / fallback;
}
}  // namespace

fs::path applicationSupportDirectory() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path cachesDirectory() { return xdg("XDG_CACHE_HOME", ".cache"); }

fs::path temporaryDirectory() {
    std::error_code ec;
    auto p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

fs::path expandTilde(const std::string& path) {
    if (path == "~") return homeDirectory();
    // Dropping both characters matters: joining "/x" would replace the home folder. "~name/x" is
    // returned unchanged.
    if (path.rfind("~/", 0) == 0) return homeDirectory() / path.substr(2);
    return path;
}

}  // namespace platform::system
