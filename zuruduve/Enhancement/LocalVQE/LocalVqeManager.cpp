/*
 * Obtains a model in one of three ways and runs whole signals through it. The file overload of
 * process decodes and aligns its inputs, the microphone-only overload supplies silence, and both
 * end in the two-signal overload, which feeds a temporary stream and then flushes it. No clip
 * state stays in the manager between calls.
 */
#include "zuruduve/Enhancement/LocalVQE/LocalVqeManager.hpp"

#include <chrono>
#include <cstdio>

#include "platform/system/Paths.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeError.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"

namespace zuruduve {

LocalVqeManager::LocalVqeManager(LocalVqeConfig config, DownloadProgressHandler progressHandler) : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    const std::string bundle = config_.modelFile();
    auto models = ModelHub::loadModels(Repo::localVqe, {bundle}, defaultBaseDirectory() / "Models",
                                       config_.computeUnits, config_.variantKey(), DownloadConfig::defaultConfig(),
                                       std::move(progressHandler));
    auto it = models.find(bundle);
    // The result is keyed by bundle name, so a missing entry is reported here rather than
    // surfacing later as an uninitialized model.
    if (it == models.end()) throw LocalVqeError::modelLoadingFailed(bundle + " missing after download");
    model_ = std::move(it->second);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", elapsed);
    logger_.info("LocalVQE " + config_.variant.rawValue() + "/" + config_.chunk.rawValue() + " loaded in " + seconds +
                 "s");
}

LocalVqeManager::LocalVqeManager(LocalVqeConfig config, const std::filesystem::path& modelDirectory)
    : config_(config) {
    const auto path = modelDirectory / config_.modelFile();
    ml::MLModelConfiguration modelConfig;
    modelConfig.computeUnits = config_.computeUnits;
    try {
        model_ = ml::MLModel::load(path, modelConfig);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        throw LocalVqeError::modelLoadingFailed(path.string() + ": " + e.what());
    }
}

LocalVqeManager::LocalVqeManager(LocalVqeConfig config, ml::MLModel model)
    : config_(config), model_(std::move(model)) {}

std::filesystem::path LocalVqeManager::defaultBaseDirectory() {
    return platform::system::applicationSupportDirectory() / "Zuruduve";
}

// Lets process and makeStream fail with notInitialized instead of dereferencing an empty optional.
const ml::MLModel& LocalVqeManager::requireModel() const {
    if (!model_) throw LocalVqeError::notInitialized();
    return *model_;
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic, std::span<const float> reference) const {
    LocalVqeStream stream(requireModel(), config_.chunk.samplesPerCall());
    auto out = stream.enhance(mic, reference);
    // The stream holds back its delay and any incomplete call, so the flush is needed to reach the
    // full length. With 4096 samples per call and a delay of 256, 5000 samples give 3840 from
    // enhance and 1160 from flush.
    const auto tail = stream.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic) const {
    // A reference of equal length is required, because enhance rejects signals whose sizes differ.
    const std::vector<float> silence(mic.size(), 0.0f);
    return process(mic, silence);
}

std::vector<float> LocalVqeManager::process(const std::filesystem::path& micURL,
                                            const std::optional<std::filesystem::path>& referenceURL) const {
    const auto mic = audioConverter_.resampleAudioFile(micURL);
    std::vector<float> reference;
    if (referenceURL) reference = audioConverter_.resampleAudioFile(*referenceURL);
    // Without this, two recordings of different length would end in lengthMismatch; with no
    // reference file the empty vector grows into silence.
    reference.resize(mic.size(), 0.0f);
    return process(mic, reference);
}

std::unique_ptr<LocalVqeStream> LocalVqeManager::makeStream() const {
    return std::make_unique<LocalVqeStream>(requireModel(), config_.chunk.samplesPerCall());
}

}  // namespace zuruduve
