/*
 * Loads the option classifier and runs one prediction for each request. Both ways of loading end
 * in the constructor, which checks the model's interface before a manager can exist. Scoring
 * encodes the request, passes three arrays to the model, reads two outputs back and leaves their
 * checking and the choice of an option to CuaS1FormsOutput. Scoring keeps its working data in
 * local variables, so nothing carries over from one request to the next.
 */
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsManager.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "platform/system/CancellationToken.hpp"
#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsError.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsInput.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsOutput.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsPackage.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {
namespace fs = std::filesystem;
namespace {

using ml::MLMultiArrayDataType;

bool hasArray(const ml::MLFeatureDescription* feature, MLMultiArrayDataType type,
              const std::vector<std::int64_t>& shape) {
    // The pointer tests come first, so a null feature or a missing constraint counts as a mismatch
    // and is not dereferenced.
    return feature && feature->type == ml::MLFeatureType::multiArray && feature->multiArrayConstraint &&
           feature->multiArrayConstraint->dataType == type && feature->multiArrayConstraint->shape == shape;
}

ml::MLMultiArray makeArray(const std::vector<std::int32_t>& values, std::vector<std::int64_t> shape) {
    ml::MLMultiArray array(std::move(shape), MLMultiArrayDataType::Int32);
    // Copies as many elements as the vector holds without comparing against the shape, so the
    // shape's product must equal the vector's size: 1 x 32 x 96 needs 3072 values.
    std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(std::int32_t));
    return array;
}

}  // namespace

CuaS1FormsManager::CuaS1FormsManager(ml::MLModel model) : model_(std::move(model)) {
    // The member is already initialised here, so the check reads the stored model, and a throw
    // leaves no manager behind.
    validateModel(model_.modelDescription());
}

fs::path CuaS1FormsManager::defaultCacheDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

void CuaS1FormsManager::validateModel(const ml::MLModelDescription& description) {
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> inputs = {
        {"context_ids", {1, contextByteLimit}},
        {"option_ids", {1, maximumOptions, optionByteLimit}},
        {"option_mask", {1, maximumOptions}},
    };
    std::set<std::string> names;
    for (const auto& input : description.inputs) names.insert(input.name);
    // The count is compared as well as the set, because a set folds duplicates and would hide a
    // repeated input name. The match is exact since score supplies these three inputs and no
    // others.
    if (description.inputs.size() != inputs.size() || names != std::set<std::string>{"context_ids", "option_ids", "option_mask"})
        throw CuaS1FormsError::invalidModel("Unexpected input names");
    for (const auto& [name, shape] : inputs)
        if (!hasArray(description.input(name), MLMultiArrayDataType::Int32, shape))
            throw CuaS1FormsError::invalidModel("Unexpected shape or type for " + name);
    // Outputs are looked up by name without counting them, so a model with further outputs is
    // still accepted.
    for (const std::string name : {"logits", "probabilities"})
        if (!hasArray(description.output(name), MLMultiArrayDataType::Float32, {1, maximumOptions}))
            throw CuaS1FormsError::invalidModel("Unexpected shape or type for " + name);
}

CuaS1FormsManager CuaS1FormsManager::load(const std::optional<fs::path>& cacheDirectory, ml::MLComputeUnits computeUnits,
                                          DownloadProgressHandler progressHandler) {
    const fs::path directory = cacheDirectory.value_or(defaultCacheDirectory());
    const std::string name = ModelNames::CuaS1Forms::modelFile;
    auto models = ModelHub::loadModels(Repo::cuaS1Forms, {name}, directory, computeUnits, std::nullopt,
                                       DownloadConfig::defaultConfig(), std::move(progressHandler));
    const auto it = models.find(name);
    if (it == models.end()) throw CuaS1FormsError::invalidModel("Downloaded model is missing " + name);
    return CuaS1FormsManager(it->second);
}

