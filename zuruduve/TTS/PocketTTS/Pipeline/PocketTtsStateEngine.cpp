/*
 * Runs the prefill and generate models against one shared model state that holds Float16 key and
 * value buffers per layer, and tracks the cache position beside it. A caller first loads the state
 * with reset() or resetToZero(), appends conditioning with prefill(), then calls generateFrame()
 * once per frame. Snapshots, captured from the state or converted from a stored voice, are dense
 * full-size copies that reset() can load repeatedly. The mutex covers single calls, not a sequence
 * of them, so callers that share an engine must order their calls themselves.
 */
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include <algorithm>
#include <cstring>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace zuruduve {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using StateError = PocketTtsStateEngine::StateError;

StateError StateError::stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual) {
    // The text is built first, because name is moved into the error on the next line.
    std::string text = "stateBufferMismatch(" + name + ", expected " + std::to_string(expected) + ", actual " +
                       std::to_string(actual) + ")";
    return StateError(Kind::stateBufferMismatch, std::move(name), expected, actual, std::move(text));
}

StateError StateError::unsupportedStateLayout(std::string name) {
    std::string text = "unsupportedStateLayout(" + name + ")";
    // The two counts are zero because this kind of error has no sizes to report.
    return StateError(Kind::unsupportedStateLayout, std::move(name), 0, 0, std::move(text));
}

StateError StateError::missingOutput(std::string name) {
    std::string text = "missingOutput(" + name + ")";
    return StateError(Kind::missingOutput, std::move(name), 0, 0, std::move(text));
}

namespace {

// These names address the state buffers, so they must match the names the models declare, counted
// from layer 0.
std::string kName(int i) { return "k_cache" + std::to_string(i); }
std::string vName(int i) { return "v_cache" + std::to_string(i); }

// Must run before a buffer is treated as 16-bit values: the copies below cast the raw pointer
// without checking the type again.
void validateBuffer(const MLMultiArray& array, const std::string& name, std::size_t expectedCount) {
    if (array.dataType() != MLMultiArrayDataType::Float16) throw StateError::unsupportedStateLayout(name);
    // The error reports the model's own buffer size as expected and the caller's count as actual.
    if (static_cast<std::size_t>(array.count()) != expectedCount)
        throw StateError::stateBufferMismatch(name, array.count(), static_cast<std::int64_t>(expectedCount));
}

// Offsets of a rank-4 strided buffer in row-major order, checked against its storage.
template <class Visit>
void forEachStrided(const MLMultiArray& array, const std::string& name, Visit&& visit) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (shape.size() != 4 || strides.size() != 4) throw StateError::unsupportedStateLayout(name);
    // Finds the largest offset the loops will reach. Shape {2,1,4,8} with strides {64,32,8,1}
    // gives 64 + 0 + 24 + 7 = 95, so the storage must hold at least 96 values.
    std::int64_t last = 0;
    for (int k = 0; k < 4; ++k) {
        // A negative stride would reach in front of the data pointer, which the upper-bound check
        // below cannot detect.
        if (strides[static_cast<std::size_t>(k)] < 0) throw StateError::unsupportedStateLayout(name);
        if (shape[static_cast<std::size_t>(k)] > 0)
            last += (shape[static_cast<std::size_t>(k)] - 1) * strides[static_cast<std::size_t>(k)];
    }
    // Dividing by 2 turns bytes into Float16 values. An empty array skips the test, since nothing
    // will be visited.
    if (array.count() > 0 && static_cast<std::uint64_t>(last) >= array.byteCount() / 2)
        throw StateError::unsupportedStateLayout(name);
    // The visitor gets the dense index and the storage offset. In the example above, element
    // (1,0,2,3) has dense index 51 but offset 83.
    std::size_t i = 0;
    for (std::int64_t a = 0; a < shape[0]; ++a)
        for (std::int64_t b = 0; b < shape[1]; ++b)
            for (std::int64_t c = 0; c < shape[2]; ++c)
                for (std::int64_t d = 0; d < shape[3]; ++d)
                    visit(i++, a * strides[0] + b * strides[1] + c * strides[2] + d * strides[3]);
}

// The first `count` values as floats: float16 element by element, anything else as 32-bit floats.
std::vector<float> readFloats(const MLMultiArray& array, std::size_t count, const char* name) {
    auto values = PocketTtsSynthesizer::readFloatArray(array, count);
    if (!values)
        throw PocketTTSError::processingFailed(std::string("PocketTTS state model output ") + name + " has " +
                                               std::to_string(array.count()) + " values, expected " +
                                               std::to_string(count));
    return std::move(*values);
}

}  // namespace

// mlState_ is created from models_, so models_ must be declared before it in the class. The
// prefill model is later run on this same state, which is how its results reach the generate
// model.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), mlState_(models_.generate.newState()), layers_(layers) {}

