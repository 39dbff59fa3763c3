#pragma once
// One chunk of StyleTTS2 token ids and a reference mel to 24 kHz samples:
// text encoder, BERT, reference encoder, fused diffusion sampler, duration
// predictor, fused F0/noise/harmonic source, decoder front half and
// upsampler, with the host glue between them (style blend, durations,
// alignment products, one-frame shift). Stage models come from the store at
// the moment each stage runs, so bucket models load lazily. Every size read
// from a stage's output is checked before use.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class StyleTTS2ModelStore;

class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `tokenIds` include the leading pad id; `referenceMel` is 80 x frames,
    // band-major. Seed 0 selects the noise source's fixed default seed.
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  std::int64_t referenceMelFrames, float alpha, float beta,
                                  std::uint64_t noiseSeed) const;

    const std::shared_ptr<StyleTTS2ModelStore>& store() const noexcept { return store_; }

    // The output names of a model in ascending order.
    static std::vector<std::string> orderedOutputs(const ml::MLModel& model);

private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace zuruduve
