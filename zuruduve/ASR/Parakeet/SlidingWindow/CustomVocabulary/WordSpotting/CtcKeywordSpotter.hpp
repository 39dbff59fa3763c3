#pragma once
// Finds the terms of a custom vocabulary in an utterance: runs the CTC model
// set over the audio (15-s windows, 2 s overlap for longer audio), turns the
// CTC head's output into per-frame log-probabilities and aligns every term's
// tokens against them. The matrix is returned with the detections so that
// rescoring can score candidates on it without running the models again.
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class CtcKeywordSpotter {
public:
    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score;  // mean log-probability per non-wildcard token
        int totalFrames;
        int startFrame;
        int endFrame;  // half-open
        double startTime;
        double endTime;

        KeywordDetection(CustomVocabularyTerm term, float score, int totalFrames, int startFrame, int endFrame,
                         double startTime, double endTime)
            : term(std::move(term)), score(score), totalFrames(totalFrames), startFrame(startFrame),
              endFrame(endFrame), startTime(startTime), endTime(endTime) {}
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    struct CtcLogProbResult {
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
        int audioSamplesUsed = 0;
    };

    struct ConstrainedMatch {
        float score;
        int startFrame;
        int endFrame;
    };

    CtcKeywordSpotter(CtcModels models, int blankId);

    // 16 kHz mono samples. Throws ASRError.processingFailed or the models' errors.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The result holds the matrix: move it in to avoid a copy.
    SpotKeywordsResult spotKeywordsFromLogProbs(CtcLogProbMatrix logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The detections alone, without a copy of the matrix.
    std::vector<KeywordDetection> detectionsFromLogProbs(const CtcLogProbMatrix& logProbs, double frameDuration,
                                                         const CustomVocabularyContext& customVocabulary,
                                                         std::optional<float> minScore = std::nullopt) const;
    // The best alignment of `keywordTokens` ending anywhere in frames
    // [searchStartFrame, searchEndFrame); frames are indices into `logProbs`.
    ConstrainedMatch ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                            int searchStartFrame, int searchEndFrame) const;

    static CtcLogProbMatrix applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                            float blankBias);

    const CtcModels& models() const { return models_; }
    int blankId() const { return blankId_; }
    int sampleRate() const { return sampleRate_; }
    int maxModelSamples() const { return maxModelSamples_; }
    int chunkOverlapSamples() const { return chunkOverlapSamples_; }
    bool debugMode() const { return debugMode_; }
    float temperature() const { return temperature_; }
    float blankBias() const { return blankBias_; }

    // ---- The model runs; public for tests, used only by spotKeywordsWithLogProbs.

    CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
    // At most one window; longer input is cut to its first 240000 samples.
    CtcLogProbResult computeWithStagedModels(const std::vector<float>& audioSamples) const {
        return computeWithStagedModels(audioSamples.data(), audioSamples.size());
    }
    CtcLogProbResult computeWithStagedModels(const float* samples, std::size_t count) const;
    std::pair<ml::MLMultiArray, int> prepareAudioArray(const float* samples, std::size_t count) const;
    ml::MLDictionaryFeatureProvider makeAudioFeatureProvider(const ml::MLMultiArray& array, int length) const;
    ml::MLDictionaryFeatureProvider makeEncoderInput(const ml::MLMultiArray& melFeatures,
                                                     std::optional<int> melLength) const;
    CtcLogProbMatrix makeLogProbs(const ml::MLMultiArray& output, float temperature, float blankBias) const;
    static std::vector<float> logSoftmax(const std::vector<float>& frame, float temperature);
    CtcLogProbMatrix trimLogProbs(CtcLogProbMatrix logProbs, int audioSampleCount) const;

    // Half-open sample ranges of the chunked run over `length` samples.
    static std::vector<std::pair<std::size_t, std::size_t>> chunkRanges(std::size_t length, std::size_t chunk,
                                                                        std::size_t overlap);
    // Joins chunk matrices, averaging `overlapFrames` frames at each seam in
    // the probability domain.
    static CtcLogProbMatrix joinChunks(const std::vector<CtcLogProbMatrix>& chunks, int overlapFrames);
    // ln((exp p + exp q) / 2) entry by entry; p unchanged when either is empty.
    static std::vector<float> averageFrames(const std::vector<float>& p, const std::vector<float>& q);

private:
    static void appendChunk(CtcLogProbMatrix& joined, CtcLogProbMatrix frames, bool first, int overlapFrames);
    void spotTerms(const CtcLogProbMatrix& logProbs, double frameDuration,
                   const CustomVocabularyContext& customVocabulary, std::optional<float> minScore,
                   std::vector<KeywordDetection>& detections) const;

    AppLogger logger_;
    CtcModels models_;
    int blankId_;
    int sampleRate_ = 16000;
    int maxModelSamples_ = 240000;
    int chunkOverlapSamples_ = 32000;
    bool debugMode_ = false;
    float temperature_;
    float blankBias_;
};

}  // namespace zuruduve
