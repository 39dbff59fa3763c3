#pragma once
// The batch Parakeet TDT recogniser. It holds one loaded model set and turns
// 16 kHz mono audio into an ASRResult: up to one model window (240000
// samples) through preprocessor, encoder, prediction network and joint in
// one pass, longer audio through the long-audio transcriber.
//
// Thread safety: every operation may be called from any thread, also while
// another transcription runs on the same manager (chunk tasks call back
// into it). The installed models, vocabulary and punctuation ids form one
// immutable snapshot; a call takes it under a short lock and computes
// without holding any lock, so loadModels() or cleanup() during a
// transcription affect only later calls.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/audio/PcmBuffer.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "zuruduve/ASR/Parakeet/ASRConfig.hpp"
#include "zuruduve/ASR/Parakeet/ASRResult.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrTokenProcessing.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/InferenceLengthPolicy.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/LongAudioTranscriber.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Language.hpp"
#include "zuruduve/Shared/ProgressEmitter.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

class AsrManager {
public:
    using Vocabulary = TokenVocabulary;
    using InferenceLengthPolicy = zuruduve::InferenceLengthPolicy;
    using ProgressHandler = LongAudioTranscriber::ProgressHandler;

    // One pass: the decoder's hypothesis and the encoder's valid frame count.
    struct InferenceResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };

    static constexpr std::int64_t maxModelSamples = 240000;
    static constexpr std::int64_t samplesPerEncoderFrame = 1280;

    // Opens a progress stream at once; installs `models` when given.
    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(),
                        std::optional<AsrModels> models = std::nullopt);
    AsrManager(ASRConfig config, std::shared_ptr<const AsrModels> models);
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const noexcept { return config_; }
    const AppLogger& logger() const noexcept { return logger_; }
    const AudioConverter& audioConverter() const noexcept { return audioConverter_; }

    // ---- installed models (each setter replaces the snapshot) ----
    std::optional<ml::MLModel> preprocessorModel() const;
    std::optional<ml::MLModel> encoderModel() const;
    std::optional<ml::MLModel> decoderModel() const;
    std::optional<ml::MLModel> jointModel() const;
    void setPreprocessorModel(std::optional<ml::MLModel> model);
    void setEncoderModel(std::optional<ml::MLModel> model);
    void setDecoderModel(std::optional<ml::MLModel> model);
    void setJointModel(std::optional<ml::MLModel> model);
    std::shared_ptr<const AsrModels> asrModels() const;
    void setAsrModels(std::shared_ptr<const AsrModels> models);

    // 1 for tdtCtc110m, otherwise 2: the layers of decoder states to pass in.
    int decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    std::int64_t parallelChunkConcurrency() const noexcept { return std::max<std::int64_t>(1, config_.parallelChunkConcurrency); }
    // The configured override, else true without models or for v2,
    // tdtCtc110m and tdtJa, false for the v3 family.
    bool melChunkContext() const;
    bool dualDecodeArbitration() const noexcept { return config_.dualDecodeArbitration; }
    bool seamGapRepair() const noexcept { return config_.seamGapRepair; }
    double seamGapRepairMinGapSeconds() const noexcept { return config_.seamGapRepairMinGapSeconds; }

    std::shared_ptr<const Vocabulary> vocabulary() const;
    void setVocabulary(Vocabulary vocabulary);
    std::shared_ptr<const VocabularyIdSet> punctuationTokenIds() const;
    void setPunctuationTokenIds(VocabularyIdSet ids);
    // Empty output backings; the same object for every call.
    const ml::MLPredictionOptions& predictionOptions() const noexcept { return predictionOptions_; }

    // Installs a set (replacing the previous one): models, vocabulary and the
    // punctuation ids of that vocabulary.
    void loadModels(AsrModels models);
    void loadModels(std::shared_ptr<const AsrModels> models);
    // Decoder and joint present, and the preprocessor (plus the encoder for
    // every version with a separate one).
    bool isAvailable() const;
    // A manager with this one's configuration and models (shared, not
    // reloaded), its own emitter and options; none without models.
    std::unique_ptr<AsrManager> makeWorkerClone() const;
    // Changes nothing the manager holds (the array pool it would clear is
    // per pass here).
    void reset();
    // Drops the models; vocabulary, punctuation ids, configuration and the
    // progress stream stay. loadModels() may install a set again.
    void cleanup();

    // The open progress stream, opened (with a first 0.0) when there is none.
    std::shared_ptr<ProgressEmitter::Stream> transcriptionProgressStream();
    const std::shared_ptr<ProgressEmitter>& progressEmitter() const noexcept { return progressEmitter_; }

    // The long-audio path (chunking); defaultLongAudioTranscriber() unless replaced.
    void setLongAudioTranscriber(std::shared_ptr<const LongAudioTranscriber> transcriber);
    std::shared_ptr<const LongAudioTranscriber> longAudioTranscriber() const;

    // ---- transcription ----
    // Up to 240000 samples: one window, the caller's state advanced in place;
    // more: the long-audio path with its own states (the caller's untouched)
    // and progress reported on the stream. Throws ASRError::notInitialized
    // without models and ASRError::invalidAudioData below 0.3 s.
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // Converted to 16 kHz mono first.
    ASRResult transcribe(const platform::audio::PcmBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // A file whose estimated length exceeds config().streamingThreshold goes
    // through a memory-mapped temporary file (when streaming is enabled);
    // others are decoded into memory.
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // Always the long-audio path over a memory-mapped temporary file, which
    // is removed afterwards; the decoder state is not used.
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt);
    // transcribe() without the progress session.
    ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language = std::nullopt);

    // ---- the inference pipeline ----
    // One pass over a window (usually zero-padded to 240000 samples), with the
    // empty-decode recovery: for a v3-family set, audio of 2 s or more at RMS
    // 0.003 or louder that decodes to nothing is decoded again under the five
    // recovery policies from copies of the entry state, and the first
    // credible result (with its final state) replaces the empty one. Every
    // recogniser path calls this. originalLength: leading real samples
    // (absent: all); actualAudioFrames: frames to decode (absent: from the
    // length). Throws ASRError::notInitialized without models; errors of any
    // pass propagate.
    InferenceResult executeMLInferenceWithTimings(std::span<const float> samples, std::optional<std::int64_t> originalLength,
                                                  std::optional<std::int64_t> actualAudioFrames,
                                                  TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                                  bool isLastChunk, std::int64_t globalFrameOffset,
                                                  std::optional<Language> language,
                                                  std::optional<std::int64_t> emitTokensAfterGlobalFrame,
                                                  std::optional<std::int64_t> initialTimeIndexOverride);

    // Pads to whole encoder frames when allowed and the result fits one window.
    static std::pair<std::vector<float>, std::int64_t> frameAlignedAudio(std::span<const float> samples,
                                                                          bool allowAlignment);
    // "audio_signal" [1, n] Float32 and "audio_length" [1] Int32 (n when absent).
    ml::MLDictionaryFeatureProvider preparePreprocessorInput(std::span<const float> samples,
                                                             std::optional<std::int64_t> actualLength) const;
    // A later pair replaces an earlier one of the same name.
    static ml::MLDictionaryFeatureProvider createFeatureProvider(
        const std::vector<std::pair<std::string, ml::MLMultiArray>>& features);
    // "mel_length" set to the third dimension of a rank-3 "mel"; otherwise unchanged.
    static ml::MLDictionaryFeatureProvider declaringFullMelLength(const ml::MLFeatureProvider& provider);
    // At least 2 s and RMS 0.003 over the first min(count, actualLength) samples.
    static bool shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength);
    // Two or more tokens with a mean confidence of at least 0.7.
    static bool recoveryIsCredible(const TdtHypothesis& hypothesis);
    // encoderFull, preprocessorFull, trimmedTail, encoderFull+trimmedTail,
    // preprocessorFull+trimmedTail.
    static const std::array<InferenceLengthPolicy, 5>& emptyDecodeRecoveryPolicies();

    // ---- token processing with this manager's vocabulary and settings ----
    // The pieces of the known ids joined, U+2581 as blanks, trimmed of blanks and tabs.
    std::string convertTokensToText(std::span<const std::int64_t> tokenIds) const;
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences) const;
    std::vector<TokenTiming> createTokenTimings(std::span<const std::int64_t> tokenIds,
                                                std::span<const std::int64_t> timestamps,
                                                std::span<const float> confidences,
                                                std::span<const std::int64_t> tokenDurations) const;
    AsrTokenProcessing::DeduplicationResult removeDuplicateTokenSequence(
        std::span<const std::int64_t> previous, std::span<const std::int64_t> current, std::int64_t maxOverlap,
        std::optional<std::span<const std::int64_t>> previousTimestamps,
        std::optional<std::span<const std::int64_t>> currentTimestamps, std::int64_t frameTolerance,
        const VocabularyIdSet* punctuationTokens) const;

    // ---- window transcription for the sliding-window streamer ----
    struct WindowTranscription {
        std::vector<std::int64_t> tokens;
        std::vector<std::int64_t> timestamps;  // window-local encoder frames, parallel to tokens
        std::vector<float> confidences;        // parallel to tokens
        std::int64_t encoderSequenceLength = 0;
        // Tokens the caller takes back from the end of what it committed.
        std::int64_t droppedPreviousTokens = 0;
    };
    // Transcribes one window (at most 240000 samples, padded) of a stream
    // that has committed `previousTokens` (global frames in
    // previousTokenTimestamps). With committed tokens and their frames, the
    // prediction network restarts at the window and only tokens from 5
    // frames before the last committed word are emitted; the seam is then
    // reconciled word by word, and a repeat of the committed tokens at the
    // window start removed. decoderState is advanced (or replaced) in place.
    WindowTranscription transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                        std::span<const std::int64_t> previousTokens,
                                        std::optional<std::span<const std::int64_t>> previousTokenTimestamps,
                                        std::int64_t globalFrameOffset, bool isLastChunk,
                                        std::optional<Language> language);

    // Word-piece operations of the window seam; a piece with a leading
    // U+2581 or blank starts a word.
    struct SeamWord {
        std::string core;
        std::int64_t frame = 0;
        bool operator==(const SeamWord&) const = default;
    };
    struct SeamReconciliation {
        std::int64_t droppedPrevious = 0;
        std::int64_t droppedCurrent = 0;
        bool operator==(const SeamReconciliation&) const = default;
    };
    // The last word-start piece, when it is not the first piece.
    static std::optional<std::size_t> trailingWordStartIndex(const std::vector<std::string>& pieces);
    // Only punctuation after one leading U+2581 and white space are removed.
    static bool isPunctuationPiece(const std::string& piece);
    // Throws std::out_of_range for an index outside `pieces`.
    static bool startsWordPiece(const std::vector<std::string>& pieces, std::size_t index);
    static std::size_t wordExtent(const std::vector<std::string>& pieces, std::size_t start);
    static std::vector<SeamWord> words(const std::vector<std::string>& pieces,
                                       std::span<const std::int64_t> timestamps, std::size_t upTo);
    static std::vector<std::string> firstWordPieces(const std::vector<std::string>& pieces);
    // Joined, U+2581 as blank, U+2019 as apostrophe, lower-cased, trimmed of
    // white space and punctuation.
    static std::string wordCore(std::span<const std::string> pieces);
    // How many committed tokens to take back and how many leading window
    // tokens to drop at the seam; (0, 0) for inconsistent inputs. All frames global.
    static SeamReconciliation reconcileFinalWindowSeam(
        std::span<const std::int64_t> previousTokens, std::span<const std::int64_t> previousTimestamps,
        std::int64_t trailingWordStart, std::span<const std::int64_t> currentTokens,
        std::span<const std::int64_t> currentTimestamps, const std::vector<std::string>& currentPieces,
        const std::vector<std::string>& previousPieces, const std::vector<std::string>& suppressedPieces,
        std::span<const std::int64_t> suppressedTimestamps, std::int64_t jitterFrames, std::int64_t frameTolerance);

