// Seam-gap repair: loud stretches between neighbouring tokens of the joined
// list (speech no chunk transcribed) are decoded once more in a full window.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkTokens.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// One block is one token frame: timestamps are multiplied by this to get sample positions. With
// 0.08 seconds per block, that means 16000 samples per second.
constexpr std::int64_t kBlock = 1280;
constexpr double kBlockSeconds = 0.08;
// Speech is counted in whole blocks, so 6 loud blocks (0.48 s) fall short and 7 (0.56 s) are
// enough.
constexpr double kSpeechNeededSeconds = 0.5;
constexpr std::int64_t kDuplicateFrames = 6;
// Shared by all passes over the list, not granted anew to each.
constexpr int kMaxGapDecodes = 32;
constexpr int kMaxPasses = 3;

// Divides by the block length rather than the vector's size, so it expects a full block.
float blockRms(const std::vector<float>& block) {
    float sum = 0;
    for (float v : block) sum += v * v;
    return std::sqrt(sum / static_cast<float>(kBlock));
}

const std::string* pieceOf(const ChunkProcessor::Vocabulary& vocabulary, std::int64_t id) {
    // Ids are 64-bit but the vocabulary is keyed by int. Without this check an id out of range
    // could wrap onto another token's piece.
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return nullptr;
    const auto it = vocabulary.find(static_cast<int>(id));
    return it == vocabulary.end() ? nullptr : &it->second;
}

bool isPunctuationOnly(const ChunkProcessor::Vocabulary& vocabulary, std::int64_t id) {
    const std::string* piece = pieceOf(vocabulary, id);
    // An unknown or empty piece counts as not punctuation, so it can serve as an anchor.
    if (!piece || piece->empty()) return false;
    for (char32_t c : unicode::scalars(*piece))
        if (!unicode::isPunctuation(c) && !unicode::isSymbol(c)) return false;
    return true;
}

std::string formatSeconds(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2fs", seconds);
    return buf;
}

}  // namespace

// Takes the 75th percentile of the block levels, scales it by 0.3 and keeps it within 0.0005 to
// 0.008. A percentile of 0.02 gives 0.006, while 0.05 would give 0.015 and is capped at 0.008.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> values;
    // Whole blocks only, read in larger runs.
    constexpr std::int64_t run = kBlock * 256;
    const std::int64_t wholeEnd = totalSamples_ / kBlock * kBlock;
    for (std::int64_t offset = 0; offset < wholeEnd; offset += run) {
        const std::int64_t n = std::min(run, wholeEnd - offset);
        const std::vector<float> samples = read(offset, n);
        for (std::int64_t b = 0; b < n; b += kBlock) {
            float sum = 0;
            for (std::int64_t i = b; i < b + kBlock; ++i) sum += samples[static_cast<std::size_t>(i)] * samples[static_cast<std::size_t>(i)];
            // Blocks of pure digital silence are left out, as they would pull the percentile down.
            if (sum > 0) values.push_back(std::sqrt(sum / static_cast<float>(kBlock)));
        }
    }
    if (values.empty()) return 0.008f;
    std::sort(values.begin(), values.end());
    const auto count = values.size();
    // With 10 values this picks index 7; the min keeps the index inside the list.
    const auto at = std::min(count - 1, static_cast<std::size_t>(static_cast<double>(count) * 0.75));
    return std::min(std::max(values[at] * 0.3f, 0.0005f), 0.008f);
}

double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    std::int64_t count = 0;
    // A tail shorter than a block is not measured. The blocks need not be adjacent: loud ones
    // anywhere in the range add up.
    for (std::int64_t b = from; b + kBlock <= to; b += kBlock)
        if (blockRms(read(b, kBlock)) > threshold) ++count;
    return static_cast<double>(count) * kBlockSeconds;
}

