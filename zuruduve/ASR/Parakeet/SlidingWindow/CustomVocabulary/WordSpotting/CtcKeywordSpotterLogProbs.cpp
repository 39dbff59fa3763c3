// The CTC model runs of the keyword spotter: one 15-s window through the mel
// front end and the encoder, and longer audio in overlapping windows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/accel/Half.hpp"
#include "platform/system/CancellationToken.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"
#include "zuruduve/Shared/StringUtils.hpp"

namespace zuruduve {

namespace {

ml::MLMultiArray int32Scalar(int value) {
    ml::MLMultiArray a({1}, ml::MLMultiArrayDataType::Int32);
    *static_cast<std::int32_t*>(a.dataPointer()) = value;
    return a;
}


}  // namespace

// The array spans maxModelSamples_ however short the input is, and input beyond that is cut off.
// The returned int is the number of samples copied, which later tells real audio from the rest of
// the window.
std::pair<ml::MLMultiArray, int> CtcKeywordSpotter::prepareAudioArray(const float* samples, std::size_t count) const {
    const auto* input = models_.melSpectrogram.modelDescription().input("audio");
    // Shape and element type follow the model's own description of "audio". A model that gives no
    // constraint gets a one-dimensional Float32 array.
    const bool twoDimensional = input && input->multiArrayConstraint && input->multiArrayConstraint->shape.size() == 2;
    const bool half = input && input->multiArrayConstraint &&
                      input->multiArrayConstraint->dataType == ml::MLMultiArrayDataType::Float16;
    const std::int64_t window = maxModelSamples_;
    std::vector<std::int64_t> shape = twoDimensional ? std::vector<std::int64_t>{1, window}
                                                     : std::vector<std::int64_t>{window};
    ml::MLMultiArray array(shape, half ? ml::MLMultiArrayDataType::Float16 : ml::MLMultiArrayDataType::Float32);
    const std::size_t n = std::min(count, static_cast<std::size_t>(window));
    if (half) platform::accel::floatToHalf(samples, static_cast<std::uint16_t*>(array.dataPointer()), n);
    else if (n > 0) std::memcpy(array.dataPointer(), samples, n * sizeof(float));
    return {array, static_cast<int>(n)};
}

ml::MLDictionaryFeatureProvider CtcKeywordSpotter::makeAudioFeatureProvider(const ml::MLMultiArray& array,
                                                                            int length) const {
    return ml::MLDictionaryFeatureProvider({{"audio", array}, {"audio_length", int32Scalar(length)}});
}

// Rejects a missing or non-positive mel length before the encoder is run.
ml::MLDictionaryFeatureProvider CtcKeywordSpotter::makeEncoderInput(const ml::MLMultiArray& melFeatures,
                                                                    std::optional<int> melLength) const {
    if (!melLength || *melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    ml::MLDictionaryFeatureProvider provider(
        {{"melspectrogram_features", melFeatures}, {"mel_length", int32Scalar(*melLength)}});
    try {
        // Allocation, conversion and set all sit inside the try, so a failure in any of them
        // leaves the provider with its two main inputs intact.
        ml::MLMultiArray one({1, 1, 1, 1}, ml::MLMultiArrayDataType::Float16);
        *static_cast<std::uint16_t*>(one.dataPointer()) = platform::accel::floatToHalf(1.0f);
        provider.set("input_1", one);
    } catch (const std::exception&) {
        // The encoders that take it accept the default as well.
    }
    return provider;
}

// Reads the head as T frames of V classes and turns each frame into log probabilities. Rank 3 is
// taken as [batch, T, V] and rank 4 as [batch, V, 1, T], and only the first batch entry is read.
// Any other rank throws.
CtcLogProbMatrix CtcKeywordSpotter::makeLogProbs(const ml::MLMultiArray& output, float temperature,
                                                 float blankBias) const {
    const auto& shape = output.shape();
    const auto& strides = output.strides();
    std::int64_t T = 0, V = 0, frameStride = 0, tokenStride = 0;
    if (shape.size() == 3) {
        T = shape[1];
        V = shape[2];
        frameStride = strides[1];
        tokenStride = strides[2];
    } else if (shape.size() == 4) {
        V = shape[1];
        T = shape[3];
        frameStride = strides[3];
        tokenStride = strides[1];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + StringUtils::formatIntegerList(shape));
    }
    CtcLogProbMatrix matrix;
    // An empty head (no batch, say) has no frames whatever T and V claim.
    if (T < 1 || V < 1 || output.count() == 0) return matrix;
    matrix.reserve(static_cast<std::size_t>(T));
    const auto type = output.dataType();
    const void* base = output.dataPointer();
    std::vector<float> row(static_cast<std::size_t>(V));
    for (std::int64_t t = 0; t < T; ++t) {
        const std::int64_t rowOffset = t * frameStride;
        for (std::int64_t v = 0; v < V; ++v) {
            // The strides count elements, not bytes, since the result indexes a typed pointer.
            // With frameStride 1 and tokenStride 8, frame 2 and class 3 are at 2 * 1 + 3 * 8 = 26.
            const std::int64_t at = rowOffset + v * tokenStride;
            float value;
            switch (type) {
                case ml::MLMultiArrayDataType::Float32: value = static_cast<const float*>(base)[at]; break;
                case ml::MLMultiArrayDataType::Float16:
                    value = platform::accel::halfToFloat(static_cast<const std::uint16_t*>(base)[at]);
                    break;
                case ml::MLMultiArrayDataType::Float64:
                    value = static_cast<float>(static_cast<const double*>(base)[at]);
                    break;
                default: value = static_cast<float>(static_cast<const std::int32_t*>(base)[at]); break;
            }
            row[static_cast<std::size_t>(v)] = value;
        }
        std::vector<float> frame = logSoftmax(row, temperature);
        // The bias comes off after the softmax, so a positive one makes blank less likely without
        // raising the other classes, and the row no longer sums to one. A blank id outside the row
        // leaves it unchanged.
        if (blankBias != 0 && blankId_ >= 0 && blankId_ < V) frame[static_cast<std::size_t>(blankId_)] -= blankBias;
        matrix.push_back(std::move(frame));
    }
    return matrix;
}

// Drops the frames that lie past the real audio, since the model runs on a full window even for a
// short clip. With a window of 1000 samples and 10 frames, a frame covers 100 samples, so 250
// samples keep ceil(2.5) = 3 frames.
CtcLogProbMatrix CtcKeywordSpotter::trimLogProbs(CtcLogProbMatrix logProbs, int audioSampleCount) const {
    const std::size_t T = logProbs.size();
    // The test for T == 0 also protects the division below.
    if (T == 0 || audioSampleCount >= maxModelSamples_) return logProbs;
    const double samplesPerFrame = static_cast<double>(maxModelSamples_) / static_cast<double>(T);
    const double valid = std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame);
    const std::size_t validFrames = valid <= 0 ? 0 : static_cast<std::size_t>(valid);
    // At least one frame stays, even for zero samples, and never more than the model produced.
    logProbs.resize(std::max<std::size_t>(1, std::min(T, validFrames)));
    return logProbs;
}

