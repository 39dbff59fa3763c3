/*
 * Turns audio windows and per-speaker activity weights into speaker embeddings, using an FBANK
 * model, an embedding model that takes features plus a weight mask, and a PLDA transform. Each
 * extraction drives one Stream: intake cuts a window from the audio and queues it, a full FBANK
 * batch sends its windows through processChunk, and the masks that pass there become embeddings
 * waiting for a PLDA batch. The finish call flushes FBANK before PLDA, since the first can still
 * fill the second. The constructor settles input shapes, frame counts and the batch limit that
 * later calls depend on. The embedSpan method bypasses the Stream and embeds one time range
 * without PLDA.
 */
#include "zuruduve/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "zuruduve/Diarizer/Offline/Utils/ModelOutputReader.hpp"
#include "zuruduve/Diarizer/Offline/Utils/ProfileLog.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"
#include "zuruduve/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace zuruduve {

namespace {

using Clock = std::chrono::steady_clock;
using platform::system::formatDouble;
using platform::system::formatPrintf;

// These names must match the features the models declare. The string fbank_features appears twice
// because it is an output of the FBANK model and, separately, an input of the embedding model.
constexpr const char* kFbankInput = "audio";
constexpr const char* kFbankOutput = "fbank_features";
constexpr const char* kFbankFeature = "fbank_features";
constexpr const char* kWeightInput = "weights";
constexpr const char* kEmbeddingOutput = "embedding";

// Uses the steady clock, so a change of the system time during a run cannot produce negative or
// inflated timings.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The function-local static is built on first use and then shared by later calls.
const AppLogger& profilingLogger() {
    static const AppLogger l("OfflineEmbedding");
    return l;
}

// Joins dimensions for log text: {1, 1, 160000} reads 1×1×160000, and an empty shape gives an
// empty string.
std::string joinedShape(const std::vector<std::int64_t>& shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? "\u00d7" : "") + std::to_string(shape[i]);
    return out;
}

// Round half away from zero into a sample index; none when the value is not
// finite or does not fit.
std::optional<std::int64_t> sampleIndex(double seconds, double sampleRate) {
    const double v = std::round(seconds * sampleRate);
    // The limit of 9.0e18 lies just below the largest 64-bit signed value, about 9.22e18, so the
    // cast that follows stays in range. A NaN or infinity is rejected before it reaches the cast.
    if (!std::isfinite(v) || v < -9.0e18 || v > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Rounds and clamps to lo..hi without casting an out-of-range double. With the range 1 to 589,
// 147.25 gives 147, 0.2 gives 1 and 700 gives 589.
std::int64_t roundedIndex(double v, std::int64_t lo, std::int64_t hi) {
    const double r = std::round(v);
    // The negated comparison also catches NaN, which compares false with everything and therefore
    // ends up as lo.
    if (!(r > static_cast<double>(lo))) return lo;
    if (r >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(r);
}

// Total weight of a mask, 0 for an empty one. For weights of 0 and 1 this equals the number of
// active frames, which is why callers compare it with frame counts; fractional weights count in
// part.
float sum(std::span<const float> v) {
    float s = 0;
    for (float x : v) s += x;
    return s;
}

}  // namespace

// ---- Construction and the model contract --------------------------------------

std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const ml::MLMultiArrayConstraint* constraint,
                                                            std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Number of dimensions the constraint implies, taken from the first enumerated shape, then the
// plain shape, then the size ranges. The result can be 0 when none is given, so the constructor
// applies its own minimum rank.
std::int64_t OfflineEmbeddingExtractor::dimensionHint(const ml::MLMultiArrayConstraint& constraint) {
    if (!constraint.enumeratedShapes.empty() && !constraint.enumeratedShapes.front().empty())
        return static_cast<std::int64_t>(constraint.enumeratedShapes.front().size());
    if (!constraint.shape.empty()) return static_cast<std::int64_t>(constraint.shape.size());
    return static_cast<std::int64_t>(constraint.sizeRangeForDimension.size());
}

// Replaces each dimension below 1 so that the result can be allocated. The gap is filled from the
// same position of the fallback, or from its last entry when the fallback is shorter: {0, 0, 0}
// with fallback {2, 5} becomes {2, 5, 5}.
std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<std::int64_t>& shape,
                                                                    const std::vector<std::int64_t>& fallback) {
    std::vector<std::int64_t> out;
    if (shape.empty()) {
        for (auto v : fallback) out.push_back(std::max<std::int64_t>(1, v));
        return out;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] >= 1) {
            out.push_back(shape[i]);
            continue;
        }
        const std::int64_t f = i < fallback.size() ? fallback[i] : (fallback.empty() ? 1 : fallback.back());
        // The fallback value is clamped as well, so a zero or negative entry there cannot leak
        // into the shape.
        out.push_back(std::max<std::int64_t>(1, f));
    }
    return out;
}

