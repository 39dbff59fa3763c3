/*
 * Finds, fetches and loads the Core ML models and the vocabulary of a language pack. The pack's
 * own fields (file names, repository, encoder variants, optional joint model) steer one code path
 * shared by all packs. downloadAndLoad runs download, which returns early when the files are
 * there, and then load, which goes through ModelHub and adds the vocabulary. Both steps choose the
 * encoder by the same rule, so they need the same int8 flag to mean the same file. Failures are
 * reported by exceptions.
 */
#include "zuruduve/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system/JsonReader.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ProgressReporter.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"
#include "zuruduve/Shared/StringUtils.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using ml::MLComputeUnits;
using ml::MLModel;

namespace {

// Looks at the entry itself without following links, so a dangling symbolic link counts as
// present. The error code overload keeps a failed lookup from throwing.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// "…/name/" and "…/name" are the same folder.
fs::path modelsRoot(const fs::path& directory) {
    // Trailing slashes must go first, because parent_path of "/m/pack/" is "/m/pack" and not "/m".
    // The size check in the loop keeps a plain "/" from becoming empty.
    std::string text = directory.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text).parent_path();
}

}  // namespace

// Used by load when the caller passes no configuration. Only its compute units go to ModelHub; the
// whole configuration is stored in the returned set.
ml::MLModelConfiguration ParakeetLanguagePack::defaultConfiguration() {
    ml::MLModelConfiguration c;
    c.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    c.allowLowPrecisionAccumulationOnGPU = true;
    return c;
}

// A pack without variants ignores the flag. With variants, encoderFileName is the int8 file, and
// it also serves when no fp32 name is set.
std::string ParakeetLanguagePack::chosenEncoder(bool useInt8Encoder) const {
    if (!hasEncoderVariants || useInt8Encoder) return encoderFileName;
    return fp32EncoderFileName.value_or(encoderFileName);
}

fs::path ParakeetLanguagePack::defaultCacheDirectory() const {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo);
}

// Tests that the files exist, not what they contain. The joint model counts only for packs that
// name one, and the vocabulary is needed too, although download does not list it among the model
// names.
bool ParakeetLanguagePack::modelsExist(const fs::path& directory) const {
    if (!present(directory / preprocessorFileName) || !present(directory / decoderFileName)) return false;
    if (jointFileName && !present(directory / *jointFileName)) return false;
    if (!present(directory / vocabularyFileName)) return false;
    // Either variant will do: the one load picks later need not be here yet.
    if (hasEncoderVariants && fp32EncoderFileName)
        return present(directory / encoderFileName) || present(directory / *fp32EncoderFileName);
    return present(directory / encoderFileName);
}

fs::path ParakeetLanguagePack::download(const std::optional<fs::path>& directory, bool useInt8Encoder,
                                        bool downloadBothEncoders, bool force,
                                        const DownloadProgressHandler& progressHandler) const {
    const AppLogger logger(loggerCategory);
    const fs::path folder = directory.value_or(defaultCacheDirectory());
    logger.info("Preparing " + displayName + " models at: " + folder.string());
    // Forcing deletes the whole folder, including anything else stored in it, before fetching.
    // Without it, a complete folder ends the call here and ModelHub is not contacted.
    if (force) {
        if (present(folder)) fs::remove_all(folder);
    } else if (modelsExist(folder)) {
        logger.info(displayName + " models already present at: " + folder.string());
        return folder;
    }

    const std::string encoder = chosenEncoder(useInt8Encoder);
    std::vector<std::string> names{preprocessorFileName, decoderFileName, encoder};
    // Adds the variant that chosenEncoder did not pick: fp32 when int8 was asked for, and the
    // reverse. No name is therefore listed twice.
    if (hasEncoderVariants && downloadBothEncoders && fp32EncoderFileName)
        names.push_back(useInt8Encoder ? *fp32EncoderFileName : encoderFileName);
    if (jointFileName) names.push_back(*jointFileName);

    // Fetches what is missing and proves that every model loads; the models
    // themselves are not kept.
    (void)ModelHub::loadModels(repo, names, modelsRoot(folder), MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
                               DownloadConfig::defaultConfig(), progressHandler);
    logger.info("Successfully downloaded " + displayName + " models");
    return folder;
}

