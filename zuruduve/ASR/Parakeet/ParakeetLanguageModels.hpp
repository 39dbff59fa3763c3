#pragma once
// A Parakeet TDT model set published for one language: preprocessor, encoder
// (optionally an int8 and a full-precision variant), prediction network, an
// optional joint network, a JSON vocabulary and the blank id. What differs
// between languages comes from a configuration type:
//
//   struct Czech {
//       static constexpr int blankId = 1024;
//       static constexpr Repo repo = Repo::parakeetJa;          // the pack's repository
//       static inline const std::string displayName = "Czech";
//       static inline const std::string loggerCategory = "CzechModels";
//       static inline const std::string preprocessorFileName = "Preprocessor.mlmodelc";
//       static inline const std::string encoderFileName = "Encoder.mlmodelc";     // int8 with variants
//       static inline const std::string decoderFileName = "Decoder.mlmodelc";
//       static inline const std::string vocabularyFileName = "vocab.json";
//       static inline const std::optional<std::string> jointFileName = "Joint.mlmodelc";
//       static constexpr bool hasEncoderVariants = false;
//       static inline const std::optional<std::string> fp32EncoderFileName = std::nullopt;
//   };
//   auto set = ParakeetLanguageModels<Czech>::downloadAndLoad();
//
// The work is done once for every pack in ParakeetLanguagePack (the .cpp);
// the template only reads the configuration's members.
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

template <class C>
concept ParakeetLanguageModelConfig = requires {
    { C::blankId } -> std::convertible_to<int>;
    { C::repo } -> std::convertible_to<Repo>;
    { C::displayName } -> std::convertible_to<std::string>;
    { C::loggerCategory } -> std::convertible_to<std::string>;
    { C::preprocessorFileName } -> std::convertible_to<std::string>;
    { C::encoderFileName } -> std::convertible_to<std::string>;
    { C::decoderFileName } -> std::convertible_to<std::string>;
    { C::vocabularyFileName } -> std::convertible_to<std::string>;
    { C::jointFileName } -> std::convertible_to<std::optional<std::string>>;
    { C::hasEncoderVariants } -> std::convertible_to<bool>;
    { C::fp32EncoderFileName } -> std::convertible_to<std::optional<std::string>>;
};

// The loaded models of one pack, whatever its configuration type.
struct ParakeetLanguageModelSet {
    ml::MLModel preprocessor;
    ml::MLModel encoder;
    ml::MLModel decoder;
    std::optional<ml::MLModel> joint;
    ml::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;  // token id -> piece
    int blankId = 0;
};

// A configuration type's members as values, and the operations on them.
struct ParakeetLanguagePack {
    int blankId = 0;
    Repo repo = Repo::parakeetV3;
    std::string displayName;
    std::string loggerCategory;
    std::string preprocessorFileName;
    std::string encoderFileName;
    std::string decoderFileName;
    std::string vocabularyFileName;
    std::optional<std::string> jointFileName;
    bool hasEncoderVariants = false;
    std::optional<std::string> fp32EncoderFileName;

    template <ParakeetLanguageModelConfig C>
    static ParakeetLanguagePack of() {
        return {static_cast<int>(C::blankId), C::repo, C::displayName, C::loggerCategory, C::preprocessorFileName,
                C::encoderFileName, C::decoderFileName, C::vocabularyFileName, C::jointFileName,
                static_cast<bool>(C::hasEncoderVariants), C::fp32EncoderFileName};
    }

    // The encoder load, download and presence checks pick.
    std::string chosenEncoder(bool useInt8Encoder) const;

    static ml::MLModelConfiguration defaultConfiguration();
    std::filesystem::path defaultCacheDirectory() const;
    bool modelsExist(const std::filesystem::path& directory) const;
    std::filesystem::path download(const std::optional<std::filesystem::path>& directory, bool useInt8Encoder,
                                   bool downloadBothEncoders, bool force,
                                   const DownloadProgressHandler& progressHandler) const;
    ParakeetLanguageModelSet load(const std::filesystem::path& directory, bool useInt8Encoder,
                                  const std::optional<ml::MLModelConfiguration>& configuration,
                                  const DownloadProgressHandler& progressHandler) const;
    ParakeetLanguageModelSet downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                             bool useInt8Encoder,
                                             const std::optional<ml::MLModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler) const;
    // An array of pieces or an object from decimal ids to pieces.
    TokenVocabulary loadVocabulary(const std::filesystem::path& directory) const;
};

template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : ParakeetLanguageModelSet {
    ParakeetLanguageModels(ml::MLModel preprocessor, ml::MLModel encoder, ml::MLModel decoder,
                           std::optional<ml::MLModel> joint, ml::MLModelConfiguration configuration,
                           TokenVocabulary vocabulary, int blankId)
        : ParakeetLanguageModelSet{std::move(preprocessor), std::move(encoder), std::move(decoder), std::move(joint),
                                   std::move(configuration), std::move(vocabulary), blankId} {}

    // <application support>/Zuruduve/Models/<the repository's folder>.
    static std::filesystem::path defaultCacheDirectory() { return pack().defaultCacheDirectory(); }
    // CPU and Neural Engine, low-precision accumulation allowed.
    static ml::MLModelConfiguration defaultConfiguration() { return ParakeetLanguagePack::defaultConfiguration(); }
    // Whether the folder holds the preprocessor, decoder, joint (when the pack
    // has one), vocabulary and an encoder (either variant when there are two).
    static bool modelsExist(const std::filesystem::path& directory) { return pack().modelsExist(directory); }
    // Makes sure the pack's models are in the folder (default:
    // defaultCacheDirectory()) and load; returns the folder. The models root
    // is the folder's parent.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, DownloadProgressHandler progressHandler = nullptr) {
        return pack().download(directory, useInt8Encoder, downloadBothEncoders, force, progressHandler);
    }
    static ParakeetLanguageModels load(const std::filesystem::path& directory, bool useInt8Encoder = true,
                                       const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                                       DownloadProgressHandler progressHandler = nullptr) {
        return ParakeetLanguageModels(pack().load(directory, useInt8Encoder, configuration, progressHandler));
    }
    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& directory = std::nullopt, bool useInt8Encoder = true,
        const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
        DownloadProgressHandler progressHandler = nullptr) {
        return ParakeetLanguageModels(pack().downloadAndLoad(directory, useInt8Encoder, configuration, progressHandler));
    }

private:
    explicit ParakeetLanguageModels(ParakeetLanguageModelSet set) : ParakeetLanguageModelSet(std::move(set)) {}
    static ParakeetLanguagePack pack() { return ParakeetLanguagePack::of<Config>(); }
};

}  // namespace zuruduve
