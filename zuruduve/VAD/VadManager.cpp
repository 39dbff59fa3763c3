/*
 * Runs the voice-activity model over 4096-sample chunks and turns its probabilities into results,
 * stream events or speech segments. Whatever runs the model goes through processChunkWith(), where
 * runModel() picks the input arrays and predict() fills them, calls the model and copies out its
 * answers. The hidden state, cell state and 64-sample context that one chunk returns must go in
 * with the next chunk of the same signal; they travel with the caller, so several streams can use
 * one manager. VadHysteresis then decides where speech starts and ends.
 */
#include "zuruduve/VAD/VadManager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>

#include "platform/audio/PcmBuffer.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/NumberFormat.hpp"
#include "platform/system/Paths.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/SystemInfo.hpp"
#include "zuruduve/VAD/VadError.hpp"
#include "zuruduve/VAD/VadHysteresis.hpp"

namespace zuruduve {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never steps back when the system time is changed, so durations stay
// non-negative.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const std::string kAudioInput = "audio_input";
const std::string kHiddenInput = "hidden_state";
const std::string kCellInput = "cell_state";
const std::string kAudioKey = "vad_audio_input";
// Hidden and cell state have the same shape, so their separate keys are what tells their pooled
// buffers apart.
const std::string kHiddenKey = "vad_hidden_state";
const std::string kCellKey = "vad_cell_state";
const std::vector<std::int64_t> kAudioShape{1, VadManager::modelInputLength};
const std::vector<std::int64_t> kStateShape{1, VadManager::stateLength};
// featureValue() tries these names exactly first and then as parts of longer output names.
const std::vector<std::string> kProbabilityNames{"vad_output"};
const std::vector<std::string> kHiddenNames{"new_hidden_state"};
const std::vector<std::string> kCellNames{"new_cell_state"};

// The three model inputs over the caller's arrays; nothing is copied or
// allocated when the model asks for them.
class VadInputs final : public ml::MLFeatureProvider {
public:
    VadInputs(const ml::MLMultiArray& audio, const ml::MLMultiArray& hidden, const ml::MLMultiArray& cell)
        : audio_(audio), hidden_(hidden), cell_(cell) {}
    std::set<std::string> featureNames() const override { return {kAudioInput, kHiddenInput, kCellInput}; }
    std::optional<ml::MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == kAudioInput) return ml::MLFeatureValue(audio_);
        if (name == kHiddenInput) return ml::MLFeatureValue(hidden_);
        if (name == kCellInput) return ml::MLFeatureValue(cell_);
        return std::nullopt;
    }

private:
    // References only: the arrays must outlive this object, which predict() ensures by using it as
    // a temporary within one call.
    const ml::MLMultiArray& audio_;
    const ml::MLMultiArray& hidden_;
    const ml::MLMultiArray& cell_;
};

std::string lowered(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Storage of a float input array; the pool's arrays for these shapes are dense.
float* floatsOf(const ml::MLMultiArray& a, std::int64_t n) {
    // Callers write through the raw pointer as packed floats, so type, layout, element count and
    // byte size are all checked first.
    if (a.dataType() != ml::MLMultiArrayDataType::Float32 || !a.isContiguous() || a.count() < n ||
        a.byteCount() < static_cast<std::size_t>(n) * sizeof(float))
        throw VadError::modelProcessingFailed("Input array has an unexpected layout");
    return static_cast<float*>(a.dataPointer());
}

// Zeroes `to` (n floats) and copies the first min(size, n) values.
void fillZeroPadded(float* to, std::int64_t n, std::span<const float> values) {
    const std::size_t count = std::min(values.size(), static_cast<std::size_t>(n));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count) std::memcpy(to, values.data(), count * sizeof(float));
    std::memset(to + count, 0, (static_cast<std::size_t>(n) - count) * sizeof(float));
}

