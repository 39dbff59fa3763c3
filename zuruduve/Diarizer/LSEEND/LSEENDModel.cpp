/*
 * Finds or downloads a compiled model, loads it together with its validated metadata, and runs
 * single steps that return speaker probabilities. A step first lets the runtime write straight
 * into the tensors owned by the LSEENDInput. If the runtime refuses those backings before it has
 * ever accepted them, the state is restored and this and all later steps run without backings,
 * copying the new state over afterwards. backingsAccepted_ and backingsRefused_ carry that
 * decision from call to call, and predict() reads and changes them under lock_.
 */
#include "zuruduve/Diarizer/LSEEND/LSEENDModel.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/system/CancellationToken.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"
#include "zuruduve/Shared/ANEMemoryUtils.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {
namespace fs = std::filesystem;
namespace {

ml::MLModel loadModel(const fs::path& url, ml::MLComputeUnits units) {
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return ml::MLModel::load(url, configuration);
}

// A missing entry and a value out of range throw LSEENDError, while malformed JSON throws the
// library's exception. isContentError() recognises both kinds, so neither leads to a new download.
LSEENDMetadata readMetadata(const ml::MLModel& model) {
    const auto& metadata = model.modelDescription().metadata;
    const auto it = metadata.find("config");
    if (it == metadata.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    LSEENDMetadata decoded = LSEENDMetadata::decode(it->second);
    // Checked before anything is sized from these values.
    decoded.validate();
    return decoded;
}

// Strides of 160, 16 and 1 come out as "[160, 16, 1]", an empty list as "[]".
std::string strideList(const std::vector<std::int64_t>& strides) {
    std::string out = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) out += (i ? ", " : "") + std::to_string(strides[i]);
    return out + "]";
}

// Failures that describe the model's content rather than its files: another
// download of the same files cannot mend them.
bool isContentError(const std::exception_ptr& error) {
    // An exception_ptr can't be inspected directly, so it is thrown again here and sorted by the
    // handler that catches it.
    try {
        std::rethrow_exception(error);
    } catch (const LSEENDError&) {
        return true;
    } catch (const nlohmann::json::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

const AppLogger& LSEENDModel::logger() {
    static const AppLogger log("LS-EEND Model");
    return log;
}

// Members are initialised in the order the class declares them, so model_ has to be declared
// before metadata_, which is read from it.
LSEENDModel::LSEENDModel(const fs::path& modelURL, ml::MLComputeUnits computeUnits)
    : model_(loadModel(modelURL, computeUnits)), metadata_(readMetadata(model_)) {}

// Makes at most two load attempts. The second follows only when the first failed for a reason
// other than the model's content and the purge reported true; an error from the second attempt
// goes to the caller.
std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              ml::MLComputeUnits computeUnits,
                                                              DownloadProgressHandler /*progressHandler*/) {
    const fs::path base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    fs::create_directories(base);
    const Repo repo = variant.repo();
    const fs::path repoFolder = base / repo.folderName();
    const std::string fileName = variant.fileName(stepSize);
    const std::string repoPath = repo.subPath() ? *repo.subPath() + "/" + fileName : fileName;
    const fs::path modelFolder = repoFolder / repoPath;
    // Judged and purged as one model: other step sizes beside it stay.
    const fs::path stepFolder = modelFolder.parent_path();
    // Only the last path component, because stepFolder is already its parent.
    const ModelHub::Names required{modelFolder.filename().string()};

    // Runs before each load attempt and downloads nothing when the files are complete. The check
    // is repeated after a download so that a partial result ends in a clear error, not in a failed
    // load.
    auto ensurePresent = [&] {
        // An interrupted download leaves a folder that is there but not whole.
        if (!ModelCache::incompleteFiles(stepFolder, required).empty()) {
            logger().info("Models not found in cache at " + modelFolder.string() + "; downloading " + repoPath +
                          "\u2026");
            ModelHub::downloadSubdirectory(repo, repoPath, repoFolder, DownloadConfig::defaultConfig(), nullptr,
                                           nullptr, std::nullopt);
        }
        if (!ModelCache::incompleteFiles(stepFolder, required).empty())
            throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                    modelFolder.string() + ". " + "Expected HF path: " + repoPath);
    };

    ensurePresent();
    try {
        platform::system::checkCancellation();
        return std::make_shared<LSEENDModel>(modelFolder, computeUnits);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // The order matters: for a content error the purge is not even called, and the cached
        // files stay. The bare throw passes on the original exception.
        if (isContentError(error) || !ModelHub::purgeAfterFailedLoad(repo, stepFolder, required, error)) throw;
    }
    // Reached only after a purge, so the files are normally fetched again here.
    ensurePresent();
    platform::system::checkCancellation();
    return std::make_shared<LSEENDModel>(modelFolder, computeUnits);
}

// Runs the step with default options, so the outputs arrive in the result instead of the input's
// tensors. All six state outputs are then copied, not just those listed as unbacked, and the
// result stays with the caller, who still needs "probs" from it.
void LSEENDModel::runUnbacked(LSEENDInput& input, ml::MLDictionaryFeatureProvider& result) const {
    result = model_.prediction(input, ml::MLPredictionOptions{});
    const LSEENDState& state = input.state();
    const std::pair<std::string, ml::MLMultiArray> outputs[] = {
        {"enc_kv_new", state.encRetKv},         {"enc_scale_new", state.encRetScale},
        {"enc_conv_cache_new", state.encConvCache}, {"cnn_window_new", state.cnnWindow},
        {"dec_kv_new", state.decRetKv},         {"dec_scale_new", state.decRetScale}};
    copyStateOutputs(result, outputs);
}

void LSEENDModel::copyStateOutputs(const ml::MLDictionaryFeatureProvider& result,
                                   std::span<const std::pair<std::string, ml::MLMultiArray>> outputs) {
    // Every output is checked before the state changes.
    for (const auto& [name, tensor] : outputs) {
        const auto out = result.multiArray(name);
        if (!out || out->shape() != tensor.shape())
            throw LSEENDError::inferenceFailed("Missing or misshapen " + name + " output");
    }
    // The first loop has shown that each output exists, so the dereference holds. Shapes are equal
    // but row padding may differ, which rules out a plain memcpy of the whole tensor.
    for (const auto& [name, tensor] : outputs) ANEMemoryUtils::strideAwareCopy(*result.multiArray(name), tensor);
}

// Advances the input's recurrent state by one step and returns the probabilities after the warm-up
// frames, row by row without padding: frame f, speaker s is at f * maxSpeakers + s. The input must
// have been filled with loadInputs() first.
std::vector<float> LSEENDModel::predict(LSEENDInput& input) {
    std::lock_guard g(lock_);
    ml::MLDictionaryFeatureProvider unbacked;
    // Backings only in the types the model declares: a valid model takes them.
    input.matchOutputs(model_.modelDescription());
    bool probsBacked = false;
    if (!backingsRefused_) {
        // Until the backings have been taken once, a refusal may come after
        // some state outputs were already written: the state is kept aside.
        std::optional<LSEENDState> before;
        // The copy is paid for only until the first success; from then on a failed prediction is
        // passed to the caller.
        if (!backingsAccepted_) before = input.state().copy();
        try {
            unbacked = model_.prediction(input, input.predictionOptions());
            // Outputs left without a backing because of their type are not yet in the state and
            // must be copied before the next step.
            copyStateOutputs(unbacked, input.unbackedStateOutputs());
            probsBacked = input.probsBacked();
            backingsAccepted_ = true;
        } catch (const ml::MLModelError& e) {
            // The runtime refuses a backing of another element type or shape this way.
            if (e.kind() != ml::MLModelError::Kind::predictionFailed || !before) throw;
            logger().warning(std::string("Output backings rejected (") + e.what() + "); running without them");
            // Written back into the existing tensors, so the repeated step starts from the state
            // this call began with and the bindings remain valid.
            before->copy(input.state());
            backingsRefused_ = true;
        }
    }
    // Not an else branch: a refusal just above must still produce this call's result.
    if (backingsRefused_) runUnbacked(input, unbacked);

    const std::int64_t speakers = metadata_.maxSpeakers();
    const std::int64_t warm = std::max<std::int64_t>(0, input.warmupFrames());
    // With a chunk of 10 frames and 3 of warm-up, 7 frames are returned. A warm-up covering the
    // whole chunk gives an empty result, although the state has already advanced.
    const std::int64_t n = metadata_.chunkSize() - warm;
    if (n < 1 || speakers < 1) return {};
    const auto produced = probsBacked ? std::nullopt : unbacked.multiArray("probs");
    if (!probsBacked && !produced) throw LSEENDError::inferenceFailed("Missing probs output");
    const ml::MLMultiArray& probs = produced ? *produced : input.outputProbs();
    const auto& strides = probs.strides();
    if (strides.empty() || strides.back() != 1)
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                           strideList(strides) + ".");
    // Rows may be padded: 10 speakers can sit in rows 16 floats apart, so the distance comes from
    // the strides, not from the speaker count.
    const std::int64_t rowStride = strides.size() >= 2 ? strides[1] : speakers;
    const auto& shape = probs.shape();
    // Only the Float32 path reads raw memory, so only it needs the byte check below. With 3
    // warm-up frames, 7 returned, a row stride of 16 and 10 speakers, it needs (3 + 7 - 1) * 16 +
    // 10 = 154 floats; padding after the last row isn't required.
    const bool isFloat32 = probs.dataType() == ml::MLMultiArrayDataType::Float32;
    // A backing of another shape cannot hold the rows asked for.
    if (shape.size() != 3 || shape[1] < metadata_.chunkSize() || shape[2] < speakers || rowStride < speakers ||
        (isFloat32 &&
         static_cast<std::size_t>((warm + n - 1) * rowStride + speakers) * sizeof(float) > probs.byteCount()))
        throw LSEENDError::inferenceFailed("Probs backing does not match the model's output shape");
    std::vector<float> out(static_cast<std::size_t>(n * speakers));
    // The index here is built from shape[2], whereas the raw pointer further down steps by
    // rowStride.
    if (!isFloat32) {
        // Float16 (or wider) outputs, converted element by element.
        for (std::int64_t f = 0; f < n; ++f)
            for (std::int64_t s = 0; s < speakers; ++s)
                out[static_cast<std::size_t>(f * speakers + s)] =
                    static_cast<float>(probs[(warm + f) * shape[2] + s]);
        return out;
    }
    const float* src = static_cast<const float*>(probs.dataPointer()) + warm * rowStride;
    // Copied one row at a time to drop the padding: with the numbers above, row 2 moves from
    // offset 32 to offset 20.
    for (std::int64_t f = 0; f < n; ++f)
        std::memcpy(out.data() + f * speakers, src + f * rowStride, static_cast<std::size_t>(speakers) * sizeof(float));
    return out;
}

}  // namespace zuruduve