// Each pass looks for long, loud gaps between neighbours, decodes them again and merges what it
// found, and the next pass sees the smaller gaps that remain. It ends when a pass finds nothing or
// the pass limit is reached.
ChunkProcessor::TokenList ChunkProcessor::repairSeamGaps(const TokenList& tokens, AsrManager& manager,
                                                         int decoderLayers, std::int64_t maxModelSamples,
                                                         double minGapSeconds, float speechRmsThreshold,
                                                         const TokenIdSet* spliceSafe, const Vocabulary& vocabulary,
                                                         std::optional<Language> language) const {
    // A minimum of 1 second becomes 12 frames (12.5 cut down), and very small settings are raised
    // to 2.
    const std::int64_t minGapFrames =
        std::max<std::int64_t>(2, static_cast<std::int64_t>(minGapSeconds / kBlockSeconds));
    // Rounded down to whole blocks: a maximum of 240000 would give 187 blocks, or 239360 samples.
    const std::int64_t window = std::max<std::int64_t>(kBlock, (maxModelSamples - 160) / kBlock * kBlock);
    if (tokens.size() < 2) return tokens;

    // Dereferences spliceSafe, so it may be called only after checking that the set is present.
    auto isSafe = [&](std::int64_t id) { return spliceSafe->count(id) > 0; };
    // A candidate repeats an anchor when the ids match, or the pieces match without regard to
    // case, and they lie at most 6 frames apart: 100 and 106 repeat, 100 and 107 do not.
    auto repeats = [&](const Token& candidate, const Token& anchor) {
        bool same = candidate.token == anchor.token;
        if (!same) {
            const std::string* a = pieceOf(vocabulary, candidate.token);
            const std::string* b = pieceOf(vocabulary, anchor.token);
            same = a && b && unicode::toLower(*a) == unicode::toLower(*b);
        }
        return same && std::llabs(candidate.timestamp - anchor.timestamp) <= kDuplicateFrames;
    };

    TokenList current = tokens;
    std::set<std::int64_t> attempted;
    int decodes = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        // Finds are kept apart until the pass ends, because inserting into current would break the
        // index j and the references before and after.
        TokenList found;
        for (std::size_t j = 0; j + 1 < current.size(); ++j) {
            if (decodes >= kMaxGapDecodes) break;
            const Token& before = current[j];
            const Token& after = current[j + 1];
            // A token without a duration still takes up one frame, so one at frame 100 opens its
            // gap at 101.
            const std::int64_t gapStart = before.timestamp + std::max<std::int64_t>(before.duration, 1);
            const std::int64_t gapEnd = after.timestamp;
            if (gapEnd - gapStart < minGapFrames || attempted.count(gapStart)) continue;
            const std::int64_t gapStartSample = gapStart * kBlock;
            const std::int64_t gapEndSample = std::min(gapEnd * kBlock, totalSamples_);
            if (gapEndSample <= gapStartSample) continue;
            if (speechLikeSeconds(gapStartSample, gapEndSample, speechRmsThreshold) < kSpeechNeededSeconds) continue;
            // Marked only after the loudness test, so the same gap start is decoded in one pass at
            // most, and quiet gaps use up no decodes.
            attempted.insert(gapStart);

            // The first window starts at the gap, the second is centred on it. For a gap from
            // 128000 to 192000 and a window of 239360, the second starts at 40320, then rounds
            // down to 39680.
            const std::int64_t placements[] = {gapStartSample, (gapStartSample + gapEndSample) / 2 - window / 2};
            for (const std::int64_t placement : placements) {
                // Near the end of the audio the window slides left to stay full; for audio shorter
                // than a window it starts at 0.
                std::int64_t start = std::max<std::int64_t>(std::min(placement, totalSamples_ - window), 0);
                // A start on a block boundary makes start / kBlock an exact frame, so decoded
                // timestamps share the frame grid of the joined list.
                start = start / kBlock * kBlock;
                const std::int64_t end = std::min(start + window, totalSamples_);
                if (end <= start) continue;

                TdtDecoderState state = TdtDecoderState::make(decoderLayers);
                state.reset();
                const std::int64_t n = end - start;
                std::vector<float> samples = read(start, n);
                if (n < maxModelSamples) samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
                const AsrManager::InferenceResult pass =
                    manager.executeMLInferenceWithTimings(samples, n, (n + kBlock - 1) / kBlock, state, 0,
                                                          start + window >= totalSamples_, start / kBlock, language,
                                                          std::nullopt, std::nullopt);
                const std::optional<TokenList> decoded =
                    ChunkTokens::alignedFromHypothesis(pass.hypothesis, pass.encoderSequenceLength);
                // A misaligned hypothesis is skipped here rather than thrown, so a failed repair
                // leaves the transcript as it was.
                if (!decoded || decoded->empty()) continue;

                // Anchors step outward over punctuation, so that repeats are compared with the
                // nearest real token on each side.
                std::size_t leftAnchor = j;
                while (leftAnchor > 0 && isPunctuationOnly(vocabulary, current[leftAnchor].token)) --leftAnchor;
                std::size_t rightAnchor = j + 1;
                while (rightAnchor + 1 < current.size() && isPunctuationOnly(vocabulary, current[rightAnchor].token))
                    ++rightAnchor;

                std::vector<Token> candidates;
                // Both edges are trimmed: a gap from 101 to 130 keeps timestamps 102 to 128.
                for (const Token& t : *decoded)
                    if (t.timestamp > gapStart && t.timestamp < gapEnd - 1) candidates.push_back(t);
                auto dropFront = [&] { candidates.erase(candidates.begin()); };
                if (spliceSafe)
                    while (!candidates.empty() && !isSafe(candidates.front().token)) dropFront();
                while (!candidates.empty() && repeats(candidates.front(), current[leftAnchor])) dropFront();
                while (!candidates.empty() && repeats(candidates.back(), current[rightAnchor])) candidates.pop_back();
                if (spliceSafe) {
                    // Runs after the repeats are gone, since dropping them can expose a new front
                    // token. The recovered run must begin with a splice-safe token that is not
                    // mere punctuation.
                    while (!candidates.empty()) {
                        const Token& first = candidates.front();
                        if (isSafe(first.token)) {
                            const std::string* piece = pieceOf(vocabulary, first.token);
                            if (!piece || piece->empty() || !isPunctuationOnly(vocabulary, first.token)) break;
                        }
                        dropFront();
                    }
                }
                if (candidates.empty()) continue;

                logger_.info("Seam-gap repair: recovered " + std::to_string(candidates.size()) + " tokens in " +
                             formatSeconds(static_cast<double>(gapStart) * kBlockSeconds) + "\u2013" +
                             formatSeconds(static_cast<double>(gapEnd) * kBlockSeconds) + " gap");
                found.insert(found.end(), candidates.begin(), candidates.end());
                // The first placement that yields tokens wins; going on to the other could add the
                // same speech twice.
                break;
            }
            // Counts gaps, not model runs, so a gap that needed both placements costs one.
            ++decodes;
        }
        if (found.empty()) return current;
        current.insert(current.end(), found.begin(), found.end());
        // The sort is stable and the finds were appended, so at equal timestamps the existing
        // token stays ahead of the recovered one.
        std::stable_sort(current.begin(), current.end(),
                         [](const Token& a, const Token& b) { return a.timestamp < b.timestamp; });
    }
    return current;
}

}  // namespace zuruduve
