/*
 * Turns raw decoder output into a confidence value and timed tokens, and removes the tokens that
 * two neighbouring stretches of audio have both produced. The three public functions are
 * independent of each other and keep no state between calls. Timestamps are counted in frames and
 * become seconds only in the timings; the duplicate search compares them as frames. Input whose
 * lengths do not fit together leads to a fallback result, not an exception.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrTokenProcessing.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "platform/system/Environment.hpp"
#include "zuruduve/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "zuruduve/Shared/ASRConstants.hpp"
#include "zuruduve/Shared/StringUtils.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve::AsrTokenProcessing {

namespace {

constexpr double kFrameSeconds = 0.08;
constexpr double kMinimumTokenSeconds = 0.001;
constexpr std::int64_t kMaxBoundedSearchTokens = 15;
constexpr std::string_view kWordStart = "\u2581";

std::int64_t emissionDelayFrames() {
    // Read anew on each call. A variable that is unset or is not a whole number gives a delay of
    // one frame.
    const auto value = platform::system::environmentValue("TDT_EMISSION_DELAY_FRAMES");
    if (!value) return 1;
    return StringUtils::parseDecimalInteger(*value).value_or(1);
}

// max(frame - delay, 0) without overflow for extreme delays.
std::int64_t delayedFrame(std::int64_t frame, std::int64_t delay) {
    std::int64_t shifted;
    // A positive delay can only overflow downwards, which means 0; a negative one only upwards,
    // which means the maximum. Without overflow, frame 0 with delay 1 gives -1 and is raised to 0.
    if (__builtin_sub_overflow(frame, delay, &shifted)) shifted = delay > 0 ? 0 : std::numeric_limits<std::int64_t>::max();
    return std::max<std::int64_t>(shifted, 0);
}

std::string displayPiece(std::int64_t id, const TokenVocabulary& vocabulary) {
    std::string piece;
    // The vocabulary is keyed by int. Without the range check a wide id could be narrowed to the
    // key of another token and show its text.
    const bool inRange = id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max();
    auto it = inRange ? vocabulary.find(static_cast<int>(id)) : vocabulary.end();
    if (it == vocabulary.end()) return "token_" + std::to_string(id);
    piece = it->second;
    for (std::size_t at = piece.find(kWordStart); at != std::string::npos; at = piece.find(kWordStart, at + 1))
        piece.replace(at, kWordStart.size(), " ");
    return piece;
}

struct Record {
    std::int64_t tokenId;
    std::int64_t timestamp;
    float confidence;
    std::int64_t duration;
};

struct TimedToken {
    std::int64_t id;
    std::int64_t timestamp;  // -1 when unknown
};

std::vector<TimedToken> timed(std::span<const std::int64_t> tokens, std::optional<std::span<const std::int64_t>> stamps) {
    std::vector<TimedToken> out;
    out.reserve(tokens.size());
    // Stamps that do not match the tokens in number are ignored as a whole; every token then
    // counts as untimed and is compared by id alone.
    const bool useStamps = stamps && stamps->size() == tokens.size();
    for (std::size_t i = 0; i < tokens.size(); ++i) out.push_back({tokens[i], useStamps ? (*stamps)[i] : -1});
    return out;
}

bool isPunctuation(std::int64_t id, const VocabularyIdSet* set) {
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return false;
    const int key = static_cast<int>(id);
    // A given set replaces the defaults altogether, so an empty set means that no token is
    // punctuation, while null selects the defaults.
    if (set) return set->count(key) != 0;
    const auto& defaults = ASRConstants::punctuationTokens();
    return std::find(defaults.begin(), defaults.end(), key) != defaults.end();
}

}  // namespace

float calculateConfidence(std::int64_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences,
                          const AppLogger& logger) {
    if (isEmpty) return ASRConstants::minConfidence;
    // Without exactly one confidence per token a mean would mislead, so a neutral 0.5 is returned.
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    float mean = sum / static_cast<float>(tokenConfidences.size());
    // A NaN mean is turned into the maximum before the limits are applied, so the result is never
    // NaN.
    mean = std::isnan(mean) ? ASRConstants::maxConfidence : std::min(mean, ASRConstants::maxConfidence);
    return std::max(mean, ASRConstants::minConfidence);
}

std::vector<TokenTiming> createTokenTimings(std::span<const std::int64_t> tokenIds,
                                            std::span<const std::int64_t> timestamps,
                                            std::span<const float> confidences,
                                            std::span<const std::int64_t> tokenDurations,
                                            const TokenVocabulary& vocabulary) {
    std::vector<TokenTiming> timings;
    if (tokenIds.empty() || tokenIds.size() != timestamps.size() || tokenIds.size() != confidences.size()) return timings;
    const bool hasDurations = !tokenDurations.empty();
    // Durations may be fewer than tokens, and the surplus tokens are then left out: 5 tokens with
    // 3 durations give 3 timings.
    const std::size_t n = hasDurations ? std::min(tokenIds.size(), tokenDurations.size()) : tokenIds.size();

    std::vector<Record> records;
    records.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        records.push_back({tokenIds[i], timestamps[i], confidences[i], hasDurations ? tokenDurations[i] : 0});
    // Sorted because an end may be taken from the following token's start; stable, so tokens on
    // the same frame keep their order.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

    const std::int64_t delay = emissionDelayFrames();
    timings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Record& r = records[i];
        const double start = static_cast<double>(delayedFrame(r.timestamp, delay)) * kFrameSeconds;
        double end;
        if (hasDurations && r.duration > 0) {
            end = start + std::max(static_cast<double>(r.duration) * kFrameSeconds, kFrameSeconds);
        } else if (i + 1 < n) {
            // With delay 1 and frames 10 and 12 the start is 9 * 0.08 = 0.72 and the end 11 * 0.08
            // = 0.88. Two tokens on the same frame would give an empty span, so it lasts at least
            // one frame.
            const double nextStart = static_cast<double>(delayedFrame(records[i + 1].timestamp, delay)) * kFrameSeconds;
            end = std::max(nextStart, start + kFrameSeconds);
        } else {
            end = start + kFrameSeconds;
        }
        end = std::max(end, start + kMinimumTokenSeconds);
        timings.push_back(TokenTiming{displayPiece(r.tokenId, vocabulary), r.tokenId, start, end, r.confidence});
    }
    return timings;
}

DeduplicationResult removeDuplicateTokenSequence(std::span<const std::int64_t> previous,
                                                 std::span<const std::int64_t> current, std::int64_t maxOverlap,
                                                 std::optional<std::span<const std::int64_t>> previousTimestamps,
                                                 std::optional<std::span<const std::int64_t>> currentTimestamps,
                                                 std::int64_t frameTolerance,
                                                 const VocabularyIdSet* punctuationTokens,
                                                 std::int64_t boundarySearchFrames, const AppLogger& logger) {
    std::int64_t dropped = 0;
    std::span<const std::int64_t> cur = current;
    std::optional<std::span<const std::int64_t>> curStamps = currentTimestamps;
    // A punctuation mark that ends one stretch and opens the next is dropped before the search,
    // and is counted in each result below.
    if (!previous.empty() && !cur.empty() && previous.back() == cur.front() &&
        isPunctuation(cur.front(), punctuationTokens)) {
        cur = cur.subspan(1);
        // Shortened together with the tokens; otherwise the lengths would differ and timed() would
        // ignore the stamps.
        if (curStamps && !curStamps->empty()) curStamps = curStamps->subspan(1);
        dropped = 1;
    }

    const std::vector<TimedToken> prevTimed = timed(previous, previousTimestamps);
    const std::vector<TimedToken> curTimed = timed(cur, curStamps);
    auto matcher = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        if (a.timestamp < 0 || b.timestamp < 0) return true;
        const std::int64_t gap = a.timestamp > b.timestamp ? a.timestamp - b.timestamp : b.timestamp - a.timestamp;
        return gap <= frameTolerance;
    };
    auto tail = [&](std::int64_t from) {
        return std::vector<std::int64_t>(cur.begin() + from, cur.end());
    };

    // Tried first as the stricter match: previous 5 6 7 and current 6 7 8 overlap by 2, which
    // leaves 8.
    if (auto m = SequenceMatcher::findSuffixPrefixMatch(prevTimed, curTimed, maxOverlap, matcher)) {
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(m->length));
        return {tail(m->length), m->length + dropped};
    }
    const std::int64_t maxSearch = std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), kMaxBoundedSearchTokens);
    if (auto m = SequenceMatcher::findBoundedSubstringMatch(prevTimed, curTimed, maxSearch, boundarySearchFrames, matcher)) {
        logger.debug("Found duplicate sequence length=" + std::to_string(m->length) +
                     " at currStart=" + std::to_string(m->rightStartIndex) +
                     " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
        // Tokens in front of the match go as well: a match of length 3 starting at index 1 removes
        // 4 tokens.
        const std::int64_t removed = m->rightStartIndex + m->length;
        return {tail(removed), removed + dropped};
    }
    return {std::vector<std::int64_t>(cur.begin(), cur.end()), dropped};
}

}  // namespace zuruduve::AsrTokenProcessing