// Picks one concrete shape from a constraint that may allow several. The order of preference is
// the first enumerated shape, the plain shape, the lower bound of each size range, and finally the
// fallback alone.
std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(const ml::MLMultiArrayConstraint& constraint,
                                                                    const std::vector<std::int64_t>& fallback) {
    if (!constraint.enumeratedShapes.empty() && !constraint.enumeratedShapes.front().empty())
        return sanitizedShape(constraint.enumeratedShapes.front(), fallback);
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    if (!constraint.sizeRangeForDimension.empty()) {
        std::vector<std::int64_t> out;
        for (std::size_t i = 0; i < constraint.sizeRangeForDimension.size(); ++i) {
            const std::int64_t lower = constraint.sizeRangeForDimension[i].first;
            // Unlike the plain-shape overload, positions past the end of the fallback become 1
            // here instead of repeating its last entry.
            const std::int64_t f = i < fallback.size() ? fallback[i] : 1;
            out.push_back(lower >= 1 ? lower : std::max<std::int64_t>(1, f));
        }
        return out;
    }
    return sanitizedShape(std::vector<std::int64_t>{}, fallback);
}

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(ml::MLModel fbankModel, ml::MLModel embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Logs the message and hands back the exception; the throw stays at the call site. It can use
    // logger_ because the members above are already initialized when the body runs.
    const auto fail = [this](const std::string& message) {
        logger_.error(message);
        return OfflineDiarizationError::modelNotLoaded(message);
    };
    // Must be set before the audio input is examined, as it serves both as the fallback and as the
    // upper limit for the sample count.
    windowSamples_ = config_.samplesPerWindow();

    const auto& fbank = fbankModel_.modelDescription();
    const ml::MLFeatureDescription* audio = fbank.input(kFbankInput);
    if (!audio || !audio->multiArrayConstraint)
        throw fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const auto& audioConstraint = *audio->multiArrayConstraint;
    // The smaller of the model's input length and the configured window, and at least 1. A model
    // taking 80000 samples with a window of 160000 gives 80000.
    audioSampleCount_ =
        std::max<std::int64_t>(1, std::min(resolveElementCount(&audioConstraint, windowSamples_), windowSamples_));
    // Builds a fallback of at least three dimensions, all 1 except the last, which holds the
    // sample count. It matters only where the model leaves a dimension open.
    std::vector<std::int64_t> audioFallback(static_cast<std::size_t>(std::max<std::int64_t>(3, dimensionHint(audioConstraint))), 1);
    audioFallback.back() = audioSampleCount_;
    fbankInputShape_ = sanitizedShape(audioConstraint, audioFallback);

    const ml::MLFeatureDescription* fbankOut = fbank.output(kFbankOutput);
    if (!fbankOut || fbankOut->type != ml::MLFeatureType::multiArray)
        throw fail("FBANK model missing `fbank_features` multiarray output");

    const auto& embedding = embeddingModel_.modelDescription();
    const ml::MLFeatureDescription* features = embedding.input(kFbankFeature);
    if (!features || features->type != ml::MLFeatureType::multiArray)
        throw fail("Embedding model missing `fbank_features` multiarray input");
    const ml::MLFeatureDescription* weights = embedding.input(kWeightInput);
    if (!weights || !weights->multiArrayConstraint) throw fail("Embedding model missing `weights` multiarray input");
    const auto& weightConstraint = *weights->multiArrayConstraint;
    // Number of frames the embedding model expects in its weight mask. Masks from segmentation
    // with another frame count are resampled to this length.
    weightFrameCount_ = std::max<std::int64_t>(1, resolveElementCount(&weightConstraint, defaultWeightFrames));
    // Same scheme as for the audio input, but with a minimum of two dimensions and the frame count
    // last.
    std::vector<std::int64_t> weightFallback(static_cast<std::size_t>(std::max<std::int64_t>(2, dimensionHint(weightConstraint))), 1);
    weightFallback.back() = weightFrameCount_;
    weightInputShape_ = sanitizedShape(weightConstraint, weightFallback);

    // Clamps the configured batch size to 1..32, so 0 becomes 1 and 100 becomes 32. The Stream
    // uses this limit for both its FBANK and its PLDA batches.
    modelBatchLimit_ = std::min<std::int64_t>(32, std::max<std::int64_t>(1, config_.embedding.batchSize));
    if (!embedding.output(kEmbeddingOutput)) throw fail("Embedding model missing `embedding` multiarray output");

    logger_.debug(std::string("Offline embedding configured with FBANK input ") + kFbankInput + "[" +
                  joinedShape(fbankInputShape_) + "] \u2192 " + kFbankOutput + "; embedding consumes " +
                  kFbankFeature + " + " + kWeightInput + "[" + joinedShape(weightInputShape_) +
                  "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" +
                  std::to_string(modelBatchLimit_) + ", output=" + kEmbeddingOutput);
}

