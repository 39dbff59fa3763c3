#pragma once
// Greedy RNN-T search of the unified Parakeet model over the prediction
// network and the single-step joint decision. The prediction state is
// carried across calls, so consecutive calls over adjacent frame ranges
// continue one token sequence. The state is stored one step behind: the
// states that went in with `lastToken`, not those that came out.
#include <cstdint>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace zuruduve {

class UnifiedRnntDecoder {
public:
    struct Emission {
        std::int64_t token = 0;
        std::int64_t frame = 0;  // global encoder frame
        float prob = 0;          // "token_prob", 0 when the joint gives none
        bool operator==(const Emission&) const = default;
    };

    UnifiedRnntDecoder(ml::MLModel decoderModel, ml::MLModel jointDecisionModel, UnifiedConfig config);

    // Decodes local frames [begin, end) of `encoded` ([1, H, E]). Throws
    // ASRError.processingFailed for an inverted or out-of-range range or a
    // missing output; on any error the stored state is as before the call.
    std::vector<Emission> decode(const ml::MLMultiArray& encoded, std::int64_t begin, std::int64_t end,
                                 std::int64_t globalFrameOffset);
    void reset();

    std::int32_t lastToken() const noexcept { return lastToken_; }
    const ml::MLMultiArray& hState() const noexcept { return hState_; }
    const ml::MLMultiArray& cState() const noexcept { return cState_; }

private:
    struct DecoderStep {
        ml::MLMultiArray decoderOutput, hOut, cOut;
    };
    ml::MLMultiArray zeroState() const;
    DecoderStep runDecoder(std::int32_t token, const ml::MLMultiArray& h, const ml::MLMultiArray& c) const;
    static ml::MLMultiArray extractEncoderStep(const ml::MLMultiArray& encoded, std::int64_t timeIndex);

    ml::MLModel decoderModel_;
    ml::MLModel jointDecisionModel_;
    UnifiedConfig config_;
    ml::MLMultiArray hState_, cState_;
    std::int32_t lastToken_;
};

}  // namespace zuruduve
