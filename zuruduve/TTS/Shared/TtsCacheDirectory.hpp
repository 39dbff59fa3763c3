#pragma once
// The per-user folder under which every synthesis engine keeps its model
// folders: the caches folder followed by "zuruduve" (~/.cache/zuruduve unless
// XDG_CACHE_HOME says otherwise).
#include <filesystem>

namespace zuruduve {

struct TtsCacheDirectory {
    // Creates the folder (with any missing parents) when nothing exists at its
    // path and returns it. Anything already there, even a plain file, is
    // returned as is. Creation failures throw std::filesystem::filesystem_error.
    static std::filesystem::path ensure();
    // ensure() followed by "Models", the engines' default models root,
    // created the same way.
    static std::filesystem::path ensureModelsRoot();
};

}  // namespace zuruduve