// The argument order is actual count first, then expected windows; pldaBatchMismatch takes them
// the other way round.
OfflineDiarizationError OfflineEmbeddingExtractor::fbankBatchMismatch(std::size_t outputs, std::size_t windows) {
    return OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                     std::to_string(outputs) + " vs " + std::to_string(windows) + ")");
}

// The expected count comes first here, then the count received.
OfflineDiarizationError OfflineEmbeddingExtractor::pldaBatchMismatch(std::size_t expected, std::size_t got) {
    return OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                     std::to_string(expected) + ", got " + std::to_string(got) + ")");
}

// ---- Inputs and model runs ---------------------------------------------------

ml::MLMultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer, std::int64_t length) const {
    const auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::MLMultiArrayDataType::Float32);
    // The copy is bounded by the array's capacity, the model's sample count and the samples at
    // hand. A negative length counts as 0, and then chunkPointer is not read at all.
    const std::int64_t n = std::min({array.count(), audioSampleCount_, std::max<std::int64_t>(length, 0)});
    if (n > 0) std::memcpy(array.dataPointer(), chunkPointer, static_cast<std::size_t>(n) * sizeof(float));
    return array;
}

// Copies a mask that should already have weightFrameCount_ entries. A longer one is cut at that
// length, and a shorter one fills only the front of the array.
ml::MLMultiArray OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) const {
    const auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, ml::MLMultiArrayDataType::Float32);
    const std::int64_t n = std::min({array.count(), weightFrameCount_, static_cast<std::int64_t>(weights.size())});
    if (n > 0) std::memcpy(array.dataPointer(), weights.data(), static_cast<std::size_t>(n) * sizeof(float));
    return array;
}

// Runs several windows in one prediction call and returns their features in input order. A wrong
// result count or a missing output throws, so a caller can pair outputs with inputs by index.
std::vector<ml::MLMultiArray> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<ml::MLMultiArray>& audioArrays) const {
    if (audioArrays.empty()) return {};
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    providers.reserve(audioArrays.size());
    for (const auto& a : audioArrays) providers.emplace_back(std::map<std::string, ml::MLFeatureValue>{{kFbankInput, a}});
    std::vector<const ml::MLFeatureProvider*> batch;
    // The batch holds raw pointers into the providers vector, so they are taken only after the
    // last provider has been added. Growing the vector afterwards could leave them dangling.
    for (const auto& p : providers) batch.push_back(&p);
    const auto results = fbankModel_.predictions(batch);
    if (results.size() != audioArrays.size())
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.size()) +
                                                        " outputs for " + std::to_string(audioArrays.size()) +
                                                        " inputs");
    std::vector<ml::MLMultiArray> out;
    out.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto features = results[i].multiArray(kFbankOutput);
        if (!features)
            throw OfflineDiarizationError::processingFailed(std::string("FBANK model missing ") + kFbankOutput +
                                                            " output at batch index " + std::to_string(i));
        out.push_back(std::move(*features));
    }
    return out;
}

// Sends a single window through the batch path, so it gets the same checks on count and output
// name.
ml::MLMultiArray OfflineEmbeddingExtractor::runFbankModel(const ml::MLMultiArray& audioArray) const {
    auto out = runFbankBatch({audioArray});
    if (out.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return out.front();
}

// Pairs one window's features with one speaker's mask. The same features can therefore be used
// again for each speaker in the window, and only the mask changes.
std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const ml::MLMultiArray& fbankFeatures,
                                                                const ml::MLMultiArray& weightsArray) const {
    const auto result = embeddingModel_.prediction(
        ZeroCopyDiarizerFeatureProvider({{kFbankFeature, fbankFeatures}, {kWeightInput, weightsArray}}));
    auto values = readModelOutput(result, kEmbeddingOutput, 0);
    if (!values)
        throw OfflineDiarizationError::processingFailed(std::string("Embedding model missing ") + kEmbeddingOutput +
                                                        " output");
    return std::move(*values);
}

