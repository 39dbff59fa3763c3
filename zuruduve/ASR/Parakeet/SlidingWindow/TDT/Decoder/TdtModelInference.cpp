/*
 * Runs one joint prediction per call and turns its outputs into a token, a probability, a duration
 * class and optional top-K lists. The encoder frame is copied into memory that the input provider
 * already wraps, the options are pointed at the caller's backings, and the results are read from
 * the reused output provider. normalizeDecoderProjection fills the decoder side of the joint's
 * input, so it has to run before the joint call that should see the new projection. Options,
 * output provider and backing flags carry over between calls, so calls on one object must not
 * overlap.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtTensorSupport.hpp"
#include "zuruduve/Shared/ASRConstants.hpp"
#include "zuruduve/Shared/MLModelExtensions.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"

namespace zuruduve {

namespace {

constexpr std::int64_t kDecoderWidth = ASRConstants::decoderHiddenSize;

bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Visits every element in row-major order, honouring the strides, so padded
// or transposed outputs read correctly.
template <class T, class F>
void forEachElement(const ml::MLMultiArray& a, F&& f) {
    const std::int64_t n = a.count();
    // An empty array returns before its data pointer is asked for.
    if (n == 0) return;
    const T* base = static_cast<const T*>(a.dataPointer());
    if (a.isContiguous()) {
        for (std::int64_t i = 0; i < n; ++i) f(base[i]);
        return;
    }
    const auto& shape = a.shape();
    const auto& strides = a.strides();
    const std::size_t rank = shape.size();
    // The index counter lives on the stack at a fixed size; a higher rank takes the slower route
    // of computing each offset from scratch.
    constexpr std::size_t kMaxRank = 8;
    if (rank > kMaxRank) {
        for (std::int64_t i = 0; i < n; ++i) f(base[a.storageOffset(i)]);
        return;
    }
    std::array<std::int64_t, kMaxRank> index{};
    std::int64_t offset = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        f(base[offset]);
        // Steps like an odometer, last axis first. With shape [2, 3] and strides [4, 1] the
        // offsets run 0, 1, 2; then the last axis wraps, taking back 1 * 2, and the first axis
        // adds 4, which gives 4, 5, 6. After the last element every axis wraps, and the count n
        // ends the loop.
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < shape[d]) {
                offset += strides[d];
                break;
            }
            offset -= strides[d] * (shape[d] - 1);
            index[d] = 0;
        }
    }
}

// A float output that holds no integer (NaN read as 0 would be a real token)
// is refused by name.
std::int64_t firstAsInt(const ml::MLMultiArray& a, const char* name) {
    // The caller has already checked that the array holds exactly one element, so copying four
    // bytes is in bounds. Other element types are read as a number and must pass
    // checkedInt32Output.
    if (a.dataType() == ml::MLMultiArrayDataType::Int32) {
        std::int32_t v;
        std::memcpy(&v, a.dataPointer(), sizeof v);
        return v;
    }
    const auto v = checkedInt32Output(a[0]);
    if (!v) throw ASRError::processingFailed(std::string("Joint decision returned an invalid ") + name);
    return *v;
}

// Float32 is copied bit for bit; another type, such as Float16, is read through the array's
// numeric access and then converted. Unlike the integer reader it does not reject NaN, which is
// passed on as the probability.
float firstAsFloat(const ml::MLMultiArray& a) {
    if (a.dataType() == ml::MLMultiArrayDataType::Float32) {
        float v;
        std::memcpy(&v, a.dataPointer(), sizeof v);
        return v;
    }
    return static_cast<float>(a[0]);
}

// Points `name` at `backing`, leaving the map alone when it already does.
void setBacking(std::map<std::string, ml::MLMultiArray>& backings, const char* name, const ml::MLMultiArray& backing) {
    auto it = backings.find(name);
    if (it == backings.end()) backings.emplace(name, backing);
    else if (!it->second.sameArray(backing)) it->second = backing;
}

// A missing key and a value that is no multi-array both come out as nullopt, which the extractors
// report as false.
std::optional<ml::MLMultiArray> arrayUnder(const ml::MLFeatureProvider& provider, const std::string& key) {
    auto v = provider.featureValue(key);
    if (!v) return std::nullopt;
    return v->multiArrayValue();
}

}  // namespace

// Starts from a new decision on each call, so the top-K lists are allocated anew; a decode loop
// can use the overload below to keep them.
TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                                     const ml::MLMultiArray& preparedDecoderStep, const ml::MLModel& model,
                                                     const ml::MLMultiArray& encoderStep, float* encoderDestPtr,
                                                     std::int64_t encoderDestStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const ml::MLMultiArray& tokenIdBacking,
                                                     const ml::MLMultiArray& tokenProbBacking,
                                                     const ml::MLMultiArray& durationBacking, bool needsTopK) {
    TdtJointDecision decision;
    runJointPrepared(encoderFrames, timeIndex, preparedDecoderStep, model, encoderStep, encoderDestPtr,
                     encoderDestStride, inputProvider, tokenIdBacking, tokenProbBacking, durationBacking, needsTopK,
                     decision);
    return decision;
}

// A throw can leave the decision half updated, for example with the new token but the old duration
// class, so its contents must not be used after an exception.
void TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                         const ml::MLMultiArray& /*preparedDecoderStep*/, const ml::MLModel& model,
                                         const ml::MLMultiArray& /*encoderStep*/, float* encoderDestPtr,
                                         std::int64_t encoderDestStride,
                                         const ReusableJointInputProvider& inputProvider,
                                         const ml::MLMultiArray& tokenIdBacking,
                                         const ml::MLMultiArray& tokenProbBacking,
                                         const ml::MLMultiArray& durationBacking, bool needsTopK,
                                         TdtJointDecision& decision) {
    // The step arrays reach the model through the provider, which wraps them.
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);

    // A backing goes only to an output the model declares in the backing's
    // type (a Float16 "token_prob" is read from the result instead).
    static constexpr const char* backedNames[] = {"token_id", "token_prob", "duration"};
    // Same order as backedNames; jointBacked is indexed by the same k, so the three have to change
    // together.
    const ml::MLMultiArray* const offered[] = {&tokenIdBacking, &tokenProbBacking, &durationBacking};
    // The description's address identifies the model, so the declared types are looked up when the
    // joint changes and not for each token. matchedJoint starts as null, which makes the first
    // call fill the flags.
    if (matchedJoint != &model.modelDescription()) {
        for (std::size_t k = 0; k < 3; ++k)
            jointBacked[k] = declaredOutputType(model, backedNames[k]) == offered[k]->dataType();
        matchedJoint = &model.modelDescription();
    }
    auto& backings = predictionOptions.outputBackings;
    // The options outlive the call, so an entry set for an earlier joint has to be erased when
    // this one does not take it; otherwise the prediction would be offered an array of a type the
    // output does not have. Entries under other names stay.
    for (std::size_t k = 0; k < 3; ++k) {
        if (jointBacked[k])
            setBacking(backings, backedNames[k], *offered[k]);
        else if (const auto it = backings.find(backedNames[k]); it != backings.end())
            backings.erase(it);
    }

    ml::MLDictionaryFeatureProvider& output = jointOutput;
    model.predict(inputProvider, predictionOptions, output);

    // Values are read from the provider and not from the backings, since an output without a
    // backing exists only there.
    const auto tokenId = output.multiArray("token_id");
    if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
    const auto tokenProb = output.multiArray("token_prob");
    if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
    const auto duration = output.multiArray("duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    // Only the element count is checked, so [1] passes as well as [1, 1, 1]. The single-value
    // readers below depend on this.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    decision.token = firstAsInt(*tokenId, "token_id");
    decision.probability = firstAsFloat(*tokenProb);
    decision.durationBin = firstAsInt(*duration, "duration");

    // Clearing both lists keeps candidates of an earlier call from lingering in a reused decision.
    if (!needsTopK) {
        decision.topKIds.reset();
        decision.topKLogits.reset();
        return;
    }
    // Lists that are already present are kept, and with them their capacity; the extractors
    // overwrite the contents.
    if (!decision.topKIds) decision.topKIds.emplace();
    if (!decision.topKLogits) decision.topKLogits.emplace();
    const bool hasIds = extractInt32Array(output, "top_k_ids", *decision.topKIds);
    const bool hasLogits = extractFloat32Array(output, "top_k_logits", *decision.topKLogits);
    // The lists were created above, so they must go back to absent when the model has neither
    // output.
    if (!hasIds && !hasLogits) {
        decision.topKIds.reset();
        decision.topKLogits.reset();
        return;
    }
    // An absent output leaves its list untouched, so accepting one alone would pair new values
    // with those of an earlier call.
    if (hasIds != hasLogits)
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    // Ids and logits belong together by position, so unequal lengths cannot be paired.
    if (decision.topKIds->size() != decision.topKLogits->size())
        throw ASRError::processingFailed("Joint decision top-K length mismatch: " +
                                         std::to_string(decision.topKIds->size()) + " vs " +
                                         std::to_string(decision.topKLogits->size()));
}