// The first n values of an output; a shorter output is refused rather than read past its end.
std::vector<float> firstFloats(const ml::MLMultiArray& a, std::int64_t n, const char* what) {
    if (a.count() < n) throw VadError::modelProcessingFailed(std::string(what) + " output has fewer than " +
                                                             std::to_string(n) + " values");
    // Packed floats are copied in one go; other types or strided layouts go through the
    // element-by-element conversion below.
    if (a.dataType() == ml::MLMultiArrayDataType::Float32 && a.isContiguous()) {
        const auto* p = static_cast<const float*>(a.dataPointer());
        return std::vector<float>(p, p + n);
    }
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(a[i]);
    return v;
}

// Clears a flag when the call that set it ends.
struct FlagRelease {
    std::atomic<bool>* flag;
    ~FlagRelease() {
        // The release store pairs with the acquire in runModel(): the next call to win the arrays
        // sees the finished writes of this one. Running in a destructor, it also happens when
        // predict() throws.
        if (flag) flag->store(false, std::memory_order_release);
    }
};

}  // namespace

// Takes a model that is already loaded, so nothing is downloaded and the manager can be used at
// once.
VadManager::VadManager(VadConfig config, ml::MLModel vadModel)
    : config_(config), audioConverter_(std::make_unique<AudioConverter>()), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       DownloadProgressHandler progressHandler)
    : config_(config), audioConverter_(std::make_unique<AudioConverter>()) {
    // A failed download or load leaves the constructor as an exception, so no manager without a
    // model comes out of it.
    loadModel(modelDirectory, progressHandler);
}

VadManager::VadManager(VadConfig config, DownloadProgressHandler progressHandler)
    : config_(config), audioConverter_(std::make_unique<AudioConverter>()) {
    loadModel(defaultBaseDirectory(), progressHandler);
}

// Defined here, where AudioConverter is a complete type, as destroying the unique_ptr to it
// requires.
VadManager::~VadManager() = default;

std::filesystem::path VadManager::defaultBaseDirectory() {
    return platform::system::applicationSupportDirectory() / "Zuruduve";
}

bool VadManager::isAvailable() const { return vadModel_.has_value(); }

void VadManager::loadModel(const std::filesystem::path& baseDirectory,
                           const DownloadProgressHandler& progressHandler) {
    const auto start = Clock::now();
    const auto modelsFolder = baseDirectory / "Models";
    SystemInfo::logOnce(ModelHub::logger());
    const std::string file = ModelNames::VAD::sileroVadFile;
    DownloadConfig downloadConfig;
    downloadConfig.timeout = 1800;
    downloadConfig.minStallBytes = 1048576;
    downloadConfig.stallWindow = 120;
    downloadConfig.maxConcurrentFiles = 4;

    // Download, load, and on damaged files one purge and second attempt; the
    // last error passes through unchanged.
    auto models = ModelHub::loadModels(Repo::vad, {file}, modelsFolder, config_.computeUnits, std::nullopt,
                                       downloadConfig, progressHandler);
    auto it = models.find(file);
    // The result is looked up by file name, so a load that returns without this entry still counts
    // as a failure.
    if (it == models.end()) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    // Set only once everything before it has succeeded; isAvailable() and the check in
    // processChunkWith() rely on this.
    vadModel_ = std::move(it->second);
    logger_.info("VAD model loaded successfully");
    logger_.info("VAD system initialized in " + platform::system::formatPrintf("%.2f", secondsSince(start)) + "s");
}

std::optional<ml::MLMultiArray> VadManager::featureValue(const ml::MLFeatureProvider& prediction,
                                                         const std::vector<std::string>& matchingSubstrings) {
    // Exact names are tried for all candidates before any partial match, so an output with the
    // right name wins over one that merely contains it.
    for (const auto& c : matchingSubstrings) {
        if (auto v = prediction.featureValue(c))
            if (auto a = v->multiArrayValue()) return a;
    }
    std::optional<std::set<std::string>> names;  // sorted: the same model always gives the same answer
    for (const auto& c : matchingSubstrings) {
        // The name list is fetched only when no exact name gave an array, and just once for all
        // candidates.
        if (!names) names = prediction.featureNames();
        const std::string needle = lowered(c);
        for (const auto& name : *names) {
            if (lowered(name).find(needle) == std::string::npos) continue;
            if (auto v = prediction.featureValue(name))
                if (auto a = v->multiArrayValue()) return a;
            // Only the first name containing the candidate is considered; if it holds no array,
            // the search moves on to the next candidate.
            break;
        }
    }
    return std::nullopt;
}