// Runs both models once on a fresh audio array and an all-zero mask, and discards the result.
// Failure here does not stop the extraction, because the real run reports its own errors.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    try {
        const auto audio = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::MLMultiArrayDataType::Float32);
        const auto features = runFbankModel(audio);
        const std::vector<float> zeros(static_cast<std::size_t>(weightFrameCount_), 0.0f);
        runEmbeddingModel(features, prepareWeightsInput(zeros));
    } catch (const CancellationError&) {
        // Cancellation has to leave this function; logged like other errors, it would let a
        // cancelled run carry on.
        throw;
    } catch (const std::exception& e) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + e.what());
    }
}

// ---- One span ----------------------------------------------------------------

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
    const double rate = static_cast<double>(config_.segmentation.sampleRate);
    const auto empty = [&] {
        return OfflineDiarizationError::processingFailed("embedSpan: empty span [" + formatDouble(startSeconds) +
                                                         "s, " + formatDouble(endSeconds) + "s)");
    };
    const auto startIndex = sampleIndex(startSeconds, rate), endIndex = sampleIndex(endSeconds, rate);
    if (!startIndex || !endIndex) throw empty();
    const std::int64_t start = std::max<std::int64_t>(0, *startIndex);
    const std::int64_t end = std::min(audioSource.sampleCount(), *endIndex);
    if (end <= start) throw empty();
    const std::int64_t length = std::min(end - start, windowSamples_);
    if (length < 1) throw empty();

    // The buffer has full window size and starts as zeros, so a short span is followed by silence.
    std::vector<float> buffer(static_cast<std::size_t>(windowSamples_), 0.0f);
    audioSource.copySamples(buffer, start, length);
    const auto features = runFbankModel(prepareFbankInput(buffer.data(), length));
    // Scales the span's share of the window to mask frames. For a window of 160000 samples, a span
    // of 40000 and 589 frames this is 147.25, so 147 frames are set to 1. The lower limit of 1
    // keeps a very short span from producing an empty mask.
    const std::int64_t active =
        roundedIndex(static_cast<double>(length) / static_cast<double>(windowSamples_) *
                         static_cast<double>(weightFrameCount_),
                     1, weightFrameCount_);
    std::vector<float> weights(static_cast<std::size_t>(weightFrameCount_), 0.0f);
    std::fill(weights.begin(), weights.begin() + active, 1.0f);
    return runEmbeddingModel(features, prepareWeightsInput(weights));
}

// ---- The streamed extraction -------------------------------------------------

struct OfflineEmbeddingExtractor::Stream {
    // Offset and frame duration are stored after intake has resolved their defaults, so
    // processChunk can use them directly for times.
    struct ChunkInfo {  // a window waiting in the FBANK batch
        std::int64_t chunkIndex;
        double chunkOffsetSeconds;
        double frameDuration;
        std::vector<std::vector<float>> speakerWeights;
    };
    // The mask is kept at segmentation resolution, before resampling, together with the embedding
    // the model computed for it.
    struct Cached {
        std::vector<float> mask;
        std::vector<float> embedding;
    };

    // Extractor and audio source are held by reference and must outlive the Stream.
    const OfflineEmbeddingExtractor& x;
    const AudioSampleSource& source;
    const OfflineDiarizerConfig::EmbeddingSkipStrategy skip;
    const bool excludeOverlap;
    const double minSegmentSeconds;
    const double windowSeconds;
    const double sampleRate;
    const std::int64_t sampleCount;
    const std::size_t batchLimit;

    std::vector<float> window;
    // Entry i here and entry i of fbankInfo describe the same window; the two are filled and
    // cleared together.
    std::vector<ml::MLMultiArray> fbankBatch;
    std::vector<ChunkInfo> fbankInfo;
    // Runs parallel to pldaPending: row i is the PLDA input for pending entry i.
    std::vector<std::vector<float>> pldaBatch;
    std::vector<TimedEmbedding> pldaPending;  // rho128 filled when the batch runs
    // Keyed by speaker index within a window and emptied after each FBANK batch.
    std::map<std::int64_t, Cached> cache;
    // Keyed by the source frame count and kept for the whole run, so the coefficients for a given
    // chunk length are computed once.
    std::map<std::int64_t, WeightInterpolation::InterpolationCoefficients> coefficients;
    std::vector<TimedEmbedding> results;

