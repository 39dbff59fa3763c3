#pragma once
// The SenseVoice model set: the preprocessor ("SenseVoicePreprocessor"), the
// encoder of a precision and the vocabulary, with where they live, how they
// are fetched and how they are loaded.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/ASR/SenseVoice/SenseVoiceEncoderPrecision.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

struct SenseVoiceModels {
    ml::MLModel preprocessor;
    ml::MLModel encoder;
    std::map<int, std::string> vocabulary;

    SenseVoiceModels(ml::MLModel preprocessor, ml::MLModel encoder, std::map<int, std::string> vocabulary)
        : preprocessor(std::move(preprocessor)), encoder(std::move(encoder)), vocabulary(std::move(vocabulary)) {}

    // <models root>/sensevoice-small.
    static std::filesystem::path repositoryDirectory();
    // The preprocessor, the precision's encoder (".mlmodelc") and "vocab.json".
    static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);

    // Present when no required file is missing or incomplete.
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    // Fetches the repository unless its files are present (`force`: deletes
    // the folder first). Returns the repository folder.
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                          bool force = false, DownloadProgressHandler progressHandler = nullptr);
    // Loads from a repository folder, no network.
    static SenseVoiceModels load(const std::filesystem::path& folder,
                                 SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16);
    // Makes the files present and loads them, with one purge-and-retry.
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                            DownloadProgressHandler progressHandler = nullptr);
};

}  // namespace zuruduve
