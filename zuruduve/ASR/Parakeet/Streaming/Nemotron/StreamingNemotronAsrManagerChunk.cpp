// One chunk of the English Nemotron recogniser: mel features with the
// previous chunk's tail in front, the cache-aware encoder, and greedy RNN-T
// decoding of its frames.
#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

namespace zuruduve {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

constexpr const char* encoderFailure = "Encoder failed to produce output";
constexpr const char* fusedFailure = "Fused decoder_joint failed";
constexpr const char* decoderFailure = "Decoder failed";
constexpr const char* jointFailure = "Joint failed";

// The two element types the helpers below can read. Float32 goes through raw pointers, while
// Float16 goes through value(), which is slower but does the conversion.
bool isFloat(const MLMultiArray& a) {
    return a.dataType() == MLMultiArrayDataType::Float32 || a.dataType() == MLMultiArrayDataType::Float16;
}

// Element [0, channel, column] of a rank-3 array, through its strides.
float at(const MLMultiArray& a, std::int64_t channel, std::int64_t column) {
    const auto& s = a.strides();
    // Strides count elements, not bytes, because the pointer is already a float pointer. With
    // strides 100 and 1, channel 2 and column 5 read element 205. Nothing checks the indices on
    // this path, so callers must keep them in range.
    if (a.dataType() == MLMultiArrayDataType::Float32)
        return static_cast<const float*>(a.dataPointer())[channel * s[1] + column * s[2]];
    return static_cast<float>(a.value({0, channel, column}));
}

// Columns [from, from + count) of every channel of `src` (rank 3) into
// columns [to, to + count) of the dense Float32 `dst` [1, channels, width].
void copyColumns(const MLMultiArray& src, std::int64_t from, std::int64_t count, const MLMultiArray& dst,
                 std::int64_t to, std::int64_t channels) {
    // A negative count is a normal input: prependMelCache passes total - pre, which drops below
    // zero when the cache is wider than the whole input.
    if (count <= 0) return;
    const std::int64_t width = dst.shape()[2];
    auto* out = static_cast<float*>(dst.dataPointer());
    // A column stride of 1 means a channel's columns lie next to each other, so one memcpy per
    // channel is enough. The channels may still have gaps between them, which is why the source
    // row is found through strides()[1].
    const bool dense = src.dataType() == MLMultiArrayDataType::Float32 && src.strides()[2] == 1;
    for (std::int64_t m = 0; m < channels; ++m) {
        // The target row is computed from the width alone, so `dst` must have no padding and hold
        // at least to + count columns. The callers here pass arrays they have just created.
        float* row = out + m * width + to;
        if (dense) {
            const auto* in = static_cast<const float*>(src.dataPointer()) + m * src.strides()[1] + from;
            std::memcpy(row, in, static_cast<std::size_t>(count) * sizeof(float));
        } else {
            for (std::int64_t f = 0; f < count; ++f) row[f] = at(src, m, from + f);
        }
    }
}

// Run this before touching shape()[1], shape()[2] or a raw pointer. It leaves channel and frame
// counts of zero to the caller.
void requireRank3Float(const MLMultiArray& a, const char* failure) {
    if (a.shape().size() != 3 || a.shape()[0] < 1 || !isFloat(a)) throw ASRError::processingFailed(failure);
}

// Frame t of "encoded" [1, D, T] into the dense Float32 [1, D, 1] `step`.
void fillEncoderStep(const MLMultiArray& encoded, std::int64_t t, const MLMultiArray& step) {
    const std::int64_t D = encoded.shape()[1];
    auto* out = static_cast<float*>(step.dataPointer());
    if (encoded.dataType() == MLMultiArrayDataType::Float32) {
        // The pointer first moves to frame t, then the loop steps from channel to channel. With
        // strides 7 and 1 and t = 2, the elements read are 2, 9, 16 and so on. `step` must have
        // room for D floats.
        const auto* in = static_cast<const float*>(encoded.dataPointer()) + t * encoded.strides()[2];
        const std::int64_t stride = encoded.strides()[1];
        for (std::int64_t d = 0; d < D; ++d) out[d] = in[d * stride];
    } else {
        for (std::int64_t d = 0; d < D; ++d) out[d] = at(encoded, d, t);
    }
}

}  // namespace

// ---- Chunk steps ----------------------------------------------------------------

