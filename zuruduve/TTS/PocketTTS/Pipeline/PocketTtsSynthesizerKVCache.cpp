// PocketTtsSynthesizer: the key/value cache record, its conditioning and the
// flow-LM step.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace zuruduve {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

// How many positions one layer can hold. The region size, the snapshot length check and
// validateKVCacheCapacity all build on it, so it has to agree with the cache shape the models
// expect.
constexpr std::int64_t kCapacity = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t kWidth = PocketTtsConstants::embeddingDim;
// One cache position stores kHeads x kHeadDim = 16 x 64 = 1024 floats. The snapshot loader
// measures the same row as kWidth floats, so the two must stay equal, or its copies would end in
// the middle of a row.
constexpr std::int64_t kHeads = 16;
constexpr std::int64_t kHeadDim = 64;
// Elements of one key (or value) region: 512 positions of 16 x 64.
constexpr std::int64_t kRegion = kCapacity * kHeads * kHeadDim;

const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

PocketTTSError failed(std::string text) { return PocketTTSError::processingFailed(std::move(text)); }

// Counters and lengths reach the models as one-element Float32 arrays. That type holds whole
// numbers exactly up to 2^24, far above the 512 positions of a cache.
MLMultiArray position(double value) {
    MLMultiArray p({1}, MLMultiArrayDataType::Float32);
    p.setValue(0, value);
    return p;
}

// A dense copy with the source's own shape and element type.
MLMultiArray copyArray(const MLMultiArray& source) {
    const std::size_t bytes = static_cast<std::size_t>(source.count()) * ml::elementSize(source.dataType());
    // The block copy needs a source without gaps that really holds its declared bytes. Other
    // sources, and empty ones, fall through to the element loop at the end, which reads by logical
    // index and so leaves the source's strides behind.
    if (source.isContiguous() && source.byteCount() >= bytes && bytes > 0) {
        // Straight into fresh memory: zero-filling it first would double the cost of a cache copy.
        void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
        // The size passed to aligned_alloc has to be a multiple of the alignment, hence the
        // rounding above: 100 bytes become 128. Failure comes back as null, so it is turned into
        // the usual exception here.
        if (!p) throw std::bad_alloc();
        std::memcpy(p, source.dataPointer(), bytes);
        try {
            return MLMultiArray(p, bytes, source.shape(), source.dataType(),
                                MLMultiArray::denseStrides(source.shape()), [](void* q) { std::free(q); });
        } catch (...) {
            std::free(p);
            throw;
        }
    }
    MLMultiArray copy(source.shape(), source.dataType());
    for (std::int64_t i = 0; i < source.count(); ++i) copy.setValue(i, source.value(i));
    return copy;
}

// Both offset and n count floats, not bytes. Nothing is checked against the target's size, so
// callers must bound them first, and the target has to be dense Float32. With n at zero the
// pointer is not touched, so an empty vector's data() may be passed.
void copyFloats(const MLMultiArray& target, std::int64_t offset, const float* values, std::size_t n) {
    if (n > 0) std::memcpy(static_cast<float*>(target.dataPointer()) + offset, values, n * sizeof(float));
}

ml::MLDictionaryFeatureProvider predict(const ml::MLModel& model, std::map<std::string, ml::MLFeatureValue> inputs) {
    return model.prediction(ml::MLDictionaryFeatureProvider(std::move(inputs)), ml::MLPredictionOptions());
}

std::optional<MLMultiArray> outputArray(const ml::MLFeatureProvider& output, const std::string& name) {
    auto value = output.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

}  // namespace

// Builds one cache and one position counter per layer, with the counters at 0. In the split layout
// keys and values are separate arrays of 1 x 512 x 16 x 64; otherwise one array has a leading axis
// of 2, keys at index 0 and values at index 1. Whether vCaches is set is what later tells the two
// layouts apart.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int layers, bool splitKV) {
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        if (splitKV) {
            state.caches.emplace_back(std::vector<std::int64_t>{1, kCapacity, kHeads, kHeadDim}, MLMultiArrayDataType::Float32);
            state.vCaches->emplace_back(std::vector<std::int64_t>{1, kCapacity, kHeads, kHeadDim}, MLMultiArrayDataType::Float32);
        } else {
            state.caches.emplace_back(std::vector<std::int64_t>{2, 1, kCapacity, kHeads, kHeadDim},
                                      MLMultiArrayDataType::Float32);
        }
        state.positions.push_back(position(0.0));
    }
    return state;
}

