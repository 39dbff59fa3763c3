/*
 * Builds a synthesis result from its parts, computes its playing time, and joins the results of
 * several chunks into one in the order given.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudSynthesisResult.hpp"

#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"

namespace zuruduve {

// Vectors and strings are taken by value and moved, so a caller that moves its arguments in avoids
// a copy. The initialisers follow the declaration order of the members, which differs from the
// parameter order.
RaveziVudSynthesisResult::RaveziVudSynthesisResult(std::vector<float> samples_, std::int64_t sampleRate_,
                                                   std::int64_t encoderTokens_, std::int64_t acousticFrames_,
                                                   RaveziVudStageTimings timings_, std::vector<std::int32_t> inputIds_,
                                                   std::vector<std::int32_t> predictedDurations_,
                                                   std::optional<std::string> normalizedText_, std::string phonemes_)
    : samples(std::move(samples_)),
      sampleRate(sampleRate_),
      encoderTokens(encoderTokens_),
      acousticFrames(acousticFrames_),
      inputIds(std::move(inputIds_)),
      predictedDurations(std::move(predictedDurations_)),
      normalizedText(std::move(normalizedText_)),
      phonemes(std::move(phonemes_)),
      timings(timings_) {}

double RaveziVudSynthesisResult::durationSeconds() const {
    // For example, 48000 samples at a rate of 24000 give 2.0 seconds. The rate must not be zero
    // for the quotient to be meaningful.
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
}

RaveziVudSynthesisResult RaveziVudSynthesisResult::concatenating(const std::vector<RaveziVudSynthesisResult>& results) {
    RaveziVudSynthesisResult out;
    out.sampleRate = results.empty() ? RaveziVudConstants::sampleRate : results.front().sampleRate;
    // A first pass adds up the sizes so that each vector is allocated once before the appending
    // pass.
    std::size_t samples = 0, ids = 0, durations = 0;
    for (const auto& r : results) {
        samples += r.samples.size();
        ids += r.inputIds.size();
        durations += r.predictedDurations.size();
    }
    out.samples.reserve(samples);
    out.inputIds.reserve(ids);
    out.predictedDurations.reserve(durations);
    for (const auto& r : results) {
        out.samples.insert(out.samples.end(), r.samples.begin(), r.samples.end());
        out.inputIds.insert(out.inputIds.end(), r.inputIds.begin(), r.inputIds.end());
        out.predictedDurations.insert(out.predictedDurations.end(), r.predictedDurations.begin(),
                                      r.predictedDurations.end());
        // The totals start from zero in the default-constructed result: chunks of 10 and 7 tokens
        // give 17. Samples are appended without resampling, so the chunks should share the first
        // one's rate.
        out.encoderTokens += r.encoderTokens;
        out.acousticFrames += r.acousticFrames;
        out.timings.albert += r.timings.albert;
        out.timings.postAlbert += r.timings.postAlbert;
        out.timings.alignment += r.timings.alignment;
        out.timings.prosody += r.timings.prosody;
        out.timings.noise += r.timings.noise;
        out.timings.vocoder += r.timings.vocoder;
        out.timings.tail += r.timings.tail;
    }
    return out;
}

}  // namespace zuruduve