MLMultiArray StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& mel,
                                                          const std::optional<MLMultiArray>& melCache,
                                                          const NemotronStreamingConfig& config) {
    const std::int64_t bins = config.melFeatures, total = config.totalMelFrames, pre = config.preEncodeCache;
    MLMultiArray input({1, bins, total}, MLMultiArrayDataType::Float32);
    requireRank3Float(mel, encoderFailure);
    if (melCache) {
        requireRank3Float(*melCache, encoderFailure);
        // The cached tail starts at column 0, and the smaller of the two bin counts limits the
        // rows, so neither array is overrun when they differ.
        copyColumns(*melCache, 0, std::min(melCache->shape()[2], total), input, 0,
                    std::min(bins, melCache->shape()[1]));
    }
    // The new frames start at column `pre` and are cut to the space that remains: with total 10,
    // pre 3 and 9 mel frames, the first 7 land in columns 3 to 9. This copy comes second, so it
    // overwrites cached columns that reach past `pre`.
    copyColumns(mel, 0, std::min(mel.shape()[2], total - pre), input, pre, std::min(bins, mel.shape()[1]));
    return input;
}

MLMultiArray StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& mel, std::int64_t preEncodeCache) {
    requireRank3Float(mel, encoderFailure);
    const std::int64_t bins = mel.shape()[1], frames = mel.shape()[2];
    // A mel shorter than the cache yields all its frames: asking for 9 of 5 gives n = 5 and a copy
    // from frame 0. A negative request becomes 0, which copyColumns ignores.
    const std::int64_t n = std::clamp<std::int64_t>(preEncodeCache, 0, frames);
    MLMultiArray tail({1, bins, n}, MLMultiArrayDataType::Float32);
    copyColumns(mel, frames - n, n, tail, 0, bins);
    return tail;
}

// The checked, allocating form of fillEncoderStep. decodeChunk calls the helper directly instead,
// so that it can reuse one array for all frames of a chunk.
MLMultiArray StreamingNemotronAsrManager::extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) {
    requireRank3Float(encoded, encoderFailure);
    if (timeIndex < 0 || timeIndex >= encoded.shape()[2]) throw ASRError::processingFailed(encoderFailure);
    MLMultiArray step({1, encoded.shape()[1], 1}, MLMultiArrayDataType::Float32);
    fillEncoderStep(encoded, timeIndex, step);
    return step;
}

MLMultiArray StreamingNemotronAsrManager::sliceDecoderOutput(const MLMultiArray& output) {
    requireRank3Float(output, decoderFailure);
    if (output.shape()[2] < 1) throw ASRError::processingFailed(decoderFailure);
    const std::int64_t H = output.shape()[1];
    MLMultiArray step({1, H, 1}, MLMultiArrayDataType::Float32);
    // Only column 0 is kept, whatever the output's length. The copy also turns a Float16 or
    // strided output into the plain Float32 step that the joint is given.
    copyColumns(output, 0, 1, step, 0, H);
    return step;
}

// Returns the position in the flattened array, which decodeChunk uses directly as the token id.
// The comparison is strict, so the first of several equal maxima wins: 0.2, 0.9, 0.9 gives 1.
std::int64_t StreamingNemotronAsrManager::argmaxLogits(const MLMultiArray& logits, const char* failure) {
    const std::int64_t n = logits.count();
    if (n < 1 || !isFloat(logits)) throw ASRError::processingFailed(failure);
    std::int64_t best = 0;
    // Walking the memory linearly is only valid without gaps between elements; other layouts and
    // Float16 take the slower loop below, which must keep the same tie rule.
    if (logits.dataType() == MLMultiArrayDataType::Float32 && logits.isContiguous()) {
        const auto* v = static_cast<const float*>(logits.dataPointer());
        float top = v[0];
        for (std::int64_t i = 1; i < n; ++i)
            if (v[i] > top) {
                top = v[i];
                best = i;
            }
        return best;
    }
    float top = static_cast<float>(logits.value(0));
    for (std::int64_t i = 1; i < n; ++i)
        if (const auto v = static_cast<float>(logits.value(i)); v > top) {
            top = v;
            best = i;
        }
    return best;
}

// ---- One chunk ------------------------------------------------------------------

struct StreamingNemotronAsrManager::ChunkResult {
    // The complete replacement for the manager's state_, whereas the ids and timings hold only
    // what this chunk added and are appended.
    StreamState state;
    std::vector<int> ids;
    std::vector<TokenTiming> timings;
};

