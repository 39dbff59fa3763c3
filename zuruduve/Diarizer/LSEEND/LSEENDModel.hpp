#pragma once
// One compiled LS-EEND model with its metadata (the "config" JSON entry of
// the model's user-defined metadata). Loads from a local folder or fetches
// the folder from the model hub first, and runs one step over an
// LSEENDInput: the state tensors are advanced in place and the probability
// rows after the step's warm-up are copied out of the probability backing.
// The backings are offered in the types the model declares (outputs declared
// Float16 get a Float16 probability tensor, and their states are converted
// over); a model that still refuses them runs without them.
// Steps on one model are serialised by its lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDInput.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class AppLogger;

class LSEENDModel {
public:
    // Model load failures and metadata decoding errors pass on unchanged;
    // a missing or non-string "config" entry fails with initializationFailed,
    // and so do values that cannot size the model's buffers.
    explicit LSEENDModel(const std::filesystem::path& modelURL,
                         ml::MLComputeUnits computeUnits = ml::MLComputeUnits::cpuOnly);
    virtual ~LSEENDModel() = default;
    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    // The model of `variant` at `stepSize` under <cache>/<repository folder>/
    // <sub-path>/<file name> (default cache: the library's models folder),
    // downloaded when the folder is missing or incomplete. A load that fails
    // on damaged files purges the model folder and downloads it once more.
    // The progress handler is not called.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::defaultVariant,
        ModelNames::LSEEND::StepSize stepSize = ModelNames::LSEEND::defaultStep,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        ml::MLComputeUnits computeUnits = ml::MLComputeUnits::cpuOnly,
        DownloadProgressHandler progressHandler = nullptr);

    // One step; returns (chunkSize - warmupFrames) x maxSpeakers values,
    // frame-major, empty when no row is kept.
    virtual std::vector<float> predict(LSEENDInput& input);

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }
    const ml::MLModel& model() const noexcept { return model_; }

    static const AppLogger& logger();

private:
    // The step without output backings; the new states are copied (and
    // converted) into the input's state tensors.
    void runUnbacked(LSEENDInput& input, ml::MLDictionaryFeatureProvider& result) const;
    // Checks the new states of `result`, then copies them into their tensors.
    static void copyStateOutputs(const ml::MLDictionaryFeatureProvider& result,
                                 std::span<const std::pair<std::string, ml::MLMultiArray>> outputs);

    ml::MLModel model_;
    LSEENDMetadata metadata_;
    std::mutex lock_;
    // A model that refuses the backings once (a shape other than its
    // metadata's, say) runs its steps unbacked.
    bool backingsAccepted_ = false;
    bool backingsRefused_ = false;
};

}  // namespace zuruduve
