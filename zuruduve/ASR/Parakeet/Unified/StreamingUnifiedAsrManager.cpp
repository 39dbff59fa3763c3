/*
 * Turns audio pushed in pieces into a growing transcript. Samples are buffered first;
 * processBufferedAudio or finish then cuts them into overlapping windows, runs mel features,
 * encoder and decoder on each, and appends the new tokens. With a rescorer set, tokens and audio
 * are also held back in stretches whose text may be replaced before it is committed.
 * operationLock_ serialises model work, while stateMutex_ guards the buffers and results for short
 * moments, so audio can arrive during inference. Models must be loaded before processing, and
 * reset() separates one stream from the next.
 */
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"
#include "zuruduve/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

#include <algorithm>

#include "platform/system/Paths.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedModelSupport.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using Hold = platform::system::OperationLock::Hold;

using namespace UnifiedModelSupport;

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<ml::MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      windower_(config),
      mlConfiguration_(configuration ? *configuration : defaultConfiguration()) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

ml::MLModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(stateMutex_);
    return mlConfiguration_;
}

// Takes effect at the next load, as loadModelsLocked is where the value is read; an encoder
// already loaded keeps the configuration it has.
void StreamingUnifiedAsrManager::setMlConfiguration(ml::MLModelConfiguration configuration) {
    std::lock_guard lock(stateMutex_);
    mlConfiguration_ = std::move(configuration);
}

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

// ---- Loading ------------------------------------------------------------------

fs::path StreamingUnifiedAsrManager::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

// The encoder's file name depends on precision and context geometry. loadModelsLocked builds it by
// the same call, and the two must agree or the file fetched is not the one opened.
std::vector<std::string> StreamingUnifiedAsrManager::requiredFiles() const {
    return UnifiedModelSupport::requiredFiles(
        ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()));
}

void StreamingUnifiedAsrManager::loadModels(const fs::path& folder) {
    Hold hold(operationLock_);
    loadModelsLocked(folder);
}

void StreamingUnifiedAsrManager::loadModels() { loadModelsTo(std::nullopt, std::nullopt, nullptr); }

void StreamingUnifiedAsrManager::loadModelsTo(const std::optional<fs::path>& to,
                                              const std::optional<ml::MLModelConfiguration>& configuration,
                                              DownloadProgressHandler progressHandler) {
    // Replaces the stored configuration for later loads too, even if the fetch below fails.
    if (configuration) setMlConfiguration(*configuration);
    const std::optional<std::string> variant =
        encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
    // The operation lock is held only while the models are loaded: the
    // caller's progress handler may call any method of this manager.
    fetchAndLoad(requiredFiles().front(), variant, to ? to : std::optional<fs::path>(defaultModelsDirectory()),
                 std::move(progressHandler), [&](const fs::path& folder) {
                     Hold hold(operationLock_);
                     loadModelsLocked(folder);
                 });
}

// The caller holds operationLock_ but not stateMutex_, which mlConfiguration() and the tokenizer
// step below lock themselves.
void StreamingUnifiedAsrManager::loadModelsLocked(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified CoreML models from " + folder.string() + "...");
    const ml::MLModelConfiguration step = UnifiedModelSupport::stepConfiguration();
    const fs::path encoderPath =
        folder / ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix());
    // The user's configuration reaches the encoder only; decoder and joint decision are loaded
    // with the step configuration.
    encoder_ = loadEncoder(encoderPath, encoderPrecision_, mlConfiguration(), logger_);
    decoder_ = ml::MLModel::load(folder / ModelNames::ParakeetUnified::decoderFile, step);
    jointDecision_ = ml::MLModel::load(folder / ModelNames::ParakeetUnified::jointDecisionFile, step);
    // The vocabulary is read and parsed before stateMutex_ is taken, so appendSamples and the
    // getters do not wait for the file.
    auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
    {
        std::lock_guard lock(stateMutex_);
        tokenizer_ = tokenizer;
    }
    // Built from the decoder and joint models just loaded, so it has to come after both.
    rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(*decoder_, *jointDecision_, config_);
    melExtractor_.emplace(config_.melFeatures(), config_.windowSamples());
    logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

// ---- Streaming ------------------------------------------------------------------

void StreamingUnifiedAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    // Conversion goes to a local vector, outside stateMutex_; if it throws, neither samples_ nor
    // vocabAudio_ has changed.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    appendSamples(converted);
}