CuaS1FormsManager CuaS1FormsManager::loadFrom(const std::string& location, ml::MLComputeUnits computeUnits) {
    std::string path = location;
    constexpr std::string_view fileScheme = "file://";
    // With a path shorter than the scheme, compare looks at the characters there are and reports a
    // difference, so no length test is needed.
    if (path.compare(0, fileScheme.size(), fileScheme) == 0) {
        path.erase(0, fileScheme.size());
    } else {
        // Any other "<scheme>://" names something that is not a local file.
        const auto colon = path.find("://");
        if (colon != std::string::npos && colon > 0 &&
            std::all_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            }))
            throw CuaS1FormsError::invalidModel("A local file URL is required");
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes had to go first: "a.mlpackage/" has an empty file name and so no extension
    // to test below.
    const fs::path url(path);
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const auto extension = url.extension();
    // A compiled model is loaded where it lies, without staging or scratch folders.
    if (extension == ".mlmodelc") return CuaS1FormsManager(ml::MLModel::load(url, configuration));
    if (extension != ".mlpackage") throw CuaS1FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");

    const auto package = CuaS1FormsPackage::prepare(url);
    // Removes a staging copy on every way out, exceptions included. It refers to package, so it
    // must be declared after it and is destroyed before it.
    struct Cleanup {
        const CuaS1FormsPackage& package;
        ~Cleanup() { package.cleanup(); }
    } cleanup{package};
    // The compiled copy lives only until the model is loaded.
    const fs::path scratch = CuaS1FormsPackage::makePrivateDirectory();
    // Declared after cleanup and so run before it: the scratch folder goes first, then the staging
    // copy. The error code keeps a failed removal from throwing out of the destructor.
    struct Remove {
        const fs::path& folder;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove{scratch};
    // The manager is built before the two guards run, so both folders still exist while the model
    // loads. The stem gives the compiled copy its name: "Forms.mlpackage" becomes "Forms.mlmodelc"
    // in the scratch folder.
    return CuaS1FormsManager(
        WholeClipModelFiles::loadCompiledCopy(package.url, scratch / url.stem().concat(".mlmodelc"), configuration));
}

std::vector<float> CuaS1FormsManager::readOutput(const std::string& name, const ml::MLFeatureProvider& outputs) {
    const auto value = outputs.featureValue(name);
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    const std::int64_t shape[] = {1, maximumOptions};
    // Checked at every scoring because the interface check covers only what the model declares,
    // not the array it hands back. An absent value and one that is no array both end here as an
    // empty optional.
    if (!array || array->dataType() != MLMultiArrayDataType::Float32 || !(array->shape().size() == 2 && array->hasShape(shape, 2)))
        throw CuaS1FormsError::invalidOutput(name + " must be float32 [1, 32]");
    std::vector<float> values(maximumOptions);
    for (std::int64_t i = 0; i < maximumOptions; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array->value(i));
    return values;
}

CuaS1FormsResult CuaS1FormsManager::score(std::string_view context, const std::vector<std::string>& options) const {
    // Comes before the encoding and the prediction, so a task that is already cancelled does no
    // work.
    platform::system::checkCancellation();
    // Bad requests throw here, before the model runs. From here on there are 2 to 32 options, so
    // the cast of the count to int below is exact.
    const CuaS1FormsInput input(context, options);
    const auto outputs = model_.prediction(ml::MLDictionaryFeatureProvider({
        {"context_ids", makeArray(input.contextIds, {1, contextByteLimit})},
        {"option_ids", makeArray(input.optionIds, {1, maximumOptions, optionByteLimit})},
        {"option_mask", makeArray(input.optionMask, {1, maximumOptions})},
    }));
    const auto logits = readOutput("logits", outputs);
    const auto probabilities = readOutput("probabilities", outputs);
    // Passing the real option count lets the padded slots be checked and then dropped.
    CuaS1FormsOutput output(logits, probabilities, static_cast<int>(options.size()));
    CuaS1FormsResult result;
    result.selectedIndex = output.selectedIndex;
    // The index is within range because the choice is made among the real options only. The text
    // comes from the caller's list, not from the encoded bytes.
    result.selectedOption = options[static_cast<std::size_t>(output.selectedIndex)];
    result.probabilities = std::move(output.probabilities);
    result.rawProbabilities = std::move(output.rawProbabilities);
    result.logits = std::move(output.logits);
    result.contextWasTruncated = input.contextWasTruncated;
    result.truncatedOptionIndices = input.truncatedOptionIndices;
    return result;
}

}  // namespace zuruduve