    std::int64_t windowsPrepared = 0, fbankBatches = 0, pldaBatches = 0, speakerEvaluations = 0, validEmbeddings = 0,
                 skippedEmbeddings = 0, fallbackMasks = 0, emptyMasks = 0;
    // Sums mask weights rather than frames, so the mean logged at the end can be fractional.
    double activeMass = 0;
    double fbankMs = 0, maskMs = 0, resampleMs = 0, embeddingMs = 0, pldaMs = 0;

    Stream(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& audio)
        : x(extractor),
          source(audio),
          skip(extractor.config_.embedding.skipStrategy),
          excludeOverlap(extractor.config_.embedding.excludeOverlap),
          minSegmentSeconds(extractor.config_.embedding.minSegmentDurationSeconds),
          windowSeconds(extractor.config_.segmentation.windowDurationSeconds),
          sampleRate(static_cast<double>(extractor.config_.segmentation.sampleRate)),
          sampleCount(audio.sampleCount()),
          batchLimit(static_cast<std::size_t>(extractor.modelBatchLimit_)),
          window(static_cast<std::size_t>(extractor.windowSamples_), 0.0f) {
        fbankBatch.reserve(batchLimit);
        pldaBatch.reserve(batchLimit);
    }

    bool reusing() const { return skip.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity; }

