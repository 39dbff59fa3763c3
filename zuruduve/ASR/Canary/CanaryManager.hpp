#pragma once
// Whole-clip Canary 1B v2 recognition: 16 kHz mono audio of any length is
// cut into 15 s windows 3 s apart, each window runs through the
// preprocessor, the encoder and a greedy attention decoder (re-run over its
// whole fixed-length sequence at every step, then projected to the
// vocabulary), and the windows' token streams are joined where they agree.
// The manager holds only its models and prompt and changes neither, so
// transcriptions may run from several threads at once.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Canary/CanaryConfig.hpp"
#include "zuruduve/ASR/Canary/CanaryModels.hpp"

namespace zuruduve {

class CanaryManager {
public:
    CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);

    // Downloads (without force) and loads the models of `precision`; a
    // manager with the English transcription prompt.
    static CanaryManager load(CanaryPrecision precision = CanaryPrecision::int4,
                              DownloadProgressHandler progressHandler = nullptr);

    std::string transcribe(std::span<const float> audio) const;
    // Decodes and resamples the file to 16 kHz mono first.
    std::string transcribe(const std::filesystem::path& audioURL) const;

    // Joins two token streams at their longest common run within the last
    // `windowTokens` of the prefix and the first `windowTokens` of the
    // suffix, when that run has at least `minMatch` tokens; otherwise the
    // suffix follows the prefix whole. The prefix is never shortened.
    static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                              int windowTokens, int minMatch);
    // Half-open sample ranges of the windows over `sampleCount` samples.
    static std::vector<std::pair<std::size_t, std::size_t>> windowRanges(std::size_t sampleCount);

    // Reads elements of an array by storage offset as Float, whatever the
    // element type (binary16 widened by the full IEEE rules).
    class FloatReader {
    public:
        explicit FloatReader(const ml::MLMultiArray& array)
            : data_(array.dataPointer()), type_(array.dataType()) {}
        float operator()(std::int64_t offset) const;

    private:
        const void* data_;
        ml::MLMultiArrayDataType type_;
    };
    static FloatReader floatReader(const ml::MLMultiArray& array) { return FloatReader(array); }
    // Index of the first largest element in storage order; NaN never wins,
    // and 0 when nothing exceeds the most negative finite Float.
    static int argmax(const ml::MLMultiArray& logits);
    // Pieces joined, "▁" as a space, "<|...|>" special tokens removed,
    // horizontal white space trimmed.
    static std::string detokenize(const std::vector<int>& tokens, const Tokenizer& tokenizer);
    std::string detokenize(const std::vector<int>& tokens) const { return detokenize(tokens, models_.tokenizer); }
    // The decoder's sequence length: the last dimension of its "input_ids"
    // constraint, or 128 when it declares none, one below 1 or one above
    // CanaryConfig::maxDecoderSequenceLength.
    static std::int64_t decoderSequenceLength(const ml::MLModel& decoder);

    const CanaryModels& models() const noexcept { return models_; }
    const std::vector<std::int32_t>& prompt() const noexcept { return prompt_; }

private:
    struct Mel {
        ml::MLMultiArray processed;
        ml::MLMultiArray processedLength;
    };
    struct Encoded {
        ml::MLMultiArray encoder;
        std::int64_t encoderLength;
    };
    struct DecoderContext {
        ml::MLMultiArray embeddings;
        ml::MLMultiArray encoderMask;
    };

    std::vector<int> transcribeWindow(std::span<const float> audio) const;
    Mel runPreprocessor(std::span<const float> audio) const;
    Encoded runEncoder(const ml::MLMultiArray& mel, const ml::MLMultiArray& melLength) const;
    DecoderContext makeDecoderContext(const ml::MLMultiArray& encoder, std::int64_t encoderLength) const;
    std::vector<int> greedyDecode(const ml::MLMultiArray& embeddings, const ml::MLMultiArray& encoderMask) const;

    CanaryModels models_;
    std::vector<std::int32_t> prompt_;
};

}  // namespace zuruduve
