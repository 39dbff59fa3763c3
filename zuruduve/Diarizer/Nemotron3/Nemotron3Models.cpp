/*
 * Runs one chunk through the model on input arrays and output buffers that are allocated once and
 * reused. run() copies mel frames, speaker cache and FIFO into separate inputs, while runSplit()
 * projects the chunk itself and packs the valid rows of all three into one sequence. Both check
 * the geometry first, predict through a shared retry step, then turn the outputs into dense floats
 * with floats(). Since the arrays are overwritten by each call, an output has to be copied out
 * before the next one starts.
 */
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Models.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/accel/Blas.hpp"
#include "platform/accel/Half.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/MLModelExtensions.hpp"

namespace zuruduve {
namespace {

using Clock = std::chrono::steady_clock;
using ml::MLMultiArrayDataType;

// Mel frames lie one after another, so each run of subsamplingFactor frames already forms one
// matrix row and runSplit needs no reshaping copy.
constexpr std::int64_t kStackedFeatures = 1024;  // subsamplingFactor x melFeatures
// Stays finite even when narrowed to half precision, whose lowest value is -65504.
constexpr float kMaskedBias = -30000.0f;

const AppLogger& logger() {
    static const AppLogger l("Nemotron3Models");
    return l;
}

// Restarts the clock at the instant it reads, so consecutive laps adjoin and their sum leaves no
// gap.
double lap(Clock::time_point& start) {
    const auto now = Clock::now();
    const double s = std::chrono::duration<double>(now - start).count();
    start = now;
    return s;
}

// The length inputs are Int32 arrays with one element; requireGeometry has bounded the value
// before it is narrowed here.
void setLength(const ml::MLMultiArray& array, std::int64_t value) {
    static_cast<std::int32_t*>(array.dataPointer())[0] = static_cast<std::int32_t>(value);
}

// Gives a number of values, not of frames. Both arguments must be non-negative, as the cast would
// turn a negative one into a huge size.
std::size_t frames(std::int64_t count, std::int64_t width) {
    return static_cast<std::size_t>(count) * static_cast<std::size_t>(width);
}

// The slow route for layouts that floats() cannot copy in blocks: the array's own indexing
// resolves strides and element type.
std::vector<float> elementwise(const ml::MLMultiArray& array, std::int64_t total) {
    std::vector<float> out(static_cast<std::size_t>(total));
    for (std::int64_t i = 0; i < total; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(array[i]);
    return out;
}

}  // namespace

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, ml::MLModel model, std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : config_(config),
      model_(std::move(model)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      options_(std::make_shared<ml::MLPredictionOptions>()) {
    // Has to come before the first allocation, because every shape below is computed from these
    // fields.
    config_.validate();
    const std::int64_t D = config_.preEncoderDims, N = config_.numSpeakers;
    const std::int64_t L = config_.packedFrames();
    auto& o = *memoryOptimizer_;
    chunkArray_ = o.createAlignedArray({1, config_.chunkMelFrames(), config_.melFeatures}, MLMultiArrayDataType::Float32);
    spkcacheArray_ = o.createAlignedArray({1, config_.spkcacheLen, D}, MLMultiArrayDataType::Float32);
    fifoArray_ = o.createAlignedArray({1, config_.fifoLen, D}, MLMultiArrayDataType::Float32);
    chunkLengthArray_ = o.createAlignedArray({1}, MLMultiArrayDataType::Int32);
    spkcacheLengthArray_ = o.createAlignedArray({1}, MLMultiArrayDataType::Int32);
    fifoLengthArray_ = o.createAlignedArray({1}, MLMultiArrayDataType::Int32);
    // These three stay empty for a monolithic graph, and runSplit uses that to reject a call on
    // the wrong kind of instance.
    if (config_.splitGraph) {
        packedArray_ = o.createAlignedArray({1, L, D}, MLMultiArrayDataType::Float32);
        attnBiasArray_ = ml::MLMultiArray({1, 1, 1, L}, MLMultiArrayDataType::Float32);
        outputMaskArray_ = ml::MLMultiArray({1, L, 1}, MLMultiArrayDataType::Float32);
    }
    predsBacking_ = outputBacking(model_, "speaker_preds", {1, L, N});
    hiresBacking_ = outputBacking(model_, "speaker_preds_10ms", {1, L * config_.upsampleFactor, N});
    // The options and the members refer to the same buffers, which lets outputOrBacking read a
    // member after the model has written through the options.
    options_->outputBackings = {{"speaker_preds", predsBacking_}, {"speaker_preds_10ms", hiresBacking_}};
    // A split graph receives embeddings that runSplit has already computed, so only the monolithic
    // graph needs a buffer for them.
    if (!config_.splitGraph) {
        embsBacking_ = outputBacking(model_, "chunk_pre_encode_embs", {1, config_.chunkEncFrames(), D});
        options_->outputBackings.emplace("chunk_pre_encode_embs", *embsBacking_);
    }
}

ml::MLMultiArray Nemotron3Models::outputBacking(const ml::MLModel& model, const std::string& name,
                                                const std::vector<std::int64_t>& shape) {
    return outputBacking(declaredOutputType(model, name), shape);
}

ml::MLMultiArray Nemotron3Models::outputBacking(std::optional<MLMultiArrayDataType> declaredType,
                                                const std::vector<std::int64_t>& shape) {
    return ml::MLMultiArray(shape, declaredType.value_or(MLMultiArrayDataType::Float16));
}

// The arrays were sized once from config_, so a caller's configuration must match in all five
// lengths that shape them. The state's vectors may be larger than their stated lengths but not
// smaller. Everything is checked before any array is written, so a rejected call leaves the inputs
// as they were.
void Nemotron3Models::requireGeometry(const Nemotron3Config& config, std::int64_t chunkLength,
                                      const Nemotron3StreamingState& state) const {
    if (config.chunkLen != config_.chunkLen || config.chunkLeftContext != config_.chunkLeftContext ||
        config.chunkRightContext != config_.chunkRightContext || config.fifoLen != config_.fifoLen ||
        config.spkcacheLen != config_.spkcacheLen)
        throw Nemotron3Error::invalidState("the configuration differs from the one the model was prepared for");
    if (chunkLength < 0 || chunkLength > config_.chunkMelFrames())
        throw Nemotron3Error::invalidState("chunk length " + std::to_string(chunkLength) + " outside 0..." +
                                           std::to_string(config_.chunkMelFrames()) + " mel frames");
    const std::int64_t D = config_.preEncoderDims;
    // The sign test comes first because frames() must not see a negative count.
    if (state.spkcacheLength < 0 || state.spkcacheLength > config_.spkcacheLen ||
        state.spkcache.size() < frames(state.spkcacheLength, D))
        throw Nemotron3Error::invalidState("speaker cache length " + std::to_string(state.spkcacheLength) +
                                           " does not fit the cache");
    if (state.fifoLength < 0 || state.fifoLength > config_.fifoLen || state.fifo.size() < frames(state.fifoLength, D))
        throw Nemotron3Error::invalidState("FIFO length " + std::to_string(state.fifoLength) + " does not fit the FIFO");
}

// Tries with the output buffers and, if the prediction fails, once more without them. Other kinds
// of model error, and a failure when no buffers are set, go straight to the caller, as does any
// failure of the second attempt.
ml::MLDictionaryFeatureProvider Nemotron3Models::predict(const ml::MLFeatureProvider& input) const {
    try {
        return model_.prediction(input, *options_);
    } catch (const ml::MLModelError& e) {
        // Our runtime rejects a backing of the wrong type or shape this way.
        if (e.kind() != ml::MLModelError::Kind::predictionFailed || options_->outputBackings.empty()) throw;
        logger().warning(std::string("Output backings rejected (") + e.what() + "); retrying without them");
        // The options are shared, so this lasts: later calls on this instance and its copies skip
        // the rejected attempt, and outputOrBacking no longer falls back to the buffers.
        options_->outputBackings.clear();
    }
    return model_.prediction(input, *options_);
}

// Prefers the array carried by the result and turns to the preallocated buffer only when the
// result lacks that name.
ml::MLMultiArray Nemotron3Models::outputOrBacking(const ml::MLDictionaryFeatureProvider& result,
                                                  const std::string& name,
                                                  const std::optional<ml::MLMultiArray>& backing) const {
    if (auto a = result.multiArray(name)) return *a;
    // A backing holds the output only when the model declares it and the
    // prediction was given the buffer; otherwise it holds stale values.
    if (backing && options_->outputBackings.count(name) && model_.modelDescription().output(name)) return *backing;
    throw Nemotron3Error::inferenceFailed("Missing " + name + " output");
}

Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) const {
    // Must precede the copies, which write into arrays of fixed size.
    requireGeometry(config, chunkLength, state);
    auto clock = Clock::now();
    auto& o = *memoryOptimizer_;
    o.optimizedCopy(chunk, chunkArray_, 0, true);
    o.optimizedCopy(state.spkcache, spkcacheArray_, 0, true);
    o.optimizedCopy(state.fifo, fifoArray_, 0, true);
    setLength(chunkLengthArray_, chunkLength);
    setLength(spkcacheLengthArray_, state.spkcacheLength);
    setLength(fifoLengthArray_, state.fifoLength);
    const ml::MLDictionaryFeatureProvider input({
        {"chunk", chunkArray_},
        {"chunk_lengths", chunkLengthArray_},
        {"spkcache", spkcacheArray_},
        {"spkcache_lengths", spkcacheLengthArray_},
        {"fifo", fifoArray_},
        {"fifo_lengths", fifoLengthArray_},
    });
    Output out;
    out.inputPrepSeconds = lap(clock);
    const auto result = predict(input);
    out.predictSeconds = lap(clock);
    const auto preds = outputOrBacking(result, "speaker_preds", predsBacking_);
    const auto hires = outputOrBacking(result, "speaker_preds_10ms", hiresBacking_);
    const auto embs = outputOrBacking(result, "chunk_pre_encode_embs", embsBacking_);
    out.predictions = floats(preds);
    out.highResPredictions = floats(hires);
    out.chunkEmbeddings = floats(embs);
    // Rounds up, so a partly filled last encoder frame still counts: with a factor of 8, 96 mel
    // frames give 12 and 97 give 13, while 0 stays 0.
    out.chunkLength = (chunkLength + config_.subsamplingFactor - 1) / config_.subsamplingFactor;
    out.readbackSeconds = lap(clock);
    return out;
}

// Does the pre-encoder step on the CPU, then gives the graph one gapless sequence of cache, FIFO
// and chunk rows. Because the rows are packed by valid length and not by capacity, the chunk's
// rows start at S + F, which changes from call to call while the cache and FIFO fill.
Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) const {
    if (!packedArray_ || !attnBiasArray_ || !outputMaskArray_ || !preEncodeProjection_)
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    requireGeometry(config, chunkLength, state);
    const std::int64_t E = config_.chunkEncFrames(), D = config_.preEncoderDims;
    // The full window is required even when chunkLength is shorter, because the projection below
    // multiplies all E rows.
    if (chunk.size() < frames(E, kStackedFeatures))
        throw Nemotron3Error::invalidState("split chunk holds " + std::to_string(chunk.size()) + " values, expected " +
                                           std::to_string(frames(E, kStackedFeatures)));
    if (preEncodeProjection_->size() < frames(kStackedFeatures, D))
        throw Nemotron3Error::invalidState("the pre-encoder projection is too small");
    auto clock = Clock::now();

    Output out;
    out.chunkEmbeddings.assign(frames(E, D), 0.0f);
    // An E x 1024 matrix times a 1024 x D matrix gives E x D. Rows past the valid ones are
    // projected too and stay in chunkEmbeddings, but only the first V are packed.
    platform::accel::sgemm(platform::accel::Transpose::no, platform::accel::Transpose::no, static_cast<std::size_t>(E),
                           static_cast<std::size_t>(D), kStackedFeatures, 1.0f, chunk.data(), kStackedFeatures,
                           preEncodeProjection_->data(), static_cast<std::size_t>(D), 0.0f,
                           out.chunkEmbeddings.data(), static_cast<std::size_t>(D));
    const std::int64_t V = (chunkLength + config_.subsamplingFactor - 1) / config_.subsamplingFactor;
    const std::int64_t S = state.spkcacheLength, F = state.fifoLength, L = config_.packedFrames();

    float* packed = static_cast<float*>(packedArray_->dataPointer());
    // With S = 3, F = 2, V = 4 and L = 12, the cache fills rows 0-2, the FIFO 3-4 and the chunk
    // 5-8; n is 9 and rows 9-11 are zeroed.
    std::copy_n(state.spkcache.data(), frames(S, D), packed);
    std::copy_n(state.fifo.data(), frames(F, D), packed + frames(S, D));
    std::copy_n(out.chunkEmbeddings.data(), frames(V, D), packed + frames(S + F, D));
    const std::int64_t n = S + F + V;
    // The array is reused, so without this the tail would hold rows of an earlier, longer
    // sequence. n must not exceed L, since the size is computed unsigned.
    std::memset(packed + frames(n, D), 0, frames(L - n, D) * sizeof(float));
    float* bias = static_cast<float*>(attnBiasArray_->dataPointer());
    float* mask = static_cast<float*>(outputMaskArray_->dataPointer());
    // Valid rows get a bias of 0 and a mask of 1, the tail kMaskedBias and 0. Both arrays are
    // rewritten in full because n can differ on each call.
    std::fill(bias, bias + n, 0.0f);
    std::fill(bias + n, bias + L, kMaskedBias);
    std::fill(mask, mask + n, 1.0f);
    std::fill(mask + n, mask + L, 0.0f);

    const ml::MLDictionaryFeatureProvider input({
        {"packed", *packedArray_},
        {"attn_bias", *attnBiasArray_},
        {"output_mask", *outputMaskArray_},
    });
    out.inputPrepSeconds = lap(clock);
    const auto result = predict(input);
    out.predictSeconds = lap(clock);
    out.predictions = floats(outputOrBacking(result, "speaker_preds", predsBacking_));
    out.highResPredictions = floats(outputOrBacking(result, "speaker_preds_10ms", hiresBacking_));
    out.chunkLength = V;
    out.readbackSeconds = lap(clock);
    return out;
}

// Copies whole rows when the memory layout allows it and falls back to elementwise() otherwise.
// The result has no padding, whatever strides the array has; an empty array gives an empty vector.
std::vector<float> Nemotron3Models::floats(const ml::MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::int64_t total = array.count();
    if (total <= 0) return {};
    // Values of one row must be adjacent in memory for a block copy.
    if (strides.empty() || strides.back() != 1) return elementwise(array, total);

    const std::size_t rank = shape.size();
    std::int64_t rows = 1, columns = total, rowStride = total;
    bool block = false;
    // With only leading dimensions of 1, the array is a plain matrix whose rows may be padded.
    // Shape {1, 3, 4} with a row stride of 16 gives 3 rows of 4 columns, read from offsets 0, 16
    // and 32.
    if (rank >= 2 && std::all_of(shape.begin(), shape.end() - 2, [](std::int64_t d) { return d == 1; })) {
        rows = shape[rank - 2];
        columns = shape[rank - 1];
        rowStride = strides[rank - 2];
        block = rowStride >= 0;
    } else {
        // Any other shape counts as a single row of all values, which holds only if its strides
        // are dense.
        block = strides == ml::MLMultiArray::denseStrides(shape);
    }
    const auto type = array.dataType();
    const std::size_t elementSize = type == MLMultiArrayDataType::Float16 ? 2 : 4;
    // Counts the padding between rows but not after the last: 4 + 16 * 2 = 36 values for the 3 x 4
    // example. The check below keeps the block copy within the array's bytes.
    const std::int64_t spanned = columns + rowStride * (rows - 1);
    if (!block || (type != MLMultiArrayDataType::Float16 && type != MLMultiArrayDataType::Float32) ||
        static_cast<std::size_t>(spanned) > array.byteCount() / elementSize)
        return elementwise(array, total);

    std::vector<float> out(static_cast<std::size_t>(total));
    const float* source = static_cast<const float*>(array.dataPointer());
    std::vector<float> widened;
    // The padding is widened along with the values, so the same row stride fits the converted
    // copy.
    if (type == MLMultiArrayDataType::Float16) {
        widened.resize(static_cast<std::size_t>(spanned));
        platform::accel::halfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()), widened.data(),
                                     widened.size());
        source = widened.data();
    }
    // Rows without padding between them can be copied in one go.
    if (rows == 1 || rowStride == columns) {
        std::copy_n(source, out.size(), out.data());
    } else {
        for (std::int64_t r = 0; r < rows; ++r)
            std::copy_n(source + r * rowStride, static_cast<std::size_t>(columns),
                        out.data() + static_cast<std::size_t>(r * columns));
    }
    return out;
}

}  // namespace zuruduve
