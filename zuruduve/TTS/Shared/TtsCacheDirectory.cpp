#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"

#include "platform/system/Paths.hpp"

namespace zuruduve {

std::filesystem::path TtsCacheDirectory::ensure() {
    std::filesystem::path root = platform::system::cachesDirectory() / "zuruduve";
    // An existing path, folder or not, is taken as it is.
    if (std::filesystem::exists(root)) return root;
    std::filesystem::create_directories(root);
    return root;
}

std::filesystem::path TtsCacheDirectory::ensureModelsRoot() {
    const std::filesystem::path root = ensure() / "Models";
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) std::filesystem::create_directories(root);
    return root;
}

}  // namespace zuruduve
