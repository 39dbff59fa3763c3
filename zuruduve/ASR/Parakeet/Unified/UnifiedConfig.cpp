/*
 * Builds the checked set of sizes that window lengths and model shapes are derived from. The
 * constructor stores its arguments first and then rejects bad ones with std::invalid_argument, so
 * a constructed object has passed the checks and its accessors can multiply and divide without
 * testing again. The preset goes through the same constructor.
 */
#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <limits>
#include <stdexcept>

namespace zuruduve {

namespace {

// Sizes are kept well inside 32 bits of samples so every derived product
// (and the model shapes built from them) stays exact.
constexpr std::int64_t kLimit = std::int64_t{1} << 31;

// The upper bound matters as much as the sign: two values below 2^31 multiply to less than 2^62,
// so such a product cannot overflow 64 bits.
void requirePositive(std::int64_t v, const char* name) {
    if (v <= 0 || v >= kLimit) throw std::invalid_argument(std::string("unified configuration: bad ") + name);
}

}  // namespace

UnifiedConfig::UnifiedConfig(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                             std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t melFeatures,
                             std::int64_t decoderLayers, std::int64_t decoderHidden, std::int64_t blankIdx,
                             std::int64_t maxSymbolsPerFrame)
    : leftFrames_(leftFrames),
      chunkFrames_(chunkFrames),
      rightFrames_(rightFrames),
      sampleRate_(sampleRate),
      frameSamples_(frameSamples),
      melFeatures_(melFeatures),
      decoderLayers_(decoderLayers),
      decoderHidden_(decoderHidden),
      blankIdx_(blankIdx),
      maxSymbolsPerFrame_(maxSymbolsPerFrame) {
    if (leftFrames < 0 || leftFrames >= kLimit) throw std::invalid_argument("unified configuration: bad leftFrames");
    if (rightFrames < 0 || rightFrames >= kLimit) throw std::invalid_argument("unified configuration: bad rightFrames");
    requirePositive(chunkFrames, "chunkFrames");
    requirePositive(sampleRate, "sampleRate");
    requirePositive(frameSamples, "frameSamples");
    requirePositive(melFeatures, "melFeatures");
    requirePositive(decoderLayers, "decoderLayers");
    requirePositive(decoderHidden, "decoderHidden");
    // Zero passes here, as it does for the left and right context.
    if (maxSymbolsPerFrame < 0 || maxSymbolsPerFrame >= kLimit)
        throw std::invalid_argument("unified configuration: bad maxSymbolsPerFrame");
    if (blankIdx < std::numeric_limits<std::int32_t>::min() || blankIdx > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("unified configuration: blankIdx outside 32 bits");
    const std::int64_t frames = leftFrames + chunkFrames + rightFrames;
    // The sum can exceed 2^31, so the division bounds it before anything is multiplied. The
    // tightest limit is 2^31 / 1000 = 2147483 samples per window, which also keeps the times-1000
    // step of latencyMs() below 2^31. With 70 + 13 + 13 frames of 1280 samples the window is
    // 122880.
    if (frames >= kLimit / frameSamples || frames * frameSamples >= kLimit ||
        decoderLayers * decoderHidden >= kLimit || frames * frameSamples > kLimit / 1000)
        throw std::invalid_argument("unified configuration: derived sizes overflow");
}

UnifiedConfig UnifiedConfig::standard(std::int64_t chunkFrames, std::int64_t rightFrames) {
    return UnifiedConfig(70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10);
}

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames_) + "_" + std::to_string(chunkFrames_) + "_" + std::to_string(rightFrames_);
}

}  // namespace zuruduve