void StreamingUnifiedAsrManager::appendSamples(const std::vector<float>& samples) {
    std::lock_guard lock(stateMutex_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    // A second copy is kept because the two buffers are cut at different times: samples_ after
    // each window, vocabAudio_ when a stretch of text is committed.
    if (rescorer_) vocabAudio_.insert(vocabAudio_.end(), samples.begin(), samples.end());
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    // Declared before the hold and therefore destroyed after it, once the operation lock has been
    // let go. The same order matters in finish().
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    run(false);
}

// Flushes what is left, including the stretch still waiting for the rescorer, and returns the
// whole transcript. State stays as it is, so the text can still be read afterwards and a new
// stream needs reset() first.
std::string StreamingUnifiedAsrManager::finish() {
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    {
        std::lock_guard lock(stateMutex_);
        if (!tokenizer_) throw ASRError::notInitialized();
    }
    run(true);
    std::lock_guard lock(stateMutex_);
    return currentTranscriptLocked();
}

// The caller holds operationLock_. Windows are processed until the windower has no more to offer,
// and only then is rescoring considered, with isFinal forcing out the remaining tokens.
void StreamingUnifiedAsrManager::run(bool isFinal) {
    if (!melExtractor_ || !encoder_ || !decoder_ || !jointDecision_ || !rnntDecoder_) throw ASRError::notInitialized();
    for (;;) {
        std::int64_t total;
        {
            std::lock_guard lock(stateMutex_);
            // Position in the whole stream, unaffected by trimming: 16000 samples dropped and 8000
            // held give 24000. It is read anew for each window because appendSamples may add audio
            // while one is being processed.
            total = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        }
        const auto plan = windower_.nextWindow(total, isFinal);
        if (!plan) {
            maybeRescoreSegment(isFinal);
            return;
        }
        processWindow(*plan);
        trimSamples();
        callbacks_.deliverReleasing(operationLock_);
    }
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::WindowPlan& plan) {
    if (!melExtractor_ || !encoder_) throw ASRError::notInitialized();
    const auto W = static_cast<std::size_t>(config_.windowSamples());
    // The window has a fixed length; a shorter plan leaves zeros at the end, and validCount tells
    // the feature extractor how many samples are real.
    window_.assign(W, 0.0f);
    std::int64_t validCount;
    {
        std::lock_guard lock(stateMutex_);
        // Stream positions become indices into samples_: with samplesGlobalStart_ at 30000, a plan
        // from 40000 to 56000 copies 10000 to 26000. The check below rejects audio already trimmed
        // or not yet present, and a plan longer than window_.
        const std::int64_t local = plan.startSample - samplesGlobalStart_;
        const std::int64_t localEnd = plan.endSample - samplesGlobalStart_;
        if (local < 0 || static_cast<std::int64_t>(samples_.size()) < localEnd || localEnd - local > config_.windowSamples())
            throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
        std::copy(samples_.begin() + local, samples_.begin() + localEnd, window_.begin());
        validCount = localEnd - local;
    }
    auto features = melExtractor_->features(window_, validCount);
    const ml::MLDictionaryFeatureProvider input({{"mel", features.mel}, {"mel_length", features.length}});
    const auto result = encoder_->prediction(input);
    const auto encoded = result.multiArray("encoder");
    const auto encodedLength = result.multiArray("encoder_length");
    if (!encoded || !encodedLength || encodedLength->count() < 1 || encoded->shape().size() != 3)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    // The reported length is capped by the tensor's third dimension, so decoding cannot run past
    // the frames that exist.
    const std::int64_t validEncoderFrames =
        std::min<std::int64_t>(encoded->shape()[2], int32Output(encodedLength->value(0), encoderLengthFailure));

    // Windows overlap, so only frames in [lo, hi), counted from the window's start, are decoded
    // now: those before lo are done, and the right context from hi on is held back. With
    // startFrame 20, decodedFrames 76, 96 valid frames and a right context of 13, lo is 56 and hi
    // 83, which covers stream frames 76 to 102 and moves decodedFrames to 103.
    const std::int64_t lo = windower_.decodedFrames - plan.startFrame;
    const std::int64_t hi = validEncoderFrames - plan.rightContextFrames;
    // With no new frame to decode, the window still counts as a processed chunk but decodedFrames
    // stays put.
    if (!(lo >= 0 && lo < hi)) {
        std::lock_guard lock(stateMutex_);
        ++processedChunks_;
        return;
    }
    windower_.decodedFrames = plan.startFrame + hi;
    const auto emissions = rnntDecoder_->decode(*encoded, lo, hi, plan.startFrame);

    {
        std::lock_guard lock(stateMutex_);
        // Seconds per encoder frame. If a frame is 1280 samples at 16000 Hz, d is 0.08 and a token
        // at frame 25 spans 2.00 to 2.08 s.
        const double d = static_cast<double>(config_.frameSamples()) / static_cast<double>(config_.sampleRate());
        for (const auto& e : emissions) {
            // The id is recorded before the piece is looked up, so an id without a piece appears
            // in accumulatedTokenIds_ but adds no text and no timing.
            accumulatedTokenIds_.push_back(static_cast<int>(e.token));
            if (!tokenizer_) continue;
            const std::string* raw = tokenizer_->pieceOrNull(e.token);
            if (!raw) continue;
            const std::string piece = displayPiece(*raw);
            const double start = static_cast<double>(e.frame) * d;
            const TokenTiming timing{piece, e.token, start, start + d, e.prob};
            appendClipped(pendingTokenTimings_, timing);
            // The piece goes to one place only. With a rescorer, currentTranscriptLocked reads the
            // text from vocabTimings_ and ignores transcriptCache_.
            if (rescorer_) appendClipped(vocabTimings_, timing);
            else transcriptCache_ += piece;
        }
        ++processedChunks_;
        if (!emissions.empty() && partialCallback_)
            callbacks_.post([callback = partialCallback_, text = currentTranscriptLocked()] { callback(text); });
    }
}

void StreamingUnifiedAsrManager::trimSamples() {
    std::lock_guard lock(stateMutex_);
    // One window's length is kept behind the consumed position, since the next window reaches back
    // for its left context. With a window of 100, 250 consumed and a start of 120, keepFrom is 150
    // and 30 samples go. Early in a stream keepFrom is negative and nothing is dropped.
    const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    if (samplesGlobalStart_ < keepFrom && keepFrom - samplesGlobalStart_ <= static_cast<std::int64_t>(samples_.size())) {
        samples_.erase(samples_.begin(), samples_.begin() + (keepFrom - samplesGlobalStart_));
        // Must move by exactly the number of samples erased, or the index arithmetic in
        // processWindow would read the wrong audio.
        samplesGlobalStart_ = keepFrom;
    }
}

// The caller holds stateMutex_. With a rescorer the text is the committed part followed by the
// tokens still waiting. Trimming affects only the returned copy; the stored text keeps its leading
// blanks, which separate the words of successive stretches.
std::string StreamingUnifiedAsrManager::currentTranscriptLocked() const {
    if (!rescorer_) return trimBlanks(transcriptCache_);
    std::string text = rescoredTranscript_;
    for (const auto& t : vocabTimings_) text += t.token;
    return trimBlanks(text);
}

// ---- Vocabulary boosting ------------------------------------------------------------

void StreamingUnifiedAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                             const CtcModels& ctcModels,
                                                             std::optional<VocabularyRescorer::Config> config) {
    // Counted first, because the vocabulary is moved into the session on the next line.
    const std::size_t terms = vocabulary.terms.size();
    auto session = std::make_shared<const VocabularyBoostingSession>(
        std::move(vocabulary), ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig());
    // The closure shares ownership of the session and so keeps it alive as long as the rescorer.
    // An empty result leaves the recognised text as it is.
    configureStretchRescorer(
        [session](const std::string& text, const std::vector<TokenTiming>& timings,
                  const std::vector<float>& audio) -> std::optional<std::string> {
            auto output = session->rescore(text, timings, audio);
            if (!output) return std::nullopt;
            return output->text;
        },
        terms);
}

