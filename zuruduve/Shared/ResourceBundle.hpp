#pragma once
// Read-only data files that ship inside the library, looked up by resource
// name and extension (the file "name.extension"). The library's own bundle
// is embedded in the binary at build time, so nothing is looked for on disk.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuruduve {

class ResourceBundle {
public:
    struct Resource {
        std::string name;
        std::string extension;
        std::span<const std::uint8_t> bytes;
    };

    // A bundle over the given resources; the bytes must outlive it.
    explicit ResourceBundle(std::vector<Resource> resources);

    // The library's bundle (the files of zuruduve/TTS/LuxTts/Resources).
    static const ResourceBundle& library();

    // The resource's bytes, or nothing when the bundle lacks it.
    std::optional<std::span<const std::uint8_t>> data(std::string_view name, std::string_view extension) const;
    const std::vector<Resource>& resources() const noexcept { return resources_; }

private:
    std::vector<Resource> resources_;
};

}  // namespace zuruduve
