/*
 * Transcribes a whole clip at once by cutting it into overlapping windows, encoding and greedily
 * decoding each from a fresh decoder state, and merging the token lists into one. The merged
 * tokens become text, timings or both, and the text can be rescored toward custom vocabulary
 * terms. The streaming interface on top merely collects samples, and finish() sends them down the
 * same path. Models, the boosting session and the window buffer belong to the operation lock,
 * while buffered audio, the last transcript, the tokenizer and the callback belong to stateMutex_.
 * When both are needed, the operation lock is taken first. Models must be loaded before anything
 * is transcribed.
 */
#include "zuruduve/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include <algorithm>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/Paths.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedModelSupport.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using Hold = platform::system::OperationLock::Hold;
using namespace UnifiedModelSupport;

UnifiedAsrManager::UnifiedAsrManager(std::optional<ml::MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      layout_{config},
      mlConfiguration_(configuration ? *configuration : defaultConfiguration()) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

// Returns a copy made under the state lock. That mutex is not recursive, so this must not be
// called while stateMutex_ is held.
ml::MLModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(stateMutex_);
    return mlConfiguration_;
}

std::string UnifiedAsrManager::displayName() const { return "Parakeet Unified 0.6B (offline 15s batch)"; }

// Converts the decoder's frame indices to seconds: the samples covered by one encoder frame
// divided by the samples per second.
double UnifiedAsrManager::secondsPerFrame() const {
    return static_cast<double>(config_.frameSamples()) / static_cast<double>(config_.sampleRate());
}

// ---- Loading ------------------------------------------------------------------

std::vector<std::string> UnifiedAsrManager::requiredFiles() const {
    return UnifiedModelSupport::requiredFiles(ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_));
}

void UnifiedAsrManager::loadModels(const fs::path& folder) {
    Hold hold(operationLock_);
    loadModelsLocked(folder);
}

void UnifiedAsrManager::loadModels() { loadModelsTo(std::nullopt, std::nullopt, nullptr); }

void UnifiedAsrManager::loadModelsTo(const std::optional<fs::path>& to,
                                     const std::optional<ml::MLModelConfiguration>& configuration,
                                     DownloadProgressHandler progressHandler) {
    // Stored before the fetch because loadModelsLocked reads the configuration back from the
    // member. It stays stored even if the fetch or the load then throws.
    if (configuration) {
        std::lock_guard lock(stateMutex_);
        mlConfiguration_ = *configuration;
    }
    const std::string variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
    // The operation lock is held only while the models are loaded: the
    // caller's progress handler may call any method of this manager.
    fetchAndLoad(requiredFiles().front(), variant, to, std::move(progressHandler), [&](const fs::path& folder) {
        Hold hold(operationLock_);
        loadModelsLocked(folder);
    });
}

// The caller must hold the operation lock and must not hold stateMutex_, which is taken inside.
// The caller's configuration reaches the encoder alone; the decoder and joint models use the fixed
// step configuration.
void UnifiedAsrManager::loadModelsLocked(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified offline CoreML models from " + folder.string() + "...");
    const ml::MLModelConfiguration step = stepConfiguration();
    encoder_ = loadEncoder(folder / ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_),
                           encoderPrecision_, mlConfiguration(), logger_);
    decoder_ = ml::MLModel::load(folder / ModelNames::ParakeetUnified::decoderFile, step);
    jointDecision_ = ml::MLModel::load(folder / ModelNames::ParakeetUnified::jointDecisionFile, step);
    auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
    {
        std::lock_guard lock(stateMutex_);
        tokenizer_ = tokenizer;
    }
    // Built after both step models are in place, since it is constructed from the contents of the
    // two optionals. A reload replaces it along with them.
    rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(*decoder_, *jointDecision_, config_);
    // Fixes the extractor at 15 seconds of samples, the size to which transcribeWindow pads its
    // input.
    melExtractor_.emplace(config_.melFeatures(), 15 * config_.sampleRate());
    logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                    std::optional<VocabularyRescorer::Config> config) {
    Hold hold(operationLock_);
    const std::size_t terms = vocabulary.terms.size();
    // The session is built completely before it replaces the current one, so if construction
    // throws, the previous boosting setup remains in force.
    VocabularyBoostingSession session(std::move(vocabulary), ctcModels,
                                      config ? *config : VocabularyBoostingSession::itnDefaultConfig());
    vocabularyBoosting_.emplace(std::move(session));
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms");
}