void StreamingUnifiedAsrManager::configureStretchRescorer(StretchRescorer rescorer, std::size_t termCount) {
    Hold hold(operationLock_);
    {
        std::lock_guard lock(stateMutex_);
        rescorer_ = std::make_shared<const StretchRescorer>(std::move(rescorer));
        vocabAudio_.clear();
        // Audio for rescoring starts at the end of what has been buffered so far. Tokens still to
        // be decoded from earlier samples start before this point and are later committed without
        // rescoring.
        vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        // Text recognised before the switch moves to the committed part, because the transcript no
        // longer reads transcriptCache_ once a rescorer is set.
        rescoredTranscript_ += transcriptCache_;
        transcriptCache_.clear();
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms");
}

// Returns how many leading tokens to commit. Unless forced, the cut falls before the last word
// start, as that word may still grow: " he", "llo", " wo", "rld" gives 2. Index 0 is not tried,
// since a cut there would commit nothing.
std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings,
                                                                       bool force) {
    if (timings.empty()) return std::nullopt;
    if (force) return timings.size();
    for (std::size_t i = timings.size(); i-- > 1;)
        if (!timings[i].token.empty() && timings[i].token.front() == ' ') return i;
    return std::nullopt;
}

// Shifts times so that s becomes zero: with s = 10, a token at 12.5 s moves to 2.5 s. Tokens
// starting before s are left out, and the caller takes a shorter result to mean that the audio
// does not cover the stretch.
std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                                         double s) {
    std::vector<TokenTiming> out;
    for (const auto& t : timings) {
        if (t.startTime < s) continue;
        TokenTiming local = t;
        local.startTime = t.startTime - s;
        local.endTime = std::max(0.0, t.endTime - s);
        out.push_back(std::move(local));
    }
    return out;
}

