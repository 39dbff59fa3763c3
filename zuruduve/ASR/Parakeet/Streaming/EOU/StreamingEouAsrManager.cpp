/*
 * Runs a live recogniser: audio enters a sample buffer, leaves it in fixed chunks for decoding,
 * and results gather in lists that the getters copy. Work on the models takes operationLock_ first
 * and stateMutex_ inside it for short blocks; the reverse order could deadlock. loadModelsLocked,
 * resetLocked and releaseModelsLocked expect the caller to hold operationLock_ but not
 * stateMutex_, which they lock themselves and which is not recursive. A load or a reset drops
 * buffered audio, while finish decodes it.
 */
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "platform/system/Environment.hpp"
#include "platform/system/Paths.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using Hold = platform::system::OperationLock::Hold;

StreamingEouAsrManager::StreamingEouAsrManager(ml::MLModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      frameDurationMs_(chunkSize.frameDurationMs()),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs) {
    // Each slot pairs the encoder input that reads a cache with the output that returns its
    // update. The order pre-cache, channel, time, length is the one caches_ is declared with, so
    // keep both in step.
    caches_[0].inputName = "pre_cache";
    caches_[0].outputName = "new_pre_cache";
    caches_[1].inputName = "cache_last_channel";
    caches_[1].outputName = "new_cache_last_channel";
    caches_[2].inputName = "cache_last_time";
    caches_[2].outputName = "new_cache_last_time";
    caches_[3].inputName = "cache_last_channel_len";
    caches_[3].outputName = "new_cache_last_channel_len";
    melLength_ = ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32);
    chunkScratch_.reserve(static_cast<std::size_t>(chunkSize_.chunkSamples()));
    // Room for two chunks, so ordinary streaming seldom reallocates; the buffer still grows when
    // audio arrives faster than it is decoded.
    audioBuffer_.reserve(static_cast<std::size_t>(chunkSize_.chunkSamples()) * 2);
    logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(stateMutex_);
    return eouDetected_;
}

ml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(stateMutex_);
    return configuration_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(stateMutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
    std::lock_guard lock(stateMutex_);
    eouDebounceMs_ = milliseconds;
}

// The number is the chunk's length in audio, not the name of the size: ms320 has 10080 samples, so
// it shows as "630ms".
std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

// ---- Loading ------------------------------------------------------------------

fs::path StreamingEouAsrManager::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
}

void StreamingEouAsrManager::loadModels(const fs::path& folder) {
    Hold hold(operationLock_);
    loadModelsLocked(folder);
}

void StreamingEouAsrManager::loadModels() { loadModelsTo(std::nullopt, std::nullopt, nullptr); }

void StreamingEouAsrManager::loadModelsTo(const std::optional<fs::path>& to,
                                          const std::optional<ml::MLModelConfiguration>& configuration,
                                          DownloadProgressHandler progressHandler) {
    // Stored before the download starts, because loadModelsLocked reads the configuration back
    // from the member. It therefore stays in force for later loads even when this download fails.
    if (configuration) {
        std::lock_guard lock(stateMutex_);
        configuration_ = *configuration;
    }
    const fs::path base = to ? *to : defaultModelsDirectory();
    const Repo repo = chunkSize_.repo();
    const fs::path folder = base / repo.folderName();
    // The operation lock is held only while the models are loaded: the
    // caller's progress handler, which runs during the download, may call
    // any method of this manager.
    ModelHub::loadWithRecovery(repo, base, ModelNames::ParakeetEOU::requiredModels(), std::nullopt,
                               DownloadConfig::defaultConfig(), std::move(progressHandler), [&] {
                                   Hold hold(operationLock_);
                                   loadModelsLocked(folder);
                               });
}

void StreamingEouAsrManager::loadModelsLocked(const fs::path& folder) {
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    // One copy serves every model of this load, so a loadModelsTo call on another thread cannot
    // give the encoder and the decoder different settings.
    const ml::MLModelConfiguration configuration = this->configuration();
    streamingEncoder_ = ml::MLModel::load(folder / ModelNames::ParakeetEOU::encoderFile, configuration);
    decoder_ = ml::MLModel::load(folder / ModelNames::ParakeetEOU::decoderFile, configuration);
    joint_ = ml::MLModel::load(folder / ModelNames::ParakeetEOU::jointFile, configuration);
    auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
    {
        // getPartialTranscript reads the tokenizer under the state lock alone, so holding the
        // operation lock is not enough to replace it.
        std::lock_guard lock(stateMutex_);
        tokenizer_ = tokenizer;
    }

    std::optional<ml::MLModel> fused;
    // Only the exact value "1" asks for the fused model. If its file is absent, the load goes on
    // with the separate decoder and joint models, which are loaded in either case.
    if (platform::system::environmentValue("LIRRA_EOU_FUSED") == std::optional<std::string>("1")) {
        const fs::path fusedPath = folder / fusedModelFile;
        std::error_code ec;  // a file that cannot be looked at (a link to itself, say) counts as missing
        if (fs::exists(fusedPath, ec)) {
            fused = ml::MLModel::load(fusedPath, configuration);
            logger_.info("LIRRA_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning(std::string("LIRRA_EOU_FUSED=1 set but ") + fusedModelFile + " not found in " +
                            folder.string() + "; using reference decoder+joint path");
        }
    }
    rnntDecoder_ = std::make_unique<RnntDecoder>(*decoder_, *joint_, std::move(fused));
    // observer_ outlives the decoder, so an observer set before this load, or before a reload, has
    // to be handed to the new decoder.
    rnntDecoder_->setPredictionObserver(observer_);
    {
        std::lock_guard lock(stateMutex_);
        // Copied out so that usesFusedDecoder can answer without touching rnntDecoder_, which
        // belongs to the operation lock.
        fused_ = rnntDecoder_->usesFusedModel();
    }
    resetStates();
    {
        std::lock_guard lock(stateMutex_);
        // Samples appended before or during the load are dropped, so the stream starts with what
        // arrives from here on.
        audioBuffer_.clear();
    }
    logger_.info("Models loaded successfully.");
}

