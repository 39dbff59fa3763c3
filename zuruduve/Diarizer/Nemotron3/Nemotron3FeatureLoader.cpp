/*
 * Walks a mel sequence core by core and hands out each core with whatever context exists around
 * it, padded to one fixed size. The constructor derives the mel counts from the configuration, and
 * next() advances a cursor by cores, so contexts overlap while cores do not.
 */
#include "zuruduve/Diarizer/Nemotron3/Nemotron3FeatureLoader.hpp"

#include <algorithm>

#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"

namespace zuruduve {
namespace {

// lcMel is the first member initialised, so this check runs before any count is derived from the
// configuration.
const Nemotron3Config& validated(const Nemotron3Config& config) {
    config.validate();
    return config;
}

}  // namespace

std::vector<float> nemotron3Window(std::span<const float> source, std::int64_t from, std::int64_t frames,
                                   std::int64_t capacity) {
    constexpr auto bands = static_cast<std::size_t>(Nemotron3Config::melFeatures);
    std::vector<float> out(static_cast<std::size_t>(capacity) * bands, 0.0f);
    const auto begin = static_cast<std::size_t>(from) * bands;
    const auto count = static_cast<std::size_t>(std::min(frames, capacity)) * bands;
    // The start row must lie inside the source, because the remaining size is an unsigned
    // difference.
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(begin), std::min(count, source.size() - begin),
                out.begin());
    return out;
}

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq,
                                               std::int64_t featLength, std::int64_t featSeqLength)
    : lcMel(validated(config).chunkLeftContext * config.subsamplingFactor),
      rcMel(config.chunkRightContext * config.subsamplingFactor),
      coreMel(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures),
      capacityMel(config.chunkMelFrames()),
      featSeq_(std::move(featSeq)),
      featLength_(featLength),
      featSeqLength_(std::max<std::int64_t>(featSeqLength, 0)) {
    // Comparing whole frames by division avoids a product that could overflow.
    if (featLength_ < 0 || static_cast<std::uint64_t>(featLength_) > featSeq_.size() / static_cast<std::size_t>(melFeatures))
        throw Nemotron3Error::invalidState("the mel sequence holds fewer than " + std::to_string(featLength_) +
                                           " frames");
}

std::optional<Nemotron3FeatureLoader::Window> Nemotron3FeatureLoader::next() {
    if (startFeat_ >= featLength_) return std::nullopt;
    // With lcMel 8, coreMel 80, rcMel 16 and 200 frames, the windows cover 0-96, 72-176 and
    // 152-200.
    const std::int64_t end = std::min(featLength_, startFeat_ + coreMel);
    const std::int64_t left = std::min(startFeat_, lcMel);
    const std::int64_t right = std::min(featLength_ - end, rcMel);
    const std::int64_t from = startFeat_ - left;
    Window w;
    w.features = nemotron3Window(featSeq_, from, end + right - from, capacityMel);
    // Frames past featSeqLength do not count: with 190 valid frames, a window over 152-200 has
    // length 38.
    w.length = std::max<std::int64_t>(0, std::min(end + right - from, featSeqLength_ - startFeat_ + left));
    w.leftOffset = left;
    w.rightOffset = right;
    startFeat_ = end;
    return w;
}

}  // namespace zuruduve
