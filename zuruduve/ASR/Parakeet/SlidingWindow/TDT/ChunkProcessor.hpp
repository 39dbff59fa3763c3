#pragma once
// Long audio in overlapping chunks. Audio longer than the 240000-sample model
// window is cut into chunks of whole encoder frames (1280 samples), each
// chunk is decoded on a worker clone of the recogniser with a fresh decoder
// state, the chunk token lists are joined at the seams, and speech that fell
// into a seam gap is decoded again. Positions are sample indices into the
// source; token timestamps are global encoder frames.
//
// A ChunkProcessor serves one transcription. It does not own its sample
// source: the source must outlive it. Every operation is const and safe to
// call from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zuruduve/ASR/Parakeet/ASRResult.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioSampleSource.hpp"
#include "zuruduve/Shared/Language.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

class AsrManager;

class ChunkProcessor {
public:
    // One decoded token: vocabulary id, global encoder frame of its start,
    // probability and duration in frames (0 where the decoder gave none).
    struct Token {
        std::int64_t token = 0;
        std::int64_t timestamp = 0;
        float confidence = 0;
        std::int64_t duration = 0;
        bool operator==(const Token&) const = default;
    };
    using TokenList = std::vector<Token>;
    using Vocabulary = TokenVocabulary;
    // Ids of the vocabulary's pieces, which the file chooses: keyed tables.
    using TokenIdSet = std::unordered_set<std::int64_t, platform::system::KeyedHash>;
    using CaseVariantMap = std::unordered_map<std::int64_t, std::int64_t, platform::system::KeyedHash>;
    // Called inline with fractions in [0, 1]; a slow handler slows dispatching.
    using ProgressHandler = std::function<void(double)>;

    // One chunk start: the chunk's own audio begins at `start`; its left
    // context or warm-up prefix lies before it.
    struct ChunkStartDecision {
        std::int64_t start = 0;
        bool useWarmupPrefix = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };

    struct ChunkLayout {
        std::int64_t chunkSamples = 0;
        std::int64_t strideSamples = 0;
        std::int64_t melContextSamples = 0;
        std::int64_t warmupPrefixSamples = 0;
        bool operator==(const ChunkLayout&) const = default;
    };

    // What one chunk reads from the source and how its window is decoded.
    struct ChunkWindow {
        std::int64_t start = 0;           // first own sample
        std::int64_t readStart = 0;       // first sample read (own audio less prefix or context)
        std::int64_t readEnd = 0;         // one past the last sample read
        std::int64_t end = 0;             // start + body; may lie beyond the audio
        std::int64_t contextSamples = 0;  // mel context in front of the own audio
        // Decoder start of own tokens when a prefix is heard first (its tokens
        // are withheld); absent otherwise.
        std::optional<std::int64_t> firstOwnFrame;
        bool isLastChunk = false;
        // Global frame of the window's first encoder frame.
        std::int64_t originFrame() const noexcept;
        // Encoder frames to decode, counted from the window's first frame
        // (the context frame included).
        std::int64_t decodeFrames() const noexcept;
        bool operator==(const ChunkWindow&) const = default;
    };

    static constexpr std::int64_t frameSamples = 1280;

