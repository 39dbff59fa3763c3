#pragma once
// The multilingual recogniser's per-chunk engine: a silence gate, the mel
// front end with the previous chunk's tail in front, the cache-aware encoder
// (stateful or with cache tensors; the next chunk's mel and encoder output
// computed ahead on the task pool), and greedy RNN-T decoding of the
// chunk's encoder frames through the decode path the loaded models offer.
//
// A chunk that fails after the gate leaves the stream as it found it
// (caches, mel tail, prefetched outputs, decoder state, recorded tokens,
// timings, language and the gate's quiet run), so decoding it again gives
// the tokens once; the counters and timers keep what they counted. Nothing is copied for this:
// the cache tensors are kept by handle, and a stateful encoder (which
// advances its state in place, shielded from cancellation) keeps the
// chunk's advance and holds its outputs for the retry, which decodes them
// as an adopted prefetch.
//
// Custom-vocabulary terms bias every logits-producing decode step through
// NemotronVocabularyBias. Runs of blank frames are skipped K at a time
// through the batched joint when it is loaded, and speech spans that came
// out without text are decoded again from fresh states and spliced into the
// transcript.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkEngine.hpp"

namespace zuruduve {

class NemotronMultilingualChunkPipeline final : public NemotronMultilingualChunkEngine {
public:
    static constexpr int maxSymbolsPerFrame = 10;
    static constexpr double secondsPerFrame = 0.08;
    static constexpr std::int64_t samplesPerEncoderFrame = 1280;
    static constexpr std::int64_t projectedWidth = 640;

    void processChunk(Context& context, NemotronMultilingualStreamState& state, std::span<const float> chunk,
                      std::optional<std::span<const float>> nextChunkSamples) override;
    void updateRescueSpans(Context& context, NemotronMultilingualStreamState& state, std::span<const float> chunk,
                           std::int64_t chunkStartFrame) override;
    void closeSpanAndMaybeRescue(Context& context, NemotronMultilingualStreamState& state) override;
    void rebuildVocabularyBias(Context& context, NemotronMultilingualStreamState& state) noexcept override;
    void setCustomVocabulary(Context& context, NemotronMultilingualStreamState& state,
                             std::vector<CustomVocabularyTerm> terms) override;

    // ---- Silence gate settings, read once per process --------------------------
    // ZURUDUVE_VAD_RMS_THRESHOLD: kept when strictly between 0 and 1, else 0 (off).
    static float vadRmsThreshold();
    // ZURUDUVE_VAD_HANGOVER_CHUNKS: kept when at least 1, else 2.
    static std::int64_t vadHangoverChunks();
    // Tests: read both again at their next use.
    static void forgetVadSettings();

    // ---- Mel cache -------------------------------------------------------------------
    // The encoder's "mel" [1, melFeatures, totalMelFrames]: the cache in the
    // first columns, the chunk's frames from column preEncodeCache on (as many
    // as fit), zeros elsewhere.
    static ml::MLMultiArray prependMelCache(const NemotronMultilingualStreamState& state, const ml::MLMultiArray& chunkMel);
    static ml::MLMultiArray prependMelCachePure(const std::optional<ml::MLMultiArray>& melCache,
                                                const ml::MLMultiArray& chunkMel, std::int64_t totalMelFrames,
                                                std::int64_t melFeatures, std::int64_t preEncodeCache);
    // The chunk mel's last min(frames, preEncodeCache) frames.
    static ml::MLMultiArray extractMelCache(const NemotronMultilingualStreamState& state, const ml::MLMultiArray& chunkMel);
    static ml::MLMultiArray extractMelCachePure(const ml::MLMultiArray& chunkMel, std::int64_t melFeatures,
                                                std::int64_t preEncodeCache);

    // ---- One-frame views (sources Float32 or Float16, read through their strides) --
    // Frame t of "encoded" [1, D, T] into the first D elements of a Float32 buffer.
    static void fillEncoderStep(const ml::MLMultiArray& buffer, const ml::MLMultiArray& encoded, std::int64_t timeIndex);
    static ml::MLMultiArray extractEncoderStep(const ml::MLMultiArray& encoded, std::int64_t timeIndex);
    // Frame t of "encoder_proj" [1, T, P] into the first P elements of a Float32 buffer.
    static void fillEncoderProjStep(const ml::MLMultiArray& buffer, const ml::MLMultiArray& encoderProj,
                                    std::int64_t timeIndex);
    static ml::MLMultiArray extractEncoderProjStep(const ml::MLMultiArray& encoderProj, std::int64_t timeIndex);
    // Column 0 of "decoder_out" [1, C, N] as Float32 [1, C, 1].
    static ml::MLMultiArray sliceDecoderOutput(const ml::MLMultiArray& decoderOut);