float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Walks from the last dimension, expecting each stride to equal the product of the sizes to its
// right. Shape {2,1,4,8} needs {32,32,8,1}; a first stride of 64 means padding and returns false.
bool PocketTtsStateEngine::isContiguous(const std::vector<std::int64_t>& shape,
                                        const std::vector<std::int64_t>& strides) {
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (strides[k] != expected) return false;
        expected *= shape[k];
    }
    return true;
}

// Copies a dense array into the named buffer, in one block when the layout allows and otherwise
// element by element. The count must equal the whole buffer; partial writes are rejected.
void PocketTtsStateEngine::writeStateBuffer(const std::uint16_t* values, std::size_t count,
                                            const std::string& name) const {
    mlState_.withMultiArray(name, [&](const MLMultiArray& buffer) {
        validateBuffer(buffer, name, count);
        auto* dst = static_cast<std::uint16_t*>(buffer.dataPointer());
        if (isContiguous(buffer.shape(), buffer.strides())) {
            if (count) std::memcpy(dst, values, count * sizeof(std::uint16_t));
            return;
        }
        forEachStrided(buffer, name, [&](std::size_t i, std::int64_t offset) { dst[offset] = values[i]; });
    });
}

// The inverse of writeStateBuffer(): padding is dropped, so the result is dense and can be written
// back whatever the strides are.
std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) const {
    std::vector<std::uint16_t> out;
    mlState_.withMultiArray(name, [&](const MLMultiArray& buffer) {
        // Passes the buffer's own count, so only the type check can fail here.
        validateBuffer(buffer, name, static_cast<std::size_t>(buffer.count()));
        out.resize(static_cast<std::size_t>(buffer.count()));
        const auto* src = static_cast<const std::uint16_t*>(buffer.dataPointer());
        if (isContiguous(buffer.shape(), buffer.strides())) {
            if (!out.empty()) std::memcpy(out.data(), src, out.size() * sizeof(std::uint16_t));
            return;
        }
        forEachStrided(buffer, name, [&](std::size_t i, std::int64_t offset) { out[i] = src[offset]; });
    });
    return out;
}