    explicit ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples,
                            AppLogger logger = AppLogger("ChunkProcessor"), double overlapSeconds = 2.0,
                            std::int64_t melContextSamples = 1280, std::int64_t noMelWarmupPrefixFrames = 0);

    const AudioSampleSource& sampleSource() const noexcept { return *sampleSource_; }
    std::int64_t totalSamples() const noexcept { return totalSamples_; }
    const AppLogger& logger() const noexcept { return logger_; }
    double overlapSeconds() const noexcept { return overlapSeconds_; }
    std::int64_t melContextSamples() const noexcept { return melContextSamples_; }
    std::int64_t noMelWarmupPrefixFrames() const noexcept { return noMelWarmupPrefixFrames_; }

    // ---- layout and chunk starts ----
    // Chunk length (the window less 160 samples and the mel context, in
    // whole frames), stride, mel context (0 without mel context) and warm-up
    // prefix (only without mel context for the v3 family).
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    // The chunk less an overlap of overlapSeconds (at most half a chunk), in whole frames.
    std::int64_t strideSamples(std::int64_t chunkSamples) const;
    // 0, s, 2s, ... below totalSamples, no warm-up prefix.
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    // As many starts as regularChunkStarts, each seam moved onto a quiet frame
    // boundary near its regular position (a wide search of ±50 frames, then a
    // narrow one of ±6), leaving at least 6 frames of overlap. Source errors propagate.
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    // False only when the 0.2 s from `position` are present and quiet.
    bool shouldUseWarmupPrefix(std::int64_t position) const;
    // Mean square of the samples within halfWindowSamples of `center` (inside the audio).
    float boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const;
    // End (exclusive) of the last 1280-sample block, aligned to the end of
    // the audio, with an RMS of at least 0.0005; totalSamples when none.
    std::int64_t speechEndSamples() const;

    // ---- parallel chunk decoding ----
    // Transcribes the whole source: chunks are decoded concurrently on
    // `manager` and up to parallelChunkConcurrency - 1 clones of it (sharing
    // its models), joined at the seams in chunk order and, when configured,
    // repaired where speech fell into seam gaps. Progress is reported per
    // dispatched chunk except the last. Errors of any chunk, and
    // cancellation, stop the remaining chunks and propagate.
    ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                      const ProgressHandler& progressHandler, std::optional<Language> language) const;
    // The window of chunk `index` for its start decision; absent when there is
    // nothing left to decode from that start (dispatching stops there).
    std::optional<ChunkWindow> chunkWindow(std::int64_t index, ChunkStartDecision decision, const ChunkLayout& layout,
                                           std::int64_t speechEnd, bool speechEndTrimming) const;

    // ---- joining at the seams (pure) ----
    // Joins two chunk token lists that may overlap in time: along the
    // longest run of matching tokens (ids equal or case variants, starts
    // less than overlapSeconds / 2 apart), else along their longest common
    // subsequence, else at the middle of the overlap. With splice-safe ids a
    // cut never splits a word.
    TokenList mergeChunks(const TokenList& left, const TokenList& right, const TokenIdSet* spliceSafeTokenIds,
                          const CaseVariantMap* caseVariantIds) const;
    // Drops one word of each neighbouring pair that differs only in letter
    // case (within overlapSeconds), keeping the all-lower-case spelling.
    TokenList collapseSeamWordDuplicates(const TokenList& tokens, const Vocabulary& vocabulary) const;
    // Ids of word-start and punctuation-or-symbol pieces; absent for an empty vocabulary.
    static std::optional<TokenIdSet> spliceSafeTokenIds(const Vocabulary& vocabulary);
    // Every id whose piece has a case variant, mapped to the all-lower-case
    // variant (else the smallest id); absent when there is none.
    static std::optional<CaseVariantMap> caseVariantCanonicalIds(const Vocabulary& vocabulary);
    // A timestamp below its predecessor's takes the predecessor's.
    static TokenList enforceMonotonicTimestamps(TokenList tokens);
    static bool isSpliceSafePiece(const std::string& piece);

    // ---- seam-gap repair ----
    // 0.3 x the 75th-percentile RMS of the non-silent 1280-sample blocks,
    // kept in [0.0005, 0.008]; 0.008 for silent audio.
    float adaptiveSpeechRmsThreshold() const;
    // 0.08 s for every whole block in [from, to) louder than `threshold`.
    double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;
    // Decodes a full window at every loud gap between neighbouring tokens of
    // at least minGapSeconds (at most 32 gaps, 3 passes) and inserts the new
    // tokens found inside the gap. Decode and source errors propagate.
    TokenList repairSeamGaps(const TokenList& tokens, AsrManager& manager, int decoderLayers,
                             std::int64_t maxModelSamples, double minGapSeconds, float speechRmsThreshold,
                             const TokenIdSet* spliceSafeTokenIds, const Vocabulary& vocabulary,
                             std::optional<Language> language) const;

    // ---- dual-decode arbitration ----
    // Decodes one chunk for the arbitration on `manager`: the body from
    // chunkStart, heard after warmupSamples of earlier audio (whose tokens are
    // withheld); a chunk that would reach the end of the audio is widened
    // backwards and cut at the end of speech. chunkIndex has no effect.
    // Throws ASRError::processingFailed for misaligned decoder lists.
    TokenList decodeOneChunk(std::int64_t chunkStart, std::int64_t chunkIndex, std::int64_t chunkSamples,
                             std::int64_t warmupSamples, std::int64_t speechEndSamples, AsrManager& manager,
                             int decoderLayers, std::int64_t maxModelSamples, std::optional<Language> language) const;
    // Lays out three schedules (A: silence-aligned, B: silence-aligned with
    // warm-up prefixes, C: regular), decodes the first chunk once and chunks
    // 1 to 3 under each, picks one schedule by token count, confidence and
    // agreement (logging the probe line), decodes the rest of the recording
    // under it one chunk at a time on the first worker (or `manager`), and
    // joins the chunks at their seams. modelVersion is not consulted.
    ASRResult processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                               int decoderLayers, std::int64_t maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               std::chrono::steady_clock::time_point startTime,
                                               const ProgressHandler& progressHandler,
                                               std::optional<Language> language) const;

    // The probe figures of one arbitration and the schedule they choose.
    struct ProbeFigures {
        std::int64_t nA = 0, nB = 0, nC = 0;
        float confA = 0, confB = 0, confC = 0;
        float ratioB = 1, ratioC = 1, agreement = 1;
    };
    // 'C' when C holds 15 % more tokens, agrees with A on 75 % of them and is
    // as confident within 0.03; else 'B' when B holds 60 to 90 % of A's
    // tokens and is more confident by more than 0.001; else 'A'.
    static char arbitrationChoice(const ProbeFigures& figures);
    // "[dual-decode probe] A=(n=..., conf=...) ... -> X".
    static std::string probeLine(const ProbeFigures& figures, char choice);

private:
    // `count` samples from `offset`, zeros where the source has none.
    std::vector<float> read(std::int64_t offset, std::int64_t count) const;
    ASRResult buildResult(AsrManager& manager, const TokenList& tokens,
                          std::chrono::steady_clock::time_point startTime) const;

    const AudioSampleSource* sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    std::int64_t noMelWarmupPrefixFrames_;
};

}  // namespace zuruduve