// Turns a stored voice into a ready state without running a model. A snapshot layer packs seqLen
// key rows followed directly by seqLen value rows, while the state's arrays are sized for full
// capacity, so the two halves are copied separately.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
    if (snapshot.layers.size() != static_cast<std::size_t>(std::max(layers, 0)))
        throw failed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                     " != model layer count " + std::to_string(layers));
    if (snapshot.cacheSeqLen > kCapacity)
        throw failed("voice snapshot seqLen " + std::to_string(snapshot.cacheSeqLen) + " exceeds model capacity " +
                     std::to_string(kCapacity));
    // A negative length counts as zero, which makes the expected layer size zero floats too.
    const std::int64_t seqLen = std::max<std::int64_t>(snapshot.cacheSeqLen, 0);
    // Floats in the key half, and equally in the value half. For seqLen 125 this is 125 x 1024 =
    // 128000, so a layer must hold 256000 floats.
    const std::size_t half = static_cast<std::size_t>(seqLen * kWidth);
    // Sizes are checked for the whole snapshot before anything is allocated or copied; the copies
    // below rely on this and have no bounds check of their own.
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i)
        if (snapshot.layers[i].cache.size() != 2 * half)
            throw failed("voice snapshot layer " + std::to_string(i) + " has " +
                         std::to_string(snapshot.layers[i].cache.size()) + " floats, expected " +
                         std::to_string(2 * half));
    KVCacheState state = emptyKVCacheState(layers, splitKV);
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& layer = snapshot.layers[i];
        if (splitKV) {
            copyFloats(state.caches[i], 0, layer.cache.data(), half);
            copyFloats((*state.vCaches)[i], 0, layer.cache.data() + half, half);
        } else {
            copyFloats(state.caches[i], 0, layer.cache.data(), half);
            // The value half starts after the full key region, at 512 x 1024 = 524288, and not
            // right after the seqLen rows just copied. Using half as the target offset would put
            // values into unused key rows.
            copyFloats(state.caches[i], kRegion, layer.cache.data() + half, half);
        }
        // The counter comes from the layer's own offset, not from seqLen. The cast to float gives
        // it the precision the Float32 counter can hold.
        state.positions[i].setValue(0, static_cast<double>(static_cast<float>(layer.offset)));
    }
    return state;
}

// Copies the array contents, so one prefilled state can be kept while its clone is advanced. This
// matters because runFlowLMStep may write into caches in place. The step buffers are not carried
// over; the clone gets its own on its first flow-LM step.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    copy.caches.reserve(state.caches.size());
    for (const auto& a : state.caches) copy.caches.push_back(copyArray(a));
    if (state.vCaches) {
        copy.vCaches.emplace();
        for (const auto& a : *state.vCaches) copy.vCaches->push_back(copyArray(a));
    }
    for (const auto& a : state.positions) copy.positions.push_back(copyArray(a));
    return copy;
}

// Reads a counter back from the float the model works with. A fraction is cut off, so 12.7 gives
// 12. Negative values within range pass here and are turned down later by validateKVCacheCapacity.
std::int64_t PocketTtsSynthesizer::positionCount(const MLMultiArray& positionArray) {
    if (positionArray.count() < 1) throw failed("PocketTTS KV cache state has no position counters");
    const float value = static_cast<float>(positionArray.value(0));
    // NaN fails both comparisons.
    if (!(value >= -2147483648.0f && value < 2147483648.0f))
        throw failed("PocketTTS KV cache position " + platform::system::formatFloat(value) + " is not a valid count");
    return static_cast<std::int64_t>(value);
}

// The layers advance together, so a single number can stand for the whole state in the capacity
// check. Differing counters mean the state was mixed from different steps, and this throws rather
// than picking one of them.
std::int64_t PocketTtsSynthesizer::kvCachePosition(const std::vector<MLMultiArray>& positions) {
    if (positions.empty()) throw failed("PocketTTS KV cache state has no position counters");
    const std::int64_t first = positionCount(positions.front());
    for (std::size_t i = 1; i < positions.size(); ++i)
        if (positionCount(positions[i]) != first) throw failed("PocketTTS KV cache layer positions are inconsistent");
    return first;
}