    // ---- Token bookkeeping -------------------------------------------------------------
    // "<L>" for a tag naming language L, else the decoded text when not empty.
    static std::optional<std::string> tokenizerPiece(std::int64_t id, const NemotronMultilingualTokenizer& tokenizer);

    // ---- Vocabulary biasing and token choice ---------------------------------------
    // A read-only run of scores indexed by token id: `count` Float32 or
    // Float16 values, value i at element i × stride of `data` (or, for an
    // array no single stride spans, `array`'s linear element i).
    struct ScoreRow {
        const void* data = nullptr;
        bool half = false;
        std::int64_t count = 0;
        std::int64_t stride = 1;
        const ml::MLMultiArray* array = nullptr;
        float operator[](std::int64_t i) const;
    };
    // Every element of Float32 or Float16 logits, by linear index;
    // ASRError::processingFailed(`failure`) for another type or no elements.
    static ScoreRow scoreRow(const ml::MLMultiArray& logits, const char* failure);
    // The one argmax rule: the first index of the greatest value; NaN never
    // wins (0 when no value is a number). The vector and strided scans agree.
    static std::int64_t argmaxScores(const ScoreRow& row);
    static std::int64_t argmaxLogits(const ml::MLMultiArray& logits, const char* failure);
    // The token of one decode step: the argmax, unless a bias candidate's
    // logit plus its boost beats the argmax's logit (strictly). A flip is
    // written to standard error when ZURUDUVE_BIAS_LOG asks for it.
    static std::int64_t selectToken(const NemotronMultilingualStreamState& state, const ScoreRow& row);
    static std::int64_t selectToken(const NemotronMultilingualStreamState& state, const ml::MLMultiArray& logits,
                                    const char* failure);
    // A bias exists and a logits-producing step decoder (decoder_joint, or
    // decoder and joint) is loaded: the fused-argmax path then stands aside.
    static bool vocabularyBiasPrefersLogits(const NemotronMultilingualStreamState& state);
    // The "bias-flip" line for a flip from `argmax` to `winner`.
    static std::string biasFlipLine(const NemotronMultilingualStreamState& state, std::int64_t argmax,
                                    float argmaxLogit, std::int64_t winner, float winnerLogit);

    // ---- Speculative blank skipping and blank-span rescue --------------------------
    static constexpr std::size_t rescueWindowSamples = 1280;
    static constexpr std::size_t rescuePreRollSamples = 3 * rescueWindowSamples;
    static constexpr std::size_t rescueSpanSampleCap = 240000;  // 15 s
    // True when a scalar of the text is a letter, mark or number.
    static bool containsLexicalContent(std::string_view text);

private:
    // Loads "decoder_joint" from the model folder when only the fused-argmax
    // step decoder is loaded; failures are logged and swallowed.
    void loadLogitsStepDecoderForVocabulary(Context& context, NemotronMultilingualStreamState& state) noexcept;

    struct ChunkRun;
    struct SymbolStepRules;
    void decodeFrames(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run);
    void decodeFrameGreedy(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run, std::int64_t t,
                           bool freshTokens);
    // The prediction network's inputs for the decode state of `run`: "token"
    // and "token_length" (the preallocated buffers unless `freshTokens` or
    // absent), "h_in" and "c_in".
    static void setDecoderInputs(const NemotronMultilingualStreamState& state, ChunkRun& run, bool freshTokens);
    // Symbol steps on frame t, through the decode path the loaded models
    // offer at each step, until blank or the frame's limit; `emitted` tokens
    // of the frame are already recorded.
    void decodeFrameSymbols(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run, std::int64_t t,
                            int emitted, const SymbolStepRules& rules);
    void recordEmittedToken(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run, std::int64_t k,
                            std::int64_t t);
    void appendTokenTiming(Context& context, NemotronMultilingualStreamState& state, std::int64_t tokenId,
                           std::int64_t frameInChunk, const NemotronMultilingualTokenizer& tokenizer);

    // Decodes the chunk K frames per batched joint call; a frame that is not
    // blank is drained through the per-frame decode paths.
    void runSpeculativeBlankDecodeV2(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run,
                                     const ml::MLModel& decoder, const ml::MLModel& jointBatched);
    void drainFrame(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run,
                    const ml::MLModel& decoder, std::int64_t h);
    // The span's audio decoded again from fresh states; text it finds is
    // spliced in at its time. Every field the chunks advance is put back.
    void rescueDecode(Context& context, NemotronMultilingualStreamState& state, const std::vector<float>& span,
                      std::int64_t spanStartFrame, std::int64_t spanEndFrame);
    void resetStatesForRescue(Context& context, NemotronMultilingualStreamState& state);
};

}  // namespace zuruduve
