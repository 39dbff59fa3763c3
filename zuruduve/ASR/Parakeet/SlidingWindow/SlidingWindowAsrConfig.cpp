/*
 * Turns a window description given in seconds into 16 kHz sample counts and checks that it fits
 * the model. All conversions go through samples(), which yields nothing for a value that has no
 * 64-bit count; the per-part getters and windowSamples() replace that with the largest 64-bit
 * value so that they can stay noexcept. Construction checks nothing, so validate() has to run
 * before the counts are relied on. The presets are shared constants, and applying() derives
 * changed copies from them or from any other configuration.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/system/NumberFormat.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

namespace zuruduve {

namespace {

// Lies far above maxWindowSamples, so a saturated total fails the limit test in validate() without
// a separate check.
constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max();

// The sign is lost on saturation: -1e300 s also comes back as the largest positive value.
// validate() therefore rejects values without a count before it tests for negative ones.
std::int64_t samplesOrSaturated(double seconds) noexcept {
    return SlidingWindowAsrConfig::samples(seconds).value_or(kSaturated);
}

}  // namespace

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds, double rightContextSeconds,
                                               double minContextForConfirmation, double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig, std::optional<Language> language)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)),
      language(language) {}

// 11 + 2 + 2 s is 176000 + 32000 + 32000 = 240000 samples, exactly maxWindowSamples, so
// lengthening any of the three parts by a sample makes validate() throw.
const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
    static const SlidingWindowAsrConfig c(11.0, 2.0, 2.0, 2.0, 10.0, 0.85);
    return c;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
    static const SlidingWindowAsrConfig c(11.0, 1.0, 2.0, 2.0, 10.0, 0.8);
    return c;
}

// A centre of 1.5 s gives a hypothesis length of 0.75 s, and one of 4 s is capped at 1 s. With the
// fixed 2 s contexts, a centre above 11 s is accepted here and refused by validate().
SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    return {chunkDuration, std::min(chunkDuration * 0.5, 1.0), 2.0, 2.0, 10.0, confirmationThreshold};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& config) const {
    SlidingWindowAsrConfig c = *this;
    c.tdtConfig = config;
    return c;
}

// Passing no language clears the one already set.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> lang) const {
    SlidingWindowAsrConfig c = *this;
    c.language = lang;
    return c;
}

std::optional<std::int64_t> SlidingWindowAsrConfig::samples(double seconds) noexcept {
    const double product = seconds * static_cast<double>(sampleRate);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    // The range test must come before the cast, because converting a double that does not fit the
    // integer type is undefined behaviour.
    if (!std::isfinite(product) || product >= limit || product <= -limit) return std::nullopt;
    return static_cast<std::int64_t>(product);
}

std::int64_t SlidingWindowAsrConfig::leftContextSamples() const noexcept { return samplesOrSaturated(leftContextSeconds); }
std::int64_t SlidingWindowAsrConfig::chunkSamples() const noexcept { return samplesOrSaturated(chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const noexcept {
    return samplesOrSaturated(rightContextSeconds);
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const noexcept {
    // Truncating each part first can give less than converting the total: three parts of 0.00005 s
    // are 0.8 samples each and add up to 0, while 0.00015 s as a whole is 2 samples.
    const auto l = samples(leftContextSeconds), c = samples(chunkSeconds), r = samples(rightContextSeconds);
    if (!l || !c || !r) return kSaturated;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(*l, *c, &sum) || __builtin_add_overflow(sum, *r, &sum)) return kSaturated;
    return sum;
}

// Without a TDT configuration the default one is used. The language is not part of the result.
ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    return ASRConfig(sampleRate, tdtConfig.value_or(TdtConfig::defaultConfig()), 1024, 4, true, 480000, std::nullopt,
                     false, true, 1.5);
}

void SlidingWindowAsrConfig::validate() const {
    using platform::system::formatDouble;
    // The first three entries are the window parts, and the sample-count loop below picks them by
    // index, so their order matters.
    const std::pair<const char*, double> fields[] = {
        {"chunkSeconds", chunkSeconds},
        {"leftContextSeconds", leftContextSeconds},
        {"rightContextSeconds", rightContextSeconds},
        {"minContextForConfirmation", minContextForConfirmation},
    };
    for (const auto& [name, value] : fields)
        if (!std::isfinite(value))
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " must be finite, got " +
                                                              formatDouble(value));
    for (const auto& [name, value] : {fields[0], fields[1], fields[2]})
        if (!samples(value))
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " = " + formatDouble(value) +
                                                              "s has no 64-bit sample count at 16 kHz");
    // The test works on truncated counts, so a context of -0.00005 s becomes 0 samples and passes.
    if (leftContextSamples() < 0 || rightContextSamples() < 0)
        throw SlidingWindowAsrError::invalidConfiguration(
            "context lengths must not be negative (left " + formatDouble(leftContextSeconds) + "s, right " +
            formatDouble(rightContextSeconds) + "s)");
    if (chunkSamples() < 1)
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + formatDouble(chunkSeconds) +
                                                          "s is shorter than one sample at 16 kHz");
    // Each part has a count by now, so saturation here means that their sum overflowed; the
    // message then says "more than" instead of giving an exact number.
    const std::int64_t window = windowSamples();
    if (window <= maxWindowSamples) return;
    throw SlidingWindowAsrError::invalidConfiguration(
        "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
        formatDouble((leftContextSeconds + chunkSeconds) + rightContextSeconds) + "s (" +
        (window == kSaturated ? std::string("more than ") + std::to_string(kSaturated) : std::to_string(window)) +
        " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
}

}  // namespace zuruduve
