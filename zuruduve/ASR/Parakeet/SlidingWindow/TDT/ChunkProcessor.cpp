// Chunk geometry: the layout of one chunk, regular and silence-aligned chunk
// starts, and where the last speech ends.
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>

namespace zuruduve {

namespace {

// Chunk starts and lengths are kept on multiples of this frame, which lets a sample position be
// turned into a global frame number by plain division.
constexpr std::int64_t kFrame = ChunkProcessor::frameSamples;
constexpr std::int64_t kModelWindow = 240000;
// A new start keeps at least this much overlap with the chunk before it.
constexpr std::int64_t kMinimumOverlap = 7680;
// Search radii in frames: 50 frames reach 4 s to either side of the regular seam, 6 frames reach
// 0.48 s.
constexpr std::int64_t kWideSearchFrames = 50;
constexpr std::int64_t kNarrowSearchFrames = 6;

// Integer division drops the partial frame, so 238560 samples become 186 frames, or 238080
// samples.
std::int64_t floorFrames(std::int64_t samples) { return samples / kFrame * kFrame; }

// An empty block scores 0, the same as digital silence, which also avoids a division by zero.
float meanSquare(const std::vector<float>& samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0;
    for (float v : samples) sum += v * v;
    return sum / static_cast<float>(samples.size());
}

float rms(const std::vector<float>& samples) { return std::sqrt(meanSquare(samples)); }

}  // namespace

std::int64_t ChunkProcessor::ChunkWindow::originFrame() const noexcept { return readStart / kFrame; }

std::int64_t ChunkProcessor::ChunkWindow::decodeFrames() const noexcept {
    // The context frame sits in front of the own audio and is skipped by the
    // decoder's start, so it has to be counted here too, or the window's
    // last frame would never be decoded.
    const std::int64_t own = readEnd - readStart - contextSamples;
    // Own audio is rounded up so that a partial last frame is still decoded. With 1280 context
    // samples and 238080 own samples this gives 1 + 186 = 187 frames. A warm-up prefix is not
    // context and is counted with the own audio.
    return contextSamples / kFrame + (own + kFrame - 1) / kFrame;
}

ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples, AppLogger logger,
                               double overlapSeconds, std::int64_t melContextSamples,
                               std::int64_t noMelWarmupPrefixFrames)
    : sampleSource_(&sampleSource),
      totalSamples_(totalSamples),
      logger_(std::move(logger)),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {}

// The buffer is zeroed before the copy, so samples the source does not fill are heard as silence.
// A count of zero or less gives an empty buffer and never reaches the source.
std::vector<float> ChunkProcessor::read(std::int64_t offset, std::int64_t count) const {
    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0f);
    if (count > 0) sampleSource_->copySamples(buffer, offset, count);
    return buffer;
}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
    const std::int64_t context = melChunkContext ? melContextSamples_ : 0;
    // The context shares the model window with the chunk, so it is subtracted first. A context of
    // 1280 leaves 238080 samples (186 frames), no context leaves 239360 (187 frames), and an
    // oversized context still leaves one frame.
    const std::int64_t chunk = floorFrames(std::max<std::int64_t>(kModelWindow - 160 - context, kFrame));
    const std::int64_t warmup =
        (!melChunkContext && modelVersion && modelVersion->isV3Family()) ? noMelWarmupPrefixFrames_ * kFrame : 0;
    return {chunk, strideSamples(chunk), context, warmup};
}

// The range check comes before the cast because converting an out-of-range or NaN double to an
// integer is undefined. With 2 s of overlap, 32000 samples or exactly 25 frames, a chunk of 238080
// gives a stride of 206080.
std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
    const double wantedSamples = overlapSeconds_ * 16000.0;
    // Out-of-range overlaps (never configured) fall back to half a chunk.
    const std::int64_t wanted = std::isfinite(wantedSamples) && std::fabs(wantedSamples) < 9.0e18
                                    ? static_cast<std::int64_t>(wantedSamples)
                                    : chunkSamples / 2;
    const std::int64_t overlap = floorFrames(std::min(chunkSamples / 2, wanted));
    // At least one frame of stride is kept, so a loop that steps by this value moves forward.
    return floorFrames(std::max<std::int64_t>(chunkSamples - overlap, kFrame));
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t strideSamples) const {
    std::vector<ChunkStartDecision> starts{{0, false}};
    // A stride below 1 would never reach the end of the audio, so only the start at 0 is returned.
    if (strideSamples < 1) return starts;
    for (std::int64_t s = strideSamples; s < totalSamples_; s += strideSamples) starts.push_back({s, false});
    return starts;
}

