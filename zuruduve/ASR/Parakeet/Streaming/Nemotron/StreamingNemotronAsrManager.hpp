#pragma once
// The English cache-aware Nemotron 0.6B streaming recogniser. The 16 kHz
// stream is cut into fixed chunks (2240, 1120 or 560 ms, as the model's
// metadata.json says); each chunk's mel features, with the tail of the
// previous chunk's in front, go through the cache-aware encoder together
// with the caches the previous chunk left, and a greedy RNN-T search (one
// fused decoder-joint model, or a prediction network and a joint) turns the
// encoder frames into tokens with times on one clock since the last reset.
//
// Concurrency: the stream operations (loading, processing, finish, reset,
// cleanup) run one at a time in arrival order on an operation lock;
// appendAudio, the setters and the getters take only a short state lock and
// never wait for a model. The partial callback is queued as each chunk
// commits and delivered in order on the processing thread once the
// operation's locks are released, before it returns; it may call any method
// of the manager (reset, cleanup, process, the setters...).
//
// A chunk commits its results (caches, mel tail, decoder state, tokens,
// times, counters and the consumed audio) only when it succeeds: a failed
// chunk stays at the head of the buffer, and decoding it again gives what an
// unfailed run gives.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/PcmBuffer.hpp"
#include "platform/ml/MLFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/system/OperationLock.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"
#include "zuruduve/ASR/Shared/DeferredCallbacks.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    using Callback = std::function<void(const std::string& transcript)>;
    // Called with "encoder", "decoder", "joint" or "decoder_joint" and the
    // inputs before each prediction; it may throw to fail that prediction. A
    // seam for tests: it runs inside the chunk, under the operation lock, and
    // must not call this manager.
    using PredictionObserver = std::function<void(std::string_view model, const ml::MLFeatureProvider& input)>;

    static constexpr int maxSymbolsPerFrame = 10;
    static constexpr double secondsPerFrame = 0.08;

    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };
    // The carried stream state, as handles (for inspection).
    struct StreamState {
        std::optional<ml::MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache, hState, cState;
        std::int32_t lastToken = 0;
        std::int64_t absoluteFrameBase = 0;
        int processedChunks = 0;
    };

    // Without a configuration: CPU and Neural Engine, low-precision GPU
    // accumulation allowed. Loads nothing.
    explicit StreamingNemotronAsrManager(std::optional<ml::MLModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;
    StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
    StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

    NemotronStreamingConfig config() const;
    ml::MLModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const noexcept { return requestedChunkSize_; }
    // "Nemotron 0.6B (" + config().chunkMs + "ms)".
    std::string displayName() const override;

    // ---- Loading ------------------------------------------------------------
    // Loads a folder: metadata.json when present (else the configuration
    // stays), the int8 encoder, decoder, joint, decoder_joint when present
    // (else none: a fused model of an earlier folder never stays), the
    // tokenizer; resets the stream and probes the encoder, which must give
    // something other than zeros (else ASRError::encoderInstantiationFailed).
    void loadModels(const std::filesystem::path& folder);
    // Fetches the requested chunk size's repository (2240 ms when none) into
    // `to` (default: defaultModelsDirectory()) when requiredFiles() are
    // missing and loads it,
    // with one delete-and-download-again recovery. A configuration given
    // here replaces the stored one for this and later loads.
    void loadModelsTo(const std::optional<std::filesystem::path>& to,
                      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                      DownloadProgressHandler progressHandler = nullptr);
    void loadModels() override;
    // <application support>/Zuruduve/Models
    static std::filesystem::path defaultModelsDirectory();
    // The files a folder must hold, for presence and download: the int8
    // encoder, decoder, joint and tokenizer. "decoder_joint" and
    // "metadata.json" are fetched when the repository lists them and used
    // when present; the preprocessor is never loaded.
    static const std::set<std::string>& requiredFiles();

    // ---- Streaming ----------------------------------------------------------
    void appendAudio(const platform::audio::PcmBuffer& buffer) override;
    // Appends 16 kHz mono samples directly.
    void appendSamples(std::span<const float> samples);
    // appendAudio, then every complete chunk; returns "" (the running text
    // travels through the callback and getPartialTranscript()).
    std::string process(const platform::audio::PcmBuffer& buffer);
    void processBufferedAudio() override;
    // Every complete chunk, then the rest as one zero-padded chunk; returns
    // the utterance's text and clears its tokens and times. The caches,
    // decoder state and clock stay: the next utterance continues the stream.
    std::string finish() override;
    FinishResult finishWithTokenTimings();
    // Clears the audio, tokens, times and counters and makes fresh caches and
    // decoder state from the kept configuration; never throws (a failure to
    // make the state is logged).
    void reset() override;
    void cleanup() noexcept override;

    // ---- Results and callbacks ------------------------------------------------
    void setPartialCallback(Callback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> getTokenTimings() const;

    // ---- Inspection -------------------------------------------------------------
    // True after a complete load, until cleanup or the next load begins.
    bool isLoaded() const;
    bool usesFusedDecoder() const;
    std::size_t bufferedSampleCount() const;
    std::vector<int> accumulatedTokenIds() const;
    StreamState streamState() const;
    void setPredictionObserver(PredictionObserver observer);

    // ---- Chunk steps ---------------------------------------------------------------
    // The encoder's "mel" [1, melFeatures, totalMelFrames]: the cached frames
    // in the first columns, the chunk's from column preEncodeCache on (as
    // many as fit), zeros elsewhere.
    static ml::MLMultiArray prependMelCache(const ml::MLMultiArray& mel, const std::optional<ml::MLMultiArray>& melCache,
                                            const NemotronStreamingConfig& config);
    // The last min(frames, preEncodeCache) frames of a chunk's mel.
    static ml::MLMultiArray extractMelCache(const ml::MLMultiArray& mel, std::int64_t preEncodeCache);
    // Frame `timeIndex` of "encoded" [1, D, T] as [1, D, 1] Float32 (Float16
    // converted); ASRError::processingFailed "Encoder failed to produce
    // output" for another element type, shape or an index outside 0 ..< T.
    static ml::MLMultiArray extractEncoderStep(const ml::MLMultiArray& encoded, std::int64_t timeIndex);
    // Step 0 of "decoder_out" [1, H, U] as [1, H, 1] Float32;
    // ASRError::processingFailed "Decoder failed" when it cannot be read.
    static ml::MLMultiArray sliceDecoderOutput(const ml::MLMultiArray& output);
    // The index of the largest element (the lowest on ties), read as 32-bit
    // floats in element order; ASRError::processingFailed(`failure`) for an
    // empty array or an element type other than Float32 and Float16.
    static std::int64_t argmaxLogits(const ml::MLMultiArray& logits, const char* failure);

private:
    struct ChunkResult;

    void loadModelsLocked(const std::filesystem::path& folder);
    void resetModelState();
    void resetLocked();
    void probeEncoder();
    void requireLoaded(bool needsTokenizer) const;
    void runCompleteChunks();
    // Decodes one chunk and, on success, commits it and drops `consumeSamples`
    // from the head of the buffer and queues the partial callback.
    void processChunk(std::span<const float> samples, std::size_t consumeSamples);
    ChunkResult decodeChunk(std::span<const float> samples, const StreamState& start,
                            const NemotronStreamingConfig& config, const Tokenizer* tokenizer) const;
    void observe(std::string_view model, const ml::MLFeatureProvider& input) const {
        if (observer_) observer_(model, input);
    }

    AppLogger logger_{"NemotronStreaming"};
    const std::optional<NemotronChunkSize> requestedChunkSize_;
    AudioConverter audioConverter_;
    platform::system::OperationLock operationLock_;
    DeferredCallbacks callbacks_;

    // ---- Touched only under the operation lock ------------------------------
    std::optional<NemotronMelExtractor> melExtractor_;
    std::optional<ml::MLModel> encoder_, decoder_, joint_, decoderJoint_;
    PredictionObserver observer_;
    std::vector<float> chunkScratch_;

    // ---- Guarded by stateMutex_ ----------------------------------------------
    mutable std::mutex stateMutex_;
    ml::MLModelConfiguration mlConfiguration_;
    NemotronStreamingConfig config_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    bool modelsLoaded_ = false;
    bool fused_ = false;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    StreamState state_;
    Callback partialCallback_;
};

}  // namespace zuruduve
