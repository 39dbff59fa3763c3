#include "zuruduve/VAD/VadManager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/Paths.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/Shared/SystemInfo.hpp"
#include "zuruduve/VAD/VadError.hpp"
#include "zuruduve/VAD/VadHysteresis.hpp"

namespace zuruduve {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Exact name first, then the first feature (in sorted name order) whose
// lower-cased name contains the lower-cased candidate.
std::optional<ml::MLMultiArray> featureValue(const ml::MLFeatureProvider& out,
                                             const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        if (auto v = out.featureValue(c))
            if (auto a = v->multiArrayValue()) return a;
    }
    auto lower = [](std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    const auto names = out.featureNames();  // a sorted set: the walk is deterministic
    for (const auto& c : candidates) {
        const auto needle = lower(c);
        for (const auto& name : names) {
            if (lower(name).find(needle) == std::string::npos) continue;
            if (auto v = out.featureValue(name))
                if (auto a = v->multiArrayValue()) return a;
            break;
        }
    }
    return std::nullopt;
}

std::vector<float> firstFloats(const ml::MLMultiArray& a, std::int64_t n, const char* what) {
    if (a.count() < n) throw VadError::modelProcessingFailed(std::string(what) + " output too small");
    auto all = a.toFloats();
    all.resize(static_cast<std::size_t>(n));
    return all;
}

}  // namespace

VadManager::VadManager(VadConfig config, ml::MLModel vadModel) : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       DownloadProgressHandler progressHandler)
    : config_(config) {
    loadModel(modelDirectory, progressHandler);
}

VadManager::VadManager(VadConfig config, DownloadProgressHandler progressHandler) : config_(config) {
    loadModel(defaultBaseDirectory(), progressHandler);
}

std::filesystem::path VadManager::defaultBaseDirectory() {
    return platform::system::applicationSupportDirectory() / "Zuruduve";
}

bool VadManager::isAvailable() const { return vadModel_.has_value(); }

void VadManager::loadModel(const std::filesystem::path& baseDirectory,
                           const DownloadProgressHandler& progressHandler) {
    const auto start = Clock::now();
    const auto modelsFolder = baseDirectory / "Models";
    const auto& hubLog = ModelHub::logger();
    SystemInfo::logOnce(hubLog);
    const std::string file = ModelNames::VAD::sileroVadFile;
    const DownloadConfig downloadConfig{1800, 1048576, 120, 4};
    ml::MLModelConfiguration modelConfig;
    modelConfig.computeUnits = config_.computeUnits;

    auto attempt = [&]() -> std::map<std::string, ml::MLModel> {
        ModelHub::download(Repo::vad, modelsFolder, std::nullopt, {}, downloadConfig, progressHandler);
        std::map<std::string, ml::MLModel> models;
        const auto path = modelsFolder / Repo(Repo::vad).folderName() / file;
        models.emplace(file, ml::MLModel::load(path, modelConfig));
        return models;
    };

    std::map<std::string, ml::MLModel> models;
    try {
        models = attempt();
    } catch (const std::exception& e) {
        const std::string d = e.what();
        if (ModelHub::offlineMode()) {
            hubLog.warning("Offline mode: load failed and re-download blocked. " + d);
            throw;
        }
        if (RetryPolicy::isCancellation(e)) {
            hubLog.info("Load cancelled; preserving model cache. " + d);
            throw;
        }
        if (RetryPolicy::isRetryable(e)) {
            hubLog.warning("Load failed with transient network error; preserving model cache for resume. " + d);
            throw;
        }
        hubLog.warning("First load failed: " + d);
        hubLog.info("Deleting cache and re-downloading\u2026");
        ModelCache::purgeCorruptedCache(modelsFolder / Repo(Repo::vad).folderName());
        models = attempt();  // a second failure passes through unchanged
    }

    auto it = models.find(file);
    if (it == models.end()) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = std::move(it->second);
    logger_.info("VAD model loaded successfully");
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(start));
    logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
}

VadResult VadManager::processChunk(const std::vector<float>& chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();
    const VadState state = inputState ? *inputState : VadState::initial();

    std::vector<float> fitted(chunk.begin(), chunk.begin() + std::min<std::size_t>(chunk.size(), chunkSize));
    fitted.resize(chunkSize, chunk.empty() ? 0.0f : fitted.back());
    std::vector<float> nextContext(fitted.end() - VadState::contextLength, fitted.end());

    auto out = runModel(fitted, state);
    VadResult r;
    r.probability = out.probability;
    r.isVoiceActive = out.probability >= config_.defaultThreshold;
    r.processingTime = secondsSince(start);
    r.outputState = VadState{std::move(out.hidden), std::move(out.cell), std::move(nextContext)};
    return r;
}

