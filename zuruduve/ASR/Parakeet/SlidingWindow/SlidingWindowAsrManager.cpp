// The sliding-window recogniser's lifecycle, recognition loop, window
// schedule and error recovery; SlidingWindowAsrManagerWindow.cpp holds what
// happens to one window.
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/NumberFormat.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"

namespace zuruduve {

using platform::system::formatDouble;

// The recognition loop's thread and how it ended.
struct SlidingWindowAsrManager::Loop {
    // Made current on the loop's thread by a CancellationScope, which is how
    // isCurrentTaskCancelled() sees a cancel() called elsewhere.
    platform::system::CancellationToken token;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // Set together with done. finish() reads it without the mutex, but only after wait() has seen
    // done, and it does not change after that.
    std::exception_ptr error;

    void markDone(std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            done = true;
            error = std::move(e);
        }
        ended.notify_all();
    }
    // Waits for the result and does not join the thread. The predicate covers a loop that ended
    // before the call as well as spurious wake-ups.
    void wait() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return done; });
    }
    bool isDone() {
        std::lock_guard lock(mutex);
        return done;
    }
};

// The configuration is not checked until startStreaming(). The input stream exists from the start,
// so buffers passed to streamAudio() before then go into the stream that the first loop will read.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(std::move(config)), inputSequence_(std::make_shared<InputStream>()) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + formatDouble(config_.chunkSeconds) +
                 "s left=" + formatDouble(config_.leftContextSeconds) + "s right=" +
                 formatDouble(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    std::shared_ptr<InputStream> input;
    std::shared_ptr<Loop> loop;
    std::shared_ptr<UpdateStream> updates;
    {
        // Only the pointers are taken under the lock. The loop's thread needs stateMutex_ itself,
        // so joining it with the mutex held would deadlock.
        std::lock_guard lock(stateMutex_);
        input = inputSequence_;
        loop = recognizerTask_;
        updates = std::move(updateContinuation_);
    }
    input->finish();
    if (loop) {
        loop->token.cancel();
        // The thread uses this manager through a raw pointer, so it must have ended before the
        // members are destroyed. The input is finished and the token cancelled first so that the
        // join does not wait for more audio.
        if (loop->thread.joinable()) loop->thread.join();
    }
    if (updates) updates->finish();
}

// ---- Views -------------------------------------------------------------------

std::string SlidingWindowAsrManager::volatileTranscript() const {
    // Each view locks for its own field and returns a copy, so two views read one after the other
    // may lie on either side of a window.
    std::lock_guard lock(stateMutex_);
    return volatileTranscript_;
}
std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(stateMutex_);
    return confirmedTranscript_;
}
AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(stateMutex_);
    return audioSource_;
}
std::shared_ptr<const VocabularyBoostingSession> SlidingWindowAsrManager::vocabularyBoosting() const {
    std::lock_guard lock(stateMutex_);
    return vocabularyBoosting_;
}
void SlidingWindowAsrManager::setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session) {
    std::lock_guard lock(stateMutex_);
    vocabularyBoosting_ = std::move(session);
}
std::shared_ptr<AsrManager> SlidingWindowAsrManager::asrManager() const {
    std::lock_guard lock(stateMutex_);
    return asrManager_;
}
std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(stateMutex_);
    return processedChunks_;
}
std::int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(stateMutex_);
    return failedWindowCount_;
}
std::optional<SlidingWindowAsrError> SlidingWindowAsrManager::lastWindowError() const {
    std::lock_guard lock(stateMutex_);
    return lastWindowError_;
}
std::vector<std::int64_t> SlidingWindowAsrManager::accumulatedTokens() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokens_;
}
std::vector<std::int64_t> SlidingWindowAsrManager::accumulatedTokenTimestamps() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokenTimestamps_;
}
std::optional<std::string> SlidingWindowAsrManager::lastWindowRenderedLastWord() const {
    std::lock_guard lock(stateMutex_);
    return lastWindowRenderedLastWord_;
}
std::size_t SlidingWindowAsrManager::sampleBufferLength() const {
    std::lock_guard lock(stateMutex_);
    return sampleBuffer_.size();
}
std::size_t SlidingWindowAsrManager::peakSampleBufferLength() const {
    std::lock_guard lock(stateMutex_);
    // A high-water mark that neither startStreaming() nor reset() clears.
    return peakSampleBuffer_;
}
bool SlidingWindowAsrManager::isLoopRunning() const {
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lock(stateMutex_);
        loop = recognizerTask_;
    }
    return loop && !loop->isDone();
}
void SlidingWindowAsrManager::setWindowDecoder(WindowDecoder decoder) {
    std::lock_guard lock(stateMutex_);
    windowDecoder_ = std::move(decoder);
}