    // Validates one chunk, cuts its audio window and queues both. Model work happens here only
    // when the batch becomes full, so errors and delays from earlier windows can surface in a
    // later call.
    void intake(SegmentationChunk chunk) {
        platform::system::checkCancellation();
        const std::size_t F = chunk.speakerWeights.size();
        if (F == 0) return;
        const std::size_t S = chunk.speakerWeights.front().size();
        // The rows are later copied into one F by S matrix with a fixed row length, so a shorter
        // row would be read past its end.
        for (const auto& row : chunk.speakerWeights)
            if (row.size() != S)
                throw OfflineDiarizationError::processingFailed(
                    "Segmentation chunk " + std::to_string(chunk.chunkIndex) +
                    " has speaker weight rows of different lengths");
        // A missing or non-positive duration is derived by spreading the window evenly over the
        // rows.
        const double frameDuration =
            chunk.frameDuration > 0 ? chunk.frameDuration : windowSeconds / static_cast<double>(F);
        // Without a finite offset the chunks are taken to lie back to back: index 3 with 10-second
        // windows starts at 30 seconds.
        const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                                  ? chunk.chunkOffsetSeconds
                                  : static_cast<double>(chunk.chunkIndex) * windowSeconds;
        // Clamps the start to 0..sampleCount. A chunk that begins at or past the end of the audio
        // then has end <= start and is dropped without an error.
        const std::int64_t start = std::max<std::int64_t>(0, roundedIndex(offset * sampleRate,
                                                                          std::numeric_limits<std::int64_t>::min(),
                                                                          sampleCount));
        const std::int64_t end = std::min(sampleCount, start + x.windowSamples_);
        if (end <= start) return;
        // The window buffer is shared by successive chunks, so it is zeroed first to keep samples
        // of the previous one out of a short final window.
        std::fill(window.begin(), window.end(), 0.0f);
        source.copySamples(window, start, x.windowSamples_);
        fbankBatch.push_back(x.prepareFbankInput(window.data(), end - start));
        ++windowsPrepared;
        fbankInfo.push_back({chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights)});
        if (fbankBatch.size() >= std::min<std::size_t>(batchLimit, 32)) runFbankBatch();
    }

    // Computes features for the queued windows and processes them in arrival order. The queues are
    // cleared only after the loop, as processChunk works on references into fbankInfo.
    void runFbankBatch() {
        const auto started = Clock::now();
        const auto outputs = x.runFbankBatch(fbankBatch);
        fbankMs += millisecondsSince(started);
        ++fbankBatches;
        if (outputs.size() != fbankInfo.size()) throw fbankBatchMismatch(outputs.size(), fbankInfo.size());
        for (std::size_t i = 0; i < fbankInfo.size(); ++i) processChunk(fbankInfo[i], outputs[i]);
        // Limits reuse to windows of the same FBANK batch. The batch limit therefore affects how
        // often embeddings are reused; with a limit of 1 there is no earlier window to reuse from.
        if (reusing()) cache.clear();
        fbankBatch.clear();
        fbankInfo.clear();
    }

    // Handles one window, speaker by speaker: choose a mask, resample it, reuse or compute an
    // embedding, and queue the result for PLDA. Speakers whose masks are too weak produce no
    // entry, so a window can yield fewer results than it has speakers.
    void processChunk(const ChunkInfo& info, const ml::MLMultiArray& features) {
        const std::size_t F = info.speakerWeights.size();
        const std::size_t S = F ? info.speakerWeights.front().size() : 0;
        if (F == 0 || S == 0) return;
        speakerEvaluations += static_cast<std::int64_t>(S);
        // Frames needed to cover the minimum segment length, rounded up: 1 second at 0.25 seconds
        // per frame gives 4. The cap of 9.0e18 keeps the cast in range when the quotient is huge.
        const std::int64_t minimumActive =
            info.frameDuration > 0
                ? std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(std::min(
                                                minSegmentSeconds / info.frameDuration, 9.0e18))))
                : 1;
        // Marks frames in which at least two speakers have a weight above 0.001. Without overlap
        // exclusion, no frame is marked.
        std::vector<bool> overlap(F, false);
        if (excludeOverlap)
            for (std::size_t f = 0; f < F; ++f) {
                int active = 0;
                for (float w : info.speakerWeights[f]) active += w > 0.001f;
                overlap[f] = active >= 2;
            }

        // Row-major and transposed weight matrices from the pool.
        const auto rowMajor = x.memoryOptimizer_->getPooledBuffer(
            "offline_embedding_row_major_" + std::to_string(F) + "_" + std::to_string(S),
            {static_cast<std::int64_t>(F), static_cast<std::int64_t>(S)}, ml::MLMultiArrayDataType::Float32);
        const auto transposed = x.memoryOptimizer_->getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(S) + "_" + std::to_string(F),
            {static_cast<std::int64_t>(S), static_cast<std::int64_t>(F)}, ml::MLMultiArrayDataType::Float32);
        auto* rm = static_cast<float*>(rowMajor.dataPointer());
        auto* tr = static_cast<float*>(transposed.dataPointer());
        for (std::size_t f = 0; f < F; ++f) std::memcpy(rm + f * S, info.speakerWeights[f].data(), S * sizeof(float));
        // The transpose puts each speaker's F weights next to each other, which lets the loop
        // below view a mask as one span without gathering it from the rows.
        for (std::size_t f = 0; f < F; ++f)
            for (std::size_t j = 0; j < S; ++j) tr[j * F + f] = rm[f * S + j];

        for (std::size_t j = 0; j < S; ++j) {
            auto maskStarted = Clock::now();
            const std::span<const float> mask(tr + j * F, F);
            const float fullMass = sum(mask);
            // Written as a negation so that a NaN sum is skipped along with a silent speaker.
            if (!(fullMass > 0)) {
                ++emptyMasks;
                maskMs += millisecondsSince(maskStarted);
                continue;
            }
            // Overlap frames are zeroed in a copy, because the untouched mask may still be needed
            // as the fallback.
            std::vector<float> clean(mask.begin(), mask.end());
            if (excludeOverlap)
                for (std::size_t f = 0; f < F; ++f)
                    if (overlap[f]) clean[f] = 0;
            const float cleanMass = excludeOverlap ? sum(clean) : fullMass;
            // Drops a speaker whose remaining weight is below a fifth of the window. This is
            // tested before the fallback, so a speaker heard mostly in overlap is skipped rather
            // than rescued by the full mask.
            if (cleanMass < 0.2f * static_cast<float>(F)) {
                ++emptyMasks;
                maskMs += millisecondsSince(maskStarted);
                continue;
            }
            std::vector<float> chosen;
            float mass;
            // Uses the clean mask if it reaches the minimum, otherwise the full one with overlap
            // included. With 10 frames and a minimum of 4, a clean mass of 3 passes the limit of 2
            // above but falls back here.
            if (cleanMass >= static_cast<float>(minimumActive)) {
                chosen = std::move(clean);
                mass = cleanMass;
            } else {
                ++fallbackMasks;
                chosen.assign(mask.begin(), mask.end());
                mass = fullMass;
            }
            maskMs += millisecondsSince(maskStarted);
            if (!(mass > 0)) {
                ++emptyMasks;
                continue;
            }

            const auto resampleStarted = Clock::now();
            std::vector<float> weights;
            // Equal frame counts need no resampling. Otherwise the mask is interpolated to the
            // model's length, while chosen keeps the segmentation resolution for the cache, the
            // frame range and the result.
            if (static_cast<std::int64_t>(F) == x.weightFrameCount_) {
                weights = chosen;
            } else {
                auto it = coefficients.find(static_cast<std::int64_t>(F));
                if (it == coefficients.end())
                    it = coefficients
                             .emplace(static_cast<std::int64_t>(F),
                                      WeightInterpolation::InterpolationCoefficients(static_cast<std::int64_t>(F),
                                                                                      x.weightFrameCount_))
                             .first;
                weights = it->second.interpolate(chosen);
            }
            const float weightMass = sum(weights);
            resampleMs += millisecondsSince(resampleStarted);
            if (weights.empty() || !(weightMass > 0)) {
                ++emptyMasks;
                continue;
            }

            std::optional<std::vector<float>> embedding;
            // Compares this mask with the cached one for the same speaker index by cosine
            // similarity. For {1, 1, 0} against {1, 0, 0} it is 1 / 1.414, about 0.71, so a
            // threshold of 0.9 calls for a new embedding.
            if (reusing()) {
                if (auto c = cache.find(static_cast<std::int64_t>(j)); c != cache.end()) {
                    bool reuse;
                    const auto& cached = c->second.mask;
                    float dot = 0, na = 0, nb = 0;
                    if (cached.size() == chosen.size()) {
                        for (std::size_t f = 0; f < F; ++f) {
                            dot += chosen[f] * cached[f];
                            na += chosen[f] * chosen[f];
                            nb += cached[f] * cached[f];
                        }
                    }
                    const float norms = std::sqrt(na) * std::sqrt(nb);
                    if (cached.size() == chosen.size() && norms > 0)
                        reuse = dot / norms >= skip.threshold;
                    else
                        reuse = skip.threshold <= 0;
                    if (reuse) {
                        // The cache entry is left unchanged on reuse. Later masks are still
                        // compared with the one that produced the embedding, so small differences
                        // cannot add up from window to window.
                        embedding = c->second.embedding;
                        ++skippedEmbeddings;
                    }
                }
            }
            if (!embedding) {
                const auto started = Clock::now();
                embedding = x.runEmbeddingModel(features, x.prepareWeightsInput(weights));
                embeddingMs += millisecondsSince(started);
                // Stores copies, as both the mask and the embedding are moved into the result
                // further down.
                if (reusing()) cache[static_cast<std::int64_t>(j)] = Cached{chosen, *embedding};
            }

            // Finds the first and last frame above 0.001. Pauses in between stay inside the range,
            // and frame 0 stands in when no weight is above that level.
            std::int64_t first = -1, last = -1;
            for (std::size_t f = 0; f < F; ++f)
                if (chosen[f] > 0.001f) {
                    if (first < 0) first = static_cast<std::int64_t>(f);
                    last = static_cast<std::int64_t>(f);
                }
            if (first < 0) first = last = 0;
            ++validEmbeddings;
            activeMass += mass;
            TimedEmbedding pending;
            pending.chunkIndex = info.chunkIndex;
            pending.speakerIndex = static_cast<std::int64_t>(j);
            pending.startFrame = first;
            pending.endFrame = last;
            pending.frameWeights = std::move(chosen);
            pending.startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(first);
            // Adds 1 so that the end time is the end of the last active frame. Offset 10, frames
            // of 0.5 seconds and active frames 4 to 9 give 12 to 15 seconds.
            pending.endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(last + 1);
            // The copy for PLDA must come before the move on the next line, which empties the
            // embedding.
            pldaBatch.push_back(*embedding);
            pending.embedding256 = std::move(*embedding);
            pldaPending.push_back(std::move(pending));
            // Can trigger in the middle of a window; the remaining speakers then start a new
            // batch.
            if (pldaBatch.size() >= batchLimit) runPldaBatch();
        }
    }

    // Transforms the waiting embeddings, attaches each output to its entry by index and appends
    // the entries to results. Order is thus preserved: by chunk arrival, then by speaker index.
    void runPldaBatch() {
        const auto started = Clock::now();
        auto rho = x.pldaTransform_.transform(pldaBatch);
        pldaMs += millisecondsSince(started);
        ++pldaBatches;
        // Checked before anything is attached, since the loop indexes rho by the pending count.
        if (rho.size() != pldaPending.size()) throw pldaBatchMismatch(pldaPending.size(), rho.size());
        for (std::size_t i = 0; i < pldaPending.size(); ++i) {
            pldaPending[i].rho128 = std::move(rho[i]);
            results.push_back(std::move(pldaPending[i]));
        }
        pldaBatch.clear();
        pldaPending.clear();
    }

    // Flushes what is left, logs the statistics and gives up the results. Since they are moved
    // out, this is meant to be called once, after the last chunk.
    std::vector<TimedEmbedding> finish() {
        // FBANK has to go first: processing the last windows can add rows to pldaBatch, and these
        // would be lost if PLDA had already been flushed.
        if (!fbankBatch.empty()) runFbankBatch();
        if (!pldaBatch.empty()) runPldaBatch();
        if (validEmbeddings == 0) {
            x.logger_.debug("Embedding extractor produced no valid speaker masks");
        } else {
            x.logger_.debug("Embedding masks generated: " + std::to_string(results.size()) + " (meanActiveFrames=" +
                            formatPrintf("%.2f", activeMass / static_cast<double>(validEmbeddings)) +
                            ", fallbackMasks=" + std::to_string(fallbackMasks) +
                            ", emptyMasks=" + std::to_string(emptyMasks) + ")");
        }
        if (windowsPrepared > 0) {
            // Average per item, reported as 0 when nothing was counted, which avoids a division by
            // zero.
            const auto per = [](double total, std::int64_t count) {
                return formatPrintf("%.3f", count < 1 ? 0.0 : total / static_cast<double>(count));
            };
            std::string line = "Embedding timings: fbankTotal=" + formatPrintf("%.2f", fbankMs) +
                               "ms (perWindow=" + per(fbankMs, windowsPrepared) +
                               "ms), maskPrepTotal=" + formatPrintf("%.2f", maskMs) +
                               "ms (perEval=" + per(maskMs, speakerEvaluations) +
                               "ms), resampleTotal=" + formatPrintf("%.2f", resampleMs) +
                               "ms (perValid=" + per(resampleMs, validEmbeddings) +
                               "ms), embeddingTotal=" + formatPrintf("%.2f", embeddingMs) +
                               "ms (perValid=" + per(embeddingMs, validEmbeddings) +
                               "ms), pldaTotal=" + formatPrintf("%.2f", pldaMs) +
                               "ms (perValid=" + per(pldaMs, validEmbeddings) +
                               "ms), batches(fbank=" + std::to_string(fbankBatches) +
                               ", plda=" + std::to_string(pldaBatches) + ")";
            // Reused embeddings are counted as valid too, so the ratio shows the share of results
            // that did not need the embedding model.
            if (skippedEmbeddings > 0)
                line += ", skipped=" + std::to_string(skippedEmbeddings) + "/" + std::to_string(validEmbeddings);
            x.logger_.debug(line);
            emitProfileLog(line, profilingLogger());
        }
        return std::move(results);
    }
};