ParakeetLanguageModelSet ParakeetLanguagePack::load(const fs::path& directory, bool useInt8Encoder,
                                                    const std::optional<ml::MLModelConfiguration>& configuration,
                                                    const DownloadProgressHandler& progressHandler) const {
    const AppLogger logger(loggerCategory);
    logger.info("Loading " + displayName + " models from: " + directory.string());
    // Resolved once, so the compute units used for loading and the configuration recorded in the
    // result agree.
    const ml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const std::string encoderName = chosenEncoder(useInt8Encoder);
    std::vector<std::string> names{preprocessorFileName, encoderName, decoderFileName};
    if (jointFileName) names.push_back(*jointFileName);

    auto models = ModelHub::loadModels(repo, names, modelsRoot(directory), config.computeUnits, std::nullopt,
                                       DownloadConfig::defaultConfig(), progressHandler);
    // Gives a copy of the named model, or nullopt when the map lacks it, which leaves it to the
    // code below to decide whether that is an error.
    auto take = [&](const std::string& name) -> std::optional<MLModel> {
        auto it = models.find(name);
        if (it == models.end()) return std::nullopt;
        return it->second;
    };
    // All three are looked up before the test, so one message covers whichever is missing.
    auto preprocessor = take(preprocessorFileName), encoder = take(encoderName), decoder = take(decoderFileName);
    if (!preprocessor || !encoder || !decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    std::optional<MLModel> joint;
    // A missing joint model is an error only for a pack that names one; for other packs joint
    // stays empty in the result.
    if (jointFileName) {
        joint = take(*jointFileName);
        if (!joint) throw AsrModelsError::loadingFailed("Failed to load " + displayName + " joint model");
    }
    const char* variant = !hasEncoderVariants ? "default" : useInt8Encoder ? "int8" : "fp32";
    logger.info(std::string("Loaded preprocessor, encoder (") + variant + "), decoder" + (joint ? ", and joint" : ""));

    // The models were looked up through the parent folder and the repository, but the vocabulary
    // is read straight from directory. A vocabulary failure throws away the models already loaded.
    auto vocabulary = loadVocabulary(directory);
    logger.info("Successfully loaded " + displayName + " models with " + std::to_string(vocabulary.size()) +
                " tokens");
    // Dereferencing is valid because the checks above have thrown for an empty optional. The names
    // must be read from the map before this point, since the models are moved out here.
    return ParakeetLanguageModelSet{std::move(*preprocessor), std::move(*encoder), std::move(*decoder),
                                    std::move(joint), config, std::move(vocabulary), blankId};
}

ParakeetLanguageModelSet ParakeetLanguagePack::downloadAndLoad(
    const std::optional<fs::path>& directory, bool useInt8Encoder,
    const std::optional<ml::MLModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler) const {
    // One run for both: the load after the download does not take the
    // fraction back.
    const DownloadProgressHandler progress = ProgressReporter::monotone(progressHandler);
    // Asks for the chosen encoder alone and does not force. The returned folder has the default
    // already filled in, so load reads the same place even when the caller gave no directory.
    const fs::path folder = download(directory, useInt8Encoder, false, false, progress);
    return load(folder, useInt8Encoder, configuration, progress);
}

// Accepts two layouts. In an array the position is the id, so ["a","b"] gives 0 to "a" and 1 to
// "b"; in an object the key is the id, so {"5":"x"} gives 5 to "x".
TokenVocabulary ParakeetLanguagePack::loadVocabulary(const fs::path& directory) const {
    const fs::path file = directory / vocabularyFileName;
    // Tested before opening, so a missing file is reported as modelNotFound and one that cannot be
    // opened as a filesystem error.
    if (!present(file)) throw AsrModelsError::modelNotFound("vocab.json", file);

    std::ifstream in(file, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open file", file, std::make_error_code(std::errc::io_error));
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw fs::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));

    // A result that is neither an array nor an object leaves parsed false and ends in the
    // loadingFailed error below.
    const nlohmann::json json = platform::system::JsonReader::parse(bytes, /*allowExceptions=*/false);
    TokenVocabulary vocabulary;
    bool parsed = false;
    if (json.is_array()) {
        parsed = true;
        // The whole array is checked before anything is inserted, because skipping a single bad
        // entry would shift the ids of those after it.
        for (const auto& piece : json)
            if (!piece.is_string()) parsed = false;
        if (parsed) {
            int id = 0;
            for (const auto& piece : json) vocabulary.emplace(id++, piece.get<std::string>());
        }
    } else if (json.is_object()) {
        parsed = true;
        // One value that is not a string rejects the file, whereas a key that does not parse as a
        // number is skipped without an error.
        for (const auto& [key, piece] : json.items())
            if (!piece.is_string()) parsed = false;
        if (parsed)
            for (const auto& [key, piece] : json.items())
                if (auto id = StringUtils::parseDecimalInt(key)) vocabulary.emplace(*id, piece.get<std::string>());
    }
    // An empty array or object does not end here: it counts as parsed and gives an empty
    // vocabulary.
    if (!parsed) {
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    }
    AppLogger(loggerCategory)
        .info("Loaded " + displayName + " vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
              file.string());
    return vocabulary;
}

}  // namespace zuruduve
