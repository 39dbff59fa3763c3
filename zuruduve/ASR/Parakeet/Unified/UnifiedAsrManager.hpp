#pragma once
// Whole-clip recogniser on the offline encoder of the unified Parakeet
// model: the clip is cut into 14.96 s windows overlapping by 2 s, each is
// encoded and decoded greedily from a fresh decoder state, and the windows'
// tokens are merged at their seams. Optionally the text is rescored toward a
// custom vocabulary.
//
// Through the streaming interface it only collects audio and transcribes
// everything at finish(): it keeps all audio until then (about 230 MB per
// hour). processBufferedAudio() decodes nothing, cleanup() keeps the
// vocabulary-boosting session and getPartialTranscript() returns the text of
// the last finish().
//
// Operations run one at a time on an operation lock; appendAudio and the
// getters take only a short state lock. finish()'s partial-transcript
// callback is delivered once the locks are released, before it returns, and
// may call any method of the manager.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/PcmBuffer.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/system/OperationLock.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "zuruduve/ASR/Shared/DeferredCallbacks.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class UnifiedAsrManager final : public StreamingAsrManager {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    explicit UnifiedAsrManager(std::optional<ml::MLModelConfiguration> configuration, UnifiedConfig config,
                               UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~UnifiedAsrManager() override;
    UnifiedAsrManager(const UnifiedAsrManager&) = delete;
    UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

    const UnifiedConfig& config() const noexcept { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const noexcept { return encoderPrecision_; }
    const UnifiedBatchLayout& layout() const noexcept { return layout_; }
    ml::MLModelConfiguration mlConfiguration() const;
    // "Parakeet Unified 0.6B (offline 15s batch)"
    std::string displayName() const override;

    // ---- Loading ------------------------------------------------------------
    void loadModels(const std::filesystem::path& folder);
    void loadModelsTo(const std::optional<std::filesystem::path>& to,
                      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                      DownloadProgressHandler progressHandler = nullptr);
    void loadModels() override;
    std::vector<std::string> requiredFiles() const;
    // No configuration: VocabularyBoostingSession::itnDefaultConfig(). On an
    // error the previous session stays.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // ---- Transcription ---------------------------------------------------------
    std::string transcribe(const std::vector<float>& samples);
    TranscriptionWithTimings transcribeWithTimings(const std::vector<float>& samples);
    std::string transcribe(const platform::audio::PcmBuffer& buffer);
    // Timings of merged tokens: frame × secondsPerFrame, each ending no later
    // than the next start, the last no later than the clip's end.
    static std::vector<TokenTiming> tokenTimings(const ChunkProcessor::TokenList& tokens, double secondsPerFrame,
                                                 const Tokenizer& vocabulary, std::optional<double> clipDuration);

    // ---- Streaming interface -----------------------------------------------------
    void appendAudio(const platform::audio::PcmBuffer& buffer) override;
    void processBufferedAudio() override {}
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    std::string getPartialTranscript() const override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

    bool isLoaded() const;
    std::size_t bufferedSampleCount() const;
    std::optional<ml::MLModelConfiguration> encoderConfiguration() const;

private:
    void loadModelsLocked(const std::filesystem::path& folder);
    ChunkProcessor::TokenList decodedTokens(const std::vector<float>& samples, const Tokenizer& tokenizer);
    ChunkProcessor::TokenList transcribeWindow(const std::vector<float>& samples, std::int64_t chunkStart,
                                               std::int64_t chunkEnd);
    std::string rescoreIfConfigured(const std::string& text, const ChunkProcessor::TokenList& merged,
                                    const std::vector<float>& samples, const Tokenizer& tokenizer) const;
    std::string transcribeLocked(const std::vector<float>& samples);
    std::shared_ptr<const Tokenizer> requireTokenizer() const;
    double secondsPerFrame() const;

    AppLogger logger_{"UnifiedOffline"};
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;
    AudioConverter audioConverter_;
    mutable platform::system::OperationLock operationLock_;
    DeferredCallbacks callbacks_;

    // ---- Touched only under the operation lock --------------------------------
    std::optional<ml::MLModel> encoder_, decoder_, jointDecision_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::optional<VocabularyBoostingSession> vocabularyBoosting_;
    std::vector<float> window_;

    // ---- Guarded by stateMutex_ -------------------------------------------------
    mutable std::mutex stateMutex_;
    ml::MLModelConfiguration mlConfiguration_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    PartialTranscriptCallback partialCallback_;
};

}  // namespace zuruduve
