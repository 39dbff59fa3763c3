#pragma once
// Loads and keeps the Supertonic3 models: text encoder, duration predictor,
// vocoder and (dynamic variants) the vector estimator at load; fixed-length
// estimator buckets of 128, 256 and 512 frames on first use.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/ml/MLComputeUnits.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Config.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

namespace zuruduve {

class Supertonic3ModelStore {
public:
    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, ml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    Supertonic3Config config() const;
    void loadIfNeeded();

    ml::MLModel textEncoder() const;
    ml::MLModel durationPredictor() const;
    ml::MLModel vocoder() const;
    // The model and the frame count it takes (the length itself for a
    // dynamic model, the smallest fitting bucket otherwise).
    std::pair<ml::MLModel, std::int64_t> vectorEstimator(std::int64_t latentLength);
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    void unload();

    // Compute units of the vector estimator (and its buckets) for the variant.
    static ml::MLComputeUnits vectorEstimatorComputeUnits(const Supertonic3VectorEstimator& option,
                                                          ml::MLComputeUnits computeUnits);
    // tts.json larger than this is not a configuration.
    static constexpr std::uintmax_t maxConfigBytes = 1u << 20;

private:
    ml::MLModel loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                          const ml::MLModelConfiguration& config) const;
    ml::MLModel required(const std::optional<ml::MLModel>& model) const;

    AppLogger logger_{"Supertonic3ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const ml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;

    mutable std::mutex mutex_;        // guards the fields below
    std::mutex loadMutex_;            // one load sequence at a time
    std::mutex bucketMutex_;          // one bucket load at a time
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<ml::MLModel> textEncoderModel_;
    std::optional<ml::MLModel> durationPredictorModel_;
    std::optional<ml::MLModel> vocoderModel_;
    std::optional<ml::MLModel> vectorEstimatorModel_;
    std::map<std::int64_t, ml::MLModel> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults();
};

}  // namespace zuruduve
