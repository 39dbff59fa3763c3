/*
 * Finds, fetches and loads the four models and the vocabulary of the recogniser. requiredFiles is
 * the shared list: modelsExist tests a folder against it, and downloadAndLoad gives it to the hub
 * along with load as the step that opens the files. download only puts files in place, and load
 * only reads a folder, so calling them separately means download first. The precision affects just
 * the encoder and decoder.
 */
#include "zuruduve/ASR/Paraformer/ParaformerModels.hpp"

#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {
namespace fs = std::filesystem;
namespace names = ModelNames::ParaformerZh;
namespace {

const AppLogger& logger() {
    static const AppLogger log("ParaformerModels");
    return log;
}

// Shared by download and downloadAndLoad, so both fetch with the same settings.
const DownloadConfig kDownloadConfig{1800, 1048576, 120, 4};

}  // namespace

fs::path ParaformerModels::repositoryDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::paraformerLargeZh));
}

// Five names for either precision: the preprocessor, weight model and vocabulary are common, while
// encoder and decoder come as an int8 or a regular pair.
std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    const bool int8 = precision == ParaformerPrecision::int8;
    return {names::preprocessorFile, names::cifAlphasFile, "vocab.json", int8 ? names::encoderInt8File : names::encoderFile,
            int8 ? names::decoderInt8File : names::decoderFile};
}

// Answers for one precision only; a folder complete for int8 can still lack the regular encoder
// and decoder.
bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
    return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force, DownloadProgressHandler progressHandler) {
    const fs::path folder = repositoryDirectory();
    // Forcing deletes the whole repository folder, including files of the other precision.
    // Deletion errors are swallowed, so the download is attempted even if some old files remain.
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("Paraformer models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading Paraformer models from HuggingFace...");
    ModelHub::download(Repo::paraformerLargeZh, MLModelConfigurationUtils::defaultModelsDirectory(), std::nullopt, {},
                       kDownloadConfig, std::move(progressHandler));
    logger().info("Successfully downloaded Paraformer models");
    return folder;
}

// Opens an already filled folder without fetching anything. The preprocessor is restricted to the
// CPU, while the other three models may also use the Neural Engine.
ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
    ml::MLModelConfiguration cpu;
    cpu.computeUnits = ml::MLComputeUnits::cpuOnly;
    ml::MLModelConfiguration neural;
    neural.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
    const bool int8 = precision == ParaformerPrecision::int8;
    const std::string notFound = "Paraformer model not found: ";
    auto preprocessor = WholeClipModelFiles::loadModel(folder, names::preprocessor, cpu, notFound);
    auto encoder = WholeClipModelFiles::loadModel(folder, int8 ? names::encoderInt8 : names::encoder, neural, notFound);
    auto cifAlphas = WholeClipModelFiles::loadModel(folder, names::cifAlphas, neural, notFound);
    auto decoder = WholeClipModelFiles::loadModel(folder, int8 ? names::decoderInt8 : names::decoder, neural, notFound);
    auto vocabulary = WholeClipModelFiles::loadVocabulary(folder);
    logger().info("Loaded Paraformer (encoder/decoder: " + ParaformerPrecisions::rawValue(precision) +
                  ", vocab: " + std::to_string(vocabulary.size()) + ")");
    return ParaformerModels(std::move(preprocessor), std::move(encoder), std::move(cifAlphas), std::move(decoder),
                            std::move(vocabulary));
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   DownloadProgressHandler progressHandler) {
    const fs::path folder = repositoryDirectory();
    // The hub gets the root models directory, whereas load gets the repository's own folder. The
    // callback refers to local variables, so it must run before this call returns, which it has to
    // in order to yield the models.
    return ModelHub::loadWithRecovery(Repo::paraformerLargeZh, MLModelConfigurationUtils::defaultModelsDirectory(),
                                      requiredFiles(precision), std::nullopt, kDownloadConfig,
                                      std::move(progressHandler), [&] { return load(folder, precision); });
}

}  // namespace zuruduve