VadResult VadManager::processChunk(const std::vector<float>& chunk, const std::optional<VadState>& inputState) {
    // Without a state the chunk is treated as the start of a signal.
    if (inputState) return processChunkWith(chunk, *inputState);
    return processChunkWith(chunk, VadState::initial());
}

VadResult VadManager::processChunkWith(std::span<const float> chunk, const VadState& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();
    auto out = runModel(chunk, inputState);
    VadResult r;
    r.probability = out.probability;
    // A probability equal to the threshold counts as active.
    r.isVoiceActive = out.probability >= config_.defaultThreshold;
    // Covers filling the inputs, the model run and copying the outputs.
    r.processingTime = secondsSince(start);
    r.outputState = VadState{std::move(out.hidden), std::move(out.cell), std::move(out.context)};
    return r;
}

VadManager::ModelOutput VadManager::runModel(std::span<const float> chunk, const VadState& state) {
    try {
        // The pooled arrays serve one call at a time; a concurrent call
        // (another stream on this manager) gets fresh ones.
        bool expected = false;
        // Whichever call flips the flag from false to true owns the pooled arrays; the others do
        // not wait but take the allocating path below.
        if (pooledInputsBusy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            // Cleared only after predict() has built its return value, which holds copies, so the
            // arrays can be overwritten from then on.
            FlagRelease release{&pooledInputsBusy_};
            return predict(chunk, state,
                           memoryOptimizer_.getPooledBuffer(kAudioKey, kAudioShape, ml::MLMultiArrayDataType::Float32),
                           memoryOptimizer_.getPooledBuffer(kHiddenKey, kStateShape, ml::MLMultiArrayDataType::Float32),
                           memoryOptimizer_.getPooledBuffer(kCellKey, kStateShape, ml::MLMultiArrayDataType::Float32));
        }
        return predict(chunk, state,
                       memoryOptimizer_.createAlignedArray(kAudioShape, ml::MLMultiArrayDataType::Float32),
                       memoryOptimizer_.createAlignedArray(kStateShape, ml::MLMultiArrayDataType::Float32),
                       memoryOptimizer_.createAlignedArray(kStateShape, ml::MLMultiArrayDataType::Float32));
    } catch (const CancellationError&) {
        throw;
    } catch (const VadError& e) {
        // Already ours: its text is not prefixed a second time.
        logger_.error("Model processing failed: " + e.detail());
        throw;
    } catch (const std::exception& e) {
        // Whatever else derives from std::exception reaches the caller as a VadError that carries
        // the original text.
        logger_.error(std::string("Model processing failed: ") + e.what());
        throw VadError::modelProcessingFailed(e.what());
    }
}

