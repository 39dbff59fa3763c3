#pragma once
// The Canary 1B v2 model set of one weight precision: preprocessor, encoder,
// decoder, projection and the vocabulary, with where they live, how they are
// fetched and how they are loaded. A failed load never deletes or fetches
// anything: only a forced download replaces the files.
#include <filesystem>
#include <set>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/ASR/Canary/CanaryPrecision.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

struct CanaryModels {
    ml::MLModel preprocessor;
    ml::MLModel encoder;
    ml::MLModel decoder;
    ml::MLModel projection;
    Tokenizer tokenizer;

    CanaryModels(ml::MLModel preprocessor, ml::MLModel encoder, ml::MLModel decoder, ml::MLModel projection,
                 Tokenizer tokenizer)
        : preprocessor(std::move(preprocessor)),
          encoder(std::move(encoder)),
          decoder(std::move(decoder)),
          projection(std::move(projection)),
          tokenizer(std::move(tokenizer)) {}

    // <models root>/canary-1b-v2.
    static std::filesystem::path repositoryDirectory();
    // Compute units of the precision's encoder and decoder: CPU only for
    // int8, CPU and Neural Engine otherwise.
    static ml::MLComputeUnits encoderDecoderComputeUnits(CanaryPrecision precision);

    // Every file of the precision's set exists in `folder` (sizes and
    // contents are not checked).
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);
    // Returns the repository folder after making the precision's files
    // present: with `force` the folder is deleted and fetched again, without
    // it nothing is fetched when every file exists.
    static std::filesystem::path download(CanaryPrecision precision = CanaryPrecision::int4, bool force = false,
                                          DownloadProgressHandler progressHandler = nullptr);
    // Loads the preprocessor, the encoder, the decoder, the projection and
    // then "vocab.json" from `folder`; the first failure is thrown.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision = CanaryPrecision::int4);
    static CanaryModels downloadAndLoad(CanaryPrecision precision = CanaryPrecision::int4,
                                        DownloadProgressHandler progressHandler = nullptr);
};

}  // namespace zuruduve