// The main loop behind the other overloads. It pulls chunks until the source returns an empty
// optional, and cancellation is checked in each intake and once more before the final flush. An
// exception ends the run without partial results.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const ChunkSource& segmentationStream) const {
    Stream stream(*this, audioSource);
    performEmbeddingWarmup();
    while (auto chunk = segmentationStream()) stream.intake(std::move(*chunk));
    platform::system::checkCancellation();
    return stream.finish();
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, platform::system::AsyncChannel<SegmentationChunk>& segmentationStream) const {
    // Adapts the channel to the pull interface; the end of the channel's values ends the
    // extraction.
    return extractEmbeddings(audioSource, ChunkSource([&segmentationStream] { return segmentationStream.next(); }));
}

// Replays a finished segmentation as a chunk stream. The lambda refers to locals of this function,
// which works because the call consumes the stream before it returns.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation) const {
    std::int64_t i = 0;
    const std::int64_t count = std::max<std::int64_t>(0, segmentation.numChunks);
    const double windowSeconds = config_.segmentation.windowDurationSeconds;
    return extractEmbeddings(audioSource, ChunkSource([&]() -> std::optional<SegmentationChunk> {
        for (; i < count; ++i) {
            const auto k = static_cast<std::size_t>(i);
            // Chunks without weight rows are passed over, but the others keep their original
            // index. If chunk 1 of 3 is empty, the results carry indices 0 and 2.
            if (k >= segmentation.speakerWeights.size() || segmentation.speakerWeights[k].empty()) continue;
            SegmentationChunk chunk{i,
                                    k < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[k]
                                                                         : static_cast<double>(i) * windowSeconds,
                                    segmentation.frameDuration,
                                    k < segmentation.logProbs.size() ? segmentation.logProbs[k]
                                                                     : std::vector<std::vector<float>>{},
                                    segmentation.speakerWeights[k]};
            // The return skips the loop's own increment, so without this line the next pull would
            // deliver the same chunk again.
            ++i;
            return chunk;
        }
        return std::nullopt;
    }));
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(std::vector<float> audio,
                                                                         const SegmentationOutput& segmentation) const {
    // The source takes over the samples and stays alive until the extraction below has returned.
    const ArrayAudioSampleSource source(std::move(audio));
    return extractEmbeddings(source, segmentation);
}

}  // namespace zuruduve
