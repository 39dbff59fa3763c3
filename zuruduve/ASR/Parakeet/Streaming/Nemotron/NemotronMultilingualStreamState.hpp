#pragma once
// Every stored field of the multilingual Nemotron recogniser but its logger
// and audio converter, in declaration order. The manager owns one; its
// loading, stream operations and warm-up, and the chunk engine, work on it
// directly. Integers without a stated width are 64-bit.
//
// Guarding: the fields are touched only under the manager's operation lock;
// the ones its getters read (tokens, timings, language, statistics, prompt,
// tokenizer, callback, configuration) are written under its state mutex too.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "platform/ml/MLState.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"
#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"

namespace zuruduve {

struct NemotronMultilingualStreamState {
    using PartialCallback = std::function<void(const std::string& transcript)>;

    // ---- Front end and models ------------------------------------------------
    std::optional<NemotronMelExtractor> melExtractor;
    std::optional<NemotronMelExtractor> prefetchMelExtractor;
    std::optional<ml::MLModel> encoder;
    std::optional<ml::MLModel> decoder;
    std::optional<ml::MLModel> joint;
    std::optional<ml::MLModel> decoderJoint;
    std::optional<ml::MLModel> decoderJointArgmax;
    std::optional<ml::MLModel> decoderJointNoEncProj;
    std::optional<ml::MLModel> jointNoEncProjBatched;
    std::int64_t jointNoEncProjBatchedK = 8;
    // Shared by reference with whoever else holds it (a shared model set).
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    NemotronMultilingualStreamingConfig config;
    bool appendTerminalPunctuation = false;

    // ---- Audio, transcript, vocabulary ---------------------------------------
    std::vector<float> audioBuffer;
    std::int64_t audioBufferOffset = 0;
    std::vector<std::int64_t> accumulatedTokenIds;
    std::vector<CustomVocabularyTerm> vocabularyTerms;
    std::shared_ptr<NemotronVocabularyBias> vocabularyBias;
    std::optional<std::filesystem::path> modelDirectory;
    std::vector<TokenTiming> accumulatedTokenTimings;
    std::int64_t absoluteFrameBase = 0;
    std::vector<TokenTiming> lastFinishTokenTimings;
    std::optional<std::string> firstDetectedLanguage;

    // ---- Encoder caches, mel cache, prefetch ---------------------------------
    std::optional<ml::MLMultiArray> cacheChannel;
    std::optional<ml::MLMultiArray> cacheTime;
    std::optional<ml::MLMultiArray> cacheLen;
    std::optional<ml::MLState> encoderState;
    std::optional<ml::MLMultiArray> melCache;
    std::optional<ml::MLMultiArray> prefetchedMel;

    // ---- Prediction options (preallocated output backings) -------------------
    std::optional<ml::MLPredictionOptions> encoderPredictionOptions;
    std::optional<ml::MLPredictionOptions> decoderPredictionOptions;
    std::optional<ml::MLPredictionOptions> jointPredictionOptions;
    std::optional<ml::MLPredictionOptions> decoderJointPredictionOptions;
    std::optional<ml::MLPredictionOptions> decoderJointArgmaxPredictionOptions;
    std::optional<ml::MLPredictionOptions> decoderJointNoEncProjPredictionOptions;
    std::optional<ml::MLPredictionOptions> jointNoEncProjBatchedPredictionOptions;

    // ---- Reusable input buffers ----------------------------------------------
    std::optional<ml::MLMultiArray> encoderStepBuf;      // Float32 [1, encoderDim, 1]
    std::optional<ml::MLMultiArray> encoderProjStepBuf;  // Float32 [1, 1, 640]
    std::optional<ml::MLMultiArray> encProjBatchReusable;
    std::optional<ml::MLMultiArray> tokenInputBuf;  // Int32 [1, 1]
    std::optional<ml::MLMultiArray> tokenLenBuf;    // Int32 [1], holding 1

    std::optional<ml::MLMultiArray> prefetchedEncoded;
    std::optional<ml::MLMultiArray> prefetchedEncoderProj;
    std::optional<ml::MLMultiArray> prefetchedCacheChannel;
    std::optional<ml::MLMultiArray> prefetchedCacheTime;
    std::optional<ml::MLMultiArray> prefetchedCacheLen;

    // ---- Statistics (never reset) --------------------------------------------
    std::uint64_t prepNanos = 0;
    std::uint64_t encNanos = 0;
    std::uint64_t decNanos = 0;
    std::int64_t chunkCount = 0;
    std::int64_t vadSkipCount = 0;
    std::int64_t specWindowsTotal = 0;
    std::int64_t specWindowsAllBlank = 0;
    std::int64_t specWindowsHitNonBlank = 0;
    std::int64_t vadConsecutiveLowChunks = 0;

    // ---- Blank-span rescue ---------------------------------------------------
    std::int64_t rescueFrameCursor = 0;
    bool rescueSpanOpen = false;
    std::int64_t rescueSpanStartFrame = 0;
    std::int64_t rescueSpanLastSpeechFrame = 0;
    std::int64_t rescueSpanSpeechWindows = 0;
    std::int64_t rescueSpanPreRollFrames = 0;
    std::int64_t rescueSilentWindowRun = 0;
    std::vector<float> rescueSpanAudio;
    bool rescueSpanOverflowed = false;
    std::vector<float> rescuePreRollTail;
    bool inBlankRescue = false;
    std::int64_t detectedBlankSpanCount = 0;
    std::int64_t blankRescueCount = 0;

    // ---- Decoder state, language, results ------------------------------------
    std::optional<ml::MLMultiArray> hState;  // Float32 [decoderLayers, 1, decoderHidden]
    std::optional<ml::MLMultiArray> cState;
    std::int32_t lastToken = static_cast<std::int32_t>(NemotronMultilingualStreamingConfig{}.blankIdx);
    std::int32_t currentPromptId = static_cast<std::int32_t>(NemotronMultilingualStreamingConfig{}.defaultPromptId);
    std::optional<std::string> currentLanguageCode;
    bool useForcedPrefix = false;
    PartialCallback partialCallback;
    // Grows with every setPartialCallback: a rescue puts its saved callback
    // back only when the caller set none meanwhile.
    std::uint64_t partialCallbackChanges = 0;
    std::int64_t processedChunks = 0;
    std::int64_t lastFinishTokenCount = 0;
    std::optional<std::string> lastFinishDetectedLanguage;
    std::int64_t lastFinishProcessedChunks = 0;
    ml::MLModelConfiguration mlConfiguration;
};

}  // namespace zuruduve