// Handles one window: mel front end, encoder, log probabilities, then trimming to the n samples
// used. Samples past the window are ignored here, so longer audio has to come through
// computeLogProbsChunked.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(const float* samples,
                                                                               std::size_t count) const {
    auto [audio, n] = prepareAudioArray(samples, count);
    const auto melOut = models_.melSpectrogram.prediction(makeAudioFeatureProvider(audio, n));
    const auto features = melOut.multiArray("melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    std::optional<int> melLength;
    // A rank-4 mel output gives its length by its third axis, and a mel_length output is then not
    // consulted. For other ranks that output comes first and the last axis is the fallback.
    if (features->shape().size() == 4) {
        melLength = static_cast<int>(features->shape()[2]);
    } else if (const auto lengthArray = melOut.multiArray("mel_length"); lengthArray && lengthArray->count() > 0) {
        melLength = checkedInt32Output(lengthArray->value(0));
        // A mel_length that is present but unusable stops the run instead of falling back to the
        // shape.
        if (!melLength) throw ASRError::processingFailed("Invalid mel_length from CTC MelSpectrogram model");
    } else if (!features->shape().empty()) {
        melLength = static_cast<int>(features->shape().back());
    }

    const auto encoderOut = models_.encoder.prediction(makeEncoderInput(*features, melLength));
    // The raw output is preferred when the encoder offers both; makeLogProbs applies the softmax
    // to either one.
    auto head = encoderOut.multiArray("ctc_head_raw_output");
    if (!head) head = encoderOut.multiArray("ctc_head_output");
    if (!head)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

    CtcLogProbResult result;
    result.logProbs = trimLogProbs(makeLogProbs(*head, temperature_, blankBias_), n);
    const std::size_t K = result.logProbs.size();
    // An average over the kept frames, so it depends on the trimming. In the example of 250
    // samples in 3 frames it is about 83.3 samples a frame, not 100.
    result.frameDuration = K == 0 ? 0.0 : (static_cast<double>(n) / static_cast<double>(K)) / sampleRate_;
    result.totalFrames = static_cast<int>(K);
    result.audioSamplesUsed = n;
    return result;
}

// Half-open [start, end) ranges in which neighbours share `overlap` samples. Length 25, chunk 10
// and overlap 2 give a stride of 8 and the ranges (0, 10), (8, 18) and (16, 25). Length 0 still
// gives the single range (0, 0).
std::vector<std::pair<std::size_t, std::size_t>> CtcKeywordSpotter::chunkRanges(std::size_t length,
                                                                                std::size_t chunk,
                                                                                std::size_t overlap) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    if (chunk <= overlap) return ranges;  // the stride must be positive
    const std::size_t stride = chunk - overlap;
    std::size_t start = 0;
    while (true) {
        ranges.emplace_back(start, std::min(start + chunk, length));
        if (start + chunk >= length) break;
        start += stride;
        if (start >= length) break;
    }
    return ranges;
}