// The window is clipped to the audio and averaged over the samples that remain, so scores near the
// edges stay comparable with those in the middle.
float ChunkProcessor::boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const {
    const std::int64_t from = std::max<std::int64_t>(center - halfWindowSamples, 0);
    const std::int64_t to = std::min(center + halfWindowSamples, totalSamples_);
    if (to <= from) return 0.0f;
    return meanSquare(read(from, to - from));
}

// Walks up to ten blocks of 320 samples, 3200 in all, and stops at the first loud one. Running out
// of audio before the tenth block also answers true.
bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t position) const {
    constexpr std::int64_t block = 320;
    std::int64_t p = std::max<std::int64_t>(position, 0);
    for (int quiet = 0; quiet < 10; ++quiet) {
        if (p >= totalSamples_) return true;
        const std::int64_t n = std::min(block, totalSamples_ - p);
        if (rms(read(p, n)) >= 0.003f) return true;
        p += n;
    }
    return false;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    std::int64_t chunkSamples, std::int64_t strideSamples, bool canUseWarmupPrefix) const {
    std::vector<ChunkStartDecision> starts{{0, false}};
    if (totalSamples_ <= strideSamples || strideSamples < 1) return starts;

    const std::int64_t lastFrame = (totalSamples_ - 1) / kFrame;
    std::int64_t prev = 0;
    // Targets stay on the regular grid even after a seam has moved, so shifts do not add up and
    // the number of starts matches the regular schedule.
    for (std::int64_t target = strideSamples; target < totalSamples_; target += strideSamples) {
        // A start beyond this point would leave less than the minimum overlap with the chunk
        // before. After a start at 0 with chunks of 238080 samples it is 230400, frame 180.
        const std::int64_t latest = prev + chunkSamples - kMinimumOverlap;
        // The plain seam, used when no quiet place is found: the target in whole frames, at least
        // one frame after the previous start but capped by the latest start.
        const std::int64_t fallback = std::min(latest, std::max(prev + kFrame, floorFrames(target)));
        const std::int64_t tf = target / kFrame;

        struct Search {
            std::vector<float> scores;
            std::int64_t best = 0;
            float bestScore = 0;
            float median = 0;
        };
        auto search = [&](std::int64_t radius) {
            Search s;
            // Frame 0 is excluded because the first chunk already starts there, and the last frame
            // bounds the range so that a candidate lies inside the audio.
            for (std::int64_t k = std::max<std::int64_t>(1, tf - radius); k <= std::min(tf + radius, lastFrame); ++k) {
                const std::int64_t p = k * kFrame;
                if (!(prev < p && p <= latest)) continue;
                const float score = boundaryEnergyScore(p, kFrame);
                // The strict comparison keeps the earliest of equally quiet candidates.
                if (s.scores.empty() || score < s.bestScore) {
                    s.best = p;
                    s.bestScore = score;
                }
                s.scores.push_back(score);
            }
            if (!s.scores.empty()) {
                std::vector<float> sorted = s.scores;
                std::sort(sorted.begin(), sorted.end());
                s.median = sorted[sorted.size() / 2];
            }
            return s;
        };
        // Quietness is relative to the median of the same search, so it adapts to the recording
        // level. With a median of 0.01 the wide search accepts scores up to 0.0005 and the narrow
        // one up to 0.0035. A median of 0 requires a score of exactly 0.
        auto quietEnough = [](const Search& s, float factor) {
            return s.median > 0 ? s.bestScore <= factor * s.median : s.bestScore == 0;
        };

        ChunkStartDecision decision{fallback, false};
        bool decided = false;
        const Search wide = search(kWideSearchFrames);
        if (!wide.scores.empty() && quietEnough(wide, 0.05f)) {
            // The seam's own audio decides on the prefix: it is asked for when speech follows soon
            // after the start, not when the chunk opens with a quiet stretch.
            const bool warm = canUseWarmupPrefix && shouldUseWarmupPrefix(wide.best);
            decision = {wide.best, warm};
            // A warm-up start before the regular seam that leaves the next
            // seam in loud audio too is worse than the plain seam.
            const std::int64_t nextLatest = wide.best + chunkSamples - kMinimumOverlap;
            if (canUseWarmupPrefix && wide.median > 0 && warm && wide.best < fallback && nextLatest < totalSamples_) {
                // Loud means above 80 % of the wide median. Both the plain seam and the latest
                // possible next start must exceed it before the quiet place is given up.
                const float threshold = 0.8f * wide.median;
                if (boundaryEnergyScore(fallback, kFrame) > threshold &&
                    boundaryEnergyScore(nextLatest, kFrame) > threshold)
                    decision = {fallback, false};
            }
            decided = true;
        }
        if (!decided) {
            // The narrow search accepts a less quiet place because it moves the seam only a
            // little, and its starts never ask for a warm-up prefix.
            const Search narrow = search(kNarrowSearchFrames);
            if (!narrow.scores.empty() && quietEnough(narrow, 0.35f)) decision = {narrow.best, false};
        }
        // Starts must not go backwards. When the cap leaves no room after the previous start, the
        // next one is a stride further on or at the end of the audio, where chunkWindow finds
        // nothing to decode.
        if (decision.start <= prev) decision.start = std::min(prev + strideSamples, totalSamples_);
        starts.push_back(decision);
        prev = decision.start;
    }
    return starts;
}

