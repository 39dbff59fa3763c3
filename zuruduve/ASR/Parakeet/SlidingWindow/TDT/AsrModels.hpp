#pragma once
// A Parakeet TDT model set. This part holds the static knowledge about the
// generations: file names, required files, folders, the platform gate and
// the vocabulary reader.
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "zuruduve/ParakeetEncoderPrecision.hpp"

namespace zuruduve {

struct AsrModels {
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
    static std::unordered_map<int, std::string> parseVocabulary(const std::filesystem::path& location);
};

}  // namespace zuruduve