// The caller holds stateMutex_. The count is capped at what is held, and the start moves by the
// number really removed, so it keeps naming the stream position of vocabAudio_'s first sample.
void StreamingUnifiedAsrManager::dropVocabAudioLocked(std::int64_t count) {
    if (count <= 0) return;
    const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(vocabAudio_.size()));
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + n);
    vocabAudioGlobalStart_ += n;
}

// Works in three steps: a stretch is chosen and copied under stateMutex_, rescored without it so
// that audio can still be appended, and committed under it again. The cut stays valid in between
// because the code that changes vocabTimings_ runs under operationLock_, which run's callers hold.
void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
    const double sr = static_cast<double>(config_.sampleRate());
    std::shared_ptr<const StretchRescorer> rescorer;
    std::vector<TokenTiming> stretch;
    std::vector<TokenTiming> local;
    std::vector<float> audio;
    std::string text;
    std::size_t cut = 0;
    {
        std::lock_guard lock(stateMutex_);
        if (!rescorer_) return;
        const auto windowSamples = config_.windowSamples();
        // With no tokens waiting there is nothing to rescore, even when forced; held audio is cut
        // to its newest window length so that silence does not make it grow without end.
        if (vocabTimings_.empty()) {
            const auto held = static_cast<std::int64_t>(vocabAudio_.size());
            if (held > windowSamples) dropVocabAudioLocked(held - windowSamples);
            return;
        }
        const double held = static_cast<double>(vocabAudio_.size());
        // Unless forced, waits until enough audio is held to give the rescorer some context.
        if (!force && held < sr * vocabSegmentSeconds) return;
        auto found = vocabSegmentCut(vocabTimings_, force);
        // A stretch with no word boundary is committed whole at twice the length.
        if (!found && held >= 2 * sr * vocabSegmentSeconds) found = vocabSegmentCut(vocabTimings_, true);
        if (!found) return;
        cut = *found;
        stretch.assign(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(cut));
        for (const auto& t : stretch) text += t.token;
        local = segmentLocalTimings(stretch, static_cast<double>(vocabAudioGlobalStart_) / sr);
        rescorer = rescorer_;
        // The audio is copied only if each token of the stretch lies within it; otherwise the
        // rescorer is not called below.
        if (local.size() == cut) audio = vocabAudio_;
    }
    // The recognised text is the fallback: it is committed when the audio falls short, the
    // rescorer throws or it returns nothing.
    std::string committed = text;
    if (local.size() == cut) {
        std::optional<std::string> output;
        try {
            output = (*rescorer)(text, local, audio);
        } catch (const std::exception& e) {
            logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
        }
        // Restores a leading blank the rescorer dropped: for " hello wrld" an output of "hello
        // world" becomes " hello world". Without it the stretch would run into the last word of
        // the committed text.
        if (output) committed = (!text.empty() && text.front() == ' ' && (output->empty() || output->front() != ' '))
                                    ? " " + *output
                                    : *output;
    }
    {
        std::lock_guard lock(stateMutex_);
        rescoredTranscript_ += committed;
        vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(cut));
        if (!vocabTimings_.empty()) {
            // Audio is kept from a little before the first waiting token, so the next stretch has
            // a lead-in and its first token is not cut off.
            const auto target =
                static_cast<std::int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds) * sr);
            if (vocabAudioGlobalStart_ < target) dropVocabAudioLocked(target - vocabAudioGlobalStart_);
        } else {
            dropVocabAudioLocked(static_cast<std::int64_t>(vocabAudio_.size()));
        }
        // An unchanged stretch leaves the transcript as it was, so the callback is told only when
        // rescoring altered the text.
        if (committed != text && partialCallback_)
            callbacks_.post([callback = partialCallback_, transcript = currentTranscriptLocked()] { callback(transcript); });
    }
}

