#pragma once
// One NeuTTS synthesis: the prompt of a speaker's reference and the text is
// read by the prefill model at once; its key/value caches seed the stateful
// decode model, which then yields one speech token per call, drawn by a
// seeded top-k sampler until the end token; the codec decoder turns the
// tokens' codes into 24 kHz samples. Every call owns its state, arrays and
// generator.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/MLState.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsModels.hpp"

namespace zuruduve {

struct SplitMix64;

class NeuTtsSynthesizer {
public:
    struct Result {
        std::vector<float> samples;
        int codeCount = 0;  // codes extracted, counted before the codec's cap
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        int generatedTokenCount = 0;  // tokens drawn, the end token included
        double codecSeconds = 0;
    };

    class SynthesisError : public Error {
    public:
        enum class Kind { missingOutput, noSpeechGenerated };
        static SynthesisError missingOutput(std::string name) {
            std::string d = "Model output '" + name + "' missing or has unexpected type";
            return SynthesisError(Kind::missingOutput, std::move(name), std::move(d));
        }
        static SynthesisError noSpeechGenerated() {
            return SynthesisError(Kind::noSpeechGenerated, {}, "The language model produced no speech tokens");
        }
        Kind kind() const noexcept { return kind_; }
        const std::string& name() const noexcept { return name_; }
        bool operator==(const SynthesisError& o) const { return kind_ == o.kind_ && name_ == o.name_; }

    private:
        SynthesisError(Kind kind, std::string name, std::string description)
            : Error(std::move(description)), kind_(kind), name_(std::move(name)) {}
        Kind kind_;
        std::string name_;
    };

    // `dims` defaults to the production dimensions.
    explicit NeuTtsSynthesizer(std::shared_ptr<const NeuTtsModels> models,
                               const std::optional<ChatterboxConstants::Dims>& dims = std::nullopt);

    Result synthesize(const std::string& text, const std::string& speaker, const std::string& emotion,
                      float temperature, int topK, std::uint64_t seed) const;

    // Top-k over k slots in slot order (k below 1 counts as 1), skipping
    // `excluding`; one generator draw. A pick that lands on an empty slot
    // takes the last slot holding an index instead; -1 comes back only when
    // no logit could enter a slot at all.
    static int sampleTopK(const std::vector<float>& logits, int k, float temperature, std::optional<int> excluding,
                          SplitMix64& rng);
    // The slots sampleTopK draws from: min(k, logits) of them (at least 1);
    // each logit larger than the least slot value replaces the first slot of
    // least value; an empty slot holds index -1 and -infinity.
    struct TopKSlots {
        std::vector<int> index;
        std::vector<float> value;
    };
    static TopKSlots topKSlots(const std::vector<float>& logits, int k, std::optional<int> excluding);

    // Float16 or Float32 by the array's strides; other types fail with
    // missingOutput("unexpected dataType <raw>").
    static std::vector<float> floatBuffer(const ml::MLMultiArray& array);

private:
    void seedState(const ml::MLState& state, const ml::MLMultiArray& kvK, const ml::MLMultiArray& kvV) const;
    std::vector<float> decodeCodes(const std::vector<std::int64_t>& codes) const;

    std::shared_ptr<const NeuTtsModels> models_;
    ChatterboxConstants::Dims dims_;
};

}  // namespace zuruduve
