#pragma once
// Everything the whole-recording diarizer loads from disk: the segmentation,
// FBANK, embedding and PLDA-rho models and the PLDA psi vector.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

struct OfflineDiarizerModels {
    ml::MLModel segmentationModel;
    ml::MLModel fbankModel;
    ml::MLModel embeddingModel;
    ml::MLModel pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;  // seconds

    static std::filesystem::path defaultModelsDirectory();

    // Fetches what is missing of the "offline" variant into
    // <directory>/speaker-diarization, loads the four models (FBANK on the CPU
    // only) and reads the psi vector.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                                      DownloadProgressHandler progressHandler = nullptr);

    // The psi vector from the first "plda-parameters.json" of the candidate
    // places under the models root.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
    // The float32 values of a PLDA parameter document.
    static std::vector<double> decodePLDAPsi(std::string_view json);

    // ".cpuOnly", ".cpuAndGPU", ".all", ".cpuAndNeuralEngine".
    static std::string computeUnitsLabel(ml::MLComputeUnits units);
};

}  // namespace zuruduve
