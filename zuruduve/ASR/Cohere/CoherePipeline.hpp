#pragma once
// Whole-clip transcription with the Cohere Transcribe encoder-decoder in 14
// languages. A clip of up to 35 s becomes 3500 normalised log-mel frames, is
// encoded once and decoded greedily one token at a time, the decoder's
// key/value caches travelling in and out of the model at every step; longer
// audio goes in overlapping 35 s windows whose token streams are merged.
// The caller passes the model folders; nothing is downloaded. The pipeline
// holds only its front end, so calls may run at once.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Cohere/CohereAsrConfig.hpp"
#include "zuruduve/ASR/Cohere/CohereMelSpectrogram.hpp"

namespace zuruduve {

class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };
    // "cohere_decoder_cache_external_v2.mlmodelc", "cohere_decoder_cache_external.mlmodelc".
    static std::string compiledFileName(DecoderVariant variant);
    // v2 takes a [1, 1, 1, 108] self-attention mask, v1 one of step + 1 zeros.
    static bool usesStaticSelfMask(DecoderVariant variant) noexcept;
    static std::string caseName(DecoderVariant variant);  // "v2", "v1"

    struct LoadedModels {
        ml::MLModel encoder;
        ml::MLModel decoder;
        std::map<int, std::string> vocabulary;
        DecoderVariant decoderVariant;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds;  // generated ids, prompt excluded
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    explicit CoherePipeline(CohereMelSpectrogram mel);
    const CohereMelSpectrogram& melExtractor() const noexcept { return melExtractor_; }

    // encoderDir/"cohere_encoder.mlmodelc", decoderDir/<variant's file>,
    // vocabDir/"vocab.json". A missing decoder raises modelNotFound before
    // anything is loaded; model and file errors pass through.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   ml::MLComputeUnits computeUnits);

    // 16 kHz samples; only the first 35 s are heard (the features are
    // normalised over the whole clip, then cut). At most maxNewTokens + 1 ids
    // (99 at the cache's limit) are generated.
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                   int noRepeatNgram) const;
    // Audio of any length, in 35 s windows 30 s apart.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                       int noRepeatNgram) const;

    // The steps, open for tests and tools.

    // max(1, min(encoderSeqLen, ceil(featureLength * encoderFrames / melFrames))).
    static int encoderValidFrames(int featureLength, std::int64_t encoderSeqLen, int melFrames, int encoderFrames);
    // The type the decoder declares for "k_cache_0", float16 when it declares none.
    static ml::MLMultiArrayDataType cacheDataType(const ml::MLModel& decoder);
    // [1, 1, 1, encoderSeqLen]: 0, then -10000 from min(encoderSeqLen, encoderValid) on.
    static ml::MLMultiArray buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                                    ml::MLMultiArrayDataType dtype);
    // Static: [1, 1, 1, 108], 0 at 0 ... step and -10000 after; otherwise
    // [1, 1, 1, step + 1] zeros.
    static ml::MLMultiArray buildSelfAttentionMask(int step, bool useStatic, ml::MLMultiArrayDataType dtype);
    // The scores in element order, as single precision.
    static std::vector<float> copyLogitsFloat32(const ml::MLMultiArray& logits);
    static void copyLogitsFloat32(const ml::MLMultiArray& logits, std::vector<float>& out);
    // Each distinct id of the history once: a score >= 0 divided by the
    // penalty, a negative one multiplied. Nothing for a penalty of 1.
    static void applyRepetitionPenalty(std::span<float> logits, std::span<const int> history, float penalty);
    // Bans (-1e9) every id that would repeat an n-gram of the history.
    static void applyNoRepeatNgram(std::span<float> logits, std::span<const int> history, int n);
    // The byte of a piece "<0xHH>".
    static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
    static std::string convertTokensToText(std::span<const int> ids, const std::map<int, std::string>& vocabulary);
    // prefix + suffix, the suffix without its ids up to the end of the longest
    // run (of at least minMatch) shared by the prefix's last and the
    // suffix's first windowTokens ids.
    static std::vector<int> mergeTokenStreams(std::span<const int> prefix, std::span<const int> suffix,
                                              int windowTokens, int minMatch);

private:
    struct WindowIds {
        std::vector<int> ids;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };
    struct EncoderOutput {
        ml::MLMultiArray hidden;
        int encoderValidFrames = 1;
    };

    WindowIds transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                               CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                               int noRepeatNgram) const;
    static std::map<int, std::string> loadVocabulary(const std::filesystem::path& vocabDir);
    static EncoderOutput runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                    const ml::MLModel& encoder);
    static std::vector<int> decodeCacheExternal(const ml::MLMultiArray& encoderHidden, int encoderValidFrames,
                                                CohereAsrConfig::Language language, int maxNewTokens,
                                                float repetitionPenalty, int noRepeatNgram,
                                                const ml::MLModel& decoder, bool useStaticSelfMask);

    CohereMelSpectrogram melExtractor_;
};

}  // namespace zuruduve