// ---- Streaming ------------------------------------------------------------------

void StreamingEouAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    // Convert outside the lock; append only what converted.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    std::lock_guard lock(stateMutex_);
    audioBuffer_.insert(audioBuffer_.end(), converted.begin(), converted.end());
}

std::string StreamingEouAsrManager::process(const platform::audio::PcmBuffer& buffer) {
    appendAudio(buffer);
    processBufferedAudio();
    return {};
}

void StreamingEouAsrManager::processBufferedAudio() {
    // Declared before the hold, so it is destroyed after it, also when a chunk throws. With the
    // two lines swapped, delivery would end while the operation lock was still held, and callbacks
    // may call back into the manager.
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    runCompleteChunks();
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0)
        throw std::invalid_argument("silence duration must be finite and not negative");
    // Rounds down to whole samples: 0.5 s gives 8000, and anything under 1/16000 s gives none.
    const double samples = std::floor(seconds * 16000.0);
    std::lock_guard lock(stateMutex_);
    const double room = static_cast<double>(audioBuffer_.max_size() - audioBuffer_.size());
    // The limits are checked in double because converting an out-of-range double to an integer is
    // undefined. A huge finite duration such as 1e305 s becomes infinite when multiplied, fails
    // the comparison and is refused before the buffer changes.
    if (!(samples < room) || !(samples < static_cast<double>(std::numeric_limits<std::int64_t>::max())))
        throw std::invalid_argument("silence duration is too long");
    audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(samples), 0.0f);
}

// Decodes from the head of the buffer until less than one chunk is left. The samples are removed
// when a chunk commits, not here, so the loop ends only because each success consumes
// shiftSamples. At 160 ms, 5000 buffered samples give two chunks (5000, then 3720) and leave 2440.
void StreamingEouAsrManager::runCompleteChunks() {
    const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
    for (;;) {
        {
            std::lock_guard lock(stateMutex_);
            if (audioBuffer_.size() < chunkSamples) return;
            // Copied so that decoding runs without the state lock; appendAudio may meanwhile
            // reallocate audioBuffer_, which would invalidate a view into it.
            chunkScratch_.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
        }
        processChunkAndDecode(chunkScratch_, static_cast<std::size_t>(chunkSize_.shiftSamples()));
        // Callbacks go out between chunks and may reset or clean up the manager, so the next pass
        // must read the buffer size afresh and not rely on anything seen before this call.
        callbacks_.deliverReleasing(operationLock_);
    }
}

std::string StreamingEouAsrManager::finish() {
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    runCompleteChunks();
    std::vector<float> rest;
    {
        std::lock_guard lock(stateMutex_);
        // Taking the whole rest leaves an empty buffer, where audio appended during the last
        // decode collects separately.
        rest.swap(audioBuffer_);
    }
    try {
        // Consumes 0 samples because the rest has already left audioBuffer_; any other count would
        // remove audio that arrived since the swap.
        StreamingAsrUtils::processRemainingAudio(rest, chunkSize_.chunkSamples(),
                                                 [&](std::span<const float> chunk) { processChunkAndDecode(chunk, 0); });
    } catch (...) {
        // The padded rest stays at the head of the buffer.
        std::lock_guard lock(stateMutex_);
        // Inserted at the front so that audio appended during the failed decode still follows it
        // in stream order.
        audioBuffer_.insert(audioBuffer_.begin(), rest.begin(), rest.end());
        throw;
    }
    std::lock_guard lock(stateMutex_);
    // Without a tokenizer the token lists are left as they are. Otherwise decoding and clearing
    // share one lock, so a getter sees either the full transcript or none of it.
    if (!tokenizer_) return {};
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    Hold hold(operationLock_);
    resetLocked();
}

