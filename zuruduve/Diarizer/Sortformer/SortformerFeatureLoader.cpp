/*
 * Turns a whole buffer into log-mel frames and hands them out as overlapping windows, a core of
 * chunkLen frames with context on both sides. The constructors fix the frame counts and the
 * storage size first; next() then moves startFeat forward by one core per call, so a loader is
 * read once from front to back.
 */
#include "zuruduve/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

#include <algorithm>

#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace zuruduve {

namespace {
AudioMelSpectrogram::FlatResult sortformerFeatures(std::span<const float> audio) {
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive,
                            false);
    return mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
}
}  // namespace

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : SortformerFeatureLoader(config, {}, 0) {
    auto r = sortformerFeatures(audio);
    // The front end always has 128 bands; a configuration asking for others
    // reads the same values with its own stride, bounded by what exists.
    featLength = r.melLength;
    featSeqLength = r.melLength;
    featSeq = std::move(r.mel);
    // Keeps the store at frames times melFeatures, the extent next() indexes into: 100 frames of
    // 128 values shrink from 12800 to 8000 for melFeatures 80, and a larger melFeatures is padded
    // with zeros.
    featSeq.resize(static_cast<std::size_t>(featSeqLength) * static_cast<std::size_t>(std::max(melFeatures, 0)), 0.0f);
    numChunks_ = chunkLen > 0 ? std::max(0, (featLength - rc) / chunkLen) : 0;
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features,
                                                 int frameCount)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures),
      featSeq(std::move(features)),
      featLength(std::max(frameCount, 0)),
      featSeqLength(std::max(frameCount, 0)) {
    featSeq.resize(static_cast<std::size_t>(featSeqLength) * static_cast<std::size_t>(std::max(melFeatures, 0)), 0.0f);
    // With 200 frames, rc 56 and chunkLen 48 this gives (200 - 56) / 48 = 3. A chunkLen of zero
    // gives 0 instead of a division by zero.
    numChunks_ = chunkLen > 0 ? std::max(0, (featLength - rc) / chunkLen) : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat || featLength < endFeat + rc) return std::nullopt;
    // The left context is cut short near the start: with lc 56, the chunk at frame 48 gets only 48
    // frames before it.
    const int leftOffset = std::min(startFeat, lc);
    const int from = startFeat - leftOffset;
    const int to = endFeat + rc;
    Chunk c;
    const auto m = static_cast<std::size_t>(melFeatures);
    c.chunkFeatures.assign(featSeq.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(from) * m),
                           featSeq.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(to) * m));
    c.chunkLength = std::max(0, std::min(to - from, featSeqLength - startFeat + leftOffset));
    c.leftOffset = leftOffset;
    c.rightOffset = rc;
    startFeat = endFeat;
    return c;
}

}  // namespace zuruduve
