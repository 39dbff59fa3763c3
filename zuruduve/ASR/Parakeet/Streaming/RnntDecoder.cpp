/*
 * Turns encoder frames into token ids, one model step at a time. decodeWithEOU copies a frame into
 * encoderStep_ and calls the fused or the two-model step, which reads the recurrent states of one
 * slot and leaves the new ones in another. The search moves to the new slot only when a token is
 * emitted, and committed_ and lastToken_ are updated after the last frame. The steps share their
 * input and result arrays as members, so calls on one decoder must not overlap.
 */
#include "zuruduve/ASR/Parakeet/Streaming/RnntDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/RnntDecoderError.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"

namespace zuruduve {

namespace {

constexpr std::string_view kDecoderName = "decoder";
constexpr std::string_view kJointName = "joint_decision";
constexpr std::string_view kFusedName = "decoder_joint_decision_fused";

const ml::MLMultiArray* arrayIn(const ml::MLDictionaryFeatureProvider& result, const char* name) {
    const auto& d = result.dictionary();
    const auto it = d.find(name);
    return it == d.end() ? nullptr : it->second.multiArrayPointer();
}

// The reference points into result, so it must be used before the next prediction into the same
// provider.
const ml::MLMultiArray& requireOutput(const ml::MLDictionaryFeatureProvider& result, const char* name) {
    const auto* a = arrayIn(result, name);
    if (a == nullptr) throw RnntDecoderError::missingOutput(name);
    return *a;
}

int tokenOf(const ml::MLMultiArray& tokenId) {
    // The count is checked first because element 0 of an empty array cannot be read.
    if (tokenId.count() < 1) throw RnntDecoderError::missingOutput("token_id");
    const auto v = checkedInt32Output(tokenId[0]);
    if (!v) throw ASRError::processingFailed("RNNT joint produced an invalid token id");
    return *v;
}

// Element (0, i, t) of a rank-3 array through its strides, for i in 0 ..< n.
void readColumn(const ml::MLMultiArray& source, std::int64_t t, std::int64_t n, float* out) {
    const auto& strides = source.strides();
    if (source.dataType() == ml::MLMultiArrayDataType::Float32) {
        // With contiguous strides, a [1, 640, 20] source has strides [12800, 20, 1]: frame 3
        // starts at offset 3 and continues at 23, 43 and so on. Batch index 0 adds nothing to the
        // offset.
        const auto* base = static_cast<const float*>(source.dataPointer()) + t * strides[2];
        const std::int64_t step = strides[1];
        // A step of 1 means the frame's values lie side by side, as in a contiguous [1, 640, 1]
        // array, so one block copy does.
        if (step == 1) {
            std::memcpy(out, base, static_cast<std::size_t>(n) * sizeof(float));
        } else {
            for (std::int64_t i = 0; i < n; ++i) out[i] = base[i * step];
        }
        return;
    }
    // Other element types go through the indexed accessor and are converted to float one by one.
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(source.value({0, i, t}));
}

// True only for a Float32 output of the fixed shape [1, 1, 640]. A missing output or any other
// declaration turns backings off, and adoptStates then takes over the arrays the model returns.
bool declaresState(const ml::MLModel& model, const char* name) {
    const auto* out = model.modelDescription().output(name);
    if (out == nullptr || !out->multiArrayConstraint) return false;
    const auto& c = *out->multiArrayConstraint;
    return c.dataType == ml::MLMultiArrayDataType::Float32 &&
           c.shapeConstraintType == ml::MLMultiArrayShapeConstraintType::unspecified &&
           c.shape == std::vector<std::int64_t>{RnntDecoder::layers, 1, RnntDecoder::hiddenSize};
}

}  // namespace

RnntDecoder::RnntDecoder(ml::MLModel decoderModel, ml::MLModel jointModel, std::optional<ml::MLModel> fusedModel)
    : decoder_(std::move(decoderModel)), joint_(std::move(jointModel)), fused_(std::move(fusedModel)) {
    for (int k = 0; k < 3; ++k) {
        h_[k] = makeZeroState(layers, hiddenSize);
        c_[k] = makeZeroState(layers, hiddenSize);
    }
    // The fused model, when there is one, is the model that returns the states, so its
    // declarations decide. Both outputs must qualify, as the two are backed together.
    const ml::MLModel& stepModel = fused_ ? *fused_ : decoder_;
    stateBackings_ = declaresState(stepModel, "h_out") && declaresState(stepModel, "c_out");
    // Each option set is tied to the arrays of one slot, so passing stepOptions_[k] makes slot k
    // the destination. The arrays must therefore exist before this point.
    if (stateBackings_)
        for (int k = 0; k < 3; ++k) stepOptions_[k].outputBackings = {{"h_out", h_[k]}, {"c_out", c_[k]}};
    targets_ = ml::MLMultiArray({1, 1}, ml::MLMultiArrayDataType::Int32);
    targetLength_ = ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32);
    targetLength_.setValue(0, 1);
    placeholder_ = ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Float32);
    // Registered once: later steps write the token through the data pointer of targets_, and the
    // providers see it because they refer to the same array.
    decoderInput_.set("targets", targets_);
    decoderInput_.set("target_length", targetLength_);
    fusedInput_.set("targets", targets_);
    lastToken_ = blankId;
}

