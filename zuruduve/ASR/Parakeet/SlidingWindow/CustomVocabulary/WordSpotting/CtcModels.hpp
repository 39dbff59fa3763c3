#pragma once
// The CTC acoustic model set of custom-vocabulary boosting: a mel front end
// ("MelSpectrogram.mlmodelc"), an encoder with a CTC head
// ("AudioEncoder.mlmodelc") and the vocabulary naming the CTC classes
// ("vocab.json"). Copies share the two loaded models.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.hpp"

namespace zuruduve {

struct CtcModels {
    ml::MLModel melSpectrogram;
    ml::MLModel encoder;
    ml::MLModelConfiguration configuration;
    // Token id to piece; its size is the id of the CTC blank class.
    std::map<int, std::string> vocabulary;
    CtcModelVariant variant;

    CtcModels(ml::MLModel melSpectrogram, ml::MLModel encoder, ml::MLModelConfiguration configuration,
              std::map<int, std::string> vocabulary, CtcModelVariant variant)
        : melSpectrogram(std::move(melSpectrogram)),
          encoder(std::move(encoder)),
          configuration(std::move(configuration)),
          vocabulary(std::move(vocabulary)),
          variant(variant) {}

    // <application support>/Zuruduve/Models/<the variant's folder>.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // cpuAndNeuralEngine with low-precision GPU accumulation allowed.
    static ml::MLModelConfiguration defaultConfiguration();
    // Both compiled models and vocab.json directly inside `folder`.
    static bool modelsExist(const std::filesystem::path& folder);

    // Makes the folder complete (fetching through the model hub when a file
    // is missing, or always with `force`) and checks that both models load.
    // Returns the folder: `to`, or the default folder.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                          bool force = false);
    // Loads both models through the model hub's loader (with its recovery)
    // from <parent of folder>/<variant folder>, the vocabulary from `folder`.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to, CtcModelVariant variant);
    // Loads the two compiled models straight from `folder`, without the hub.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);

private:
    static std::map<int, std::string> loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace zuruduve
