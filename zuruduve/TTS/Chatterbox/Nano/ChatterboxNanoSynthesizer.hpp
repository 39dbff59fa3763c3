#pragma once
// One Chatterbox Nano synthesis: English text to 24 kHz mono samples with a
// loaded bundle and its default voice. A one-row prefill over the voice
// conditioning, the text and the start-of-speech embedding seeds the
// stateful decode model; speech tokens are drawn with top-k, top-p and a
// repetition penalty under one seeded generator, three silence tokens end
// the utterance, and the flow model and vocoder of the bundle's capacity
// render it. Every call owns its arrays, state and generator.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

namespace zuruduve {

struct SplitMix64;

class ChatterboxNanoSynthesizer {
public:
    struct Result {
        std::vector<float> samples;
        int tokenCount = 0;  // speech tokens given to the flow, silence included
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        int decodeSteps = 0;  // tokens drawn, a final stop token included
        double flowSeconds = 0;
        double vocoderSeconds = 0;
    };

    // `dims` defaults to the production dimensions of the bundle's capacity.
    explicit ChatterboxNanoSynthesizer(std::shared_ptr<const ChatterboxNanoModels> models,
                                       const std::optional<ChatterboxConstants::Dims>& dims = std::nullopt);

    Result synthesize(const std::string& text, float temperature, int topK, float topP, float repetitionPenalty,
                      std::uint64_t seed) const;

    // Temperature, top-k, top-p, then the repetition penalty over the
    // distinct ids of `generated`; one draw with r = s * u over the
    // unnormalised weights. Advances the generator exactly once.
    static int sample(std::vector<float>& logits, const std::vector<int>& generated, float temperature, int topK,
                      float topP, float repetitionPenalty, SplitMix64& rng);

    // Speech tokens the flow bucket leaves after the voice's prompt and the
    // three silence tokens.
    int generationBudget() const;
    const ChatterboxConstants::Dims& dims() const noexcept { return dims_; }

private:
    ml::MLMultiArray buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const;
    void fillStepEmbeds(const ml::MLMultiArray& input, int token) const;

    std::shared_ptr<const ChatterboxNanoModels> models_;
    ChatterboxConstants::Dims dims_;
};

}  // namespace zuruduve
