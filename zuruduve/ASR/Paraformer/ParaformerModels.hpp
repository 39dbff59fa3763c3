#pragma once
// The Paraformer model set: preprocessor, encoder, CIF weights and decoder
// ("ParaformerPreprocessor", "ParaformerEncoder[_int8]",
// "ParaformerCifAlphas", "ParaformerDecoder[_int8]") and the vocabulary,
// with where they live, how they are fetched and how they are loaded.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerPrecision.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

struct ParaformerModels {
    ml::MLModel preprocessor;
    ml::MLModel encoder;
    ml::MLModel cifAlphas;
    ml::MLModel decoder;
    std::map<int, std::string> vocabulary;

    ParaformerModels(ml::MLModel preprocessor, ml::MLModel encoder, ml::MLModel cifAlphas, ml::MLModel decoder,
                     std::map<int, std::string> vocabulary)
        : preprocessor(std::move(preprocessor)), encoder(std::move(encoder)), cifAlphas(std::move(cifAlphas)),
          decoder(std::move(decoder)), vocabulary(std::move(vocabulary)) {}

    // <models root>/paraformer-large-zh.
    static std::filesystem::path repositoryDirectory();
    static std::set<std::string> requiredFiles(ParaformerPrecision precision);

    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);
    // Fetches the repository unless the precision's files are present
    // (`force`: deletes the folder first). Returns the repository folder.
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          DownloadProgressHandler progressHandler = nullptr);
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);
    // Makes the files present and loads them, with one purge-and-retry.
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                            DownloadProgressHandler progressHandler = nullptr);
};

}  // namespace zuruduve
