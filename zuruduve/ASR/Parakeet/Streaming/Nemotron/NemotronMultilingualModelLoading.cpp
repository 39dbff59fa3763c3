/*
 * Turns model packages into loaded models and fills a stream's state with them. A package is
 * compiled into a new private folder, loaded from there, and the folder is removed whether or not
 * the load succeeds. The config ids have to pass the 32-bit check before install, which narrows
 * them with plain casts. Stream buffers come after install, since they are sized and configured
 * from the models and config it stores.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelLoading.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <system_error>

#include "platform/ml/package/PackageCompiler.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkEngine.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using L = NemotronMultilingualModelLoading;

namespace {

// Shared by the code that creates private folders and the code that deletes them: a folder is
// recognised by this prefix, so both must use the same one.
constexpr const char* privatePrefix = "zuruduve-compiled-";
constexpr std::int64_t projectedWidth = 640;

// Turns a failed allocation into an empty optional, as these arrays only save allocations.
// Cancellation is caught first and passed on, so it is not mistaken for such a failure.
std::optional<ml::MLMultiArray> tryArray(std::vector<std::int64_t> shape, ml::MLMultiArrayDataType type) {
    try {
        return ml::MLMultiArray(std::move(shape), type);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// A shape of [1, 8, 640] gives 8. No such input, no shape constraint, fewer than two dimensions or
// a width below 1 gives none.
std::optional<std::int64_t> L::batchedJointWidth(const ml::MLModel& batched) {
    for (const ml::MLFeatureDescription& input : batched.modelDescription().inputs) {
        if (input.name != "encoder_proj") continue;
        if (!input.multiArrayConstraint) return std::nullopt;
        const auto& shape = input.multiArrayConstraint->shape;
        if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
        return shape[1];
    }
    return std::nullopt;
}

bool L::encoderIsStateful(const ml::MLModel& encoder) {
    return NemotronMultilingualChunkEngine::modelStateOffered() && !encoder.modelDescription().states.empty();
}

// Guards the casts in install: a blank_idx of 2147483648 would not fit lastToken, so it throws
// here.
void L::requireThirtyTwoBitIds(const NemotronMultilingualStreamingConfig& config) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (config.blankIdx < lo || config.blankIdx > hi)
        throw ASRError::processingFailed("Invalid multilingual metadata.json value for blank_idx");
    if (config.defaultPromptId < lo || config.defaultPromptId > hi)
        throw ASRError::processingFailed("Invalid multilingual metadata.json value for default_prompt_id");
}

fs::path L::compileIntoPrivateFolder(const fs::path& package) {
    std::string pattern = (fs::temp_directory_path() / (std::string(privatePrefix) + "XXXXXX")).string();
    // mkdtemp makes the folder with mode 0700, so no other user can plant or swap files in it.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw fs::filesystem_error("cannot create a private folder for compiling", fs::path(pattern),
                                   std::error_code(errno, std::generic_category()));
    // Built only after mkdtemp, which overwrites the X characters in pattern with the name it
    // really made.
    const fs::path folder(pattern);
    // A path with a trailing slash has an empty filename, so its parent supplies the name: both
    // "a/m.mlpackage" and "a/m.mlpackage/" compile to "m.mlmodelc".
    fs::path name = package.filename().empty() ? package.parent_path().filename() : package.filename();
    const fs::path compiled = folder / (name.stem().string() + ".mlmodelc");
    try {
        ml::package::compilePackage(package, compiled);
    } catch (...) {
        // The caller gets no path when compiling fails, so the folder has to go here. With ec, a
        // failed removal does not replace the original exception.
        std::error_code ec;
        fs::remove_all(folder, ec);
        throw;
    }
    return compiled;
}

void L::removePrivateFolder(const fs::path& compiled) noexcept {
    std::error_code ec;
    const fs::path folder = compiled.parent_path();
    if (folder.parent_path() != fs::temp_directory_path(ec) || folder.filename().string().rfind(privatePrefix, 0) != 0)
        return;
    fs::remove_all(folder, ec);
}

ml::MLModel L::loadCompiledPrivately(const fs::path& package, const ml::MLModelConfiguration& configuration) {
    const fs::path compiled = compileIntoPrivateFolder(package);
    try {
        ml::MLModel model = ml::MLModel::load(compiled, configuration);
        removePrivateFolder(compiled);
        return model;
    } catch (...) {
        removePrivateFolder(compiled);
        throw;
    }
}

void L::install(NemotronMultilingualStreamState& s, const NemotronMultilingualStreamingConfig& config,
                const Models& models, std::optional<ml::MLState> encoderState, std::int64_t batchedK,
                std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer) {
    s.config = config;
    // The blank id stands for "no token yet", so the first decoder call of a stream is fed blank.
    s.lastToken = static_cast<std::int32_t>(config.blankIdx);
    s.currentPromptId = static_cast<std::int32_t>(config.defaultPromptId);
    s.melExtractor.emplace(config.melFeatures);
    s.prefetchMelExtractor.emplace(config.melFeatures);
    s.encoder = models.encoder;
    s.encoderState = std::move(encoderState);
    s.decoder = models.decoder;
    s.joint = models.joint;
    s.decoderJoint = models.decoderJoint;
    s.decoderJointArgmax = models.decoderJointArgmax;
    s.decoderJointNoEncProj = models.decoderJointNoEncProj;
    s.jointNoEncProjBatched = models.jointNoEncProjBatched;
    // Number of encoder frames the speculative decode scores per window; it has to match the width
    // of the batched joint installed above.
    s.jointNoEncProjBatchedK = batchedK;
    s.tokenizer = std::move(tokenizer);
}

// Call after install. Running it again after a new install renews the options, which belong to the
// individual models.
void L::prepareStreamBuffers(NemotronMultilingualStreamState& s) {
    using Manager = StreamingNemotronMultilingualAsrManager;
    s.encoderPredictionOptions = Manager::makePredictionOptions(s.encoder);
    s.decoderPredictionOptions = Manager::makePredictionOptions(s.decoder);
    s.jointPredictionOptions = Manager::makePredictionOptions(s.joint);
    s.decoderJointPredictionOptions = Manager::makePredictionOptions(s.decoderJoint);
    s.decoderJointArgmaxPredictionOptions = Manager::makePredictionOptions(s.decoderJointArgmax);
    s.decoderJointNoEncProjPredictionOptions = Manager::makePredictionOptions(s.decoderJointNoEncProj);
    s.jointNoEncProjBatchedPredictionOptions = Manager::makePredictionOptions(s.jointNoEncProjBatched);
    s.encoderStepBuf = tryArray({1, s.config.encoderDim, 1}, ml::MLMultiArrayDataType::Float32);
    s.encoderProjStepBuf = tryArray({1, 1, projectedWidth}, ml::MLMultiArrayDataType::Float32);
    // Unlike the two step buffers above, a failed allocation leaves the previous array in place.
    // With none at all, setDecoderInputs allocates one per step.
    if (auto token = tryArray({1, 1}, ml::MLMultiArrayDataType::Int32)) s.tokenInputBuf = std::move(token);
    if (auto length = tryArray({1}, ml::MLMultiArrayDataType::Int32)) {
        // Set once here, because setDecoderInputs hands this array on without writing to it: each
        // step feeds exactly one token.
        length->setValue(0, 1.0);
        s.tokenLenBuf = std::move(length);
    }
}

}  // namespace zuruduve