// Works in three stages: copy the state under the lock, decode without it, then store everything
// under the lock again. If decoding throws, the token lists, state_ and the audio buffer are as
// before. `samples` is not read after decoding, so it may be a view into audioBuffer_. No other
// operation may change state_ between the two locked blocks, because it is replaced as a whole.
void StreamingNemotronAsrManager::processChunk(std::span<const float> samples, std::size_t consumeSamples) {
    StreamState start;
    NemotronStreamingConfig config;
    std::shared_ptr<const Tokenizer> tokenizer;
    {
        std::lock_guard lock(stateMutex_);
        start = state_;
        config = config_;
        tokenizer = tokenizer_;
    }
    // The separate decoder and joint are required even when the fused model will be used. A
    // missing mel cache is accepted, since prependMelCache handles it, and so is a missing
    // tokenizer.
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !start.cacheChannel || !start.cacheTime ||
        !start.cacheLen || !start.hState || !start.cState)
        throw ASRError::notInitialized();

    // Runs outside stateMutex_, so threads that need the mutex do not wait for the model
    // predictions.
    ChunkResult result = decodeChunk(samples, start, config, tokenizer.get());

    {
        std::lock_guard lock(stateMutex_);
        state_ = std::move(result.state);
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.ids.begin(), result.ids.end());
        accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), std::make_move_iterator(result.timings.begin()),
                                        std::make_move_iterator(result.timings.end()));
        // The count may exceed what is buffered; the minimum keeps the erase range inside the
        // vector. With 8000 requested and 5000 left, 5000 are removed.
        const auto consumed = static_cast<std::ptrdiff_t>(std::min(consumeSamples, audioBuffer_.size()));
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
        // A chunk of blanks posts nothing. The text is decoded here, under the lock and after the
        // append, so the queued callback carries the transcript up to exactly this chunk.
        if (!result.ids.empty() && partialCallback_ && tokenizer_)
            callbacks_.post([callback = partialCallback_, text = tokenizer_->decode(accumulatedTokenIds_)] {
                callback(text);
            });
    }
}