void PocketTtsSynthesizer::validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions) {
    // The room left is compared with the request, instead of adding the two, so a huge request
    // cannot overflow. At position 500, 12 more positions pass (512 - 500 >= 12) and 13 throw. The
    // earlier tests keep the subtraction within 0 to 512.
    if (currentPosition >= 0 && currentPosition <= kCapacity && additionalPositions >= 0 &&
        kCapacity - currentPosition >= additionalPositions)
        return;
    throw failed("PocketTTS KV cache capacity exceeded: position " + std::to_string(currentPosition) + ", " +
                 "requested " + std::to_string(additionalPositions) + " additional position(s), capacity " +
                 std::to_string(kCapacity));
}

// Cuts one row of dim floats out of a flat vector as a 1 x 1 x dim input. A row that runs past the
// end is filled as far as values exist and stays zero after that; an offset beyond the end gives a
// token of zeros.
MLMultiArray PocketTtsSynthesizer::createConditioningToken(const std::vector<float>& values, std::size_t offset,
                                                           std::size_t dim) {
    MLMultiArray token({1, 1, static_cast<std::int64_t>(dim)}, MLMultiArrayDataType::Float32);
    const std::size_t available = offset < values.size() ? values.size() - offset : 0;
    // The offset is clamped so that the pointer never goes past one beyond the last value, even
    // when there is nothing to copy.
    copyFloats(token, 0, values.data() + std::min(offset, values.size()), std::min(dim, available));
    return token;
}

namespace {

// f(name, array) for each cache input of the first `layers` layers.
template <class F>
void forEachCacheInput(const PocketTtsSynthesizer::KVCacheState& state, std::size_t layers, F&& f) {
    // A pack whose models disagree on the layer count must not index past the state.
    if (state.caches.size() < layers || state.positions.size() < layers ||
        (state.vCaches && state.vCaches->size() < layers))
        throw failed("PocketTTS KV cache state has " + std::to_string(state.caches.size()) +
                     " layers, the model expects " + std::to_string(layers));
    // The input names are part of the model's interface: layer 0 is fed as k_cache0, v_cache0 and
    // position0 in the split layout, and as cache0 and position0 in the combined one. Which set is
    // used depends on the state, not on the layer keys.
    for (std::size_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        if (state.vCaches) {
            f("k_cache" + n, state.caches[i]);
            f("v_cache" + n, (*state.vCaches)[i]);
        } else {
            f("cache" + n, state.caches[i]);
        }
        f("position" + n, state.positions[i]);
    }
}

}  // namespace

void PocketTtsSynthesizer::addCacheInputs(std::map<std::string, ml::MLFeatureValue>& inputs,
                                          const KVCacheState& state, std::size_t layers) {
    forEachCacheInput(state, layers, [&](const std::string& name, const MLMultiArray& a) { inputs[name] = a; });
}

// Moves the model's outputs into the state, making them the inputs of the next call. Layers are
// replaced one at a time, so if an output is missing halfway, the earlier layers are already new
// when this throws, and the state should not be used further.
void PocketTtsSynthesizer::extractCacheOutputs(const ml::MLFeatureProvider& output, KVCacheState& state,
                                               const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel) {
    const std::size_t layers = layerKeys.cacheKeys.size();
    // The size checks come before the first assignment, so a mismatch between keys and state
    // throws with the state unchanged.
    if (state.caches.size() < layers || state.positions.size() < layers || layerKeys.positionKeys.size() < layers ||
        (layerKeys.vCacheKeys && layerKeys.vCacheKeys->size() < layers))
        throw failed("PocketTTS KV cache state has " + std::to_string(state.caches.size()) +
                     " layers, the model expects " + std::to_string(layers));
    for (std::size_t j = 0; j < layers; ++j) {
        auto cache = outputArray(output, layerKeys.cacheKeys[j]);
        if (!cache) throw failed("Missing " + modelLabel + " cache output: " + layerKeys.cacheKeys[j]);
        state.caches[j] = *cache;
        auto pos = outputArray(output, layerKeys.positionKeys[j]);
        if (!pos) throw failed("Missing " + modelLabel + " position output: " + layerKeys.positionKeys[j]);
        state.positions[j] = *pos;
        if (layerKeys.vCacheKeys) {
            const std::string& key = (*layerKeys.vCacheKeys)[j];
            auto v = outputArray(output, key);
            if (!v) throw failed("Missing " + modelLabel + " v-cache output: " + key);
            // A declared v-cache output has to be present even if the state uses the combined
            // layout; in that case it is simply not stored.
            if (state.vCaches && j < state.vCaches->size()) (*state.vCaches)[j] = *v;
        }
    }
}

