#pragma once
// The two models of the FSMN voice-activity detector: the front end that
// turns a waveform into filter-bank frames ("FsmnVadPreprocessor") and the
// scorer that gives each frame a silence probability ("FsmnVad"), with where
// they live, how they are fetched and how they are loaded.
#include <filesystem>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

struct FsmnVadModels {
    ml::MLModel preprocessor;
    ml::MLModel scorer;

    FsmnVadModels(ml::MLModel preprocessor, ml::MLModel scorer)
        : preprocessor(std::move(preprocessor)), scorer(std::move(scorer)) {}

    // Application Support/Zuruduve/Models.
    static std::filesystem::path modelsRoot();
    // <models root>/fsmn-vad.
    static std::filesystem::path modelDirectory();

    // Both compiled models are in `folder`.
    static bool modelsExist(const std::filesystem::path& folder);
    // Fetches the repository unless both models are present (`force`: deletes
    // the folder first). Returns the model folder; hub errors pass through.
    static std::filesystem::path download(bool force = false, DownloadProgressHandler progressHandler = nullptr);
    // Loads both from `folder`, each from its compiled bundle or, when only a
    // package is there, from a compilation of it that is not kept.
    static FsmnVadModels load(const std::filesystem::path& folder);
    static FsmnVadModels downloadAndLoad(DownloadProgressHandler progressHandler = nullptr);
};

}  // namespace zuruduve
