#pragma once
// The architecture and framing of one compiled LS-EEND model, read from the
// model's "config" metadata: every shape, frame count and front-end setting
// of the diarizer derives from it. Decoding accepts snake-case keys
// ("chunk_size") and the field names themselves; encoding writes the field
// names in declaration order.
#include <cstdint>
#include <string>
#include <string_view>

namespace zuruduve {

class LSEENDMetadata {
public:
    LSEENDMetadata(std::int64_t chunkSize, float frameDurationSeconds, std::int64_t maxSpeakers,
                   std::int64_t sampleRate, std::int64_t maxNspks, std::int64_t hopLength, std::int64_t winLength,
                   std::int64_t nMels, std::int64_t contextSize, std::int64_t subsampling, std::int64_t convDelay,
                   std::int64_t nUnits, std::int64_t nHeads, std::int64_t encNLayers, std::int64_t decNLayers,
                   std::int64_t convKernelSize);

    // A JSON object of the sixteen keys. Parse errors, missing keys and
    // mistyped values throw the JSON library's own errors.
    static LSEENDMetadata decode(std::string_view json);
    std::string encode() const;

    // Throws LSEENDError::initializationFailed("Invalid LS-EEND metadata: " +
    // field) unless every count lies in a plausible range (at least 1,
    // convDelay at least 0; speaker slots up to 64, mel bins up to 512,
    // frame counts up to 4096), the frame duration is finite and positive,
    // heads are no wider than the units, hops no longer than the FFT, mel
    // windows no shorter than their step, and all state, input, output and
    // queue buffers together (as allocated, with the silence flushed at the
    // end) stay within 128 MiB (the field named is the one sizing the
    // largest buffer). A model from the network sizes every allocation
    // through these values.
    void validate() const;

    std::int64_t chunkSize() const noexcept { return chunkSize_; }
    float frameDurationSeconds() const noexcept { return frameDurationSeconds_; }
    std::int64_t maxSpeakers() const noexcept { return maxSpeakers_; }
    std::int64_t sampleRate() const noexcept { return sampleRate_; }
    std::int64_t maxNspks() const noexcept { return maxNspks_; }
    std::int64_t hopLength() const noexcept { return hopLength_; }
    std::int64_t winLength() const noexcept { return winLength_; }
    std::int64_t nMels() const noexcept { return nMels_; }
    std::int64_t contextSize() const noexcept { return contextSize_; }
    std::int64_t subsampling() const noexcept { return subsampling_; }
    std::int64_t convDelay() const noexcept { return convDelay_; }
    std::int64_t nUnits() const noexcept { return nUnits_; }
    std::int64_t nHeads() const noexcept { return nHeads_; }
    std::int64_t encNLayers() const noexcept { return encNLayers_; }
    std::int64_t decNLayers() const noexcept { return decNLayers_; }
    std::int64_t convKernelSize() const noexcept { return convKernelSize_; }

    // (chunkSize - 1) x subsampling + 2 x contextSize + 1: mel frames of one model input.
    std::int64_t melFrames() const noexcept { return (chunkSize_ - 1) * subsampling_ + 2 * contextSize_ + 1; }
    // The smallest power of two not below winLength; 0 for winLength <= 0.
    std::int64_t nFFT() const noexcept;
    // nUnits / nHeads, truncating; 0 when nHeads is 0.
    std::int64_t headDim() const noexcept { return nHeads_ == 0 ? 0 : nUnits_ / nHeads_; }

    bool operator==(const LSEENDMetadata&) const = default;

private:
    std::int64_t chunkSize_;
    float frameDurationSeconds_;
    std::int64_t maxSpeakers_;
    std::int64_t sampleRate_;
    std::int64_t maxNspks_;
    std::int64_t hopLength_;
    std::int64_t winLength_;
    std::int64_t nMels_;
    std::int64_t contextSize_;
    std::int64_t subsampling_;
    std::int64_t convDelay_;
    std::int64_t nUnits_;
    std::int64_t nHeads_;
    std::int64_t encNLayers_;
    std::int64_t decNLayers_;
    std::int64_t convKernelSize_;
};

}  // namespace zuruduve