// ---- Transcription ---------------------------------------------------------------

std::shared_ptr<const Tokenizer> UnifiedAsrManager::requireTokenizer() const {
    // Hands out shared ownership, so the vocabulary stays alive for the caller after the lock is
    // released. A missing tokenizer is how an unloaded manager is detected at the start of a
    // transcription.
    std::lock_guard lock(stateMutex_);
    if (!tokenizer_) throw ASRError::notInitialized();
    return tokenizer_;
}

// Decodes samples [chunkStart, chunkEnd) into tokens whose timestamps are encoder frames counted
// from the start of the clip. The range must lie inside `samples` and be no longer than the
// extractor's window, because the copy below is not bounds-checked.
ChunkProcessor::TokenList UnifiedAsrManager::transcribeWindow(const std::vector<float>& samples, std::int64_t chunkStart,
                                                              std::int64_t chunkEnd) {
    if (!melExtractor_ || !encoder_ || !rnntDecoder_) throw ASRError::notInitialized();
    const std::int64_t n = chunkEnd - chunkStart;
    // The buffer is reused between windows, so it is refilled with zeros first. A short last chunk
    // would otherwise be followed by audio left from the previous window. The real length n goes
    // to the extractor separately, so padding can be told from speech.
    window_.assign(static_cast<std::size_t>(melExtractor_->windowSamples()), 0.0f);
    std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window_.begin());
    const auto features = melExtractor_->features(window_, n);
    const ml::MLDictionaryFeatureProvider input({{"mel", features.mel}, {"mel_length", features.length}});
    const auto result = encoder_->prediction(input);
    const auto encoded = result.multiArray("encoder");
    const auto encodedLength = result.multiArray("encoder_length");
    if (!encoded || !encodedLength || encodedLength->count() < 1 || encoded->shape().size() != 3)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    // Windows overlap and are decoded independently. State carried over from the previous window
    // would already include the audio that this one repeats.
    rnntDecoder_->reset();
    // The reported length is limited to the encoder output's third dimension, so the decoder never
    // reads frames outside the array. With 188 frames in the array, a reported 190 becomes 188 and
    // a negative length becomes 0.
    const std::int64_t valid = std::clamp<std::int64_t>(int32Output(encodedLength->value(0), encoderLengthFailure), 0,
                                                        encoded->shape()[2]);
    // The last argument shifts window-local frames to clip-global ones. If a frame were 1280
    // samples, a window starting at sample 204800 would have offset 160, and its local frame 5
    // would become frame 165. Merging compares windows on this common scale.
    const auto emissions = rnntDecoder_->decode(*encoded, 0, valid, chunkStart / config_.frameSamples());
    ChunkProcessor::TokenList tokens;
    tokens.reserve(emissions.size());
    for (const auto& e : emissions) tokens.push_back({e.token, e.frame, e.prob, 0});
    return tokens;
}