// Feeds many conditioning rows per model call instead of one. The model's input has a fixed number
// of rows, so the tokens are cut into batches, and the state returned by one batch goes into the
// next.
void PocketTtsSynthesizer::runCondPrefill(const std::vector<float>& flatConditioning, std::int64_t tokenCount,
                                          KVCacheState& state, const ml::MLModel& model,
                                          const PocketTtsLayerKeys& layerKeys) {
    if (tokenCount < 1) return;
    // The whole request is checked once up front, so a prompt that is too long fails before any
    // batch has advanced the state.
    validateKVCacheCapacity(kvCachePosition(state.positions), tokenCount);
    constexpr std::int64_t rows = PocketTtsConstants::condPrefillMaxTokens;
    for (std::int64_t offset = 0; offset < tokenCount;) {
        // The last batch may be partial. With R rows per call, 2R + 3 tokens run as R, R and 3.
        const std::int64_t batch = std::min(tokenCount - offset, rows);
        MLMultiArray conditioning({1, rows, kWidth}, MLMultiArrayDataType::Float32);
        const std::int64_t start = offset * kWidth;
        // May be zero or negative when the caller passes fewer floats than tokenCount needs. The
        // missing rows then stay zero but still count as tokens, so the position advances by
        // tokenCount either way.
        const std::int64_t available = static_cast<std::int64_t>(flatConditioning.size()) - start;
        const std::int64_t n = std::min(available, batch * kWidth);
        if (n > 0) copyFloats(conditioning, 0, flatConditioning.data() + start, static_cast<std::size_t>(n));
        // valid_len tells the model how many leading rows are real; the rest of the fixed-size
        // array is padding.
        std::map<std::string, ml::MLFeatureValue> inputs{{"conditioning", conditioning},
                                                         {"valid_len", position(static_cast<double>(batch))}};
        addCacheInputs(inputs, state, layerKeys.cacheKeys.size());
        const auto output = predict(model, std::move(inputs));
        extractCacheOutputs(output, state, layerKeys, "cond_prefill");
        offset += batch;
    }
}

// The one-token counterpart of runCondPrefill, used when no prefill model is given. Capacity is
// checked on each call, so an overlong sequence fails only at the first token that no longer fits.
void PocketTtsSynthesizer::runCondStep(const MLMultiArray& token, KVCacheState& state, const ml::MLModel& model,
                                       const PocketTtsLayerKeys& layerKeys) {
    validateKVCacheCapacity(kvCachePosition(state.positions), 1);
    std::map<std::string, ml::MLFeatureValue> inputs{{"conditioning", token}};
    addCacheInputs(inputs, state, layerKeys.cacheKeys.size());
    const auto output = predict(model, std::move(inputs));
    extractCacheOutputs(output, state, layerKeys, "cond_step");
}