StreamingNemotronAsrManager::ChunkResult StreamingNemotronAsrManager::decodeChunk(std::span<const float> samples,
                                                                                  const StreamState& start,
                                                                                  const NemotronStreamingConfig& config,
                                                                                  const Tokenizer* tokenizer) const {
    ChunkResult result;
    StreamState& state = result.state;
    // All updates go to this copy, so an exception further down discards them together with
    // `result`.
    state = start;

    // ---- Encoder ----
    const MLMultiArray mel = melExtractor_->melSpectrogram(samples);
    MLMultiArray melLength({1}, MLMultiArrayDataType::Int32);
    // The length is the fixed width built by prependMelCache, not the number of frames that hold
    // real audio.
    melLength.setValue(0, static_cast<double>(config.totalMelFrames));
    const ml::MLDictionaryFeatureProvider encoderInput({{"mel", prependMelCache(mel, start.melCache, config)},
                                                        {"mel_length", melLength},
                                                        {"cache_channel", *start.cacheChannel},
                                                        {"cache_time", *start.cacheTime},
                                                        {"cache_len", *start.cacheLen}});
    observe("encoder", encoderInput);
    const ml::MLDictionaryFeatureProvider encoderOutput = encoder_->prediction(encoderInput);
    // Each cache is replaced only if the encoder returned it; otherwise the copy taken from
    // `start` stays in use.
    if (auto a = encoderOutput.multiArray("cache_channel_out")) state.cacheChannel = std::move(*a);
    if (auto a = encoderOutput.multiArray("cache_time_out")) state.cacheTime = std::move(*a);
    if (auto a = encoderOutput.multiArray("cache_len_out")) state.cacheLen = std::move(*a);
    const auto encoded = encoderOutput.multiArray("encoded");
    if (!encoded) throw ASRError::processingFailed(encoderFailure);
    requireRank3Float(*encoded, encoderFailure);
    // Taken from this chunk's own mel, not from the padded encoder input, so the next chunk begins
    // with the frames that directly precede it.
    state.melCache = extractMelCache(mel, config.preEncodeCache);

    // ---- Greedy RNN-T over the encoder frames ----
    const std::int64_t D = encoded->shape()[1], T = encoded->shape()[2];
    const bool fused = decoderJoint_.has_value();
    MLMultiArray token({1, 1}, MLMultiArrayDataType::Int32);
    MLMultiArray tokenLength({1}, MLMultiArrayDataType::Int32);
    tokenLength.setValue(0, 1.0);
    MLMultiArray step({1, D, 1}, MLMultiArrayDataType::Float32);
    const ml::MLPredictionOptions options;
    // The providers are built once and rely on sharing storage with `token` and `step`: the loop
    // rewrites those arrays in place and never sets them again. Replacing either array with a new
    // one would leave the models reading old values.
    ml::MLDictionaryFeatureProvider stepInput({{"token", token}, {"token_length", tokenLength}, {"encoder", step}});
    ml::MLDictionaryFeatureProvider decoderResult, jointResult, fusedResult;
    ml::MLDictionaryFeatureProvider jointInput({{"encoder", step}});

    std::int32_t carried = state.lastToken;
    MLMultiArray h = *state.hState, c = *state.cState;
    // The prediction network's output for the carried token and state; kept
    // across blanks, which leave its inputs unchanged.
    std::optional<MLMultiArray> decoderStep, decoderH, decoderC;

    for (std::int64_t t = 0; t < T; ++t) {
        fillEncoderStep(*encoded, t, step);
        // A frame ends at the first blank or at the symbol cap; without the cap, a model that
        // never predicts blank would hold the loop forever. If a frame gives 17, 42, blank, both
        // tokens are stored and the next frame starts with 42 as the carried token.
        for (int emitted = 0; emitted < maxSymbolsPerFrame;) {
            token.setValue(0, static_cast<double>(carried));
            std::optional<MLMultiArray> logits, hOut, cOut;
            const char* failure;
            if (fused) {
                failure = fusedFailure;
                stepInput.set("h_in", h);
                stepInput.set("c_in", c);
                observe("decoder_joint", stepInput);
                decoderJoint_->predict(stepInput, options, fusedResult);
                logits = fusedResult.multiArray("logits");
                hOut = fusedResult.multiArray("h_out");
                cOut = fusedResult.multiArray("c_out");
                if (!logits || !hOut || !cOut) throw ASRError::processingFailed(fusedFailure);
            } else {
                failure = jointFailure;
                // The decoder runs once at the chunk's start and again after a token. Ten frames
                // with two tokens, each ended by a blank, need 3 decoder runs and 12 joint runs.
                if (!decoderStep) {
                    stepInput.set("h_in", h);
                    stepInput.set("c_in", c);
                    observe("decoder", stepInput);
                    decoder_->predict(stepInput, options, decoderResult);
                    const auto out = decoderResult.multiArray("decoder_out");
                    decoderH = decoderResult.multiArray("h_out");
                    decoderC = decoderResult.multiArray("c_out");
                    if (!out || !decoderH || !decoderC) throw ASRError::processingFailed(decoderFailure);
                    requireRank3Float(*out, decoderFailure);
                    // A single Float32 step is the joint's input as it stands.
                    if (out->shape()[2] == 1 && out->dataType() == MLMultiArrayDataType::Float32 && out->isContiguous())
                        decoderStep = *out;
                    else
                        decoderStep = sliceDecoderOutput(*out);
                }
                jointInput.set("decoder", *decoderStep);
                observe("joint", jointInput);
                joint_->predict(jointInput, options, jointResult);
                logits = jointResult.multiArray("logits");
                if (!logits) throw ASRError::processingFailed(jointFailure);
                // These are only candidates: the state is taken over further down if a token is
                // emitted.
                hOut = decoderH;
                cOut = decoderC;
            }
            const std::int64_t k = argmaxLogits(*logits, failure);
            // Leaving here keeps `carried`, `h` and `c` as they were, so a blank never advances
            // the prediction network.
            if (k == config.blankIdx) break;
            // The token is carried as a 32-bit value, so a larger index must be refused before the
            // casts.
            if (k > std::numeric_limits<std::int32_t>::max()) throw ASRError::processingFailed(failure);

            result.ids.push_back(static_cast<int>(k));
            // Frames are counted from the stream's start: base 14 and t = 3 give 17 *
            // secondsPerFrame. Tokens from the same frame share the same start and end.
            const double startTime = static_cast<double>(state.absoluteFrameBase + t) * secondsPerFrame;
            const std::optional<std::string> piece = tokenizer ? tokenizer->rawToken(k) : std::nullopt;
            result.timings.push_back({piece.value_or(std::string()), k, startTime, startTime + secondsPerFrame, 1.0f});
            carried = static_cast<std::int32_t>(k);
            h = *hOut;
            c = *cOut;
            // The token and both states have just changed, so the stored decoder output no longer
            // matches them.
            decoderStep.reset();
            ++emitted;
        }
    }
    // Moves the clock on by all encoder frames, blank ones included; otherwise the next chunk's
    // timings would overlap this one's.
    state.absoluteFrameBase += T;
    state.lastToken = carried;
    state.hState = h;
    state.cState = c;
    state.processedChunks += 1;
    return result;
}

}  // namespace zuruduve
