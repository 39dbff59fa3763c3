/*
 * Turns a growing sample count into encoder windows, one per call, advancing consumedSamples to
 * the end of each window. After the final window further calls return nothing. Once the input has
 * ended, callers repeat the call until then, as several full windows may still be due.
 */
#include "zuruduve/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace zuruduve {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples,
                                                                                         bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    const std::int64_t S = config.frameSamples(), W = config.windowSamples();
    // Only the first window also waits for the right context; later ones need just one new chunk.
    const std::int64_t need = consumedSamples == 0 ? (config.chunkFrames() + config.rightFrames()) * S
                                                   : config.chunkFrames() * S;
    std::int64_t end = consumedSamples + need;
    if (totalSamples < end) {
        if (!isFinal) return std::nullopt;
        // When all samples are already consumed, one more window is still planned, because the
        // last one held back its right context.
        if (consumedSamples >= totalSamples && !(consumedSamples == totalSamples && totalSamples >= 1))
            return std::nullopt;
        end = std::max(totalSamples, consumedSamples);
    }
    const bool final = isFinal && end >= totalSamples;
    if (final) finalFlushEmitted = true;
    std::int64_t start = std::max<std::int64_t>(0, end - W);
    // Rounds up to a frame boundary, so the window never exceeds W: with S = 100 and W = 1000, end
    // 1250 gives start 250, then 300, frame 3.
    start = (start + S - 1) / S * S;
    consumedSamples = end;
    return WindowPlan{start, end, start / S, final ? 0 : config.rightFrames()};
}

}  // namespace zuruduve
