#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataReader.hpp"

namespace zuruduve {

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& metadataFile) {
    const NemotronMetadataReader reader(metadataFile, "metadata.json");
    // A file that leaves a key out means the 1120 ms model, not the default.
    NemotronStreamingConfig fallback;
    fallback.chunkMelFrames = 112;
    fallback.chunkMs = 1120;
    fallback.totalMelFrames = 121;
    NemotronStreamingConfig config;
    reader.readGeometry(config, fallback, false);
    return config;
}

}  // namespace zuruduve
