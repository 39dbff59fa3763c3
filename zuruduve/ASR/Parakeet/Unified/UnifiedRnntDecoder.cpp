/*
 * Greedy transducer search: each encoder frame is paired with the current prediction-network
 * output, and the joint model is asked for tokens until it answers blank. Each non-blank token is
 * fed back through runDecoder, which gives a new output and new recurrent states. The loop works
 * on local copies and writes the three state members only at its end, so a throw part way leaves
 * them untouched. Call reset before an unrelated utterance, otherwise its first step continues
 * from the old token and states.
 */
#include "zuruduve/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include <cstring>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedModelSupport.hpp"

namespace zuruduve {

// zeroState reads config_, so config_ has to stay declared before hState_ and cState_, since
// members are built in declaration order. The blank id stands in as the previous token before
// anything has been emitted.
UnifiedRnntDecoder::UnifiedRnntDecoder(ml::MLModel decoderModel, ml::MLModel jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState()),
      cState_(zeroState()),
      lastToken_(static_cast<std::int32_t>(config.blankIdx())) {}

ml::MLMultiArray UnifiedRnntDecoder::zeroState() const {
    ml::MLMultiArray a({config_.decoderLayers(), 1, config_.decoderHidden()}, ml::MLMultiArrayDataType::Float32);
    // A new array is filled explicitly, as the search must start from all-zero states; zero bytes
    // are 0.0 in Float32.
    std::memset(a.dataPointer(), 0, a.byteCount());
    return a;
}

void UnifiedRnntDecoder::reset() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx());
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token, const ml::MLMultiArray& h,
                                                               const ml::MLMultiArray& c) const {
    ml::MLMultiArray targets({1, 1}, ml::MLMultiArrayDataType::Int32);
    targets.setValue(0, token);
    ml::MLMultiArray targetLength({1}, ml::MLMultiArrayDataType::Int32);
    targetLength.setValue(0, 1);
    const ml::MLDictionaryFeatureProvider input(
        {{"targets", targets}, {"target_length", targetLength}, {"h_in", h}, {"c_in", c}});
    const auto result = decoderModel_.prediction(input);
    auto out = result.multiArray("decoder");
    auto hOut = result.multiArray("h_out");
    auto cOut = result.multiArray("c_out");
    // All three outputs are needed: one feeds the joint model, the other two feed the next
    // prediction step.
    if (!out || !hOut || !cOut) throw ASRError::processingFailed("Unified decoder failed");
    return {*out, *hOut, *cOut};
}

// Copies the H values of frame t into a [1, H, 1] array, the input shape for one joint decision.
ml::MLMultiArray UnifiedRnntDecoder::extractEncoderStep(const ml::MLMultiArray& encoded, std::int64_t t) {
    const std::int64_t H = encoded.shape()[1];
    const auto& strides = encoded.strides();
    ml::MLMultiArray step({1, H, 1}, ml::MLMultiArrayDataType::Float32);
    auto* dst = static_cast<float*>(step.dataPointer());
    if (encoded.dataType() == ml::MLMultiArrayDataType::Float32) {
        const auto* src = static_cast<const float*>(encoded.dataPointer());
        // Values are addressed through the strides because the source layout may be padded. With
        // strides[1] = 1 and strides[2] = 640, value 3 of frame 2 is at 1283.
        for (std::int64_t i = 0; i < H; ++i) dst[i] = src[t * strides[2] + i * strides[1]];
    } else {
        // Other element types go through value(), which is indexed by position and converted to
        // float here.
        for (std::int64_t i = 0; i < H; ++i) dst[i] = static_cast<float>(encoded.value({0, i, t}));
    }
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const ml::MLMultiArray& encoded, std::int64_t begin,
                                                                     std::int64_t end, std::int64_t globalFrameOffset) {
    if (encoded.shape().size() != 3 || encoded.shape()[0] != 1)
        throw ASRError::processingFailed("Unified encoder output has an unexpected shape");
    // An empty range (begin == end) passes: the prediction network runs once, nothing is emitted
    // and the state stays as it was.
    if (begin < 0 || begin > end || end > encoded.shape()[2])
        throw ASRError::processingFailed("Unified decoder frame range out of bounds");
    const auto blank = static_cast<std::int32_t>(config_.blankIdx());
    std::int32_t token = lastToken_;
    ml::MLMultiArray hIn = hState_, cIn = cState_;
    // The stored states are those from before lastToken_, so feeding that token again rebuilds the
    // output the previous call ended with.
    DecoderStep step = runDecoder(token, hIn, cIn);
    std::vector<Emission> emissions;
    for (std::int64_t t = begin; t < end; ++t) {
        const ml::MLMultiArray encoderStep = extractEncoderStep(encoded, t);
        // The cap bounds the work on one frame; without it a joint model that never answers blank
        // would loop forever. When it is reached, the search moves to the next frame with the
        // current step.
        for (std::int64_t s = 0; s < config_.maxSymbolsPerFrame(); ++s) {
            const ml::MLDictionaryFeatureProvider input(
                {{"encoder_step", encoderStep}, {"decoder_step", step.decoderOutput}});
            const auto result = jointDecisionModel_.prediction(input);
            const auto id = result.multiArray("token_id");
            if (!id || id->count() < 1) throw ASRError::processingFailed("Unified joint decision missing token_id");
            const std::int32_t k = UnifiedModelSupport::int32Output(
                id->value(0), "Unified joint decision returned an invalid token_id");
            // Blank ends the frame without touching the token or states, so the same prediction
            // output meets the next frame.
            if (k == blank) break;
            const auto prob = result.multiArray("token_prob");
            const float p = prob && prob->count() > 0 ? static_cast<float>(prob->value(0)) : 0.0f;
            emissions.push_back({k, globalFrameOffset + t, p});
            // Keep the states that go in with k, not those that come out. If token 5 is the last
            // one emitted, the call ends with lastToken_ 5 and the states from before 5 was fed,
            // ready for the rerun above.
            hIn = step.hOut;
            cIn = step.cOut;
            token = k;
            step = runDecoder(k, hIn, cIn);
        }
    }
    lastToken_ = token;
    hState_ = hIn;
    cState_ = cIn;
    return emissions;
}

}  // namespace zuruduve
