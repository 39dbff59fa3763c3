#pragma once
// The multilingual recogniser's per-chunk engine: a silence gate, the mel
// front end with the previous chunk's tail in front, the cache-aware encoder
// (stateful or with cache tensors; the next chunk's mel and encoder output
// computed ahead on the task pool), and greedy RNN-T decoding of the
// chunk's encoder frames through the decode path the loaded models offer.
//
// A chunk that fails after the gate leaves the stream as it found it
// (caches, mel tail, prefetched outputs, decoder state, recorded tokens,
// timings and language), so decoding it again gives the tokens once; the
// counters and timers keep what they counted.
//
// Runs of blank frames are skipped K at a time through the batched joint
// when it is loaded, and speech spans that came out without text are
// decoded again from fresh states and spliced into the transcript.
#include <cstdint>
#include <optional>
#include <span>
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
    // The index of the first largest element of Float32 or Float16 logits;
    // ASRError::processingFailed(`failure`) for another type or no elements.
    static std::int64_t selectToken(const ml::MLMultiArray& logits, const char* failure);

    // ---- Token bookkeeping -------------------------------------------------------------
    // "<L>" for a tag naming language L, else the decoded text when not empty.
    static std::optional<std::string> tokenizerPiece(std::int64_t id, const NemotronMultilingualTokenizer& tokenizer);

    // ---- Speculative blank skipping and blank-span rescue --------------------------
    static constexpr std::size_t rescueWindowSamples = 1280;
    static constexpr std::size_t rescuePreRollSamples = 3 * rescueWindowSamples;
    static constexpr std::size_t rescueSpanSampleCap = 240000;  // 15 s
    // True when a scalar of the text is a letter, mark or number.
    static bool containsLexicalContent(std::string_view text);

private:
    struct ChunkRun;
    void decodeFrames(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run);
    void decodeFrameGreedy(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run, std::int64_t t,
                           bool freshTokens);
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
