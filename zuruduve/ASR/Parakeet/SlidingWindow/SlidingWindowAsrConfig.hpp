#pragma once
// Window geometry and confirmation rule of the sliding-window recogniser:
// each window is left context + centre + right context, and the windows
// step by the centre.
#include <cstdint>
#include <optional>

#include "zuruduve/ASR/Parakeet/ASRConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"
#include "zuruduve/Shared/Language.hpp"

namespace zuruduve {

struct SlidingWindowAsrConfig {
    static constexpr std::int64_t sampleRate = 16000;
    // The batch model's largest input: 15 s.
    static constexpr std::int64_t maxWindowSamples = 240000;

    double chunkSeconds = 11.0;
    // Carried along; the window schedule does not read it.
    double hypothesisChunkSeconds = 2.0;
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    // Stream audio that must have arrived before any text is confirmed.
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;
    std::optional<TdtConfig> tdtConfig;
    std::optional<Language> language;

    SlidingWindowAsrConfig() = default;
    SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                           double rightContextSeconds, double minContextForConfirmation, double confirmationThreshold,
                           std::optional<TdtConfig> tdtConfig = std::nullopt,
                           std::optional<Language> language = std::nullopt);

    static const SlidingWindowAsrConfig& defaultConfig();
    static const SlidingWindowAsrConfig& streaming();
    // The given centre and threshold, hypothesis min(centre / 2, 1), 2 s
    // contexts and 10 s before confirmation.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(const TdtConfig& config) const;
    SlidingWindowAsrConfig applying(std::optional<Language> language) const;

    // Seconds as whole samples, truncated toward zero; none when not finite
    // or when the count does not fit 64 bits.
    static std::optional<std::int64_t> samples(double seconds) noexcept;
    std::int64_t leftContextSamples() const noexcept;
    std::int64_t chunkSamples() const noexcept;
    std::int64_t rightContextSamples() const noexcept;
    // The three products truncated separately and added; saturates at the
    // largest 64-bit value for a configuration that has no sample count.
    std::int64_t windowSamples() const noexcept;
    ASRConfig asrConfig() const;

    // Throws SlidingWindowAsrError::invalidConfiguration for non-finite or
    // overflowing seconds, a negative context, a centre shorter than one
    // sample, and a window longer than the model's input.
    void validate() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace zuruduve
