#pragma once
// The two CAM++ speaker-embedding models of the "campplus-coreml"
// repository: "CamPlusPreprocessor" (waveform to features, CPU only) and
// "CamPlusPlus" (features to embedding, CPU and GPU), kept in
// <models root>/campplus.
#include <filesystem>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

struct CampPlusModels {
    ml::MLModel preprocessor;
    ml::MLModel model;

    CampPlusModels(ml::MLModel preprocessor, ml::MLModel model)
        : preprocessor(std::move(preprocessor)), model(std::move(model)) {}

    // The repository folder. Without force, a folder holding both compiled
    // models is returned without network access; with force it is deleted
    // and fetched again. The hub's errors pass unchanged.
    static std::filesystem::path download(bool force = false, DownloadProgressHandler progressHandler = nullptr);
    // ASRError::processingFailed("CAM++ model not found: <name>") when a model
    // is there in neither form; Core ML's errors pass unchanged.
    static CampPlusModels load(const std::filesystem::path& folder);
    // download then load; a bundle that fails to load as damaged makes it
    // delete the folder and fetch and load once more (never offline, on
    // cancellation or for an operation the runtime lacks).
    static CampPlusModels downloadAndLoad(DownloadProgressHandler progressHandler = nullptr);
    // Both compiled models present (packages do not count).
    static bool modelsExist(const std::filesystem::path& folder);

private:
    static std::filesystem::path modelsRootDirectory();
    // "<name>.mlmodelc", else "<name>.mlpackage" compiled once beside itself.
    static ml::MLModel loadModel(const std::string& name, const std::filesystem::path& folder,
                                 const ml::MLModelConfiguration& configuration);
};

}  // namespace zuruduve
