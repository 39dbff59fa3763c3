#pragma once
// The greedy RNN-T search of the end-of-utterance recogniser. Its vocabulary
// has, besides the blank, an end-of-utterance token: the search stops there
// and reports it. The prediction network's recurrent state carries from one
// chunk to the next and changes only on emitted tokens.
//
// A step runs the prediction network ("decoder") and the joint ("joint
// decision"), or one fused model doing both. A call commits its state only
// when it succeeds: after a throw the decoder is as it was before the call,
// so a failed chunk can be decoded again.
//
// Steady-state decoding allocates nothing: inputs, step outputs and the
// recurrent states live in arrays made once, the states rotating through
// three buffers (committed, current, next).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/MLPredictionOptions.hpp"

namespace zuruduve {

struct DecodeResult {
    std::vector<int> tokenIds;     // without blanks and the end-of-utterance token
    std::vector<int> tokenFrames;  // encoder frame of each token, counted from the output's start
    bool eouDetected = false;
    bool operator==(const DecodeResult&) const = default;
};

class RnntDecoder {
public:
    static constexpr int blankId = 1026;
    static constexpr int eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int hiddenSize = 640;
    static constexpr int layers = 1;

    // Called with the model's file stem ("decoder", "joint_decision",
    // "decoder_joint_decision_fused") before each prediction; it may throw to
    // fail that prediction (instrumentation and fault injection).
    using PredictionObserver = std::function<void(std::string_view model)>;

    RnntDecoder(ml::MLModel decoderModel, ml::MLModel jointModel, std::optional<ml::MLModel> fusedModel = std::nullopt);
    RnntDecoder(const RnntDecoder&) = delete;
    RnntDecoder& operator=(const RnntDecoder&) = delete;

    // Back to the start of a stream: zero states, the blank as last token.
    void resetState();

    // Decodes frames skipFrames ..< min(T, validOutLen) of `encoderOutput`
    // ([1, H, T], read through its strides). `timeOffset` does not affect
    // the result. Prediction errors pass on unchanged; a missing output
    // throws RnntDecoderError::missingOutput; an encoder output that is not
    // of rank 3, or a token id that is not a 32-bit integer, throws
    // ASRError::processingFailed.
    DecodeResult decodeWithEOU(const ml::MLMultiArray& encoderOutput, int timeOffset, int skipFrames,
                               std::optional<int> validOutLen);
    // The same into `result` (its lists reused), for loops.
    void decodeWithEOU(const ml::MLMultiArray& encoderOutput, int timeOffset, int skipFrames,
                       std::optional<int> validOutLen, DecodeResult& result);

    const ml::MLMultiArray& hState() const noexcept { return h_[committed_]; }
    const ml::MLMultiArray& cState() const noexcept { return c_[committed_]; }
    int lastToken() const noexcept { return lastToken_; }
    bool usesFusedModel() const noexcept { return fused_.has_value(); }
    void setPredictionObserver(PredictionObserver observer) { observer_ = std::move(observer); }

    // [layers, 1, hiddenSize] Float32 zeros.
    static ml::MLMultiArray makeZeroState(int layers, int hiddenSize);

private:
    struct Step {
        int token;
        int slot;  // state buffer that holds the step's new states
    };

    void extractEncoderStep(const ml::MLMultiArray& source, std::int64_t timeIndex, std::int64_t hiddenDim);
    const ml::MLMultiArray& sliceDecoderStep(const ml::MLMultiArray& decoderOutput);
    Step runReferenceStep(int slot, int lastToken);
    Step runFusedStep(int slot, int lastToken);
    int freeSlot(int working) const noexcept;
    void adoptStates(int slot, const ml::MLDictionaryFeatureProvider& result);
    void observe(std::string_view model) const {
        if (observer_) observer_(model);
    }

    ml::MLModel decoder_;
    ml::MLModel joint_;
    std::optional<ml::MLModel> fused_;
    PredictionObserver observer_;

    // Recurrent states: committed_ is the state after the last successful call.
    std::array<ml::MLMultiArray, 3> h_, c_;
    int committed_ = 0;
    int lastToken_ = blankId;
    // The models write "h_out"/"c_out" straight into the next buffer when
    // they declare them as Float32 of the state's shape.
    bool stateBackings_ = false;
    std::array<ml::MLPredictionOptions, 3> stepOptions_;
    ml::MLPredictionOptions noOptions_;

    ml::MLMultiArray targets_, targetLength_, encoderStep_, slicedDecoder_, placeholder_;
    ml::MLDictionaryFeatureProvider decoderInput_, jointInput_, fusedInput_;
    ml::MLDictionaryFeatureProvider decoderResult_, jointResult_, fusedResult_;
};

}  // namespace zuruduve
