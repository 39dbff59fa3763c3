#include "zuruduve/Diarizer/LSEEND/LSEENDModel.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/system/CancellationToken.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"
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

LSEENDMetadata readMetadata(const ml::MLModel& model) {
    const auto& metadata = model.modelDescription().metadata;
    const auto it = metadata.find("config");
    if (it == metadata.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    LSEENDMetadata decoded = LSEENDMetadata::decode(it->second);
    decoded.validate();
    return decoded;
}

std::string strideList(const std::vector<std::int64_t>& strides) {
    std::string out = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) out += (i ? ", " : "") + std::to_string(strides[i]);
    return out + "]";
}

// Failures that describe the model's content rather than its files: another
// download of the same files cannot mend them.
bool isContentError(const std::exception_ptr& error) {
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

LSEENDModel::LSEENDModel(const fs::path& modelURL, ml::MLComputeUnits computeUnits)
    : model_(loadModel(modelURL, computeUnits)), metadata_(readMetadata(model_)) {}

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
    const ModelHub::Names required{modelFolder.filename().string()};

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
        if (isContentError(error) || !ModelHub::purgeAfterFailedLoad(repo, stepFolder, required, error)) throw;
    }
    ensurePresent();
    platform::system::checkCancellation();
    return std::make_shared<LSEENDModel>(modelFolder, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) {
    std::lock_guard g(lock_);
    (void)model_.prediction(input, input.predictionOptions());
    const std::int64_t speakers = metadata_.maxSpeakers();
    const std::int64_t warm = std::max<std::int64_t>(0, input.warmupFrames());
    const std::int64_t n = metadata_.chunkSize() - warm;
    if (n < 1 || speakers < 1) return {};
    const ml::MLMultiArray& probs = input.outputProbs();
    const auto& strides = probs.strides();
    if (strides.empty() || strides.back() != 1)
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                           strideList(strides) + ".");
    const std::int64_t rowStride = strides.size() >= 2 ? strides[1] : speakers;
    const auto& shape = probs.shape();
    // A backing of another shape cannot hold the rows asked for.
    if (probs.dataType() != ml::MLMultiArrayDataType::Float32 || shape.size() != 3 ||
        shape[1] < metadata_.chunkSize() || shape[2] < speakers || rowStride < speakers ||
        static_cast<std::size_t>((warm + n - 1) * rowStride + speakers) * sizeof(float) > probs.byteCount())
        throw LSEENDError::inferenceFailed("Probs backing does not match the model's output shape");
    std::vector<float> out(static_cast<std::size_t>(n * speakers));
    const float* src = static_cast<const float*>(probs.dataPointer()) + warm * rowStride;
    for (std::int64_t f = 0; f < n; ++f)
        std::memcpy(out.data() + f * speakers, src + f * rowStride, static_cast<std::size_t>(speakers) * sizeof(float));
    return out;
}

}  // namespace zuruduve