// Runs one generation step and advances the state by its outputs. To avoid copying large caches,
// it offers the state's own arrays as output memory whenever nobody else holds them, and reuses
// the input and output containers kept in stepBuffers.
PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(const MLMultiArray& sequence,
                                                                         const MLMultiArray& bosEmb,
                                                                         KVCacheState& state, const ml::MLModel& model,
                                                                         const PocketTtsLayerKeys& layerKeys) {
    validateKVCacheCapacity(kvCachePosition(state.positions), 1);
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        throw failed("flowlm_step layer keys missing transformer/eos outputs");
    if (!state.stepBuffers) state.stepBuffers = std::make_shared<KVCacheState::StepBuffers>();
    auto& buffers = *state.stepBuffers;
    // A cache this state alone holds is its own step's output: the model
    // writes the new row into it and copies nothing else.
    auto& backings = buffers.options.outputBackings;
    // Decides for each cache whether the model may write its output over the input. Keys are
    // matched to caches by index, so both lists must follow the same layer order.
    const auto backInPlace = [&](const std::vector<MLMultiArray>& caches, const std::vector<std::string>& keys) {
        for (std::size_t j = 0; j < caches.size() && j < keys.size(); ++j) {
            const ml::MLFeatureDescription* out = model.modelDescription().output(keys[j]);
            const auto* c = out && out->multiArrayConstraint ? &*out->multiArrayConstraint : nullptr;
            // The array must be held by this state alone, as another holder would see its contents
            // change. It must also match the declared output in type and shape, and that shape
            // must be fixed rather than flexible. If one test fails, the entry is erased and the
            // model provides its own output array.
            const bool own = caches[j].isSolelyHeld() && c && c->shapeConstraintType == ml::MLMultiArrayShapeConstraintType::unspecified &&
                             c->dataType == caches[j].dataType() && caches[j].hasShape(c->shape.data(), c->shape.size());
            if (own) backings.insert_or_assign(keys[j], caches[j]);
            else backings.erase(keys[j]);
        }
    };
    // This has to run before the inputs are filled below: an input entry is one more holder of the
    // cache, and isSolelyHeld would then be false.
    backInPlace(state.caches, layerKeys.cacheKeys);
    if (state.vCaches && layerKeys.vCacheKeys) backInPlace(*state.vCaches, *layerKeys.vCacheKeys);
    // Entries are reset to the placeholder after a step rather than removed. Those this model uses
    // were just overwritten or erased above, so a remaining placeholder belongs to keys this call
    // does not know and must not be offered as output memory.
    for (auto it = backings.begin(); it != backings.end();)  // a placeholder left by another model's keys
        it = it->second.sameArray(buffers.placeholder) ? backings.erase(it) : std::next(it);
    ml::MLDictionaryFeatureProvider& inputs = buffers.inputs;
    inputs.set("sequence", sequence);
    // A model with separate value caches gets no bos_emb input; the argument is ignored for it.
    if (!layerKeys.vCacheKeys) inputs.set("bos_emb", bosEmb);
    forEachCacheInput(state, layerKeys.cacheKeys.size(),
                      [&](const std::string& name, const MLMultiArray& a) { inputs.set(name, ml::MLFeatureValue(a)); });
    // Two result containers take turns (0, 1, 0, ...). The state's position arrays came from the
    // previous step's container and are inputs now, so this step fills the other one.
    ml::MLDictionaryFeatureProvider& output = buffers.results[buffers.next];
    buffers.next ^= 1;
    struct Release {  // between steps the buffers hold no cache, whatever happens
        KVCacheState::StepBuffers& b;
        ~Release() {
            // A reference left in these containers would keep the next step from seeing the caches
            // as solely held, and would end the in-place writing. The destructor also does this
            // when the prediction or a later check throws.
            for (auto& [name, value] : b.inputs.dictionary()) b.inputs.set(name, ml::MLFeatureValue());
            for (auto& [name, backing] : b.options.outputBackings) backing = b.placeholder;
        }
    } release{buffers};
    model.predict(inputs, buffers.options, output);
    auto transformer = outputArray(output, *layerKeys.transformerOut);
    // Too few values would be read past their end by the flow decoder's input.
    if (!transformer || transformer->count() < PocketTtsConstants::transformerDim)
        throw failed("Missing flowlm_step transformer output");
    auto eos = outputArray(output, *layerKeys.eosLogit);
    if (!eos || eos->count() < 1) throw failed("Missing flowlm_step EOS logit");
    // The logit is read and both outputs are checked before extractCacheOutputs, so a missing one
    // throws while the state still has its old position arrays.
    const float logit = static_cast<float>(eos->value(0));
    extractCacheOutputs(output, state, layerKeys, "flowlm_step");
    // The state alone keeps the caches written in place, so the next step
    // writes them in place again.
    for (const auto& [name, backing] : buffers.options.outputBackings) output.set(name, ml::MLFeatureValue());
    return {*transformer, logit};
}