std::int64_t ChunkProcessor::speechEndSamples() const {
    if (totalSamples_ < 1) return totalSamples_;
    // Blocks are counted back from the end, so a partial block can only occur at the very
    // beginning. Silence throughout returns the full length, which leaves nothing to trim.
    for (std::int64_t end = totalSamples_; end > 0; end -= kFrame) {
        const std::int64_t begin = std::max<std::int64_t>(end - kFrame, 0);
        if (rms(read(begin, end - begin)) >= 0.0005f) return end;
    }
    return totalSamples_;
}

std::optional<ChunkProcessor::ChunkWindow> ChunkProcessor::chunkWindow(std::int64_t index,
                                                                       ChunkStartDecision decision,
                                                                       const ChunkLayout& layout,
                                                                       std::int64_t speechEnd,
                                                                       bool speechEndTrimming) const {
    const std::int64_t start = decision.start;
    const std::int64_t chunk = layout.chunkSamples;
    // The prefix cannot be longer than the audio before the start, or the read would begin below
    // sample 0.
    std::int64_t prefix = (index > 0 && decision.useWarmupPrefix) ? std::min(start, layout.warmupPrefixSamples) : 0;
    if (speechEndTrimming) {
        // The final chunk reaches back before its start so that it holds
        // nearly a full chunk of audio ending at the speech end.
        const std::int64_t remaining = std::min(totalSamples_, speechEnd) - start;
        // Applies only when the body reaches the end of the audio and speech remains after the
        // start. The first chunk has nothing before it to reach back to.
        if (start > 0 && start + std::max(chunk - prefix, kFrame) >= totalSamples_ && remaining > 0) {
            // With a chunk of 239360, a start at 414720 and speech ending at 500000, 85280 samples
            // remain. The spare 154080 round down to 153600, so reading starts at 261120.
            const std::int64_t spare = floorFrames(chunk - remaining);
            if (spare > 0) prefix = std::max(prefix, std::min(spare, floorFrames(start)));
        }
    }
    // The prefix is paid for out of the body, so both together fill one chunk and still fit the
    // model window.
    const std::int64_t end = start + std::max(chunk - prefix, kFrame);
    const std::int64_t clippedEnd = std::min(end, totalSamples_);
    if (clippedEnd <= start) return std::nullopt;
    const std::int64_t decodeEnd =
        (end >= totalSamples_ && speechEndTrimming) ? std::min(clippedEnd, speechEnd) : clippedEnd;
    // Trimming can place the end at or before the start, which means only silence is left.
    if (decodeEnd <= start) return std::nullopt;
    // A prefix already supplies the audio to the left, so mel context is added only without one,
    // and never for chunk 0.
    const std::int64_t context = (prefix == 0 && index > 0) ? layout.melContextSamples : 0;

    ChunkWindow w;
    w.start = start;
    w.readStart = start - std::max(prefix, context);
    w.readEnd = decodeEnd;
    w.end = end;
    w.contextSamples = context;
    // The prefix repeats audio of the previous chunk, so own tokens count only from the global
    // frame of the start.
    if (prefix > 0) w.firstOwnFrame = start / kFrame;
    // A window that reaches the end of what is decoded (the audio, or the
    // speech when trimming) is the last one: its final tokens are flushed,
    // as no later chunk would hear them.
    w.isLastChunk = end >= totalSamples_ || (speechEndTrimming && decodeEnd >= std::min(speechEnd, totalSamples_));
    return w;
}

}  // namespace zuruduve
