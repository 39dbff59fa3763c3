// Transcription of one window of a sliding-window stream, with the seam to
// the transcript the stream committed before it.
#include <algorithm>
#include <limits>

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

namespace zuruduve {

namespace {

constexpr std::int64_t kEmissionLeadFrames = 5;
constexpr std::int64_t kJitterFrames = 5;
constexpr std::int64_t kSeamTolerance = 10;
constexpr std::int64_t kPlainTolerance = 25;
constexpr std::int64_t kMaxOverlap = 12;

// Gives one piece per id, so an index means the same token in both lists; an id outside the
// vocabulary becomes an empty string instead of being skipped.
std::vector<std::string> piecesOf(std::span<const std::int64_t> ids, const AsrManager::Vocabulary& vocabulary) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) {
        // Ids are 64-bit but the map is keyed by int: without the range check 4294967301 would
        // narrow to 5 and find the piece of another token.
        const bool fits = id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max();
        const auto it = fits ? vocabulary.find(static_cast<int>(id)) : vocabulary.end();
        out.push_back(it == vocabulary.end() ? std::string() : it->second);
    }
    return out;
}

template <class T>
void dropFront(std::vector<T>& v, std::size_t count) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(count, v.size())));
}

}  // namespace

AsrManager::WindowTranscription AsrManager::transcribeChunk(
    std::span<const float> samples, TdtDecoderState& decoderState, std::span<const std::int64_t> previousTokens,
    std::optional<std::span<const std::int64_t>> previousTokenTimestamps, std::int64_t globalFrameOffset,
    bool isLastChunk, std::optional<Language> language) {
    auto [window, reportedLength] = frameAlignedAudio(samples, previousTokens.empty());
    if (static_cast<std::int64_t>(window.size()) < maxModelSamples)
        window.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);

    const auto vocabulary = this->vocabulary();
    // True only when there is earlier text and timestamps for it. It selects a fresh decoder
    // state, an emission start and the tighter tolerance; otherwise the caller's state carries on
    // into this window.
    const bool seamReset = !previousTokens.empty() && previousTokenTimestamps.has_value();
    std::optional<std::size_t> trailingStart;
    std::vector<std::string> previousPieces;  // set with trailingStart
    std::optional<std::int64_t> emissionStart;
    if (seamReset) {
        const std::span<const std::int64_t> pt = *previousTokenTimestamps;
        std::int64_t anchor = 0;
        const std::int64_t largest = pt.empty() ? 0 : *std::max_element(pt.begin(), pt.end());
        // Indexing pt by a token position needs one timestamp per token. When the counts differ,
        // trailingStart stays empty, the seam reconciliation is skipped and the latest timestamp
        // serves as anchor.
        if (pt.size() == previousTokens.size()) {
            previousPieces = piecesOf(previousTokens, *vocabulary);
            trailingStart = trailingWordStartIndex(previousPieces);
            anchor = trailingStart ? pt[*trailingStart] : largest;
        } else {
            anchor = largest;
        }
        // Turns the anchor from a stream frame into a window frame and moves it back by the lead.
        // Anchor 130 with offset 100 gives 130 - 100 - 5 = 25; anchor 103 would give -2 and is
        // clamped to 0.
        emissionStart = std::max<std::int64_t>(anchor - globalFrameOffset - kEmissionLeadFrames, 0);
        // Assigned through the reference, so the caller's state is replaced too; this must come
        // before the inference, which works on it.
        decoderState = TdtDecoderState::make(decoderLayerCount());
    }

    InferenceResult pass = executeMLInferenceWithTimings(
        window, reportedLength, std::nullopt, decoderState, 0, isLastChunk, 0, language, emissionStart,
        seamReset ? std::optional<std::int64_t>(0) : std::nullopt);
    TdtHypothesis& h = pass.hypothesis;

    WindowTranscription out;
    out.tokens = std::move(h.ySequence);
    out.timestamps = std::move(h.timestamps);
    out.confidences = std::move(h.tokenConfidences);
    out.encoderSequenceLength = pass.encoderSequenceLength;

    // Shifts a copy into stream frames for comparison with the previous timestamps; out.timestamps
    // itself stays relative to the window.
    auto global = [&](const std::vector<std::int64_t>& frames) {
        std::vector<std::int64_t> g(frames);
        for (auto& f : g) f += globalFrameOffset;
        return g;
    };

    std::span<const std::int64_t> usedPrevious = previousTokens;
    std::optional<std::span<const std::int64_t>> usedTimestamps = previousTokenTimestamps;
    if (seamReset && trailingStart) {
        const std::span<const std::int64_t> pt = *previousTokenTimestamps;
        const std::vector<std::int64_t> currentGlobal = global(out.timestamps);
        const std::vector<std::int64_t> suppressedGlobal = global(h.suppressedTimestamps);
        const SeamReconciliation seam = reconcileFinalWindowSeam(
            previousTokens, pt, static_cast<std::int64_t>(*trailingStart), out.tokens, currentGlobal,
            piecesOf(out.tokens, *vocabulary), previousPieces,
            piecesOf(h.suppressedTokens, *vocabulary), suppressedGlobal, kJitterFrames, kSeamTolerance);
        if (seam.droppedCurrent > 0) {
            const auto dc = static_cast<std::size_t>(seam.droppedCurrent);
            dropFront(out.tokens, dc);
            dropFront(out.timestamps, dc);
            dropFront(out.confidences, dc);
        }
        // The trailing word has been settled above, so the duplicate search sees only what
        // precedes it. With trailingStart 0 nothing is left and that search is skipped.
        usedPrevious = previousTokens.first(*trailingStart);
        usedTimestamps = pt.first(*trailingStart);
        if (seam.droppedPrevious > 0 || seam.droppedCurrent > 0)
            logger_.debug("Window seam: dropped " + std::to_string(seam.droppedPrevious) +
                          " trailing previous token(s), " + std::to_string(seam.droppedCurrent) +
                          " leading current token(s)");
        // previousTokens is a read-only view, so the count is only reported here and nothing is
        // removed from the earlier transcript.
        out.droppedPreviousTokens = seam.droppedPrevious;
    }

    if (!usedPrevious.empty() && !out.tokens.empty()) {
        std::vector<std::int64_t> currentGlobal;
        std::optional<std::span<const std::int64_t>> currentTimestamps;
        if (usedTimestamps) {
            currentGlobal = global(out.timestamps);
            currentTimestamps = std::span<const std::int64_t>(currentGlobal);
        }
        const auto punctuation = punctuationTokenIds();
        // The plain tolerance is reached only without timestamps, because non-empty previous
        // tokens that have them imply a seam reset.
        AsrTokenProcessing::DeduplicationResult d = removeDuplicateTokenSequence(
            usedPrevious, out.tokens, kMaxOverlap, usedTimestamps, currentTimestamps,
            seamReset ? kSeamTolerance : kPlainTolerance, punctuation.get());
        // d.deduped already lacks the removed prefix, so only the two parallel lists are trimmed;
        // removing 2 of 6 tokens leaves 4 entries in each.
        if (d.removedCount >= 1) {
            const auto r = static_cast<std::size_t>(d.removedCount);
            dropFront(out.timestamps, r);
            dropFront(out.confidences, r);
        }
        out.tokens = std::move(d.deduped);
    }
    return out;
}

}  // namespace zuruduve