private:
    struct Installed;

    static std::shared_ptr<const Installed> emptyInstallation();
    std::shared_ptr<const Installed> snapshot() const;
    template <class F>
    void modify(F&& change);

    InferenceResult runInference(const Installed& installed, std::span<const float> samples,
                                 std::optional<std::int64_t> originalLength,
                                 std::optional<std::int64_t> actualAudioFrames, InferenceLengthPolicy lengthPolicy,
                                 TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment, bool isLastChunk,
                                 std::int64_t globalFrameOffset, std::optional<Language> language,
                                 std::optional<std::int64_t> emitTokensAfterGlobalFrame,
                                 std::optional<std::int64_t> initialTimeIndexOverride) const;
    ASRResult runLongAudio(const AudioSampleSource& source, std::int64_t totalSamples,
                           std::chrono::steady_clock::time_point startTime, std::optional<Language> language);
    ASRResult resultFromHypothesis(const TdtHypothesis& hypothesis, std::int64_t sampleCount,
                                   std::chrono::steady_clock::time_point startTime) const;

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    AudioConverter audioConverter_;
    std::shared_ptr<ProgressEmitter> progressEmitter_;
    const ml::MLPredictionOptions predictionOptions_;

    mutable std::mutex mutex_;
    std::shared_ptr<const Installed> installed_;
    std::shared_ptr<const LongAudioTranscriber> longAudio_;
};

}  // namespace zuruduve