VadManager::ModelOutput VadManager::runModel(const std::vector<float>& chunk, const VadState& state) {
    std::optional<InputArrays> arrays;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        if (!pool_.empty()) {
            arrays = std::move(pool_.back());
            pool_.pop_back();
        }
    }
    struct GiveBack {
        VadManager& m;
        std::optional<InputArrays>& a;
        ~GiveBack() {
            if (!a) return;
            std::lock_guard<std::mutex> lock(m.poolMutex_);
            m.pool_.push_back(std::move(*a));
        }
    } giveBack{*this, arrays};

    try {
        if (!arrays)
            arrays = InputArrays{ml::MLMultiArray({1, modelInputLength}, ml::MLMultiArrayDataType::Float32),
                                 ml::MLMultiArray({1, stateLength}, ml::MLMultiArrayDataType::Float32),
                                 ml::MLMultiArray({1, stateLength}, ml::MLMultiArrayDataType::Float32)};
        auto fill = [](const ml::MLMultiArray& a, std::size_t offset, const std::vector<float>& v, std::size_t max) {
            auto* p = static_cast<float*>(a.dataPointer());
            std::memcpy(p + offset, v.data(), std::min(v.size(), max) * sizeof(float));
        };
        auto zero = [](const ml::MLMultiArray& a) {
            std::memset(a.dataPointer(), 0, static_cast<std::size_t>(a.count()) * sizeof(float));
        };
        zero(arrays->audio);
        fill(arrays->audio, 0, state.context, VadState::contextLength);
        fill(arrays->audio, VadState::contextLength, chunk, chunkSize);
        zero(arrays->hidden);
        fill(arrays->hidden, 0, state.hiddenState, stateLength);
        zero(arrays->cell);
        fill(arrays->cell, 0, state.cellState, stateLength);

        ml::MLDictionaryFeatureProvider input(
            {{"audio_input", arrays->audio}, {"hidden_state", arrays->hidden}, {"cell_state", arrays->cell}});
        auto prediction = vadModel_->prediction(input);

        auto vad = featureValue(prediction, {"vad_output"});
        if (!vad || vad->count() < 1) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        auto hidden = featureValue(prediction, {"new_hidden_state"});
        if (!hidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        auto cell = featureValue(prediction, {"new_cell_state"});
        if (!cell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        ModelOutput out;
        out.probability = static_cast<float>(vad->value(0));
        out.hidden = firstFloats(*hidden, stateLength, "hidden state");
        out.cell = firstFloats(*cell, stateLength, "cell state");
        return out;
    } catch (const CancellationError&) {
        throw;
    } catch (const VadError& e) {
        // Already ours: keep its text instead of prefixing it a second time.
        logger_.error(std::string("Model processing failed: ") + e.detail());
        throw;
    } catch (const std::exception& e) {
        logger_.error(std::string("Model processing failed: ") + e.what());
        throw VadError::modelProcessingFailed(e.what());
    }
}

std::vector<VadResult> VadManager::processAudioSamples(const std::vector<float>& samples) {
    std::vector<VadResult> results;
    VadState state = VadState::initial();
    for (std::size_t at = 0; at < samples.size(); at += chunkSize) {
        const std::size_t end = std::min(samples.size(), at + chunkSize);
        std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                 samples.begin() + static_cast<std::ptrdiff_t>(end));
        auto r = processChunk(chunk, state);
        state = r.outputState;
        results.push_back(std::move(r));
    }
    return results;
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
    AudioConverter converter(static_cast<double>(sampleRate), false);
    return processAudioSamples(converter.resampleAudioFile(audioFile));
}

VadStreamResult VadManager::processStreamingChunk(const std::vector<float>& chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    auto r = processChunk(chunk, state.modelState);
    return VadHysteresis::streamingStep(r.probability, static_cast<std::int64_t>(chunk.size()), state,
                                        std::move(r.outputState), config, config_.defaultThreshold, returnSeconds,
                                        timeResolution);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<float>& samples,
                                                  const VadSegmentationConfig& config) {
    auto results = processAudioSamples(samples);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) {
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& r : results) probabilities.push_back(r.probability);
    return VadHysteresis::segments(probabilities, totalSamples, config, config_.defaultThreshold);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(const std::vector<float>& samples,
                                                               const VadSegmentationConfig& config) {
    std::vector<std::vector<float>> out;
    const auto count = static_cast<std::int64_t>(samples.size());
    for (const auto& s : segmentSpeech(samples, config)) {
        const auto a = std::clamp<std::int64_t>(s.startSample(sampleRate), 0, count);
        const auto b = std::clamp<std::int64_t>(s.endSample(sampleRate), a, count);
        out.emplace_back(samples.begin() + a, samples.begin() + b);
    }
    return out;
}

}  // namespace zuruduve
