#pragma once
// The low-latency streaming recogniser on the 120M Parakeet end-of-utterance
// model. Audio is cut into fixed chunks (overlapping for the two smaller
// sizes); each chunk goes through the cache-aware streaming encoder with the
// caches of the previous chunk and the end-of-utterance RNN-T decoder, and
// the transcript grows with per-token times. An end-of-utterance token
// followed by `eouDebounceMs` of stream without new tokens confirms an end
// of utterance.
//
// Concurrency: the stream operations (loading, processing, finish, reset,
// cleanup) run one at a time in arrival order on an operation lock;
// appendAudio, injectSilence, the setters and the getters take only a short
// state lock and so never wait for a model. Callbacks are queued as each
// chunk commits and delivered in order on the processing thread once the
// operation's locks are released, before it returns; each goes to the
// callback set when its chunk committed, and it may call any method of the
// manager (reset, cleanup, process, the setters...).
//
// A chunk commits its results (caches, decoder state, tokens, counters and
// the consumed audio) only when it succeeds: a failed chunk stays at the
// head of the buffer and decoding it again gives what an unfailed run gives.
//
// Per chunk the encoder writes its updated caches into the second of two
// buffers per cache (no copies), and the decoder steps run on arrays made
// once; the mel features are the only per-chunk allocation.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/PcmBuffer.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "platform/system/OperationLock.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/RnntDecoder.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "zuruduve/ASR/Shared/DeferredCallbacks.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    using Callback = std::function<void(const std::string& transcript)>;
    // Called with the model's file stem ("streaming_encoder", "decoder",
    // "joint_decision", "decoder_joint_decision_fused") before each
    // prediction; it may throw to fail that prediction. A seam for tests: it
    // runs inside the chunk, under the operation lock, and must not call
    // this manager.
    using PredictionObserver = RnntDecoder::PredictionObserver;

    static constexpr const char* fusedModelFile = "decoder_joint_decision_fused.mlmodelc";
    static inline const std::vector<std::int64_t> channelCacheShape{17, 1, 70, 512};
    static inline const std::vector<std::int64_t> timeCacheShape{17, 1, 512, 8};
    static inline const std::vector<std::int64_t> lenCacheShape{1};
    static constexpr int melBins = 128;

    // The encoder's carried state, as handles (for inspection).
    struct EncoderCaches {
        ml::MLMultiArray preCache, cacheLastChannel, cacheLastTime, cacheLastChannelLen;
    };

    explicit StreamingEouAsrManager(ml::MLModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int eouDebounceMs = 1280,
                                    bool debugFeatures = false);
    ~StreamingEouAsrManager() override;
    StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
    StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

    StreamingChunkSize chunkSize() const noexcept { return chunkSize_; }
    bool eouDetected() const;
    ml::MLModelConfiguration configuration() const;
    bool debugFeatures() const noexcept { return debugFeatures_; }
    int eouDebounceMs() const;
    void setEouDebounceMs(int milliseconds);
    // "Parakeet EOU 120M (" + durationMs + "ms)".
    std::string displayName() const override;

    // ---- Loading ----------------------------------------------------------
    // Loads a folder that holds the models and the vocabulary.
    void loadModels(const std::filesystem::path& folder);
    // Fetches the chunk size's models into `to` (default: the per-user
    // models folder + "parakeet-eou-streaming") when missing and loads them,
    // with one delete-and-download-again recovery. A configuration given
    // here replaces the stored one for this and later loads.
    void loadModelsTo(const std::optional<std::filesystem::path>& to,
                      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                      DownloadProgressHandler progressHandler = nullptr);
    void loadModels() override;
    // <application support>/Zuruduve/Models/parakeet-eou-streaming
    static std::filesystem::path defaultModelsDirectory();

    // ---- Streaming --------------------------------------------------------
    void appendAudio(const platform::audio::PcmBuffer& buffer) override;
    // appendAudio, then every complete chunk; returns "" (text travels
    // through the callbacks and getPartialTranscript()).
    std::string process(const platform::audio::PcmBuffer& buffer);
    void processBufferedAudio() override;
    // Appends ⌊seconds × 16000⌋ zero samples. A negative, non-finite or
    // overflowing duration throws std::invalid_argument and appends nothing.
    void injectSilence(double seconds);
    // Every complete chunk, then the rest as one zero-padded chunk; returns
    // the transcript and clears the token lists (not the counters, caches or
    // decoder state: a new stream begins with reset()).
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;

    // ---- Results and callbacks --------------------------------------------
    std::string getPartialTranscript() const override;
    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;
    void setEouCallback(Callback callback);
    void setPartialCallback(Callback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    // {"mel_features": [...], "count": n}, pretty-printed.
    void saveDebugFeatures(const std::filesystem::path& url) const;

    // ---- Inspection ---------------------------------------------------------
    std::size_t bufferedSampleCount() const;
    int processedChunks() const;
    std::int64_t totalSamplesProcessed() const;
    std::size_t debugFeatureCount() const;
    bool isLoaded() const;
    bool usesFusedDecoder() const;
    std::optional<EncoderCaches> encoderCaches() const;
    void setPredictionObserver(PredictionObserver observer);

    // (baseFrame + f) × frameDurationMs for each f.
    static std::vector<std::int64_t> computeTokenTimestampsMs(std::int64_t baseFrame, std::span<const int> tokenFrames,
                                                              int frameDurationMs);

private:
    // One cache tensor: two buffers, the encoder reading one and writing the other.
    struct CacheSlot {
        const char* inputName;
        const char* outputName;
        std::array<ml::MLMultiArray, 2> buffers;
        int active = 0;
        bool backed = false;  // the encoder declares the output with the input's type and shape
    };
    void loadModelsLocked(const std::filesystem::path& folder);
    void resetStates();
    void resetLocked();
    void releaseModelsLocked() noexcept;
    void runCompleteChunks();
    // Decodes one chunk; commits it and queues its callbacks.
    void processChunkAndDecode(std::span<const float> chunk, std::size_t consumeSamples);
    void commitChunkLocked(std::size_t consumeSamples);
    void observe(std::string_view model) const {
        if (observer_) observer_(model);
    }

    AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    const int frameDurationMs_;
    AudioConverter audioConverter_;

    platform::system::OperationLock operationLock_;
    DeferredCallbacks callbacks_;

    // ---- Touched only under the operation lock ------------------------------
    std::optional<ml::MLModel> streamingEncoder_, decoder_, joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::array<CacheSlot, 4> caches_;  // pre-cache, channel, time, length
    bool cachesReady_ = false;
    AudioMelSpectrogram melProcessor_;
    ml::MLMultiArray melInput_, melLength_;
    ml::MLDictionaryFeatureProvider encoderInput_, encoderResult_;
    std::array<ml::MLPredictionOptions, 16> encoderOptions_;  // by the parities of the four caches
    DecodeResult decodeResult_;
    std::vector<float> chunkScratch_;
    std::vector<float> melScratch_;
    PredictionObserver observer_;

    // ---- Guarded by stateMutex_ ----------------------------------------------
    mutable std::mutex stateMutex_;
    ml::MLModelConfiguration configuration_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    bool fused_ = false;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    int processedChunks_ = 0;
    int eouDebounceMs_;
    Callback eouCallback_, partialCallback_;
    std::vector<float> debugFeatureBuffer_;
    std::optional<EncoderCaches> cacheView_;
};

}  // namespace zuruduve
