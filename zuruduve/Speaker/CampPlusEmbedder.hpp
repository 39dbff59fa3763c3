#pragma once
// Unit-length CAM++ speaker embeddings of 16 kHz mono speech. The models are
// read-only and nothing else is kept, so calls need no lock.
#include <filesystem>
#include <vector>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/Speaker/CampPlusModels.hpp"

namespace zuruduve {

class CampPlusEmbedder {
public:
    static constexpr int embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}
    // CampPlusModels::downloadAndLoad, with its one repair of a damaged folder.
    static CampPlusEmbedder load(DownloadProgressHandler progressHandler = nullptr);

    // Samples in -1..1 enter the preprocessor scaled by 32768. Empty audio is
    // ASRError::processingFailed("CAM++ received empty audio"); missing
    // outputs are processingFailed too, with their own texts.
    std::vector<float> embed(const std::vector<float>& audio) const;
    std::vector<float> embed(const std::filesystem::path& audioURL) const;
    // Dot product over the shorter length.
    static float cosine(const std::vector<float>& a, const std::vector<float>& b);

    const CampPlusModels& models() const noexcept { return models_; }

private:
    CampPlusModels models_;
};

}  // namespace zuruduve