// Runs all windows in order and folds each result into the running list, then tidies the seams.
// Needs the operation lock, because transcribeWindow uses the shared models and window buffer.
ChunkProcessor::TokenList UnifiedAsrManager::decodedTokens(const std::vector<float>& samples, const Tokenizer& tokenizer) {
    const auto N = static_cast<std::int64_t>(samples.size());
    const ArrayAudioSampleSource source(samples);
    const ChunkProcessor processor(source, N);
    ChunkProcessor::Vocabulary vocabulary;
    // Tokenizer ids are wider than the int keys used by the merger. Ids that do not fit are left
    // out, since narrowing them could make them collide with another id.
    for (const auto& [id, piece] : tokenizer.vocabulary())
        if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max())
            vocabulary.emplace(static_cast<int>(id), piece);
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    ChunkProcessor::TokenList running;
    for (const std::int64_t start : layout_.chunkStarts(N)) {
        // The last window is cut at the end of the clip, so its range may be shorter than a full
        // window.
        const auto tokens = transcribeWindow(samples, start, std::min(start + layout_.windowSamples(), N));
        // While nothing has been decoded yet, as for the first window or after leading silence,
        // there is no overlap to reconcile and the new tokens are taken as they are.
        running = running.empty() ? tokens
                                  : processor.mergeChunks(running, tokens, spliceSafe ? &*spliceSafe : nullptr,
                                                          caseVariants ? &*caseVariants : nullptr);
    }
    // Ordering by frame must be stable: a transducer can emit several tokens on one frame, and
    // swapping those would scramble the pieces of a word.
    std::stable_sort(running.begin(), running.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    return processor.collapseSeamWordDuplicates(running, vocabulary);
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const ChunkProcessor::TokenList& tokens, double secondsPerFrame,
                                                         const Tokenizer& vocabulary, std::optional<double> clipDuration) {
    std::vector<TokenTiming> out;
    for (const auto& t : tokens) {
        const std::string* piece = vocabulary.pieceOrNull(t.token);
        if (!piece) continue;
        const double start = secondsPerFrame * static_cast<double>(t.timestamp);
        appendClipped(out, {displayPiece(*piece), t.token, start, start + secondsPerFrame, t.confidence});
    }
    // The final frame may reach past the end of the audio, so the last end time is pulled back to
    // the clip's duration. A clip of 2.05 s turns an end of 2.08 into 2.05. The end never drops
    // below the token's own start, which keeps the span from becoming negative.
    if (clipDuration && !out.empty() && out.back().endTime > *clipDuration)
        out.back().endTime = std::max(*clipDuration, out.back().startTime);
    return out;
}

// Returns the decoded text unchanged when boosting is not configured or the session has no
// replacement to offer.
std::string UnifiedAsrManager::rescoreIfConfigured(const std::string& text, const ChunkProcessor::TokenList& merged,
                                                   const std::vector<float>& samples, const Tokenizer& tokenizer) const {
    if (!vocabularyBoosting_) return text;
    const auto timings = tokenTimings(merged, secondsPerFrame(), tokenizer,
                                      static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate()));
    const auto output = vocabularyBoosting_->rescore(text, timings, samples);
    return output ? output->text : text;
}

// Shared by transcribe() and finish(), which must already hold the operation lock. It leaves the
// buffered audio and the last transcript alone.
std::string UnifiedAsrManager::transcribeLocked(const std::vector<float>& samples) {
    const auto tokenizer = requireTokenizer();
    const auto merged = decodedTokens(samples, *tokenizer);
    std::vector<std::int64_t> ids;
    ids.reserve(merged.size());
    for (const auto& t : merged) ids.push_back(t.token);
    return rescoreIfConfigured(tokenizer->decode(ids), merged, samples, *tokenizer);
}

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples) {
    Hold hold(operationLock_);
    return transcribeLocked(samples);
}

// The timings describe the tokens as decoded. When boosting changes the text, they still carry the
// original pieces, so the two need not match word for word.
UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(const std::vector<float>& samples) {
    Hold hold(operationLock_);
    const auto tokenizer = requireTokenizer();
    const auto merged = decodedTokens(samples, *tokenizer);
    std::vector<std::int64_t> ids;
    ids.reserve(merged.size());
    for (const auto& t : merged) ids.push_back(t.token);
    std::string text = rescoreIfConfigured(tokenizer->decode(ids), merged, samples, *tokenizer);
    auto timings = tokenTimings(merged, secondsPerFrame(), *tokenizer,
                                static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate()));
    return {std::move(text), std::move(timings)};
}

