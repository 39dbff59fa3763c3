/*
 * Locates, fetches and loads the preprocessor, encoder and vocabulary. The precision decides which
 * encoder file is required, which variant is requested from the hub and which compute units are
 * used, so the same value has to be passed to every step. download only makes files present and
 * load only reads a folder, while downloadAndLoad joins the two and hands load to the hub as a
 * callback.
 */
#include "zuruduve/ASR/SenseVoice/SenseVoiceModels.hpp"

#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {
namespace fs = std::filesystem;
namespace {

const AppLogger& logger() {
    static const AppLogger log("SenseVoiceModels");
    return log;
}

// Shared by both download paths so that they fetch with the same settings.
const DownloadConfig kDownloadConfig{1800, 1048576, 120, 4};

}  // namespace

fs::path SenseVoiceModels::repositoryDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::senseVoiceSmall));
}

// Depends on the precision: a folder holding only the int8 encoder doesn't count as complete for
// fp16.
std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
    return {ModelNames::SenseVoice::preprocessorFile,
            SenseVoiceEncoderPrecisions::encoderModelName(precision) + ".mlmodelc", "vocab.json"};
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    DownloadProgressHandler progressHandler) {
    const fs::path folder = repositoryDirectory();
    if (force) {
        std::error_code ignored;
        // Removes the whole repository folder, including encoders of other precisions. A failed
        // removal is ignored and the download goes ahead.
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("SenseVoice models already present at: " + folder.string());
        // A complete folder returns early, without network access and without a call to
        // progressHandler.
        return folder;
    }
    logger().info("Downloading SenseVoice models from HuggingFace...");
    // The hub gets the models root, not the repository folder; the function returns the folder
    // below that root.
    ModelHub::download(Repo::senseVoiceSmall, MLModelConfigurationUtils::defaultModelsDirectory(),
                       SenseVoiceEncoderPrecisions::rawValue(precision), {}, kDownloadConfig,
                       std::move(progressHandler));
    logger().info("Successfully downloaded SenseVoice models");
    return folder;
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    ml::MLModelConfiguration preprocessorConfiguration;
    // The preprocessor stays on the CPU whatever the precision; only the encoder's units vary.
    preprocessorConfiguration.computeUnits = ml::MLComputeUnits::cpuOnly;
    ml::MLModelConfiguration encoderConfiguration;
    encoderConfiguration.computeUnits = SenseVoiceEncoderPrecisions::encoderComputeUnits(precision);
    // Prefix for the error of either model, handed to both loadModel calls.
    const std::string notFound = "SenseVoice model not found: ";
    auto preprocessor =
        WholeClipModelFiles::loadModel(folder, ModelNames::SenseVoice::preprocessor, preprocessorConfiguration, notFound);
    auto encoder = WholeClipModelFiles::loadModel(folder, SenseVoiceEncoderPrecisions::encoderModelName(precision),
                                                  encoderConfiguration, notFound);
    auto vocabulary = WholeClipModelFiles::loadVocabulary(folder);
    logger().info("Loaded SenseVoice (encoder: " + SenseVoiceEncoderPrecisions::rawValue(precision) +
                  ", vocab: " + std::to_string(vocabulary.size()) + ")");
    // The vocabulary is moved from here, so its size has to be logged before this line.
    return SenseVoiceModels(std::move(preprocessor), std::move(encoder), std::move(vocabulary));
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   DownloadProgressHandler progressHandler) {
    // Must be the folder the hub fills under the default models root, since the callback loads
    // from it.
    const fs::path folder = repositoryDirectory();
    return ModelHub::loadWithRecovery(Repo::senseVoiceSmall, MLModelConfigurationUtils::defaultModelsDirectory(),
                                      requiredFiles(precision), SenseVoiceEncoderPrecisions::rawValue(precision),
                                      kDownloadConfig, std::move(progressHandler),
                                      [&] { return load(folder, precision); });
}

}  // namespace zuruduve
