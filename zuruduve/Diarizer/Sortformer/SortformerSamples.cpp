/*
 * Copies the samples when no source rate is given or it equals the target exactly, and otherwise
 * has AudioConverter resample them. Empty input at another rate returns early, before a converter
 * is built.
 */
#include "zuruduve/Diarizer/Sortformer/SortformerSamples.hpp"

#include "zuruduve/Shared/AudioConverter.hpp"

namespace zuruduve {

std::vector<float> normalizeSortformerSamples(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                              std::int64_t sampleRate) {
    const auto target = static_cast<double>(sampleRate);
    if (!sourceSampleRate || *sourceSampleRate == target) return {samples.begin(), samples.end()};
    if (samples.empty()) return {};
    return AudioConverter(target).resampleWithAVAudio(samples, *sourceSampleRate, target);
}

}  // namespace zuruduve
