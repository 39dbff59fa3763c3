/*
 * Locates, downloads and loads the two CTC models and their vocabulary. The hub route is download
 * followed by load, while loadDirect reads a given folder itself and compiles a model that does
 * not load as it is. Both routes use the same default configuration and finish with
 * loadVocabulary. The hub takes a parent directory and a repository, so download and load pass it
 * the parent of the model folder.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system/Error.hpp"
#include "platform/system/JsonReader.hpp"
#include "platform/system/Paths.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/StringUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger log("CtcModels");
    return log;
}

// A symbolic link counts as existing even when its target is gone, because the link itself is
// examined first. The error_code overloads report file system errors as absence instead of
// throwing.
bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

ml::MLModel loadOrCompile(const fs::path& modelFolder, const std::string& name,
                          const ml::MLModelConfiguration& configuration) {
    // Checked first, so that a missing model is reported as such and does not end up as a
    // compilation failure.
    if (!pathExists(modelFolder)) throw AsrModelsError::modelNotFound(name, modelFolder);
    try {
        ml::MLModel model = ml::MLModel::load(modelFolder, configuration);
        logger().info("Loaded " + name + " directly from: " + modelFolder.string());
        return model;
    } catch (const CancellationError&) {
        // This handler has to stay ahead of the general one, or a cancelled load could be taken
        // for a failed one and go on to compile.
        throw;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
    }
    // Reached only after the direct load failed. An error from compiling or from the second load
    // goes to the caller.
    const fs::path compiled = ml::MLModel::compileModel(modelFolder);
    return ml::MLModel::load(compiled, configuration);
}

}  // namespace

// The last component is the repository's folder name, so the hub, given the parent directory,
// arrives at this same folder.
fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return platform::system::applicationSupportDirectory() / "Zuruduve" / "Models" / variant.repo().folderName();
}

ml::MLModelConfiguration CtcModels::defaultConfiguration() {
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// Tests presence only, so a damaged file still counts. The vocabulary is checked apart from the
// required models.
bool CtcModels::modelsExist(const fs::path& folder) {
    for (const auto& name : ModelNames::CTC::requiredModels())
        if (!pathExists(folder / name)) return false;
    return pathExists(folder / ModelNames::CTC::vocabularyPath);
}

// Without force a complete folder is returned at once, with no model loaded. With force the old
// folder is deleted first, so nothing in it can pass for a finished download.
fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force) {
    const fs::path target = to ? *to : defaultCacheDirectory(variant);
    logger().info("Preparing CTC models (" + variant.displayName() + ") at: " + target.string());
    const fs::path modelsDirectory = target.parent_path();
    if (force) {
        if (pathExists(target)) fs::remove_all(target);  // a failure throws the file system's error
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }
    // The returned models are dropped; the calls are made for what they leave on disk, one model
    // at a time.
    for (const char* name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        ModelHub::loadModels(variant.repo(), {name}, modelsDirectory, ml::MLComputeUnits::cpuAndNeuralEngine,
                             std::nullopt, DownloadConfig::defaultConfig(), nullptr);
    }
    // The hub completes a folder only for the two models; a folder that had
    // both but lost its vocabulary would otherwise stay unloadable.
    const fs::path hubFolder = modelsDirectory / variant.repo().folderName();
    if (!pathExists(hubFolder / ModelNames::CTC::vocabularyPath))
        ModelHub::download(variant.repo(), modelsDirectory, std::nullopt, {ModelNames::CTC::vocabularyPath});
    logger().info("Successfully downloaded CTC models (" + variant.displayName() + ")");
    return target;
}

// The hub returns the models keyed by file name, and both must be there before the vocabulary is
// read. A missing vocabulary throws, so no partly filled CtcModels is returned.
CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models (" + variant.displayName() + ") from: " + folder.string());
    const ml::MLModelConfiguration configuration = defaultConfiguration();
    auto models = ModelHub::loadModels(variant.repo(),
                                       {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath},
                                       folder.parent_path(), configuration.computeUnits, std::nullopt,
                                       DownloadConfig::defaultConfig(), nullptr);
    auto mel = models.find(ModelNames::CTC::melSpectrogramPath);
    auto encoder = models.find(ModelNames::CTC::audioEncoderPath);
    if (mel == models.end() || encoder == models.end())
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    auto vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models (" + variant.displayName() + ") and vocabulary");
    return CtcModels(mel->second, encoder->second, configuration, std::move(vocabulary), variant);
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant) {
    // Force is off, so a folder that is already complete goes straight to loading.
    return load(download(to, variant, false), variant);
}

// Takes the models from `folder` itself, so the folder may have any name. The variant selects
// nothing here and is only recorded in the result.
CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    const ml::MLModelConfiguration configuration = defaultConfiguration();
    ml::MLModel mel = loadOrCompile(folder / ModelNames::CTC::melSpectrogramPath, "MelSpectrogram", configuration);
    ml::MLModel encoder = loadOrCompile(folder / ModelNames::CTC::audioEncoderPath, "AudioEncoder", configuration);
    logger().info("CTC models loaded with computeUnits: " + std::string(ml::computeUnitsName(configuration.computeUnits)));
    auto vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
    return CtcModels(std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant);
}

// Expects a JSON object with decimal ids as keys and pieces as values. A missing, unreadable or
// malformed file throws, but valid JSON of another form gives an empty map.
std::map<int, std::string> CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / ModelNames::CTC::vocabularyPath;
    if (!pathExists(file)) throw AsrModelsError::modelNotFound(ModelNames::CTC::vocabularyPath, file);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("The file \"" + file.filename().string() + "\" couldn't be opened.");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("The file \"" + file.filename().string() + "\" couldn't be read.");
    nlohmann::json document;
    try {
        document = platform::system::JsonReader::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        throw Error("The data couldn't be read because it isn't in the correct format. (" + std::string(e.what()) + ")");
    }
    std::map<int, std::string> vocabulary;
    // All values must be strings, or none are used: {"0": "a", "1": 5} gives an empty map. A bad
    // key costs only its own entry, so {"0": "a", "x": "b"} still gives one.
    bool usable = document.is_object();
    if (usable)
        for (const auto& item : document.items())
            if (!item.value().is_string()) usable = false;
    if (usable) {
        for (const auto& item : document.items()) {
            auto id = StringUtils::parseDecimalInteger(item.key());
            // Ids beyond the int range cannot name a CTC class.
            if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
            vocabulary[static_cast<int>(*id)] = item.value().get<std::string>();
        }
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

}  // namespace zuruduve
