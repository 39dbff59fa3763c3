#pragma once
// The multilingual cache-aware Nemotron streaming recogniser: language
// prompts for the encoder, language-tag tokens in the decoder's output, and
// one per-chunk engine (NemotronMultilingualChunkEngine) that gates, encodes
// and greedily decodes each chunk. Every stored field lives in one
// NemotronMultilingualStreamState.
//
// Concurrency: the operations that touch the stream state (loads, attach,
// the stream operations, setLanguage, setForcedPrefix, setCustomVocabulary,
// setPredictionHook) run one at a time in arrival order on an operation
// lock, the engine under it. Getters read under a short state mutex. The
// partial callback is queued as a chunk (or a rescue) commits and delivered
// in order once the operation's locks are released, before it returns; it
// may call any method of the manager (reset, cleanup, setLanguage,
// process...).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/PcmBuffer.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "platform/system/OperationLock.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkEngine.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamState.hpp"
#include "zuruduve/ASR/Shared/DeferredCallbacks.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

struct SharedNemotronMultilingualModels;

class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = NemotronMultilingualStreamState::PartialCallback;
    using PredictionHook = NemotronMultilingualChunkEngine::PredictionHook;

    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };
    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };

    static constexpr std::int64_t samplesPerMelFrame = 160;
    static constexpr std::int64_t rescueWindowSamples = 1280;
    static constexpr std::int64_t compactionChunks = 16;

    // ---- Construction and configuration -------------------------------------
    // Without a configuration: CPU and Neural Engine, low-precision GPU
    // accumulation allowed. Without an engine: makeDefault()'s.
    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<ml::MLModelConfiguration> configuration = std::nullopt,
        std::unique_ptr<NemotronMultilingualChunkEngine> engine = nullptr);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    NemotronMultilingualStreamingConfig config() const;
    ml::MLModelConfiguration mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool on);

    void setPartialCallback(PartialCallback callback);
    // The code's prompt id (config().promptId); seeds again when forced
    // prefix is on. Never fails: a failed seeding is logged.
    void setLanguage(const std::optional<std::string>& language);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // An id outside 32 bits keeps the previous id (with a warning).
    void setPromptId(std::int64_t id);
    std::int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;

    // ---- Loading (in their own sources) --------------------------------------
    void loadModels(const std::filesystem::path& folder);
    void loadFromShared(const SharedNemotronMultilingualModels& shared);
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& folder, const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt);
    static std::string languageDirectory(const std::string& languageCode);
    static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 DownloadProgressHandler progressHandler = nullptr);
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, std::int64_t chunkMs,
        const std::optional<std::filesystem::path>& to = std::nullopt,
        const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
        DownloadProgressHandler progressHandler = nullptr);
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath) noexcept;

    // ---- Compute units and prediction options ---------------------------------
    // The environment variable `name` (upper-cased: CPU, CPU_ONLY, CPU_AND_NE,
    // CPU_AND_GPU, ALL) as a fresh configuration with only its compute units
    // set; `base` when unset or unrecognised (with a warning).
    static ml::MLModelConfiguration computeUnitOverride(const std::string& name, const ml::MLModelConfiguration& base,
                                                        const AppLogger& logger);
    // Output backings for every fixed-shape multi-array output except the
    // fed-back ones; none when no output qualifies or there is no model.
    static std::optional<ml::MLPredictionOptions> makePredictionOptions(const std::optional<ml::MLModel>& model);
    // "h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out", "mel_cache_out".
    static const std::set<std::string>& loopbackOutputNames();

    // ---- Stream operations -----------------------------------------------------
    void appendAudio(const platform::audio::PcmBuffer& buffer);
    std::string process(const platform::audio::PcmBuffer& audioBuffer);
    // Appends 16 kHz mono samples and decodes every full chunk; returns "".
    std::string process(std::span<const float> samples);
    // Decodes every pending full chunk, then the rest as one zero-padded
    // chunk; returns the utterance's text and empties its token lists. The
    // caches, decoder state, clock and language stay.
    std::string finish();
    FinishResult finishWithTokenTimings();
    // A new stream with the models kept; never fails (failures are logged).
    void reset();
    // Resets, then releases the models, their options, buffers and state.
    void cleanup();
    // Fresh caches, encoder state, decoder state and rescue state.
    void resetStates();
    // Seeds the decoder with the language's tag token when forced prefix is on.
    void applyForcedPrefixIfNeeded();
    // Runs each loaded model once on neutral inputs; writes no field.
    void warmupModels();
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    // ---- Vocabulary and engine entry points -----------------------------------------
    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);

    // ---- Results and statistics ------------------------------------------------
    DecodeStats lastDecodeStats() const;
    // Also fills detectedLanguage() once when the tokens name a language.
    std::string getPartialTranscript();
    std::vector<TokenTiming> getTokenTimings() const;
    std::int32_t currentPromptIdValue() const;
    void recordDetectedLanguage(const std::string& language);
    std::uint64_t prepNanos() const;
    std::uint64_t encNanos() const;
    std::uint64_t decNanos() const;
    std::int64_t chunkCount() const;
    std::int64_t vadSkipCount() const;
    std::int64_t specWindowsTotal() const;
    std::int64_t specWindowsAllBlank() const;
    std::int64_t specWindowsHitNonBlank() const;
    std::int64_t detectedBlankSpanCount() const;
    std::int64_t blankRescueCount() const;

    // ---- Seams for loaders, the shared set and tests -----------------------------
    // Every prediction of the manager and its engine goes through the hook;
    // an empty hook restores the model's own prediction.
    void setPredictionHook(PredictionHook hook);
    // Runs `fn` on the stream state under the operation lock and the state mutex.
    void withStreamState(const std::function<void(NemotronMultilingualStreamState&)>& fn);

private:
    class EngineContext;
    NemotronMultilingualChunkEngine::Context& engineContext();

    // Callers hold the operation lock.
    void requireReady(bool needsTokenizer) const;
    void runBufferedChunks();
    void decodeChunkAt(std::int64_t offset, bool withLookAhead);
    void resetLocked();
    void resetStatesLocked();
    void applyForcedPrefixLocked();
    void seedAfterControl();
    void warmupModelsLocked();
    void loadModelsLocked(const std::filesystem::path& folder);
    static ml::MLModel loadShared(const std::filesystem::path& directory, const std::string& compiledName,
                                  const std::string& packageName, const ml::MLModelConfiguration& configuration);
    std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                            const std::string& uncompiled);
    bool rescueBookkeepingActive() const;
    void predict(std::string_view model, const ml::MLModel& network, const ml::MLFeatureProvider& input,
                 const ml::MLPredictionOptions& options, ml::MLDictionaryFeatureProvider& result) const;

    AppLogger logger_{"NemotronMultilingualStreaming"};
    AudioConverter audioConverter_;
    platform::system::OperationLock operationLock_;
    DeferredCallbacks callbacks_;
    mutable std::mutex stateMutex_;
    NemotronMultilingualStreamState state_;
    std::unique_ptr<NemotronMultilingualChunkEngine> engine_;
    std::unique_ptr<EngineContext> context_;
};

}  // namespace zuruduve