// Clears the stream's data but keeps the models, tokenizer, configuration, debounce and callbacks,
// so new audio can follow at once. The state lock ends before the caches and decoder are reset.
void StreamingEouAsrManager::resetLocked() {
    {
        std::lock_guard lock(stateMutex_);
        audioBuffer_.clear();
        accumulatedTokenIds_.clear();
        processedChunks_ = 0;
        accumulatedTokenTimestampsMs_.clear();
        accumulatedRawTokenStrings_.clear();
        accumulatedEouTimestampsMs_.clear();
        debugFeatureBuffer_.clear();
        eouDetected_ = false;
        eouFirstDetectedAt_.reset();
        totalSamplesProcessed_ = 0;
    }
    if (streamingEncoder_) {
        // A failure here is only logged, so that the decoder state below is still reset and
        // reset() does not fail after the buffers are already cleared.
        try {
            resetStates();
        } catch (const std::exception& e) {
            logger_.warning(std::string("Could not reset the encoder caches: ") + e.what());
        }
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup() noexcept {
    Hold hold(operationLock_, false);
    try {
        // An exception leaving this noexcept method would end the process, so it is swallowed and
        // the models are released regardless.
        resetLocked();
    } catch (...) {
    }
    releaseModelsLocked();
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

// Drops the models together with the arrays, encoder inputs, results and output backings that
// belong to them. configuration_, observer_ and the callbacks stay for a later load. Clearing
// tokenizer_ and cacheView_ makes isLoaded false and the partial transcript empty.
void StreamingEouAsrManager::releaseModelsLocked() noexcept {
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    for (auto& slot : caches_) slot.buffers = {};
    cachesReady_ = false;
    encoderInput_ = {};
    encoderResult_ = {};
    for (auto& o : encoderOptions_) o.outputBackings.clear();
    std::lock_guard lock(stateMutex_);
    tokenizer_.reset();
    fused_ = false;
    cacheView_.reset();
}

// ---- Results --------------------------------------------------------------------

std::string StreamingEouAsrManager::getPartialTranscript() const {
    // Decodes the full token list on each call while holding the state lock, so the cost grows
    // with the transcript and appendAudio waits meanwhile.
    std::lock_guard lock(stateMutex_);
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

// Returns a copy. A chunk may commit between two getter calls, so times and raw strings fetched
// separately can differ in length.
std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedEouTimestampsMs_;
}

void StreamingEouAsrManager::setEouCallback(Callback callback) {
    std::lock_guard lock(stateMutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(Callback callback) {
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(callback);
}

// Shares one slot with setPartialCallback, so whichever of the two is called last replaces the
// other's callback.
void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& url) const {
    nlohmann::json document;
    {
        // Only the copy into the document needs the lock; formatting and disk writing run without
        // it and do not hold up the stream. With no features collected, the array is empty and the
        // count is 0.
        std::lock_guard lock(stateMutex_);
        document["mel_features"] = debugFeatureBuffer_;
        document["count"] = debugFeatureBuffer_.size();
    }
    const std::string text = document.dump(2);
    {
        std::ofstream out(url, std::ios::binary | std::ios::trunc);
        if (!out) throw std::filesystem::filesystem_error("cannot write debug features", url,
                                                          std::make_error_code(std::errc::io_error));
        out << text;
        // Flushed before the check because a full disk may show only when buffered text is written
        // out, and the stream's destructor would not report it.
        out.flush();
        if (!out) throw std::filesystem::filesystem_error("cannot write debug features", url,
                                                          std::make_error_code(std::errc::io_error));
    }
    logger_.info("Dumped " + std::to_string(document["count"].get<std::size_t>()) + " features to " + url.string());
}

// Includes the overlap kept for the next chunk: at 160 ms, 2560 samples fed in leave 1280 after
// their chunk commits.
std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(stateMutex_);
    return audioBuffer_.size();
}

int StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(stateMutex_);
    return processedChunks_;
}

std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard lock(stateMutex_);
    return totalSamplesProcessed_;
}

std::size_t StreamingEouAsrManager::debugFeatureCount() const {
    std::lock_guard lock(stateMutex_);
    return debugFeatureBuffer_.size();
}

bool StreamingEouAsrManager::isLoaded() const {
    std::lock_guard lock(stateMutex_);
    // Judged from state-locked copies, not from the models, so the call does not wait for a
    // running chunk. Both are needed, since a load publishes the tokenizer before the caches are
    // ready.
    return tokenizer_ != nullptr && cacheView_.has_value();
}

bool StreamingEouAsrManager::usesFusedDecoder() const {
    std::lock_guard lock(stateMutex_);
    return fused_;
}

std::optional<StreamingEouAsrManager::EncoderCaches> StreamingEouAsrManager::encoderCaches() const {
    std::lock_guard lock(stateMutex_);
    return cacheView_;
}

void StreamingEouAsrManager::setPredictionObserver(PredictionObserver observer) {
    // Unlike the callback setters, this one takes the operation lock, because predictions read the
    // observer without the state lock; it can therefore wait for a running operation.
    Hold hold(operationLock_);
    observer_ = std::move(observer);
    if (rnntDecoder_) rnntDecoder_->setPredictionObserver(observer_);
}

}  // namespace zuruduve
