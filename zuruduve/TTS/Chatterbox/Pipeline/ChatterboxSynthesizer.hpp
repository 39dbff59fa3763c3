#pragma once
// One multilingual Chatterbox synthesis: text to 24 kHz mono samples with a
// loaded bundle and its shipped voice. A guided two-row prefill seeds the
// stateful decode model; speech tokens are sampled under the alignment
// monitor with one seeded generator; the flow model and the HiFT vocoder
// turn them into audio. Every call owns its arrays, state and generator, so
// calls may overlap on one bundle.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxModels.hpp"

namespace zuruduve {

struct SplitMix64;

class ChatterboxSynthesizer {
public:
    struct Result {
        std::vector<float> samples;
        int tokenCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        int decodeSteps = 0;
        double flowSeconds = 0;
        double vocoderSeconds = 0;
    };

    explicit ChatterboxSynthesizer(std::shared_ptr<const ChatterboxModels> models,
                                   const ChatterboxConstants::Dims& dims = ChatterboxConstants::production());

    Result synthesize(const std::string& text, const std::string& language, float cfgWeight, float temperature,
                      float repetitionPenalty, float minP, float topP, std::uint64_t seed) const;

    // The prefill's "align_attn" (3 heads x 2 rows x maxContext) as two rows
    // of `contextLen` head means.
    static std::vector<std::vector<float>> prefillAlignRows(const ml::MLMultiArray& alignAttn, int contextLen,
                                                            int maxContext = ChatterboxConstants::maxContext);
    // A decode "align_attn" (3 heads x maxContext), already as floats.
    static std::vector<float> decodeAlignRow(const std::vector<float>& values, int contextLen,
                                             int maxContext = ChatterboxConstants::maxContext);
    // Repetition penalty, temperature, softmax, min-p, top-p, one draw.
    static int sample(std::vector<float>& logits, const std::vector<int>& generated, float temperature,
                      float repetitionPenalty, float minP, float topP, SplitMix64& rng);

    const ChatterboxModels& models() const noexcept { return *models_; }

private:
    ml::MLMultiArray buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const;
    void fillStepEmbeds(const ml::MLMultiArray& input, int token, int step) const;

    std::shared_ptr<const ChatterboxModels> models_;
    ChatterboxConstants::Dims dims_;
};

}  // namespace zuruduve