// Fills the three arrays in full, runs the model and returns plain vectors, so nothing in the
// result refers to the arrays. Each array must hold packed floats of its fixed length, or
// floatsOf() throws.
VadManager::ModelOutput VadManager::predict(std::span<const float> chunk, const VadState& state,
                                            const ml::MLMultiArray& audio, const ml::MLMultiArray& hidden,
                                            const ml::MLMultiArray& cell) {
    constexpr std::int64_t context = VadState::contextLength;
    // [context | chunk fitted to 4096: cut, or padded with its last sample (zeros when empty)]
    float* a = floatsOf(audio, modelInputLength);
    // The samples just before this chunk go in front of it; a context shorter than 64 values is
    // filled up with zeros at its end.
    fillZeroPadded(a, context, state.context);
    const std::size_t n = std::min(chunk.size(), static_cast<std::size_t>(chunkSize));
    fillZeroPadded(a + context, chunkSize, chunk.first(n));
    // Replaces the zeros written just above: a chunk of 1000 samples has its last value repeated
    // 3096 times. An empty chunk has no last value and stays zero.
    if (n > 0 && n < static_cast<std::size_t>(chunkSize)) std::fill(a + context + n, a + modelInputLength, chunk[n - 1]);
    // The whole length is written even for a short state, because a pooled array may still hold
    // the values of an earlier call.
    fillZeroPadded(floatsOf(hidden, stateLength), stateLength, state.hiddenState);
    fillZeroPadded(floatsOf(cell, stateLength), stateLength, state.cellState);

    // For a chunk of 1000 samples, the context saved below is 64 copies of its last sample, since
    // the tail of the buffer is padding.
    ModelOutput out;
    // The next context: the last 64 samples of the fitted chunk.
    out.context.assign(a + modelInputLength - context, a + modelInputLength);

    const auto prediction = vadModel_->prediction(VadInputs(audio, hidden, cell));
    auto vad = featureValue(prediction, kProbabilityNames);
    // Element 0 is read further down, so an empty array is refused like a missing one.
    if (!vad || vad->count() < 1) {
        logger_.error("No vad output found");
        throw VadError::modelProcessingFailed("No VAD output");
    }
    auto nextHidden = featureValue(prediction, kHiddenNames);
    if (!nextHidden) {
        logger_.error("No new hidden state output found");
        throw VadError::modelProcessingFailed("No new hidden state output");
    }
    auto nextCell = featureValue(prediction, kCellNames);
    if (!nextCell) {
        logger_.error("No new cell state output found");
        throw VadError::modelProcessingFailed("No new cell state output");
    }
    out.probability = static_cast<float>((*vad)[0]);
    // Both states must have the full length; a shorter one ends the call with an error instead of
    // being passed on to the next chunk.
    out.hidden = firstFloats(*nextHidden, stateLength, "Hidden state");
    out.cell = firstFloats(*nextCell, stateLength, "Cell state");
    return out;
}

std::vector<VadResult> VadManager::processAudioSamples(const std::vector<float>& samples) {
    std::vector<VadResult> results;
    // Rounds up to count a partial last chunk: 10000 samples make (10000 + 4095) / 4096 = 3
    // results.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    const std::span<const float> all(samples);
    for (std::size_t at = 0; at < samples.size(); at += chunkSize) {
        // Of 10000 samples the last chunk gets 10000 - 8192 = 1808, which predict() pads to full
        // length.
        auto r = processChunkWith(all.subspan(at, std::min<std::size_t>(chunkSize, samples.size() - at)), state);
        // Copied, not moved, as the result stored next keeps its own output state. Chunks must run
        // in order because each needs the state before it.
        state = r.outputState;
        results.push_back(std::move(r));
    }
    return results;
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
    return processAudioSamples(audioConverter_->resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const platform::audio::PcmBuffer& buffer) {
    return processAudioSamples(audioConverter_->resampleBuffer(buffer));
}

VadStreamResult VadManager::processStreamingChunk(const std::vector<float>& chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    return processStreamingChunk(std::span<const float>(chunk), state, config, returnSeconds, timeResolution);
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    auto r = processChunkWith(chunk, state.modelState);
    // The length passed on is that of the chunk as given, without padding, so a short chunk of
    // 1000 samples moves the stream position by 1000. The base threshold is the one
    // processChunkWith() uses.
    return VadHysteresis::streamingStep(r.probability, static_cast<std::int64_t>(chunk.size()), state,
                                        std::move(r.outputState), config, config_.defaultThreshold, returnSeconds,
                                        timeResolution);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<float>& samples,
                                                  const VadSegmentationConfig& config) {
    const auto results = processAudioSamples(samples);
    // The true sample count goes along because the last chunk may be partial, and segments must
    // not run past the signal.
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

// Only the probabilities are used, and result i is taken to start at sample i * 4096, so the
// results must be consecutive and begin at the start of the signal.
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
        // Positions recomputed from the times, truncated.
        const auto a = std::clamp<std::int64_t>(s.startSample(sampleRate), 0, count);
        // Clamping from `a` keeps the end from falling before the start, so the iterator pair
        // below is valid; equal positions give an empty clip.
        const auto b = std::clamp<std::int64_t>(s.endSample(sampleRate), a, count);
        out.emplace_back(samples.begin() + a, samples.begin() + b);
    }
    return out;
}

}  // namespace zuruduve