// ---- Loading -------------------------------------------------------------------

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    platform::system::OperationLock::Hold hold(operationLock_);
    // Counted before the vocabulary is moved into the session.
    const std::size_t terms = vocabulary.terms.size();
    // Built without stateMutex_, so the views and a running loop are not held up meanwhile; the
    // lock is taken only to swap the pointer.
    auto session = std::make_shared<const VocabularyBoostingSession>(std::move(vocabulary), ctcModels, std::move(config));
    {
        std::lock_guard lock(stateMutex_);
        vocabularyBoosting_ = std::move(session);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         DownloadProgressHandler progressHandler) {
    // Downloaded and loaded before the operation lock is taken: the caller's
    // progress handler may call any method of this manager.
    logger_.info("Loading ASR models...");
    const auto folder =
        AsrModels::download(directory, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    auto models = std::make_shared<const AsrModels>(AsrModels::load(
        folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt, progressHandler));
    platform::system::OperationLock::Hold hold(operationLock_);
    loadModelsLocked(std::move(models));
}

void SlidingWindowAsrManager::loadModels(std::shared_ptr<const AsrModels> models) {
    platform::system::OperationLock::Hold hold(operationLock_);
    loadModelsLocked(std::move(models));
}

void SlidingWindowAsrManager::loadModels(AsrModels models) {
    loadModels(std::make_shared<const AsrModels>(std::move(models)));
}

// The caller holds operationLock_. A new recogniser is made from config_ on every load, and its
// own loading runs outside stateMutex_ so that the views stay responsive.
void SlidingWindowAsrManager::loadModelsLocked(std::shared_ptr<const AsrModels> models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    auto recogniser = std::make_shared<AsrManager>(config_.asrConfig());
    {
        std::lock_guard lock(stateMutex_);
        asrManager_ = recogniser;
    }
    recogniser->loadModels(std::move(models));
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

// ---- Stream lifecycle ----------------------------------------------------------

void SlidingWindowAsrManager::joinFinishedLoop() {
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lock(stateMutex_);
        loop = recognizerTask_;
    }
    // done is set shortly before the thread returns, so this join is brief. It is needed because
    // destroying a std::thread that is still joinable terminates the program.
    if (loop && loop->isDone() && loop->thread.joinable()) loop->thread.join();
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    platform::system::OperationLock::Hold hold(operationLock_);
    // Throws before any state has changed, so a bad configuration leaves the previous stream's
    // results readable.
    config_.validate();
    {
        std::lock_guard lock(stateMutex_);
        if (!asrManager_) throw ASRError::notInitialized();
        // A loop that has ended, whether through finish(), cancel() or an error, does not block a
        // new stream; only one still running does.
        if (recognizerTask_ && !recognizerTask_->isDone()) throw SlidingWindowAsrError::streamAlreadyExists(source);
    }
    // Has to come before recognizerTask_ is replaced below, since this is the last point where the
    // old loop's thread can be reached through it.
    joinFinishedLoop();
    logger_.info(std::string("Starting sliding-window ASR engine for source: ") + audioSourceName(source) + "...");
    {
        std::lock_guard lock(stateMutex_);
        // Clears the state belonging to one stream. The transcripts, processedChunks_, the sample
        // buffer and the window position are kept here and go back to zero only in reset().
        audioSource_ = source;
        decoderState_.emplace(asrManager_->decoderLayerCount());
        segmentIndex_ = 0;
        lastProcessedFrame_ = 0;
        accumulatedTokens_.clear();
        accumulatedTokenTimestamps_.clear();
        lastWindowRenderedLastWord_.reset();
        failedWindowCount_ = 0;
        lastWindowError_.reset();
        startTime_ = std::chrono::system_clock::now();
        // An input that finish() or cancel() ended would feed nothing.
        if (inputSequence_->isFinished()) inputSequence_ = std::make_shared<InputStream>();
        auto loop = std::make_shared<Loop>();
        recognizerTask_ = loop;
        // The thread owns its loop record and its input, so replacing the members later does not
        // pull them away from it. It starts with stateMutex_ held here, so its first access to the
        // state waits until this setup is complete.
        loop->thread = std::thread([this, loop, input = inputSequence_] {
            platform::system::CancellationScope scope(loop->token);
            std::exception_ptr error;
            try {
                runLoop(input);
            } catch (const CancellationError&) {
                // The loop ends silently on cancellation.
            } catch (...) {
                // An exception leaving a thread function would terminate the program, so it is
                // stored for finish() to rethrow to the caller.
                error = std::current_exception();
            }
            // Reached after success, cancellation and failure alike; without it wait() would block
            // for ever.
            loop->markDone(error);
        });
    }
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(platform::audio::PcmBuffer buffer) {
    std::shared_ptr<InputStream> input;
    {
        std::lock_guard lock(stateMutex_);
        // Copied under the lock and fed outside it. Resampling and recognition happen later on the
        // loop's thread, so the caller does not wait for them or see their errors.
        input = inputSequence_;
    }
    input->yield(std::move(buffer));
}

std::shared_ptr<SlidingWindowAsrManager::UpdateStream> SlidingWindowAsrManager::transcriptionUpdates() {
    auto stream = std::make_shared<UpdateStream>();
    std::shared_ptr<UpdateStream> replaced;
    {
        std::lock_guard lock(stateMutex_);
        replaced = std::exchange(updateContinuation_, stream);
    }
    // Only the newest stream is fed; the one it replaces ends rather than
    // leaving its consumer waiting.
    if (replaced) replaced->finish();
    return stream;
}

std::string SlidingWindowAsrManager::finish() {
    std::shared_ptr<Loop> loop;
    {
        platform::system::OperationLock::Hold hold(operationLock_);
        logger_.info("Finishing sliding-window ASR...");
        std::lock_guard lock(stateMutex_);
        // Ends the input without cancelling, so the loop still works through the buffers already
        // queued and then flushes the rest.
        inputSequence_->finish();
        loop = recognizerTask_;
    }
    // Both locks are released by now. The loop needs stateMutex_ to make progress, and cancel()
    // can still take the operation lock while the remaining audio is being processed.
    if (loop) loop->wait();

    platform::system::OperationLock::Hold hold(operationLock_);
    std::shared_ptr<UpdateStream> updates;
    {
        std::lock_guard lock(stateMutex_);
        updates = std::move(updateContinuation_);
        updateContinuation_.reset();
    }
    // Consumers of the updates are released before any error is thrown below, so they do not hang
    // when recognition failed.
    if (updates) updates->finish();
    if (loop && loop->error) {
        logger_.error("Recognition task failed: " + describeError(loop->error));
        std::rethrow_exception(loop->error);
    }

    std::unique_lock lock(stateMutex_);
    // Separates silence from total failure: no processed window and a stored error throws, while
    // no processed window and no error returns an empty text. If some windows were processed, the
    // failures only lead to the warning further down.
    if (processedChunks_ == 0 && lastWindowError_) {
        // Copied because the member may change once the lock is released.
        const SlidingWindowAsrError error = *lastWindowError_;
        const std::int64_t failed = failedWindowCount_;
        lock.unlock();
        logger_.error("All " + std::to_string(failed) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        throw error;
    }
    const std::int64_t failed = failedWindowCount_;
    std::string text;
    // Without boosting, all tokens are converted in one go instead of joining text made window by
    // window. With a boosting session, without tokens, or after cleanup() has removed the
    // recogniser, the confirmed and volatile transcripts are joined instead.
    if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_)
        text = asrManager_->convertTokensToText(accumulatedTokens_);
    else
        text = appendingVolatile(confirmedTranscript_, volatileTranscript_);
    lock.unlock();
    if (failed > 0)
        logger_.warning(std::to_string(failed) + " window(s) failed during streaming; transcript may be missing segments");
    // Counts graphemes, so an accented letter made of several code points is one character.
    logger_.info("Final transcription: " + std::to_string(platform::system::unicode::graphemeCount(text)) +
                 " characters");
    return text;
}

void SlidingWindowAsrManager::reset() {
    // Neither stops a running loop nor touches its input; the audio source, the vocabulary session
    // and the models stay as they are.
    platform::system::OperationLock::Hold hold(operationLock_);
    AudioSource source;
    {
        std::lock_guard lock(stateMutex_);
        volatileTranscript_.clear();
        confirmedTranscript_.clear();
        processedChunks_ = 0;
        failedWindowCount_ = 0;
        lastWindowError_.reset();
        startTime_ = std::chrono::system_clock::now();
        sampleBuffer_.clear();
        // Both positions count samples from the start of the stream, so they must return to zero
        // together with the buffer. With an empty buffer at 0 and the next centre still at 176000,
        // the first 11 s of new audio would lie before that centre.
        bufferStartIndex_ = 0;
        nextWindowCenterStart_ = 0;
        // The state is sized by the recogniser's layer count, so without a recogniser the old
        // state stays; startStreaming() makes a new one in any case.
        if (asrManager_) decoderState_.emplace(asrManager_->decoderLayerCount());
        segmentIndex_ = 0;
        lastProcessedFrame_ = 0;
        accumulatedTokens_.clear();
        accumulatedTokenTimestamps_.clear();
        lastWindowRenderedLastWord_.reset();
        source = audioSource_;
    }
    logger_.info(std::string("SlidingWindowAsrManager reset for source: ") + audioSourceName(source));
}

void SlidingWindowAsrManager::cancel() {
    platform::system::OperationLock::Hold hold(operationLock_, false);
    cancelLocked();
}

// The caller holds operationLock_. This neither waits for the loop nor joins it: recognizerTask_
// stays set, so that a later startStreaming() or the destructor can join the thread.
void SlidingWindowAsrManager::cancelLocked() {
    std::shared_ptr<UpdateStream> updates;
    {
        std::lock_guard lock(stateMutex_);
        // Ending the input releases a loop waiting for audio, and the token then makes it return
        // without flushing. Both happen under one lock.
        inputSequence_->finish();
        if (recognizerTask_) recognizerTask_->token.cancel();
        updates = std::move(updateContinuation_);
        updateContinuation_.reset();
    }
    if (updates) updates->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    platform::system::OperationLock::Hold hold(operationLock_, false);
    cancelLocked();
    std::shared_ptr<AsrManager> recogniser;
    {
        std::lock_guard lock(stateMutex_);
        // Detached under the lock so that startStreaming() from now on reports a missing
        // recogniser; its own cleanup runs outside the lock.
        recogniser = std::move(asrManager_);
        asrManager_.reset();
    }
    if (recogniser) recogniser->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// ---- Recognition loop ------------------------------------------------------------

void SlidingWindowAsrManager::runLoop(std::shared_ptr<InputStream> input) {
    logger_.info("Recognition task started, waiting for audio...");
    for (;;) {
        std::optional<platform::audio::PcmBuffer> buffer = input->next();
        // Tested before the end of input, because cancel() also finishes the stream: an empty
        // result alone would lead on to the flush and process audio that nobody wants any more.
        if (platform::system::isCurrentTaskCancelled()) return;
        if (!buffer) break;
        std::vector<float> samples;
        try {
            samples = audioConverter_.resampleBuffer(*buffer);
        } catch (const CancellationError&) {
            return;
        } catch (...) {
            // A conversion that fails while the loop is being cancelled ends it quietly instead of
            // being logged as an audio error.
            if (platform::system::isCurrentTaskCancelled()) return;
            const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
            logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
            // For this kind recovery only logs. The buffer is dropped and adds no samples, so the
            // next one follows directly on the audio before it, and stream positions do not count
            // the gap.
            attemptErrorRecovery(std::make_exception_ptr(wrapped));
            continue;
        }
        appendSamplesAndProcess(std::move(samples));
    }
    // Reached only when the input ended normally; it handles the audio that was still waiting for
    // a full window.
    flushRemaining();
    logger_.info("Recognition task completed");
}

std::optional<std::vector<float>> SlidingWindowAsrManager::cutWindow(std::int64_t start, std::int64_t end) const {
    // Start and end are stream positions, and the caller holds stateMutex_. With the buffer
    // beginning at 144000, the window 144000 to 384000 becomes local 0 to 240000. A start before
    // the buffer is clamped to its first sample, while an end that has not arrived yet or an empty
    // range gives nothing.
    const std::int64_t localStart = std::max<std::int64_t>(0, start - bufferStartIndex_);
    const std::int64_t localEnd = end - bufferStartIndex_;
    if (localEnd > static_cast<std::int64_t>(sampleBuffer_.size()) || localEnd <= localStart) return std::nullopt;
    return std::vector<float>(sampleBuffer_.begin() + localStart, sampleBuffer_.begin() + localEnd);
}

void SlidingWindowAsrManager::trimBuffer(std::int64_t trimTo) {
    // The caller holds stateMutex_. A target at or before the buffer's start, or past its end,
    // changes nothing.
    if (trimTo <= bufferStartIndex_) return;
    const std::int64_t drop = trimTo - bufferStartIndex_;
    if (static_cast<std::int64_t>(sampleBuffer_.size()) < drop) return;
    // Erasing and moving the start go together so that the stream end stays put: trimming 240000
    // samples from 0 to 144000 leaves 96000, and 144000 + 96000 is still 240000.
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ = trimTo;
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::vector<float> samples) {
    {
        std::lock_guard lock(stateMutex_);
        sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
        // Measured before the windows below are processed and trimmed, so it records the buffer at
        // its fullest.
        peakSampleBuffer_ = std::max(peakSampleBuffer_, sampleBuffer_.size());
    }
    processScheduledWindows(false);
}

// Differs from the streaming path only in asking the schedule for flush windows, which do not
// depend on further audio arriving.
void SlidingWindowAsrManager::flushRemaining() { processScheduledWindows(true); }

void SlidingWindowAsrManager::processScheduledWindows(bool inputEnded) {
    const SlidingWindowSchedule schedule(config_.chunkSamples(), config_.leftContextSamples(),
                                         config_.rightContextSamples());
    // One large buffer can complete several windows, so this repeats until the schedule has none
    // to offer for the audio at hand.
    for (;;) {
        std::optional<SlidingWindowSchedule::Window> window;
        std::optional<std::vector<float>> cut;
        {
            std::lock_guard lock(stateMutex_);
            // Position just past the newest sample, counted from the start of the stream and so
            // unaffected by trimming.
            const std::int64_t end = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
            window = inputEnded ? schedule.flushWindow(nextWindowCenterStart_, end)
                                : schedule.streamingWindow(nextWindowCenterStart_, end);
            if (!window) return;
            cut = cutWindow(window->start, window->end);
            if (!cut) return;
        }
        // Runs on a copy of the samples without stateMutex_, so the views and streamAudio() are
        // not blocked during recognition.
        processWindow(std::move(*cut), window->start, window->isLastChunk);
        if (platform::system::isCurrentTaskCancelled()) return;
        std::lock_guard lock(stateMutex_);
        // The position moves on only after the window has been handled; a cancelled loop returns
        // above and leaves position and buffer untouched. Without this step the same window would
        // be offered again.
        nextWindowCenterStart_ = window->nextCenterStart;
        trimBuffer(window->trimTo);
    }
}

// ---- Recovery ----------------------------------------------------------------------

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + describeError(error));
    try {
        // Rethrowing is the way to get the concrete type back out of an exception_ptr.
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& e) {
        using K = SlidingWindowAsrError::Kind;
        // Only a model failure changes state here; the other kinds are logged and the decoder
        // keeps its context.
        switch (e.kind()) {
            case K::streamAlreadyExists:
                logger_.error("Stream already exists - cannot recover automatically");
                return;
            case K::audioBufferProcessingFailed:
                logger_.info("Recovering from audio buffer error");
                return;
            case K::audioConversionFailed:
                logger_.info("Recovering from audio conversion error");
                return;
            case K::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                resetDecoderForRecovery();
                return;
            case K::invalidConfiguration:
                logger_.error("Configuration error cannot be recovered automatically");
                return;
            case K::modelsNotLoaded:
                logger_.error("Models not loaded - cannot recover automatically");
                return;
            case K::bufferOverflow:
                logger_.info("Buffer overflow handled automatically");
                return;
        }
    } catch (...) {
        // An error of another type says nothing about the decoder's condition, so it is treated
        // like a model failure.
        resetDecoderForRecovery();
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    {
        std::lock_guard lock(stateMutex_);
        // After cleanup() there is no recogniser to give the layer count, so the state is left
        // alone.
        if (!asrManager_) return;
        decoderState_.emplace(asrManager_->decoderLayerCount());
    }
    logger_.info("Successfully reset decoder state during error recovery");
}

double SlidingWindowAsrManager::contextSeconds() const {
    // Takes no lock, so the caller must hold stateMutex_. Trimmed audio still counts: a start of
    // 144000 with 96000 samples buffered is 240000 / 16000 = 15 s.
    return static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) /
           static_cast<double>(SlidingWindowAsrConfig::sampleRate);
}

}  // namespace zuruduve
