#pragma once
// A Parakeet TDT model set: the loaded models of one generation with their
// configuration and vocabulary, and the static knowledge about the
// generations: file names, required files, folders, the platform gate and
// the vocabulary reader. The store operations download a generation into a
// folder, load it (with one purge-and-re-download recovery per model file),
// load a present folder without the network and check folders.
//
//   auto folder = AsrModels::download(models / "asr" / "ravavidu-devur", false, AsrModelVersion::ultra,
//                                     ParakeetEncoderPrecision::int8, progress);
//   AsrModels set = AsrModels::load(folder, std::nullopt, AsrModelVersion::ultra,
//                                   ParakeetEncoderPrecision::int8, std::nullopt, progress);
//   AsrManager manager(ASRConfig::defaultConfig(), std::move(set));
//
// or AsrModels::downloadAndLoad(folder, std::nullopt, AsrModelVersion::ultra) for both.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/ml/MLComputeUnits.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLPredictionOptions.hpp"

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "zuruduve/ParakeetEncoderPrecision.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

struct AsrModels {
    // Absent for tdtCtc110m, whose preprocessor carries the encoder.
    std::optional<ml::MLModel> encoder;
    ml::MLModel preprocessor;
    ml::MLModel decoder;
    ml::MLModel joint;
    std::optional<ml::MLModel> ctcHead;
    ml::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;  // token id -> piece
    AsrModelVersion version;

    // Memberwise. The models are handles: copies of a set share them.
    AsrModels(std::optional<ml::MLModel> encoder, ml::MLModel preprocessor, ml::MLModel decoder, ml::MLModel joint,
              std::optional<ml::MLModel> ctcHead, ml::MLModelConfiguration configuration,
              TokenVocabulary vocabulary, AsrModelVersion version)
        : encoder(std::move(encoder)),
          preprocessor(std::move(preprocessor)),
          decoder(std::move(decoder)),
          joint(std::move(joint)),
          ctcHead(std::move(ctcHead)),
          configuration(std::move(configuration)),
          vocabulary(std::move(vocabulary)),
          version(version) {}

    // A separate preprocessor and encoder: every version but tdtCtc110m.
    bool usesSplitFrontend() const noexcept { return version != AsrModelVersion::tdtCtc110m; }

    struct ModelFileNames {
        std::string encoder;  // Encoder.mlmodelc for tdtCtc110m too, though nothing loads it
        std::string decoder;
        std::string joint;
        std::string vocabulary;
        bool operator==(const ModelFileNames&) const = default;
    };

    // The precision picks the encoder of v3 only; other versions ignore it.
    static ModelFileNames getModelFileNames(AsrModelVersion version,
                                            ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
    // The compiled models that must be present; never the vocabulary.
    static std::set<std::string> getRequiredModels(AsrModelVersion version,
                                                   ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
    // The v2 required set.
    static const std::set<std::string>& requiredModelNames();

    // redux and rodode2 need macOS 15 where the platform is macOS; throws
    // AsrModelsError::loadingFailed otherwise. Other platforms pass.
    static void checkPlatformSupport(AsrModelVersion version);

    // The version's folder beside the given one (the given folder itself when
    // it is already named after the version).
    static std::filesystem::path repoPath(const std::filesystem::path& directory, AsrModelVersion version);
    // <application support>/Zuruduve/Models/<the version's folder>.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    // Reads a vocabulary file: a JSON array of pieces (ids by position) or an
    // object from decimal ids to pieces. Keys that are not decimal integers
    // in range are skipped; when two keys name one id ("7" and "07") the first
    // in the file wins. Throws AsrModelsError: modelNotFound when there is no
    // file, loadingFailed("Vocabulary file has unexpected format") for other
    // JSON shapes, loadingFailed("Vocabulary parsing failed") when the file
    // cannot be read or parsed.
    static TokenVocabulary parseVocabulary(const std::filesystem::path& location);
    // The same for bytes not on disk yet (a fetched vocabulary before it is
    // written to `location`, which names it in the log lines).
    static TokenVocabulary parseVocabularyBytes(const std::string& bytes,
                                                const std::filesystem::path& location);
    // How many token ids below the version's blank id the vocabulary lacks.
    static int missingTokensBeforeBlank(const TokenVocabulary& vocabulary, AsrModelVersion version);
    // A vocabulary that lacks any of them does not fit the model: throws
    // loadingFailed naming `location`.
    static void requireCompleteVocabulary(const TokenVocabulary& vocabulary,
                                          AsrModelVersion version, const std::filesystem::path& location);

    // ---- Configuration presets ---------------------------------------------

    // CPU and Neural Engine, low-precision accumulation allowed.
    static ml::MLModelConfiguration defaultConfiguration();
    // CPU only when the environment has CI (any value), else CPU and Neural
    // Engine; low-precision accumulation as `enableFP16`.
    static ml::MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    // No output backings.
    static ml::MLPredictionOptions optimizedPredictionOptions();

    // ---- Download and loading ----------------------------------------------
    //
    // The progress handler sees one run of reports per operation whose
    // fraction never goes down: the repository download fills 0 to 0.5 and
    // the model files share 0.5 to 1.

    // Makes sure the generation's model files and vocabulary are in
    // `directory` (default: defaultCacheDirectory(version)) and returns that
    // folder. Present files mean no network access; `force` deletes the
    // folder first. Every model file is proven to load. The models root is
    // the folder's parent: name the folder after the version (as
    // defaultCacheDirectory does) so that the folder given, the one filled
    // and the one read coincide.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          DownloadProgressHandler progressHandler = nullptr);

    // Downloads what is missing and loads the set, each model file with one
    // purge-and-re-download recovery (none after cancellation, a transient
    // network error or in offline mode). No configuration: defaultConfiguration().
    static AsrModels load(const std::filesystem::path& directory,
                          const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          DownloadProgressHandler progressHandler = nullptr);

    // download (never forced) then load from the folder it returned.
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     DownloadProgressHandler progressHandler = nullptr);

    // load from defaultCacheDirectory(version), precision int8.
    static AsrModels loadFromCache(const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   DownloadProgressHandler progressHandler = nullptr);

    // load of v3, precision int8, from `directory` or the v3 default folder.
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                                          std::optional<ml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                          DownloadProgressHandler progressHandler = nullptr);

    // Loads every file straight from `directory` itself: no network, no
    // recovery. The vocabulary must hold every id below the blank id.
    // Throws modelNotFound for the first missing model file.
    static AsrModels loadLocal(const std::filesystem::path& directory, AsrModelVersion version = AsrModelVersion::v3,
                               const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                               ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                               std::optional<ml::MLComputeUnits> encoderComputeUnits = std::nullopt);

    // Whether every required model file and the vocabulary exist in
    // repoPath(directory, version); no size, revision or load check.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
    // The same for the generation the folder's own name mentions (any case;
    // v3 when it names none), precision int8.
    static bool modelsExist(const std::filesystem::path& directory);
    // The generation modelsExist(directory) checks.
    static AsrModelVersion inferVersion(const std::filesystem::path& directory);

    // Whether the set in the default folder is present and every model loads.
    // Failures are logged and give false.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);

    // Fetches the vocabulary file into repoPath(targetDir, version) when it is
    // missing, at the revision the models come from.
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const std::filesystem::path& targetDir);
};

}  // namespace zuruduve
