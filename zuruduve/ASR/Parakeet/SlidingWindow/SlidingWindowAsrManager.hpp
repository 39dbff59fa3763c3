#pragma once
// Live transcription over the batch Parakeet TDT recogniser: buffers handed
// to streamAudio() are converted to 16 kHz mono by a recognition loop, cut
// into overlapping windows (left context + centre + right context, stepping
// by the centre), and each window is decoded with the stream's tokens so far
// so that the seam repeats nothing. The manager keeps a confirmed transcript
// that no longer changes and a volatile one that later windows may revise,
// and sends one update per decoded window to the newest update stream.
//
// Concurrency: the operations (loading, starting, finishing, resetting,
// cancelling, cleaning up, configuring boosting) run one at a time on an
// operation lock. The recognition loop runs on a thread of its own (it
// blocks on its input) and takes the state lock only to read and publish:
// decoding and rescoring run with no lock held, so other operations may run
// while a window decodes. finish() waits for the loop holding no lock.
// Destroying the manager ends its input and its loop.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/PcmBuffer.hpp"
#include "platform/system/AsyncChannel.hpp"
#include "platform/system/OperationLock.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/AudioSource.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class SlidingWindowAsrManager {
public:
    using UpdateStream = platform::system::AsyncChannel<SlidingWindowTranscriptionUpdate>;
    using InputStream = platform::system::AsyncChannel<platform::audio::PcmBuffer>;

    // One window's decoding request, as handed to the batch recogniser.
    struct WindowCall {
        std::span<const float> samples;
        std::int64_t windowStartSample = 0;
        TdtDecoderState& decoderState;  // a copy of the stream's, advanced in place
        std::span<const std::int64_t> previousTokens;
        std::span<const std::int64_t> previousTokenTimestamps;
        std::int64_t globalFrameOffset = 0;
        bool isLastChunk = false;
        std::optional<Language> language;
    };
    // Decodes one window; the default runs the recogniser's transcribeChunk.
    // Tests replace it to script or fail windows.
    using WindowDecoder = std::function<AsrManager::WindowTranscription(AsrManager& recogniser, const WindowCall& call)>;

    // Creates the input stream; loads nothing.
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const noexcept { return config_; }
    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;
    void setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session);
    // The batch recogniser once models are loaded.
    std::shared_ptr<AsrManager> asrManager() const;

    // Builds a boosting session and stores it; on failure the previous stays.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // Downloads the v3 set with the int8 encoder into `directory` (default:
    // its cache folder) when missing, loads it and installs it.
    void loadModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                    DownloadProgressHandler progressHandler = nullptr);
    // Installs a loaded set in a new batch recogniser (shared, not copied).
    void loadModels(std::shared_ptr<const AsrModels> models);
    void loadModels(AsrModels models);

    // Validates the configuration, prepares a fresh decoder state and token
    // lists and starts the recognition loop. Throws invalidConfiguration,
    // ASRError::notInitialized without models, and streamAlreadyExists while
    // a loop of this manager runs. An input ended by finish() or cancel() is
    // replaced by a fresh one.
    void startStreaming(AudioSource source);
    // Enqueues the buffer and returns; dropped once the input has ended.
    void streamAudio(platform::audio::PcmBuffer buffer);
    // A new update stream that receives every later update; the previous one
    // is finished.
    std::shared_ptr<UpdateStream> transcriptionUpdates();
    // Ends the input, waits for the loop to flush, finishes the update
    // stream and returns the final transcript. Throws the last window error
    // when every window failed.
    std::string finish();
    // Clears transcripts, buffer, tokens and counters for a new stream.
    void reset();
    // Ends the input, cancels the loop and finishes the update stream.
    void cancel();
    // cancel(), then releases the batch recogniser.
    void cleanup();

    // ---- Inspection -------------------------------------------------------
    std::int64_t processedChunks() const;
    std::int64_t failedWindowCount() const;
    std::optional<SlidingWindowAsrError> lastWindowError() const;
    std::vector<std::int64_t> accumulatedTokens() const;
    std::vector<std::int64_t> accumulatedTokenTimestamps() const;
    std::optional<std::string> lastWindowRenderedLastWord() const;
    std::size_t sampleBufferLength() const;
    // The longest sampleBuffer since creation.
    std::size_t peakSampleBufferLength() const;
    bool isLoopRunning() const;
    void setWindowDecoder(WindowDecoder decoder);

    // ---- Transcript assembly steps ----------------------------------------
    // Window-local frames made absolute by windowStartSample / 1280.
    static std::vector<std::int64_t> applyGlobalFrameOffset(std::vector<std::int64_t> timestamps,
                                                            std::int64_t windowStartSample);
    // a and b joined by one space, leaving out whichever is empty.
    static std::string appendingVolatile(const std::string& a, const std::string& b);
    // The window's last word as it was shown: the vocabulary term that
    // replaced the raw last word, else the last word of the shown text.
    static std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& renderedText,
                                                       const std::vector<VocabularyRescorer::RescoringResult>& replacements);
    // Removes the text of tokens a window took back: the first candidate
    // that is the whole volatile text, ends it after a space, or likewise
    // the confirmed text. Returns whether one was removed.
    static bool removeDroppedText(const std::vector<std::string>& candidates, std::string& volatileText,
                                  std::string& confirmedText);

private:
    struct Loop;
    struct WindowOutcome;

    void loadModelsLocked(std::shared_ptr<const AsrModels> models);
    void cancelLocked();
    void joinFinishedLoop();
    void runLoop(std::shared_ptr<InputStream> input);
    void appendSamplesAndProcess(std::vector<float> samples);
    void flushRemaining();
    // Cuts and decodes windows while the schedule has one: those whose right
    // context has arrived, or once the input has ended, the rest.
    void processScheduledWindows(bool inputEnded);
    // Cuts [start, end) from the buffer; none when it does not hold it.
    std::optional<std::vector<float>> cutWindow(std::int64_t start, std::int64_t end) const;
    void trimBuffer(std::int64_t trimTo);
    void processWindow(std::vector<float> samples, std::int64_t windowStartSample, bool isLastChunk);
    void updateTranscriptionState(const ASRResult& result, bool shouldConfirm);
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    double contextSeconds() const;

    AppLogger logger_{"SlidingWindowASR"};
    AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    platform::system::OperationLock operationLock_;

    // ---- Guarded by stateMutex_ -------------------------------------------
    mutable std::mutex stateMutex_;
    std::shared_ptr<InputStream> inputSequence_;
    std::shared_ptr<UpdateStream> updateContinuation_;
    std::shared_ptr<AsrManager> asrManager_;
    std::shared_ptr<Loop> recognizerTask_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<std::int64_t> accumulatedTokens_;
    std::vector<std::int64_t> accumulatedTokenTimestamps_;
    std::optional<std::string> lastWindowRenderedLastWord_;
    std::vector<float> sampleBuffer_;
    std::size_t peakSampleBuffer_ = 0;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::optional<std::chrono::system_clock::time_point> startTime_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    WindowDecoder windowDecoder_;
};

}  // namespace zuruduve
