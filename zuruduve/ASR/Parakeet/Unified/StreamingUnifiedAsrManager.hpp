#pragma once
// The low-latency streaming recogniser of the unified Parakeet model. The
// stream is cut into overlapping fixed-size windows (up to 70 frames of left
// context, a chunk and the configuration's look-ahead); each window is
// re-encoded whole and only its chunk frames are decoded by the stateful
// greedy decoder, so every encoder frame of the stream is decoded exactly
// once. The final window ends at the last sample and decodes the held-back
// look-ahead too.
//
// Concurrency: the stream operations (loading, processing, finish, reset,
// cleanup) run one at a time in arrival order on an operation lock;
// appendAudio, the setters and the getters take only a short state lock, so
// audio may grow while a window is encoded. The partial-transcript callback
// is queued as each window commits and delivered in order on the processing
// thread once the operation's locks are released, before it returns; it may
// call any method of the manager (reset, cleanup, processing, setters...).
//
// At most one window of audio before the consumed point is retained.
//
// Vocabulary boosting: finished stretches of at least 15 s are cut at a word
// boundary (the last word stays pending), rescored toward the custom terms
// with their audio and committed; finish() commits everything. A stretch
// that reaches 30 s without a word boundary is committed whole, so neither
// the stretch audio nor its tokens grow without bound.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/ASR/Shared/DeferredCallbacks.hpp"

#include "platform/audio/PcmBuffer.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/system/OperationLock.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"
#include "zuruduve/ASR/Parakeet/WordTiming.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class StreamingUnifiedAsrManager final : public StreamingAsrManager {
public:
    static constexpr const char* folderName = "parakeet-unified-en-0.6b";

    // Without a configuration: CPU and Neural Engine, low-precision GPU
    // accumulation allowed.
    explicit StreamingUnifiedAsrManager(std::optional<ml::MLModelConfiguration> configuration, UnifiedConfig config,
                                        UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~StreamingUnifiedAsrManager() override;
    StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
    StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

    const UnifiedConfig& config() const noexcept { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const noexcept { return encoderPrecision_; }
    ml::MLModelConfiguration mlConfiguration() const;
    void setMlConfiguration(ml::MLModelConfiguration configuration);
    // "Parakeet Unified 0.6B (2080ms)"
    std::string displayName() const override;

    // ---- Loading ------------------------------------------------------------
    void loadModels(const std::filesystem::path& folder);
    // Fetches what is missing into `to` (default: the per-user models folder)
    // + "parakeet-unified-en-0.6b" and loads, with one delete-and-download
    // recovery. A configuration given here replaces the stored one.
    void loadModelsTo(const std::optional<std::filesystem::path>& to,
                      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                      DownloadProgressHandler progressHandler = nullptr);
    void loadModels() override;
    static std::filesystem::path defaultModelsDirectory();
    // The four files this manager needs in its folder.
    std::vector<std::string> requiredFiles() const;

    // ---- Vocabulary boosting ----------------------------------------------------
    // Text, timings relative to the stretch's audio and that audio -> the
    // rescored text, or nothing to keep the decoded text. Must not throw. It
    // computes part of the operation (its answer is applied by it), so it runs
    // inside it and must not call this manager; the partial-transcript
    // callback is the one that may.
    using StretchRescorer = std::function<std::optional<std::string>(
        const std::string& text, const std::vector<TokenTiming>& timings, const std::vector<float>& audio)>;
    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;
    // No configuration: VocabularyBoostingSession::itnDefaultConfig(). On an
    // error nothing changes.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // Any other rescorer of stretches (`termCount` is logged).
    void configureStretchRescorer(StretchRescorer rescorer, std::size_t termCount);
    bool vocabularyBoostingEnabled() const;
    std::size_t vocabAudioSampleCount() const;
    std::int64_t vocabAudioGlobalStart() const;
    std::string rescoredTranscript() const;

    // The number of leading timings to commit: all when forced, else up to the
    // last word start after the first; nothing without one.
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    // Timings starting at or after `segmentStartSeconds`, made relative to it.
    static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                        double segmentStartSeconds);

    // ---- Streaming ----------------------------------------------------------
    void appendAudio(const platform::audio::PcmBuffer& buffer) override;
    // Appends 16 kHz mono samples directly.
    void appendSamples(const std::vector<float>& samples);
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;

    // ---- Results --------------------------------------------------------------
    std::string getPartialTranscript() const override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();

    // ---- Inspection -----------------------------------------------------------
    bool isLoaded() const;
    std::vector<int> accumulatedTokenIds() const;
    int processedChunks() const;
    std::size_t retainedSampleCount() const;
    std::int64_t samplesGlobalStart() const;
    // The configurations the encoder and the step models were loaded with.
    std::optional<ml::MLModelConfiguration> encoderConfiguration() const;
    std::optional<ml::MLModelConfiguration> stepConfiguration() const;

private:
    void loadModelsLocked(const std::filesystem::path& folder);
    void resetLocked();
    void run(bool isFinal);
    void processWindow(const UnifiedStreamingWindower::WindowPlan& plan);
    void trimSamples();
    std::string currentTranscriptLocked() const;
    void maybeRescoreSegment(bool force);
    void dropVocabAudioLocked(std::int64_t count);

    AppLogger logger_{"UnifiedStreaming"};
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    AudioConverter audioConverter_;
    mutable platform::system::OperationLock operationLock_;
    DeferredCallbacks callbacks_;

    // ---- Touched only under the operation lock --------------------------------
    std::optional<ml::MLModel> encoder_, decoder_, jointDecision_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    UnifiedStreamingWindower windower_;
    std::vector<float> window_;

    // ---- Guarded by stateMutex_ -------------------------------------------------
    mutable std::mutex stateMutex_;
    ml::MLModelConfiguration mlConfiguration_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<float> samples_;
    std::int64_t samplesGlobalStart_ = 0;
    std::vector<int> accumulatedTokenIds_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    int processedChunks_ = 0;
    std::shared_ptr<const StretchRescorer> rescorer_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    std::int64_t vocabAudioGlobalStart_ = 0;
};

}  // namespace zuruduve