// Converts the audio before any lock is taken; the overload it calls takes the operation lock
// itself.
std::string UnifiedAsrManager::transcribe(const platform::audio::PcmBuffer& buffer) {
    std::vector<float> samples;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
    return transcribe(samples);
}

// ---- Streaming interface -------------------------------------------------------------

void UnifiedAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    // Conversion goes into a local buffer first, so the state lock is held just for the append.
    // Audio can therefore arrive while finish() is transcribing.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    std::lock_guard lock(stateMutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), converted.begin(), converted.end());
}

std::string UnifiedAsrManager::finish() {
    // Declared before the lock so that it is destroyed after it. The posted callback then runs
    // with the operation lock already released and may call back into this manager.
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    std::vector<float> samples;
    {
        std::lock_guard lock(stateMutex_);
        // Copied rather than moved out: if transcription throws, the audio is still buffered and
        // finish() can be called again.
        samples = bufferedSamples_;
    }
    const std::string text = transcribeLocked(samples);
    {
        // Removing the prefix by count is valid because appends go to the end and the calls that
        // clear the buffer wait for the operation lock. If 48000 samples were copied and 16000
        // arrived meanwhile, those 16000 remain.
        std::lock_guard lock(stateMutex_);
        // Audio appended while the clip was transcribed stays for the next finish().
        bufferedSamples_.erase(bufferedSamples_.begin(),
                               bufferedSamples_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
        lastTranscript_ = text;
        // Captures copies of the callback and the text, so replacing the callback afterwards does
        // not affect a delivery already queued.
        if (partialCallback_) callbacks_.post([callback = partialCallback_, text] { callback(text); });
    }
    return text;
}

// Waits for a running operation, then drops the buffered audio and the last transcript. Loaded
// models, the boosting session and the callback are kept, so the next clip can start straight
// away.
void UnifiedAsrManager::reset() {
    Hold hold(operationLock_);
    {
        std::lock_guard lock(stateMutex_);
        bufferedSamples_.clear();
        lastTranscript_.clear();
    }
    if (rnntDecoder_) rnntDecoder_->reset();
}

// Releases the models as well as the audio, so transcription throws notInitialized until they are
// loaded again. The boosting session, the stored configuration and the callback survive.
void UnifiedAsrManager::cleanup() noexcept {
    Hold hold(operationLock_, false);
    {
        std::lock_guard lock(stateMutex_);
        bufferedSamples_.clear();
        lastTranscript_.clear();
        tokenizer_.reset();
    }
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    melExtractor_.reset();
    logger_.info("UnifiedAsrManager resources cleaned up");
}

// Holds the text of the last successful finish(). It is empty before that and after reset() or
// cleanup(), and direct transcribe() calls do not change it.
std::string UnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(stateMutex_);
    return lastTranscript_;
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(callback);
}

// Uses the tokenizer as the loaded flag because it is guarded by the short state lock. The query
// thus does not wait for a transcription in progress, as checking the encoder would.
bool UnifiedAsrManager::isLoaded() const {
    std::lock_guard lock(stateMutex_);
    return tokenizer_ != nullptr;
}

// While finish() is transcribing, the count still includes the clip being processed, which is
// removed on success.
std::size_t UnifiedAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(stateMutex_);
    return bufferedSamples_.size();
}

// The encoder belongs to the operation lock, so this call blocks until a running load or
// transcription has ended.
std::optional<ml::MLModelConfiguration> UnifiedAsrManager::encoderConfiguration() const {
    Hold hold(operationLock_);
    if (!encoder_) return std::nullopt;
    return encoder_->configuration();
}

}  // namespace zuruduve
