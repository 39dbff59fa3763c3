/*
 * Holds the buffer handling shared by the streaming engines: samples are collected in a
 * caller-owned vector, counters are cleared between streams, and the tail is flushed as one
 * fixed-size chunk.
 */
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include <stdexcept>

namespace zuruduve::StreamingAsrUtils {

void appendAudio(const platform::audio::PcmBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer) {
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds, int& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                           const std::function<void(std::span<const float> chunk)>& processChunk) {
    if (chunkSamples < 1) throw std::invalid_argument("chunkSamples must be positive");
    if (audioBuffer.empty()) return false;
    const auto n = static_cast<std::size_t>(chunkSamples);
    // With chunkSamples 4 and samples {a, b, c} the callback gets {a, b, c, 0}. The span points
    // into audioBuffer, so the callback must not resize that vector or keep the span.
    if (audioBuffer.size() < n) audioBuffer.resize(n, 0.0f);
    processChunk(std::span<const float>(audioBuffer.data(), n));
    audioBuffer.clear();
    return true;
}

}  // namespace zuruduve::StreamingAsrUtils
