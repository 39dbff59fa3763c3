#pragma once
// The byte-level option classifier (DIR-I1-ZIVUZ): given a context and 2 to
// 32 option texts, one fixed-shape model gives every option a probability.
// The model's interface is checked when a manager is made and its outputs at
// every scoring. A manager's model never changes, so scorings may run from
// several threads at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsResult.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class CuaS1FormsManager {
public:
    static constexpr int contextByteLimit = 224;
    static constexpr int optionByteLimit = 96;
    static constexpr int maximumOptions = 32;

    // Throws CuaS1FormsError::invalidModel when the interface differs.
    explicit CuaS1FormsManager(ml::MLModel model);

    // Downloads the model when needed (with the hub's one delete-and-fetch
    // recovery) into <cacheDirectory>/dir-i1-zivuz and loads it.
    static CuaS1FormsManager load(const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                  ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all,
                                  DownloadProgressHandler progressHandler = nullptr);
    // A local ".mlpackage" (compiled in a private scratch folder, which goes
    // again) or ".mlmodelc": a path or a "file://" URL.
    static CuaS1FormsManager loadFrom(const std::string& location,
                                      ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all);

    // Throws the cancellation error first when the current task is
    // cancelled, then CuaS1FormsError for a bad request or bad outputs.
    CuaS1FormsResult score(std::string_view context, const std::vector<std::string>& options) const;

    // Exactly the inputs "context_ids" Int32 [1, 224], "option_ids" Int32
    // [1, 32, 96] and "option_mask" Int32 [1, 32], and among the outputs
    // "logits" and "probabilities" Float32 [1, 32].
    static void validateModel(const ml::MLModelDescription& description);
    // The 32 values of an output that is Float32 [1, 32].
    static std::vector<float> readOutput(const std::string& name, const ml::MLFeatureProvider& outputs);
    // <application support>/Zuruduve/Models.
    static std::filesystem::path defaultCacheDirectory();

private:
    ml::MLModel model_;
};

}  // namespace zuruduve