ml::MLMultiArray TdtModelInference::normalizeDecoderProjection(const ml::MLMultiArray& projection,
                                                               const std::optional<ml::MLMultiArray>& destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid decoder projection rank: " + tdttensor::shapeList(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != ml::MLMultiArrayDataType::Float32)
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(ml::dataTypeName(projection.dataType())));
    // Axis 2 is tried first: [1, 1, 640] selects 2 and [1, 640, 1] selects 1. A [1, 640, 640]
    // array also selects 2, then fails the time axis check.
    std::size_t hiddenAxis;
    if (shape[2] == kDecoderWidth) hiddenAxis = 2;
    else if (shape[1] == kDecoderWidth) hiddenAxis = 1;
    else throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + tdttensor::shapeList(shape));
    const std::size_t timeAxis = hiddenAxis == 2 ? 1 : 2;
    if (shape[timeAxis] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + tdttensor::shapeList(shape));

    // Built without a default array or a shape vector: this runs once per token.
    const ml::MLMultiArray target = [&] {
        // Only the destination's handle is copied here; the write below reaches the caller's array
        // through it, and the same handle is returned.
        if (!destination) return ml::MLMultiArray({1, kDecoderWidth, 1}, ml::MLMultiArrayDataType::Float32);
        const auto& d = destination->shape();
        if (destination->dataType() != ml::MLMultiArrayDataType::Float32 || d.size() != 3 || d[0] != 1 ||
            d[1] != kDecoderWidth || d[2] != 1)
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + tdttensor::shapeJoined(d));
        return *destination;
    }();
    // The target's values lie along axis 1, the projection's along whichever axis was found. If a
    // [1, 640, 1] projection has stride 16 on axis 1, value k is read from element 16 * k.
    const std::int64_t destinationStride = target.strides()[1];
    const std::int64_t projectionStride = projection.strides()[hiddenAxis];
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(projectionStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    tdttensor::stridedCopy(kDecoderWidth, static_cast<const float*>(projection.dataPointer()), projectionStride,
                           static_cast<float*>(target.dataPointer()), destinationStride);
    return target;
}

