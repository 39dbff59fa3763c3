#pragma once
// PocketTTS synthesis as static operations. Text preparation: the per-chunk
// normaliser, the chunk budget the voice leaves, the cache estimates, the
// sentence, clause and word splitters, the chunker, the token-embedding
// lookup and the BOS latent input. Generation on the key/value-cache
// placements: the cache record and its conditioning, the flow-LM step, flow
// decoding, Mimi decoding, the frame loop, whole-text synthesis and frame
// streams.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/system/AsyncChannel.hpp"
#include "platform/system/CancellationToken.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "zuruduve/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace zuruduve {

class PocketTtsModelStore;
class PocketTtsSession;

struct PocketTtsSynthesizer {
    PocketTtsSynthesizer() = delete;

    struct TextChunk {
        // Cleaned, not normalised.
        std::string text;
        // The chunk continues a sentence an earlier chunk began.
        bool isMidSentence = false;
        bool operator==(const TextChunk&) const = default;
    };

    struct NormalizedText {
        std::string text;
        // Frames kept after end of speech, before the fixed extra frames.
        int framesAfterEos = 0;
        bool operator==(const NormalizedText&) const = default;
    };

    // Lower-case abbreviations whose period does not end a sentence.
    static const std::set<std::string>& abbreviations();        // 35, English
    static const std::set<std::string>& frenchAbbreviations();  // 37, for french24L