ml::MLMultiArray RnntDecoder::makeZeroState(int layerCount, int width) {
    ml::MLMultiArray a({layerCount, 1, width}, ml::MLMultiArrayDataType::Float32);
    resetData(a, 0.0);
    return a;
}

void RnntDecoder::resetState() {
    for (int k = 0; k < 3; ++k) {
        // Backed arrays are zeroed in place to stay the ones named in stepOptions_. Without
        // backings a slot may share its array with the last result, so it gets a new one.
        if (stateBackings_) {
            resetData(h_[k], 0.0);
            resetData(c_[k], 0.0);
        } else {
            h_[k] = makeZeroState(layers, hiddenSize);
            c_[k] = makeZeroState(layers, hiddenSize);
        }
    }
    committed_ = 0;
    lastToken_ = blankId;
}

// Finds a slot that is neither being read nor committed. With slot 0 committed, successive emitted
// tokens use slots 1, 2, 1 and so on. Two exclusions out of three leave one free, so the final
// return is not reached.
int RnntDecoder::freeSlot(int working) const noexcept {
    for (int k = 0; k < 3; ++k)
        if (k != working && k != committed_) return k;
    return 0;
}

void RnntDecoder::adoptStates(int slot, const ml::MLDictionaryFeatureProvider& result) {
    // Both outputs are looked up before either is assigned, so a missing c_out does not leave the
    // slot with a new h alone.
    const auto& h = requireOutput(result, "h_out");
    const auto& c = requireOutput(result, "c_out");
    // With backings these are the slot's own arrays already.
    if (!h.sameArray(h_[slot])) h_[slot] = h;
    if (!c.sameArray(c_[slot])) c_[slot] = c;
}

void RnntDecoder::extractEncoderStep(const ml::MLMultiArray& source, std::int64_t timeIndex, std::int64_t hiddenDim) {
    // The array is rebuilt only when the frame width changes, which includes the first call.
    if (encoderStep_.shape().size() != 3 || encoderStep_.shape()[1] != hiddenDim)
        encoderStep_ = ml::MLMultiArray({1, hiddenDim, 1}, ml::MLMultiArrayDataType::Float32);
    readColumn(source, timeIndex, hiddenDim, static_cast<float*>(encoderStep_.dataPointer()));
}

// Gives the joint a single step, the last one: from [1, 640, 2] it copies column 1, while [1, 640,
// 1] is returned as it is. The result is either the argument itself or slicedDecoder_, which the
// next slice overwrites.
const ml::MLMultiArray& RnntDecoder::sliceDecoderStep(const ml::MLMultiArray& decoderOutput) {
    const auto& shape = decoderOutput.shape();
    // One with no batch has no step to slice: the joint refuses it as it is.
    if (shape.size() != 3 || shape[0] < 1 || shape[2] < 2) return decoderOutput;
    const std::int64_t width = shape[1];
    if (slicedDecoder_.shape().size() != 3 || slicedDecoder_.shape()[1] != width)
        slicedDecoder_ = ml::MLMultiArray({1, width, 1}, ml::MLMultiArrayDataType::Float32);
    readColumn(decoderOutput, shape[2] - 1, width, static_cast<float*>(slicedDecoder_.dataPointer()));
    return slicedDecoder_;
}