bool TdtModelInference::extractInt32Array(const ml::MLFeatureProvider& provider, const std::string& key,
                                          std::vector<std::int64_t>& out) {
    const auto a = arrayUnder(provider, key);
    if (!a) return false;
    // The type is checked before the list is cleared, so a throw leaves the caller's values as
    // they were.
    if (a->dataType() != ml::MLMultiArrayDataType::Int32)
        throw ASRError::processingFailed("Expected Int32 for " + key + ", got " + std::to_string(ml::rawValue(a->dataType())));
    // Clearing keeps the capacity, so a reused list allocates again only when a larger array
    // arrives.
    out.clear();
    out.reserve(static_cast<std::size_t>(a->count()));
    forEachElement<std::int32_t>(*a, [&](std::int32_t v) { out.push_back(v); });
    return true;
}

// Follows the same steps as the Int32 form. A Float16 array is not converted here but throws.
bool TdtModelInference::extractFloat32Array(const ml::MLFeatureProvider& provider, const std::string& key,
                                            std::vector<float>& out) {
    const auto a = arrayUnder(provider, key);
    if (!a) return false;
    if (a->dataType() != ml::MLMultiArrayDataType::Float32)
        throw ASRError::processingFailed("Expected Float32 for " + key + ", got " +
                                         std::to_string(ml::rawValue(a->dataType())));
    out.clear();
    out.reserve(static_cast<std::size_t>(a->count()));
    forEachElement<float>(*a, [&](float v) { out.push_back(v); });
    return true;
}

// An array that is present but empty gives an empty list, while nullopt means that there was no
// array.
std::optional<std::vector<std::int64_t>> TdtModelInference::extractInt32Array(const ml::MLFeatureProvider& provider,
                                                                              const std::string& key) {
    std::vector<std::int64_t> out;
    if (!extractInt32Array(provider, key, out)) return std::nullopt;
    return out;
}

std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const ml::MLFeatureProvider& provider,
                                                                         const std::string& key) {
    std::vector<float> out;
    if (!extractFloat32Array(provider, key, out)) return std::nullopt;
    return out;
}

}  // namespace zuruduve
