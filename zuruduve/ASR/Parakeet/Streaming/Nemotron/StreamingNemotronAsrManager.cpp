/*
 * Loads the models of a folder, buffers 16 kHz samples and feeds them to the recogniser in fixed
 * chunks, collecting tokens and times until the utterance is finished. Audio enters through the
 * state lock alone, while loading, chunk runs, reset and cleanup queue on the operation lock, so
 * samples can arrive during a prediction. A load fixes the configuration first, then replaces the
 * models, makes zeroed stream state and probes the encoder. The chunk loop copies audio from the
 * head of the buffer, and finishing pads what is left and turns the collected tokens into text.
 * Processing before a load throws; appending samples does not.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include <algorithm>
#include <utility>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
namespace names = ModelNames::NemotronStreaming;
using Hold = platform::system::OperationLock::Hold;

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<ml::MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration ? std::move(*configuration)
                                     : MLModelConfigurationUtils::defaultConfiguration(
                                           ml::MLComputeUnits::cpuAndNeuralEngine)) {
    // Starts from the blank token of the default configuration, because StreamState's own default
    // of 0 would stand for an ordinary token index.
    state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

// Returns a copy made under the lock, so a load that replaces config_ at the same time can't be
// seen half done.
NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(stateMutex_);
    return config_;
}

ml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(stateMutex_);
    return mlConfiguration_;
}

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(stateMutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

// ---- Loading ------------------------------------------------------------------

fs::path StreamingNemotronAsrManager::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

const std::set<std::string>& StreamingNemotronAsrManager::requiredFiles() { return names::requiredModels(); }

namespace {

// After a download: the fused model when the repository lists it. A
// repository without one leaves nothing behind.
void fetchListedFusedModel(const Repo& repo, const fs::path& folder, const AppLogger& logger) {
    const fs::path fused = folder / names::decoderJointFile;
    std::error_code ec;
    // Without a sub-path there is no remote folder to name, and a fused model already in place is
    // kept, not fetched again.
    if (!repo.subPath() || fs::exists(fused, ec)) return;
    // Fetched beside the folder's files, then moved in whole.
    const fs::path staging = folder / ".decoder_joint-fetch";
    // The download keeps the remote path beneath the staging folder, which is why the result is
    // looked for at staging / remote and not in staging itself.
    const std::string remote = *repo.subPath() + "/" + names::decoderJointFile;
    try {
        // Clears what an interrupted earlier fetch may have left, so old files can't be mixed into
        // this one.
        fs::remove_all(staging, ec);
        ModelHub::downloadSubdirectory(repo, remote, staging);
        // The presence of model.mil decides whether a model arrived. Staging lies inside the
        // target folder, so the rename needs no copy and a loader finds either the whole model or
        // none.
        if (fs::exists(staging / remote / "model.mil", ec)) fs::rename(staging / remote, fused);
    } catch (const CancellationError&) {
        // Cancellation has to reach the caller, so it is rethrown after tidying up. Other failures
        // are only logged below, since decoding also works with the separate decoder and joint.
        fs::remove_all(staging, ec);
        throw;
    } catch (const std::exception& e) {
        logger.info(std::string("No fused decoder_joint fetched: ") + e.what());
    }
    fs::remove_all(staging, ec);
}

}  // namespace

void StreamingNemotronAsrManager::loadModels(const fs::path& folder) {
    Hold hold(operationLock_);
    loadModelsLocked(folder);
}

void StreamingNemotronAsrManager::loadModels() { loadModelsTo(std::nullopt, std::nullopt, nullptr); }

void StreamingNemotronAsrManager::loadModelsTo(const std::optional<fs::path>& to,
                                               const std::optional<ml::MLModelConfiguration>& configuration,
                                               DownloadProgressHandler progressHandler) {
    // Stored before the download begins, so the new configuration stays in force for later loads
    // even if this one fails.
    if (configuration) {
        std::lock_guard lock(stateMutex_);
        mlConfiguration_ = *configuration;
    }
    const Repo repo = requestedChunkSize_.value_or(NemotronChunkSize::ms2240).repo();
    const fs::path root = to ? *to : defaultModelsDirectory();
    const fs::path folder = root / repo.folderName();
    // Only a download that fetches the required files also looks for the
    // optional fused model: the first load follows one when files were
    // missing, a second load always follows the recovery's download.
    const bool online = !ModelHub::offlineMode();
    bool download = online;
    if (download) {
        std::error_code ec;
        // One absent name is enough to make this true. With the error code overload, a file that
        // can't be examined also counts as absent.
        download = !std::all_of(requiredFiles().begin(), requiredFiles().end(),
                                [&](const std::string& name) { return fs::exists(folder / name, ec); });
    }
    // The operation lock is held only while the models are loaded: the
    // caller's progress handler, which runs during the download, may call
    // any method of this manager.
    ModelHub::loadWithRecovery(repo, root, requiredFiles(), std::nullopt, DownloadConfig::defaultConfig(),
                               std::move(progressHandler), [&] {
                                   // The exchange gives the first load the value worked out above
                                   // and later loads the value of online. With all files present
                                   // and online, the first load skips the fetch (false) and a
                                   // recovery load performs it (true); offline, both skip it.
                                   if (std::exchange(download, online)) fetchListedFusedModel(repo, folder, logger_);
                                   Hold hold(operationLock_);
                                   loadModelsLocked(folder);
                               });
}

// The caller must hold the operation lock, since the model members are replaced here without the
// state lock. Slow work runs outside the state lock, which is taken only to publish results, so
// getters don't wait for a model to load.
void StreamingNemotronAsrManager::loadModelsLocked(const fs::path& folder) {
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    // A fused model belongs to the folder it came from: a folder without one
    // decodes with its own separate pair.
    decoderJoint_.reset();
    {
        // Cleared before anything can throw, so a load that fails on a model file does not leave
        // isLoaded() reporting the previous set.
        std::lock_guard lock(stateMutex_);
        fused_ = false;
        modelsLoaded_ = false;
    }
    // An optional file that cannot be looked at (a link to itself, say) counts as missing.
    std::error_code ec;
    if (const fs::path metadata = folder / names::metadata; fs::exists(metadata, ec)) {
        // Parsed into a local first: a malformed file throws here and leaves config_ as it was.
        const NemotronStreamingConfig config = NemotronStreamingConfig::fromFile(metadata);
        {
            std::lock_guard lock(stateMutex_);
            config_ = config;
        }
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    // Read only after the metadata has been applied, so the mel extractor and the models below are
    // built from the folder's own settings.
    const NemotronStreamingConfig config = this->config();
    const ml::MLModelConfiguration configuration = mlConfiguration();
    melExtractor_.emplace(config.melFeatures);
    encoder_ = ml::MLModel::load(folder / names::encoderInt8File, configuration);
    // The separate pair is loaded even when a fused model follows, because requireLoaded() insists
    // on both.
    decoder_ = ml::MLModel::load(folder / names::decoderFile, configuration);
    joint_ = ml::MLModel::load(folder / names::jointFile, configuration);
    if (const fs::path fused = folder / names::decoderJointFile; fs::exists(fused, ec)) {
        decoderJoint_ = ml::MLModel::load(fused, configuration);
        std::lock_guard lock(stateMutex_);
        fused_ = true;
        logger_.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
    }
    auto tokenizer = std::make_shared<const Tokenizer>(folder / names::tokenizer);
    {
        std::lock_guard lock(stateMutex_);
        tokenizer_ = std::move(tokenizer);
        modelsLoaded_ = true;
    }
    // The probe needs the cache arrays this first reset makes and throws notInitialized without
    // them. The second reset replaces them, so the first real chunk starts from arrays the probe
    // never used.
    resetModelState();
    probeEncoder();
    resetModelState();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

// Runs one prediction on made-up features and accepts the encoder as soon as one output element
// differs from zero. An empty output fails like an all-zero one.
void StreamingNemotronAsrManager::probeEncoder() {
    StreamState state;
    NemotronStreamingConfig config;
    {
        std::lock_guard lock(stateMutex_);
        state = state_;
        config = config_;
    }
    if (!encoder_ || !state.cacheChannel || !state.cacheTime || !state.cacheLen) throw ASRError::notInitialized();
    ml::MLMultiArray mel({1, config.melFeatures, config.totalMelFrames}, ml::MLMultiArrayDataType::Float32);
    auto* ramp = static_cast<float*>(mel.dataPointer());
    // A repeating ramp from 0.10 to 0.26 keeps every input element nonzero, so zeros in the output
    // can't be put down to silent input. For i = 18, 18 % 17 is 1 and the value is 0.11.
    for (std::int64_t i = 0; i < mel.count(); ++i) ramp[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
    ml::MLMultiArray melLength({1}, ml::MLMultiArrayDataType::Int32);
    melLength.setValue(0, static_cast<double>(config.totalMelFrames));
    const ml::MLDictionaryFeatureProvider input({{"mel", mel},
                                                 {"mel_length", melLength},
                                                 {"cache_channel", *state.cacheChannel},
                                                 {"cache_time", *state.cacheTime},
                                                 {"cache_len", *state.cacheLen}});
    // The observer sees the probe too, so a test counts one "encoder" call per load before any
    // audio, and an observer that throws here fails the load.
    observe("encoder", input);
    const auto output = encoder_->prediction(input);
    const auto encoded = output.multiArray("encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    for (std::int64_t i = 0; i < encoded->count(); ++i)
        if (encoded->value(i) != 0.0) return;
    throw ASRError::encoderInstantiationFailed(
        "Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE program did not "
        "instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the known cold-start "
        "failure on iPadOS (see the project's known issues); re-download the models or update the encoder model.");
}

// Builds new arrays outside the state lock and swaps them in under it. It depends only on the
// configuration, so it also works with no models loaded. The chunk counter and frame clock are not
// touched here; resetLocked() clears them.
void StreamingNemotronAsrManager::resetModelState() {
    const NemotronStreamingConfig config = this->config();
    // Each array is stored as soon as it is made, so a failure keeps the earlier ones.
    const auto store = [&](auto assign) {
        std::lock_guard lock(stateMutex_);
        assign(state_);
    };
    const EncoderCacheManager::Caches caches =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // Set before the arrays are stored in state_, because from then on streamState() can hand out
    // handles to them.
    caches.len.setValue(0, 1.0);
    store([&](StreamState& s) {
        s.cacheChannel = caches.channel;
        s.cacheTime = caches.time;
        s.cacheLen = caches.len;
        // With no mel tail, the next chunk is treated as the first of a stream and gets no frames
        // from older audio.
        s.melCache.reset();
    });
    const std::vector<std::int64_t> stateShape{config.decoderLayers, 1, config.decoderHidden};
    const auto h = EncoderCacheManager::createZeroArray(stateShape, ml::MLMultiArrayDataType::Float32);
    store([&](StreamState& s) { s.hState = h; });
    const auto c = EncoderCacheManager::createZeroArray(stateShape, ml::MLMultiArrayDataType::Float32);
    // The last token goes back to blank together with the second state array, so if making that
    // array fails, the old token stays.
    store([&](StreamState& s) {
        s.cState = c;
        s.lastToken = static_cast<std::int32_t>(config.blankIdx);
    });
}

// ---- Streaming ------------------------------------------------------------------

void StreamingNemotronAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    // Convert outside the lock; append only what converted.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    appendSamples(converted);
}

// Needs no loaded models: samples wait in the buffer until a processing call. New audio goes to
// the tail, so a chunk being decoded from the head is not disturbed.
void StreamingNemotronAsrManager::appendSamples(std::span<const float> samples) {
    std::lock_guard lock(stateMutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// Call with the operation lock held, as the model members are read without the state lock. Only
// finishing asks for the tokenizer, because it must produce text; the fused model is optional and
// not checked.
void StreamingNemotronAsrManager::requireLoaded(bool needsTokenizer) const {
    bool tokenizerLoaded;
    {
        std::lock_guard lock(stateMutex_);
        tokenizerLoaded = tokenizer_ != nullptr;
    }
    if ((needsTokenizer && !tokenizerLoaded) || !melExtractor_ || !encoder_ || !decoder_ || !joint_)
        throw ASRError::notInitialized();
}

std::string StreamingNemotronAsrManager::process(const platform::audio::PcmBuffer& buffer) {
    // Declared before the hold so that it is destroyed after it: queued callbacks then run with
    // the operation lock already released and may call back into the manager.
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    // Checked before the audio is appended, so a call without models throws and leaves the buffer
    // unchanged.
    requireLoaded(false);
    appendAudio(buffer);
    runCompleteChunks();
    return {};
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    requireLoaded(false);
    runCompleteChunks();
}

// Runs chunks until less than a full one is buffered. With chunks of 35840 samples and 80000
// buffered, two run and 8320 samples stay for the next call or for finishing.
void StreamingNemotronAsrManager::runCompleteChunks() {
    for (;;) {
        {
            std::lock_guard lock(stateMutex_);
            // Size and buffer are read afresh on each pass, since a callback delivered at the end
            // of the previous pass may have reset the stream or loaded another configuration.
            const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
            if (audioBuffer_.size() < chunkSamples) return;
            // Copied, not removed: the samples leave the buffer only when the chunk commits.
            // Decoding works on the copy because appendSamples() may reallocate the buffer
            // meanwhile.
            chunkScratch_.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
        }
        processChunk(chunkScratch_, chunkScratch_.size());
        // Hands over this chunk's partial result before the next chunk starts, giving up the
        // operation lock while callbacks run.
        callbacks_.deliverReleasing(operationLock_);
    }
}

std::string StreamingNemotronAsrManager::finish() { return finishWithTokenTimings().text; }

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    requireLoaded(true);
    // Every full chunk first: only the last, short one is padded.
    runCompleteChunks();
    std::vector<float> rest;
    std::int64_t chunkSamples;
    {
        std::lock_guard lock(stateMutex_);
        // Takes the remainder out and leaves an empty buffer, where audio appended during the last
        // chunk collects for the next utterance.
        rest.swap(audioBuffer_);
        chunkSamples = config_.chunkSamples();
    }
    try {
        // Zero samples to consume, because the remainder has already left the buffer; any other
        // count would drop newly appended audio.
        StreamingAsrUtils::processRemainingAudio(rest, static_cast<int>(chunkSamples),
                                                 [&](std::span<const float> chunk) { processChunk(chunk, 0); });
    } catch (...) {
        // The padded rest stays at the head of the buffer.
        std::lock_guard lock(stateMutex_);
        // Inserted at the front, so it still precedes audio that arrived during the failed
        // attempt.
        audioBuffer_.insert(audioBuffer_.begin(), rest.begin(), rest.end());
        throw;
    }
    std::lock_guard lock(stateMutex_);
    // A callback of the chunks above may have released the models.
    if (!tokenizer_) return {};
    // Text and times are copied in one locked section, so they describe the same tokens. The
    // result is complete before the last callback runs, and a reset made there can't change it.
    FinishResult result{tokenizer_->decode(accumulatedTokenIds_), accumulatedTokenTimings_};
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    accumulatedTokenIds_.clear();
    // A moved-from vector has an unspecified content, so it is cleared explicitly before the next
    // utterance adds to it.
    accumulatedTokenTimings_.clear();
    return result;
}

void StreamingNemotronAsrManager::reset() {
    Hold hold(operationLock_);
    resetLocked();
}

// Expects the operation lock to be held, which lets cleanup() reuse it inside its own hold.
void StreamingNemotronAsrManager::resetLocked() {
    {
        std::lock_guard lock(stateMutex_);
        audioBuffer_.clear();
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        lastFinishTokenTimings_.clear();
        state_.processedChunks = 0;
        state_.absoluteFrameBase = 0;
    }
    // A failure to make the arrays is only logged; the audio, tokens and counters above are
    // already cleared by then.
    try {
        resetModelState();
    } catch (const std::exception& e) {
        logger_.error(std::string("Failed to reset states: ") + e.what());
    }
}

void StreamingNemotronAsrManager::cleanup() noexcept {
    Hold hold(operationLock_, false);
    try {
        resetLocked();
    } catch (...) {
    }
    // Released under the operation lock, so no prediction can still be using these models.
    melExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    {
        std::lock_guard lock(stateMutex_);
        tokenizer_.reset();
        modelsLoaded_ = false;
        fused_ = false;
        // Drops the cache handles but keeps the last token, which would otherwise fall back to the
        // struct's 0. The configuration members also stay, so a later load can start from them.
        const StreamState kept = state_;
        state_ = StreamState{};
        state_.lastToken = kept.lastToken;
    }
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// ---- Results --------------------------------------------------------------------

void StreamingNemotronAsrManager::setPartialCallback(Callback callback) {
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(callback);
}

// Shares one slot with setPartialCallback(), so whichever is set last replaces the other.
void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

// Decodes the whole token list on each call, under the lock so that no chunk can commit halfway
// through. Gives an empty string without a tokenizer, and again once finishing has cleared the
// tokens.
std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(stateMutex_);
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokenTimings_;
}

bool StreamingNemotronAsrManager::isLoaded() const {
    std::lock_guard lock(stateMutex_);
    return modelsLoaded_;
}

// Reads a flag kept beside decoderJoint_, because the model itself belongs to the operation lock
// and a getter must not wait for a running chunk.
bool StreamingNemotronAsrManager::usesFusedDecoder() const {
    std::lock_guard lock(stateMutex_);
    return fused_;
}

// Still counts the samples of a full chunk being decoded, as they are dropped only on commit.
std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(stateMutex_);
    return audioBuffer_.size();
}

std::vector<int> StreamingNemotronAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokenIds_;
}

// The struct is copied but its arrays are handles, so writing through them would alter the live
// stream.
StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::streamState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

// Takes the operation lock, unlike the callback setters, because observe() reads the observer
// without the state lock. The call therefore waits for a running chunk.
void StreamingNemotronAsrManager::setPredictionObserver(PredictionObserver observer) {
    Hold hold(operationLock_);
    observer_ = std::move(observer);
}

}  // namespace zuruduve
