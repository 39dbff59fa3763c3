/*
 * Loads a recogniser model set from files already on disk. prepare asks the library for the file
 * names that belong to the chosen version and encoder precision, resolves them against the folder,
 * reads the vocabulary, and only then opens the four models with one shared configuration.
 */
#include "programs/lumenhall-voice/RecogniserModels.hpp"

#include <optional>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/ParakeetEncoderPrecision.hpp"

namespace lumenhall::RecogniserModels {

namespace fs = std::filesystem;
using zuruduve::AsrModels;
using zuruduve::AsrModelVersion;

namespace {

constexpr AsrModelVersion version = AsrModelVersion::ultra;

fs::path existing(const fs::path& folder, const std::string& name) {
    fs::path location = folder / name;
    // With an error code exists does not throw: a path whose status cannot be read gives false and
    // is reported as not found.
    std::error_code ec;
    if (!fs::exists(location, ec)) throw zuruduve::AsrModelsError::modelNotFound(name, location);
    return location;
}

}  // namespace

AsrModels prepare(const fs::path& folder, const zuruduve::DownloadProgressHandler&) {
    const auto names = AsrModels::getModelFileNames(version, zuruduve::ParakeetEncoderPrecision::int8);
    // What the library loads with when no configuration is given.
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;

    // Every file is looked for before any model is opened, so a missing one
    // is reported at once.
    const fs::path encoder = existing(folder, names.encoder);
    const fs::path preprocessor = existing(folder, zuruduve::ModelNames::ASR::preprocessorFile);
    const fs::path decoder = existing(folder, names.decoder);
    const fs::path joint = existing(folder, names.joint);
    auto vocabulary = AsrModels::parseVocabulary(folder / names.vocabulary);

    // All four models have the same type, so the compiler would not notice two of them swapped:
    // encoder, preprocessor, decoder, joint.
    return AsrModels(ml::MLModel::load(encoder, configuration), ml::MLModel::load(preprocessor, configuration),
                     ml::MLModel::load(decoder, configuration), ml::MLModel::load(joint, configuration), std::nullopt,
                     configuration, std::move(vocabulary), version);
}

}  // namespace lumenhall::RecogniserModels