    static NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);
    // Throws PocketTTSError::processingFailed.
    static int effectiveMaxTokensPerChunk(int requested, std::int64_t voiceCachePosition);
    static std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice);
    static int estimateRequiredCacheFrames(std::string_view text);
    static int estimateMaxFrames(std::string_view text);

    static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                           const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                           std::optional<std::int64_t> voiceCachePosition,
                                                           PocketTtsLanguage language);
    static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                          int maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                                          PocketTtsLanguage language);
    // Never empty: an empty text gives one chunk with empty text.
    static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens, std::optional<int> preferredMaxTokens,
                                                        std::optional<std::int64_t> voiceCachePosition,
                                                        PocketTtsLanguage language);

    // One 1024-value row per id; ids outside the table are clamped with a warning.
    static std::vector<std::vector<float>> embedTokens(const std::vector<int>& tokens,
                                                       const PocketTtsConstantsBundle& constants);
    // A float32 [32] array of the first 32 values.
    static ml::MLMultiArray createBosEmbedding(const std::vector<float>& bosEmbedding);

    // ---- Key/value cache ----

    // The flow-LM attention cache the caller passes in and out. Copying the
    // record shares the arrays; cloneKVCacheState makes an independent copy.
    struct KVCacheState {
        // Non-split: [2, 1, 512, 16, 64] per layer; split: the key cache [1, 512, 16, 64].
        std::vector<ml::MLMultiArray> caches;
        // Split layout only: the value caches.
        std::optional<std::vector<ml::MLMultiArray>> vCaches;
        // [1] each: positions written so far.
        std::vector<ml::MLMultiArray> positions;
        // Two result buffers the flow-LM step alternates between, so a steady
        // loop rewrites the arrays of two steps ago (which nobody holds any
        // more) instead of allocating a new cache every frame. Not copied by
        // cloneKVCacheState.
        struct StepBuffers {
            ml::MLDictionaryFeatureProvider results[2];
            int next = 0;
            // The step's inputs and output backings, kept so a steady loop
            // makes no map entries; between steps they hold no cache (the
            // backings point at `placeholder`).
            ml::MLDictionaryFeatureProvider inputs;
            ml::MLPredictionOptions options;
            ml::MLMultiArray placeholder;
        };
        std::shared_ptr<StepBuffers> stepBuffers;
    };

    static KVCacheState emptyKVCacheState(int layers, bool splitKV);
    static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers,
                                                 bool splitKV);
    static KVCacheState cloneKVCacheState(const KVCacheState& state);
    static std::int64_t kvCachePosition(const std::vector<ml::MLMultiArray>& positions);
    // One position counter as a count: finite and within 32 bits, truncated.
    static std::int64_t positionCount(const ml::MLMultiArray& position);
    static void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions);
    static ml::MLMultiArray createConditioningToken(const std::vector<float>& values, std::size_t offset,
                                                    std::size_t dim);
    static void addCacheInputs(std::map<std::string, ml::MLFeatureValue>& inputs, const KVCacheState& state,
                               std::size_t layers);
    static void extractCacheOutputs(const ml::MLFeatureProvider& output, KVCacheState& state,
                                    const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel);
    static void runCondPrefill(const std::vector<float>& flatConditioning, std::int64_t tokenCount,
                               KVCacheState& state, const ml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
    // One cond_step prediction writing one token.
    static void runCondStep(const ml::MLMultiArray& token, KVCacheState& state, const ml::MLModel& model,
                            const PocketTtsLayerKeys& layerKeys);

    struct FlowLMStepResult {
        ml::MLMultiArray transformerOut;
        float eosLogit = 0.0f;
    };
    static FlowLMStepResult runFlowLMStep(const ml::MLMultiArray& sequence, const ml::MLMultiArray& bosEmb,
                                          KVCacheState& state, const ml::MLModel& model,
                                          const PocketTtsLayerKeys& layerKeys);
    // The voice, then the text; every chunk of a whole-text call starts here.
    static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                       const std::vector<std::vector<float>>& textEmbeddings,
                                       const std::optional<std::vector<float>>& bosBeforeVoice,
                                       const ml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                       const std::optional<ml::MLModel>& prefillModel,
                                       const std::optional<PocketTtsLayerKeys>& prefillLayerKeys,
                                       bool useFastPrefill);
    // The voice alone into a fresh state (the session's prefill).
    static KVCacheState conditionVoice(const PocketTtsVoiceData& voiceData,
                                       const std::optional<std::vector<float>>& bosBeforeVoice,
                                       const ml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                       const ml::MLModel* prefillModel, const PocketTtsLayerKeys* prefillLayerKeys);
    // Text embeddings appended to a state, batched when `prefillModel` is given.
    static void conditionText(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                              const ml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                              const ml::MLModel* prefillModel, const PocketTtsLayerKeys* prefillLayerKeys);

    // ---- Mimi decoding ----

    struct MimiState {
        // Keyed by state input name.
        std::map<std::string, ml::MLMultiArray> tensors;
    };
    static MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys);
    // The frame's 1920 samples; `state` takes the decoder's next state.
    static std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                             const ml::MLModel& model, const PocketTtsMimiKeys& mimiKeys);
    // The first `count` values, by element type; nullopt when the array holds fewer.
    static std::optional<std::vector<float>> readFloatArray(const ml::MLMultiArray& array, std::size_t count);

    // ---- Generation ----

    struct SynthesisResult {
        // The WAV file.
        std::vector<std::uint8_t> audio;
        // 24 kHz mono, after the optional clean-up.
        std::vector<float> samples;
        int frameCount = 0;
        // Always absent from the whole-text driver.
        std::optional<int> eosStep;
    };

    struct AudioFrame {
        // 1920 samples, 80 ms at 24 kHz.
        std::vector<float> samples;
        // The generation step within the chunk, from 0 in every chunk.
        int frameIndex = 0;
        int chunkIndex = 0;
        int chunkCount = 0;
        // Set by sessions only.
        std::optional<int> utteranceIndex;
    };

    // The consumer end of a stream of frames. Copies share the stream; when
    // the last copy goes, or cancel() is called, the producer is told to stop.
    class FrameStream {
    public:
        using Channel = platform::system::AsyncChannel<AudioFrame>;
        // An already finished, empty stream.
        FrameStream();
        FrameStream(std::shared_ptr<Channel> channel, std::function<void()> onTerminate);
        // The next frame; nullopt at the end. A finishing error is thrown.
        std::optional<AudioFrame> next();
        void cancel();

        class Iterator {
        public:
            Iterator() = default;
            explicit Iterator(FrameStream* s) : stream_(s) { ++*this; }
            AudioFrame& operator*() { return *value_; }
            Iterator& operator++() {
                value_ = stream_ ? stream_->next() : std::nullopt;
                return *this;
            }
            bool operator==(const Iterator& o) const { return !value_ && !o.value_; }

        private:
            FrameStream* stream_ = nullptr;
            std::optional<AudioFrame> value_;
        };
        Iterator begin() { return Iterator(this); }
        Iterator end() { return Iterator(); }

    private:
        struct Consumer;
        std::shared_ptr<Consumer> consumer_;
    };

    // Makes `store` the model store of this thread for the scope's lifetime.
    class ModelStoreScope {
    public:
        explicit ModelStoreScope(std::shared_ptr<PocketTtsModelStore> store);
        ~ModelStoreScope();
        ModelStoreScope(const ModelStoreScope&) = delete;
        ModelStoreScope& operator=(const ModelStoreScope&) = delete;

    private:
        std::shared_ptr<PocketTtsModelStore> previous_;
    };
    template <class F>
    static auto withModelStore(std::shared_ptr<PocketTtsModelStore> store, F&& operation) {
        ModelStoreScope scope(std::move(store));
        return operation();
    }
    // The store of this thread; throws processingFailed when none is bound.
    static std::shared_ptr<PocketTtsModelStore> currentModelStore();

    static SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      PocketTtsLanguage language);
    static SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      PocketTtsLanguage language);
    static FrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                           std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                           PocketTtsLanguage language);
    static FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                           float temperature, std::optional<std::uint64_t> seed,
                                           int maxTokensPerChunk, PocketTtsLanguage language);
    // A started incremental session; the stateful one on the aneState placement.
    static std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                         std::optional<std::uint64_t> seed,
                                                         PocketTtsLanguage language);
    // A started session on the stateful multifunction model.
    static std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                              std::optional<std::uint64_t> seed,
                                                              PocketTtsLanguage language, int maxTokensPerChunk);

    // The second-order high shelf of the clean-up, in place.
    static void applyHighShelf(std::vector<float>& samples);

    static std::vector<float> flowDecode(const ml::MLMultiArray& transformerOut, float temperature,
                                         const ml::MLModel& model, SeededRNG& rng);
    // The 32 noise values flowDecode feeds the decoder.
    static std::vector<float> drawNoise(float temperature, SeededRNG& rng);
    static ml::MLMultiArray reshapeToFlat(const ml::MLMultiArray& array, int dim);
    static ml::MLMultiArray createNaNSequence();
    static ml::MLMultiArray createSequenceFromLatent(const std::vector<float>& latent);
    // 8 bytes of the system random source.
    static std::uint64_t randomSeed();

    // What one generation path holds of the loaded pack.
    struct KVModels {
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        std::optional<ml::MLModel> condModel;
        // The batched conditioner, or the step one standing in.
        std::optional<ml::MLModel> condPrefillModel;
        bool useCondPrefill = false;
        std::optional<ml::MLModel> stepModel;
        std::optional<ml::MLModel> flowModel;
        std::optional<ml::MLModel> mimiModel;
        std::optional<PocketTtsLayerKeys> condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
        PocketTtsMimiKeys mimiKeys;
        std::filesystem::path languageRoot;
    };
    // Reads the bound store once; throws modelNotFound at the first missing part.
    static KVModels resolveKVModels(const PocketTtsModelStore& store);

    struct FrameMeta {
        int chunkIndex = 0;
        int chunkCount = 0;
        std::optional<int> utteranceIndex;
    };
    // The frame loop of one chunk after its conditioning. Returns false when
    // cancelled; throws the exhausted-cache error when the cache ran out
    // before the speech ended.
    static bool runFrameLoop(const KVModels& models, const ml::MLMultiArray& bosEmb, float temperature,
                             KVCacheState& state, std::string_view rawChunkText, int framesAfterEos, SeededRNG& rng,
                             MimiState& mimiState, const FrameMeta& meta, const std::function<void(int)>& onEos,
                             const std::function<void(AudioFrame&&)>& yield);
    // The exhausted-cache error for a chunk whose conditioning ended at `position`.
    [[noreturn]] static void throwCacheExhausted(std::int64_t position);
};

}  // namespace zuruduve