void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // Built once and shared by all engines. Its size must equal each buffer's value count, or the
    // write throws.
    static const std::vector<std::uint16_t> zeros(bufferValues, 0);
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros.data(), zeros.size(), kName(i));
        writeStateBuffer(zeros.data(), zeros.size(), vName(i));
    }
    // Set after the buffers, so a write that throws leaves the old position in place.
    position_ = 0;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    const auto layers = static_cast<std::size_t>(layers_);
    // Both counts are checked before the first write, so a short snapshot changes nothing. The
    // error names the first missing layer: 4 buffers for 6 layers reports k_cache4. Surplus
    // buffers are ignored.
    if (snapshot.kBuffers.size() < layers)
        throw StateError::stateBufferMismatch(kName(static_cast<int>(snapshot.kBuffers.size())), layers_,
                                              static_cast<std::int64_t>(snapshot.kBuffers.size()));
    if (snapshot.vBuffers.size() < layers)
        throw StateError::stateBufferMismatch(vName(static_cast<int>(snapshot.vBuffers.size())), layers_,
                                              static_cast<std::int64_t>(snapshot.vBuffers.size()));
    for (int i = 0; i < layers_; ++i) {
        const auto& k = snapshot.kBuffers[static_cast<std::size_t>(i)];
        const auto& v = snapshot.vBuffers[static_cast<std::size_t>(i)];
        writeStateBuffer(k.data(), k.size(), kName(i));
        writeStateBuffer(v.data(), v.size(), vName(i));
    }
    // Buffers and position belong together: the next model call continues from this position in
    // the contents just written.
    position_ = snapshot.position;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() const {
    // Holding the lock over all layers keeps buffers and position from the same moment.
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    for (int i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(kName(i)));
        snapshot.vBuffers.push_back(readStateBuffer(vName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

// Wraps the float position in a one-element array so that it goes through the same conversion as
// positions coming from a model. Takes no lock; both callers already hold it.
std::int64_t PocketTtsStateEngine::positionCount() const {
    MLMultiArray p({1}, MLMultiArrayDataType::Float32);
    p.setValue(0, position_);
    return PocketTtsSynthesizer::positionCount(p);
}

// Appends tokenCount positions in fixed-size windows, because the model input has a fixed shape.
// If the window were 16, 40 tokens would run as 16, 16 and 8.
void PocketTtsStateEngine::prefill(const std::vector<float>& flatConditioning, std::int64_t tokenCount) {
    std::lock_guard lock(mutex_);
    if (tokenCount < 1) return;
    // Checks the whole request before the first window, so input that does not fit fails without
    // touching the state.
    PocketTtsSynthesizer::validateKVCacheCapacity(positionCount(), tokenCount);
    MLMultiArray conditioning({1, static_cast<std::int64_t>(prefillWindow), static_cast<std::int64_t>(positionWidth)},
                              MLMultiArrayDataType::Float32);
    auto* dst = static_cast<float*>(conditioning.dataPointer());
    MLMultiArray validLen({1}, MLMultiArrayDataType::Float32);
    MLMultiArray positionIn({1}, MLMultiArrayDataType::Float32);
    std::int64_t done = 0;
    while (done < tokenCount) {
        const std::int64_t w = std::min<std::int64_t>(tokenCount - done, static_cast<std::int64_t>(prefillWindow));
        // The array is reused for every window, so a shorter last window would otherwise keep rows
        // of the previous one.
        std::fill(dst, dst + prefillWindow * positionWidth, 0.0f);
        const std::size_t start = static_cast<std::size_t>(done) * positionWidth;
        // Conditioning shorter than tokenCount rows is allowed: the missing values stay zero, yet
        // those positions still count as tokens.
        if (start < flatConditioning.size()) {
            const std::size_t n =
                std::min(flatConditioning.size() - start, static_cast<std::size_t>(w) * positionWidth);
            std::memcpy(dst, flatConditioning.data() + start, n * sizeof(float));
        }
        // Tells the model how many leading rows are real; the rest of the window is padding.
        validLen.setValue(0, static_cast<double>(w));
        positionIn.setValue(0, position_);
        const auto out = models_.prefill.prediction(
            ml::MLDictionaryFeatureProvider(
                {{"conditioning", conditioning}, {"valid_len", validLen}, {"position", positionIn}}),
            mlState_);
        // The position reported by the model wins. Without that output, the position advances by
        // the window's token count.
        if (const auto next = out.multiArray("new_position")) {
            // A hostile value fails here like a bad cache position would.
            position_ = static_cast<float>(PocketTtsSynthesizer::positionCount(*next));
        } else {
            position_ += static_cast<float>(w);
        }
        done += w;
    }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(const std::vector<float>& sequence,
                                                                 const std::vector<float>& noise) {
    std::lock_guard lock(mutex_);
    constexpr std::size_t L = PocketTtsConstants::latentDim;
    // Each frame takes one cache position, so a full cache is refused before the model runs.
    PocketTtsSynthesizer::validateKVCacheCapacity(positionCount(), 1);
    MLMultiArray seq({1, 1, static_cast<std::int64_t>(L)}, MLMultiArrayDataType::Float32);
    MLMultiArray init({1, static_cast<std::int64_t>(L)}, MLMultiArrayDataType::Float32);
    std::fill_n(static_cast<float*>(seq.dataPointer()), L, 0.0f);
    std::fill_n(static_cast<float*>(init.dataPointer()), L, 0.0f);
    // Inputs longer than latentDim are cut and shorter ones keep the zero fill, so the model gets
    // a full-size input either way.
    seq.setFloats(sequence.data(), std::min(sequence.size(), L));
    init.setFloats(noise.data(), std::min(noise.size(), L));
    MLMultiArray positionIn({1}, MLMultiArrayDataType::Float32);
    positionIn.setValue(0, position_);
    const auto out = models_.generate.prediction(
        ml::MLDictionaryFeatureProvider({{"sequence", seq}, {"latent_init", init}, {"position", positionIn}}),
        mlState_);
    const auto latent = out.multiArray("latent_final");
    if (!latent) throw StateError::missingOutput("latent_final");
    const auto eos = out.multiArray("is_eos");
    if (!eos) throw StateError::missingOutput("is_eos");
    // Advances only once both outputs are known to be present; a missing output throws with the
    // position unchanged.
    position_ += 1;
    Frame frame;
    frame.latent = readFloats(*latent, L, "latent_final");
    // Returned as the raw score; comparing it with a threshold is left to the caller.
    frame.eosLogit = readFloats(*eos, 1, "is_eos")[0];
    return frame;
}

// Converts a stored voice cache into the form reset() loads. Layer count, sequence length and each
// layer's size are checked before data is converted, since the conversion works on raw pointers.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                      int layers) {
    if (snapshot.layers.size() != static_cast<std::size_t>(layers))
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const std::int64_t S = snapshot.cacheSeqLen;
    if (S < 0 || S > static_cast<std::int64_t>(positions))
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(S) + " exceeds capacity " +
                                               std::to_string(positions));
    // Each layer stores all keys followed by all values, and half is the length of one part. For a
    // length of 2, keys fill the first 2 * positionWidth floats and values the next 2 *
    // positionWidth.
    const std::size_t half = static_cast<std::size_t>(S) * positionWidth;
    Fp16Snapshot out;
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& cache = snapshot.layers[i].cache;
        if (cache.size() != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(cache.size()) + " floats, expected " +
                                                   std::to_string(2 * half));
        // Allocated at full buffer size because writeStateBuffer() accepts nothing smaller;
        // positions after the voice stay zero.
        std::vector<std::uint16_t> k(bufferValues, 0), v(bufferValues, 0);
        platform::accel::floatToHalf(cache.data(), k.data(), half);
        platform::accel::floatToHalf(cache.data() + half, v.data(), half);
        out.kBuffers.push_back(std::move(k));
        out.vBuffers.push_back(std::move(v));
    }
    // The position comes from the first layer's offset, not from cacheSeqLen. A snapshot without
    // layers starts at 0.
    out.position = snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers.front().offset);
    return out;
}

}  // namespace zuruduve
