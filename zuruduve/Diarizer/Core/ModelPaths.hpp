#pragma once
// Locations of the chunked diarizer's two models, for callers that keep
// the model files themselves.
#include <filesystem>

namespace zuruduve {

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
    bool operator==(const ModelPaths&) const = default;
};

}  // namespace zuruduve