// Builds the state for the voice part of the prompt. A snapshot wins over everything else and
// needs no model run; otherwise the bos_before_voice row goes first and the audio frames follow,
// through either the batched or the single-token model.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::conditionVoice(
    const PocketTtsVoiceData& voiceData, const std::optional<std::vector<float>>& bosBeforeVoice,
    const ml::MLModel& model, const PocketTtsLayerKeys& layerKeys, const ml::MLModel* prefillModel,
    const PocketTtsLayerKeys* prefillLayerKeys) {
    const int layers = static_cast<int>(layerKeys.cacheKeys.size());
    const bool split = layerKeys.vCacheKeys.has_value();
    if (voiceData.cacheSnapshot) return kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split);
    KVCacheState state = emptyKVCacheState(layers, split);
    // No frames means no voice conditioning at all: even the leading row is left out, and the
    // position stays 0.
    if (voiceData.promptLength < 1) return state;
    if (!bosBeforeVoice)
        throw failed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
            "to get constants_bin/bos_before_voice.bin (added in the Zuruduve #592 fix).");
    if (bosBeforeVoice->size() != static_cast<std::size_t>(kWidth))
        throw failed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) + " floats, expected " +
                     std::to_string(kWidth));
    // The producers of voice data guarantee the frames; a short prompt is still never read past its end.
    const std::size_t frames = static_cast<std::size_t>(
        std::min<std::int64_t>(voiceData.promptLength, static_cast<std::int64_t>(voiceData.audioPrompt.size()) / kWidth));
    if (prefillModel && prefillLayerKeys) {
        // The flat buffer holds the leading row and the complete frames that exist.
        std::vector<float> flat(*bosBeforeVoice);
        flat.insert(flat.end(), voiceData.audioPrompt.begin(),
                    voiceData.audioPrompt.begin() + static_cast<std::ptrdiff_t>(frames * kWidth));
        // The count uses promptLength, not the clamped frame number, plus one for the leading row:
        // 125 frames make 126 tokens. Frames missing from the prompt become zero rows, just as
        // createConditioningToken makes them in the loop below, so both paths end at the same
        // position.
        runCondPrefill(flat, voiceData.promptLength + 1, state, *prefillModel, *prefillLayerKeys);
        return state;
    }
    runCondStep(createConditioningToken(*bosBeforeVoice, 0, kWidth), state, model, layerKeys);
    for (std::int64_t f = 0; f < voiceData.promptLength; ++f)
        runCondStep(createConditioningToken(voiceData.audioPrompt, static_cast<std::size_t>(f * kWidth), kWidth), state,
                    model, layerKeys);
    return state;
}

// Appends the text to a state that normally already holds the voice, one position per embedding.
void PocketTtsSynthesizer::conditionText(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                                         const ml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                         const ml::MLModel* prefillModel, const PocketTtsLayerKeys* prefillLayerKeys) {
    if (textEmbeddings.empty()) return;
    if (prefillModel && prefillLayerKeys) {
        std::vector<float> flat;
        flat.reserve(textEmbeddings.size() * static_cast<std::size_t>(kWidth));
        // The flat buffer has no row marks, so the batched path depends on embeddings of exactly
        // kWidth floats; a shorter one would shift the rows after it. The single-token path pads
        // or cuts each embedding by itself.
        for (const auto& e : textEmbeddings) flat.insert(flat.end(), e.begin(), e.end());
        runCondPrefill(flat, static_cast<std::int64_t>(textEmbeddings.size()), state, *prefillModel,
                       *prefillLayerKeys);
        return;
    }
    for (const auto& e : textEmbeddings)
        runCondStep(createConditioningToken(e, 0, kWidth), state, model, layerKeys);
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
    const std::optional<std::vector<float>>& bosBeforeVoice, const ml::MLModel& model,
    const PocketTtsLayerKeys& layerKeys, const std::optional<ml::MLModel>& prefillModel,
    const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    // The batched path needs the flag, the model and its layer keys together. If one is absent,
    // both pointers stay null and voice and text go through the single-token model.
    const bool fast = useFastPrefill && prefillModel && prefillLayerKeys;
    const ml::MLModel* pm = fast ? &*prefillModel : nullptr;
    const PocketTtsLayerKeys* pk = fast ? &*prefillLayerKeys : nullptr;
    // Voice must come before text, since every call writes at the state's current position.
    // Swapping the two calls would change the order in which the model sees the prompt.
    KVCacheState state = conditionVoice(voiceData, bosBeforeVoice, model, layerKeys, pm, pk);
    conditionText(textEmbeddings, state, model, layerKeys, pm, pk);
    const std::int64_t p0 = state.positions.empty() ? 0 : positionCount(state.positions.front());
    logger().info("KV cache prefilled to position " + std::to_string(p0));
    return state;
}

}  // namespace zuruduve