bool StreamingUnifiedAsrManager::vocabularyBoostingEnabled() const {
    std::lock_guard lock(stateMutex_);
    return rescorer_ != nullptr;
}

std::size_t StreamingUnifiedAsrManager::vocabAudioSampleCount() const {
    std::lock_guard lock(stateMutex_);
    return vocabAudio_.size();
}

std::int64_t StreamingUnifiedAsrManager::vocabAudioGlobalStart() const {
    std::lock_guard lock(stateMutex_);
    return vocabAudioGlobalStart_;
}

std::string StreamingUnifiedAsrManager::rescoredTranscript() const {
    std::lock_guard lock(stateMutex_);
    return rescoredTranscript_;
}

// Clears the stream but keeps the models, tokenizer, configuration, rescorer and callback, so a
// new stream can begin at once.
void StreamingUnifiedAsrManager::reset() {
    Hold hold(operationLock_);
    resetLocked();
}

void StreamingUnifiedAsrManager::resetLocked() {
    {
        std::lock_guard lock(stateMutex_);
        samples_.clear();
        accumulatedTokenIds_.clear();
        transcriptCache_.clear();
        pendingTokenTimings_.clear();
        samplesGlobalStart_ = 0;
        processedChunks_ = 0;
        rescoredTranscript_.clear();
        vocabTimings_.clear();
        vocabAudio_.clear();
        vocabAudioGlobalStart_ = 0;
    }
    // Replacing the windower takes its consumed and decoded positions back to the start; they must
    // restart together with samplesGlobalStart_, which they are compared with.
    windower_ = UnifiedStreamingWindower(config_);
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
    Hold hold(operationLock_, false);
    try {
        // An exception here is swallowed so that the models below are still released and none
        // leaves this noexcept method.
        resetLocked();
    } catch (...) {
    }
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    melExtractor_.reset();
    {
        std::lock_guard lock(stateMutex_);
        tokenizer_.reset();
    }
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

// ---- Results ----------------------------------------------------------------------

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(stateMutex_);
    return currentTranscriptLocked();
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(callback);
}

// Swapping hands each timing out once and leaves the queue empty. These are the tokens as
// recognised; rescoring does not change them.
std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(stateMutex_);
    std::vector<TokenTiming> out;
    out.swap(pendingTokenTimings_);
    return out;
}

// Draws on the same queue as consumeTokenTimings, so timings taken through one are gone for the
// other.
std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() { return buildWordTimings(consumeTokenTimings()); }

// The tokenizer stands for the whole set: it is stored after the three models have loaded, and
// reading it does not have to wait for a running operation.
bool StreamingUnifiedAsrManager::isLoaded() const {
    std::lock_guard lock(stateMutex_);
    return tokenizer_ != nullptr;
}

std::vector<int> StreamingUnifiedAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokenIds_;
}

int StreamingUnifiedAsrManager::processedChunks() const {
    std::lock_guard lock(stateMutex_);
    return processedChunks_;
}

std::size_t StreamingUnifiedAsrManager::retainedSampleCount() const {
    std::lock_guard lock(stateMutex_);
    return samples_.size();
}

std::int64_t StreamingUnifiedAsrManager::samplesGlobalStart() const {
    std::lock_guard lock(stateMutex_);
    return samplesGlobalStart_;
}

// Waits for a running operation, as encoder_ is guarded by operationLock_. The answer is what the
// loaded encoder uses, which can differ from mlConfiguration() if that was set after loading.
std::optional<ml::MLModelConfiguration> StreamingUnifiedAsrManager::encoderConfiguration() const {
    Hold hold(operationLock_);
    if (!encoder_) return std::nullopt;
    return encoder_->configuration();
}

std::optional<ml::MLModelConfiguration> StreamingUnifiedAsrManager::stepConfiguration() const {
    Hold hold(operationLock_);
    if (!decoder_) return std::nullopt;
    return decoder_->configuration();
}

}  // namespace zuruduve