RnntDecoder::Step RnntDecoder::runReferenceStep(int slot, int lastToken) {
    static_cast<std::int32_t*>(targets_.dataPointer())[0] = lastToken;
    decoderInput_.set("h_in", h_[slot]);
    decoderInput_.set("c_in", c_[slot]);
    // The new states go to a free slot, so the ones being read and the committed ones both survive
    // a failed step.
    const int next = freeSlot(slot);
    observe(kDecoderName);
    decoder_.predict(decoderInput_, stateBackings_ ? stepOptions_[next] : noOptions_, decoderResult_);
    const auto* prediction = arrayIn(decoderResult_, "decoder");
    if (prediction == nullptr) throw RnntDecoderError::missingOutput("decoder");
    jointInput_.set("encoder_step", encoderStep_);
    jointInput_.set("decoder_step", sliceDecoderStep(*prediction));
    try {
        observe(kJointName);
        joint_.predict(jointInput_, noOptions_, jointResult_);
    } catch (...) {
        // The hold has to be dropped on failure too, whether the observer or the prediction threw.
        jointInput_.set("decoder_step", placeholder_);
        throw;
    }
    // Drop the input's hold on the prediction output so the next step can
    // rewrite it in place.
    jointInput_.set("decoder_step", placeholder_);
    // The token is validated before the states are adopted, so a bad joint output ends the step
    // with the slot unassigned.
    const int token = tokenOf(requireOutput(jointResult_, "token_id"));
    adoptStates(next, decoderResult_);
    return {token, next};
}

RnntDecoder::Step RnntDecoder::runFusedStep(int slot, int lastToken) {
    static_cast<std::int32_t*>(targets_.dataPointer())[0] = lastToken;
    fusedInput_.set("h_in", h_[slot]);
    fusedInput_.set("c_in", c_[slot]);
    // The fused model takes the encoder frame along with the token and states. No decoder output
    // passes between models, so no placeholder is needed here.
    fusedInput_.set("encoder_step", encoderStep_);
    const int next = freeSlot(slot);
    observe(kFusedName);
    fused_->predict(fusedInput_, stateBackings_ ? stepOptions_[next] : noOptions_, fusedResult_);
    const int token = tokenOf(requireOutput(fusedResult_, "token_id"));
    adoptStates(next, fusedResult_);
    return {token, next};
}

DecodeResult RnntDecoder::decodeWithEOU(const ml::MLMultiArray& encoderOutput, int timeOffset, int skipFrames,
                                        std::optional<int> validOutLen) {
    DecodeResult result;
    decodeWithEOU(encoderOutput, timeOffset, skipFrames, validOutLen, result);
    return result;
}

void RnntDecoder::decodeWithEOU(const ml::MLMultiArray& encoderOutput, int /*timeOffset*/, int skipFrames,
                                std::optional<int> validOutLen, DecodeResult& result) {
    // Cleared before the shape check, so old tokens never outlast a failed call. After a throw in
    // mid-chunk the lists may hold tokens from the frames already decoded, although the decoder's
    // own state has not moved.
    result.tokenIds.clear();
    result.tokenFrames.clear();
    result.eouDetected = false;
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3 || shape[0] < 1)
        throw ASRError::processingFailed("encoder output of rank " + std::to_string(shape.size()) +
                                         " where [1, H, T] was expected");
    const std::int64_t frames = shape[2], hidden = shape[1];
    // With T = 20, validOutLen = 17 and skipFrames = 2, frames 2 to 16 are decoded. A length above
    // T is capped, a negative skip counts as 0, and an empty range returns with the state
    // unchanged.
    const std::int64_t end = validOutLen ? std::min<std::int64_t>(frames, *validOutLen) : frames;
    const std::int64_t start = std::max(skipFrames, 0);
    if (start >= end) return;

    // Work on the buffers beside the committed ones; commit at the end.
    int working = committed_;
    int last = lastToken_;
    for (std::int64_t t = start; t < end && !result.eouDetected; ++t) {
        extractEncoderStep(encoderOutput, t, hidden);
        // A frame may emit at most two tokens; after the second the search goes on to the next
        // frame without waiting for a blank.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            const Step step = fused_ ? runFusedStep(working, last) : runReferenceStep(working, last);
            // The end token is neither listed nor fed back: last and working keep their values
            // from the last emitted token, and the outer loop stops as well.
            if (step.token == eouId) {
                result.eouDetected = true;
                break;
            }
            // On a blank the step's new states are abandoned; working has not moved, so the next
            // step picks the same free slot and overwrites them.
            if (step.token == blankId) break;
            result.tokenIds.push_back(step.token);
            result.tokenFrames.push_back(static_cast<int>(t));
            last = step.token;
            working = step.slot;
        }
    }
    // Nothing after the loop can throw, so slot and token are committed together.
    committed_ = working;
    lastToken_ = last;
}

}  // namespace zuruduve