// Averages two frames as probabilities while staying in the log domain: ln 0.2 and ln 0.6 give ln
// 0.4. If either frame is empty, p is returned; otherwise the result has the shorter length.
std::vector<float> CtcKeywordSpotter::averageFrames(const std::vector<float>& p, const std::vector<float>& q) {
    if (p.empty() || q.empty()) return p;
    constexpr float negInf = -std::numeric_limits<float>::infinity();
    static const float ln2 = std::log(2.0f);
    const std::size_t n = std::min(p.size(), q.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float m = std::max(p[i], q[i]);
        // Taking the maximum out makes one exponent 0, so the sum cannot underflow to zero. When
        // both values are minus infinity the subtraction would give NaN, hence the separate case.
        out[i] = m == negInf ? negInf : m + std::log(std::exp(p[i] - m) + std::exp(q[i] - m)) - ln2;
    }
    return out;
}

// Blends the head of the new chunk into the tail of the joined matrix and appends the rest. With
// 10 joined rows, 10 new ones and an overlap of 2, rows 8 and 9 are averaged with new rows 0 and
// 1, and the other 8 bring the total to 18.
void CtcKeywordSpotter::appendChunk(CtcLogProbMatrix& joined, CtcLogProbMatrix frames, bool first,
                                    int overlapFrames) {
    if (frames.empty()) return;
    if (first) {
        joined = std::move(frames);
        return;
    }
    // Capping the overlap at the joined size keeps the row index below from wrapping under zero.
    const std::size_t a = std::min(static_cast<std::size_t>(std::max(0, overlapFrames)), joined.size());
    const std::size_t k = std::min(a, frames.size());
    for (std::size_t j = 0; j < k; ++j) {
        auto& target = joined[joined.size() - k + j];
        target = averageFrames(target, frames[j]);
    }
    for (std::size_t j = a; j < frames.size(); ++j) joined.push_back(std::move(frames[j]));
}

// Same joining rule for chunks that are already all in memory; the inputs are copied, not
// consumed.
CtcLogProbMatrix CtcKeywordSpotter::joinChunks(const std::vector<CtcLogProbMatrix>& chunks, int overlapFrames) {
    CtcLogProbMatrix joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) appendChunk(joined, chunks[i], i == 0, overlapFrames);
    return joined;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    const std::vector<float>& audioSamples) const {
    const auto ranges = chunkRanges(audioSamples.size(), static_cast<std::size_t>(maxModelSamples_),
                                    static_cast<std::size_t>(chunkOverlapSamples_));
    // Each chunk is joined as soon as it is computed, so only the joined
    // matrix and one chunk are held at a time.
    CtcLogProbResult result;
    double firstFrameDuration = 0;
    int overlapFrames = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // Checked before each window, so a cancelled call need not wait for the remaining model
        // runs.
        platform::system::checkCancellation();
        auto [start, end] = ranges[i];
        CtcLogProbResult r = computeWithStagedModels(audioSamples.data() + start, end - start);
        // The first window sets the frame duration and overlap for the whole run. When there are
        // several windows it is a full one, so its frames are untrimmed, while a short last window
        // would give a different average. The cast rounds down: an overlap of 1 s with frames of
        // 0.3 s is 3 frames.
        if (i == 0) {
            firstFrameDuration = r.frameDuration;
            if (firstFrameDuration > 0) {
                const double overlapSeconds = static_cast<double>(chunkOverlapSamples_) / sampleRate_;
                overlapFrames = static_cast<int>(overlapSeconds / firstFrameDuration);
            }
        }
        if (firstFrameDuration > 0) appendChunk(result.logProbs, std::move(r.logProbs), i == 0, overlapFrames);
    }
    // Empty audio ends here: its single range (0, 0) has zero samples and therefore a frame
    // duration of 0.
    if (ranges.empty() || !(firstFrameDuration > 0)) return {};
    result.frameDuration = firstFrameDuration;
    result.totalFrames = static_cast<int>(result.logProbs.size());
    result.audioSamplesUsed = static_cast<int>(audioSamples.size());
    return result;
}

}  // namespace zuruduve
