// One chunk of the multilingual recogniser: model check, silence gate, mel
// stage, encoder (or the output computed ahead), the next chunk's prefetch,
// greedy decoding and the chunk's exit.
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Environment.hpp"
#include "platform/system/TaskGroup.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipelineRun.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualSettings.hpp"

namespace zuruduve {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Pipeline = NemotronMultilingualChunkPipeline;
using State = NemotronMultilingualStreamState;
using nemotron_chunk::isFloat;

namespace {

constexpr const char* encoderFailure = "Encoder failed to produce output";
constexpr const char* shapeFailure = nemotron_chunk::encoderShapeFailure;

std::uint64_t now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Empty, or an RMS below the threshold (an RMS that is not a number is loud).
bool isQuiet(std::span<const float> samples, float threshold) {
    if (samples.empty()) return true;
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    return rms < threshold;
}

MLMultiArray int32Scalar(std::int64_t value) {
    MLMultiArray a({1}, MLMultiArrayDataType::Int32);
    a.setValue(0, static_cast<double>(value));
    return a;
}

struct VadSettings {
    float threshold = 0;
    std::int64_t hangover = 2;
};
std::mutex vadMutex;
std::optional<VadSettings> vadSettings;

const VadSettings& vad() {
    std::lock_guard lock(vadMutex);
    if (!vadSettings) {
        VadSettings s;
        if (const auto t = NemotronMultilingualSettings::environmentNumber("ZURUDUVE_VAD_RMS_THRESHOLD"); t && *t > 0 && *t < 1)
            s.threshold = static_cast<float>(*t);
        if (const auto h = NemotronMultilingualSettings::environmentInteger("ZURUDUVE_VAD_HANGOVER_CHUNKS"); h && *h >= 1)
            s.hangover = *h;
        vadSettings = s;
    }
    return *vadSettings;
}

// ---- Next-chunk prefetch --------------------------------------------------------------

struct PrefetchResult {
    MLMultiArray encoded;
    std::optional<MLMultiArray> encoderProj;
    MLMultiArray cacheChannel, cacheTime, cacheLen, newMelCache;
};

// Values taken when the prefetch starts; it reads nothing else.
struct PrefetchInput {
    std::span<const float> next;
    MLMultiArray cacheChannel, cacheTime, cacheLen;
    std::optional<MLMultiArray> melCache;
    NemotronMelExtractor extractor;
    std::int32_t promptId;
    std::int64_t totalMelFrames, melFeatures, preEncodeCache;
    ml::MLModel encoder;
    NemotronMultilingualChunkEngine::PredictionHook hook;
};

std::optional<PrefetchResult> prefetchNextChunk(const PrefetchInput& in) {
    const MLMultiArray mel = in.extractor.melSpectrogram(in.next);
    const MLMultiArray melIn =
        Pipeline::prependMelCachePure(in.melCache, mel, in.totalMelFrames, in.melFeatures, in.preEncodeCache);
    const ml::MLDictionaryFeatureProvider input({{"mel", melIn},
                                                 {"mel_length", int32Scalar(in.totalMelFrames)},
                                                 {"cache_channel", in.cacheChannel},
                                                 {"cache_time", in.cacheTime},
                                                 {"cache_len", in.cacheLen},
                                                 {"prompt_id", int32Scalar(in.promptId)}});
    ml::MLDictionaryFeatureProvider out;
    in.hook("encoder", in.encoder, input, nullptr, ml::MLPredictionOptions{}, out);
    auto encoded = out.multiArray("encoded");
    auto channel = out.multiArray("cache_channel_out");
    auto time = out.multiArray("cache_time_out");
    auto len = out.multiArray("cache_len_out");
    if (!encoded || !channel || !time || !len) return std::nullopt;
    return PrefetchResult{std::move(*encoded), out.multiArray("encoder_proj"), std::move(*channel), std::move(*time),
                          std::move(*len), Pipeline::extractMelCachePure(mel, in.melFeatures, in.preEncodeCache)};
}

// ---- What a failed chunk puts back ---------------------------------------------------

// Handles only: no array is copied. A stateful encoder advances its state in
// place, so a chunk that fails after it keeps that advance and holds the
// chunk's encoder outputs for the retry instead (see processChunk).
struct Snapshot {
    nemotron_chunk::SavedDecodeFields decodeFields;
    std::size_t tokenCount = 0, timingCount = 0;
    std::optional<std::string> firstDetectedLanguage;

    explicit Snapshot(const State& s)
        : decodeFields(s), tokenCount(s.accumulatedTokenIds.size()), timingCount(s.accumulatedTokenTimings.size()),
          firstDetectedLanguage(s.firstDetectedLanguage) {}

    void restore(State& s) const {
        decodeFields.restore(s);
        if (s.accumulatedTokenIds.size() > tokenCount) s.accumulatedTokenIds.resize(tokenCount);
        if (s.accumulatedTokenTimings.size() > timingCount) s.accumulatedTokenTimings.resize(timingCount);
        s.firstDetectedLanguage = firstDetectedLanguage;
    }
};

// A stateful encoder's outputs for a chunk whose state advance is kept.
struct EncodedChunk {
    MLMultiArray encoded;
    std::optional<MLMultiArray> encoderProj, cacheLen, melCache;
};

}  // namespace

// ---- Settings ----------------------------------------------------------------------------

float Pipeline::vadRmsThreshold() { return vad().threshold; }

std::int64_t Pipeline::vadHangoverChunks() { return vad().hangover; }

void Pipeline::forgetVadSettings() {
    std::lock_guard lock(vadMutex);
    vadSettings.reset();
}

std::unique_ptr<NemotronMultilingualChunkEngine> NemotronMultilingualChunkEngine::makeDefault() {
    return std::make_unique<NemotronMultilingualChunkPipeline>();
}

// ---- One chunk -------------------------------------------------------------------------------

void Pipeline::processChunk(Context& context, State& state, std::span<const float> chunk,
                            std::optional<std::span<const float>> nextChunkSamples) {
    // 1. Model check.
    if (!state.melExtractor || !state.encoder || !state.cacheChannel || !state.cacheTime || !state.cacheLen ||
        !state.hState || !state.cState || !state.tokenizer)
        throw ASRError::notInitialized();
    const float threshold = vadRmsThreshold();
    // A failed chunk puts the quiet run back, so its retry is gated as it was.
    decltype(state.vadConsecutiveLowChunks) lowChunksBefore;
    {
        std::lock_guard lock(context.stateMutex());
        ++state.chunkCount;
        lowChunksBefore = state.vadConsecutiveLowChunks;
        // 2. Silence gate: the first quiet chunks of a run are decoded (hangover), the rest skipped.
        if (threshold > 0) {
            if (!isQuiet(chunk, threshold)) {
                state.vadConsecutiveLowChunks = 0;
            } else if (++state.vadConsecutiveLowChunks >= vadHangoverChunks()) {
                ++state.vadSkipCount;
                // Outputs held for a retry of this chunk belong to no later one.
                state.prefetchedEncoded.reset();
                state.prefetchedEncoderProj.reset();
                state.absoluteFrameBase += static_cast<std::int64_t>(chunk.size()) / samplesPerEncoderFrame;
                return;
            }
        }
    }
    const NemotronMultilingualStreamingConfig& config = state.config;
    if (config.preEncodeCache < 0 || config.preEncodeCache > config.totalMelFrames)
        throw ASRError::processingFailed(shapeFailure);
    const bool stateful = modelStateOffered() && state.encoderState.has_value();
    const Snapshot snapshot(state);
    std::optional<EncodedChunk> encodedChunk;
    try {
        ChunkRun run;
        run.tokenizer = state.tokenizer;

        // 3. Mel stage, or the outputs the previous chunk computed ahead.
        std::uint64_t t0 = now();
        std::optional<MLMultiArray> mel;
        if (state.prefetchedEncoded) {
            run.encoded = std::exchange(state.prefetchedEncoded, std::nullopt);
            run.encoderProj = std::exchange(state.prefetchedEncoderProj, std::nullopt);
        } else {
            mel = state.melExtractor->melSpectrogram(chunk);
        }
        {
            std::lock_guard lock(context.stateMutex());
            state.prepNanos += now() - t0;
        }

        // 4. Encoder.
        if (mel) {
            const std::uint64_t tEnc = now();
            const MLMultiArray melIn = prependMelCache(state, *mel);
            std::int32_t promptId;
            {
                std::lock_guard lock(context.stateMutex());
                promptId = state.currentPromptId;
            }
            static const ml::MLPredictionOptions none;
            const ml::MLPredictionOptions& options =
                state.encoderPredictionOptions ? *state.encoderPredictionOptions : none;
            ml::MLDictionaryFeatureProvider input({{"mel", melIn},
                                                   {"mel_length", int32Scalar(config.totalMelFrames)},
                                                   {"cache_len", *state.cacheLen},
                                                   {"prompt_id", int32Scalar(promptId)}});
            ml::MLDictionaryFeatureProvider out;
            if (stateful) {
                {
                    // The state is written in place: a cancellation between its
                    // writes would leave it half advanced, so it waits for the call.
                    const platform::system::CancellationScope whole{platform::system::CancellationToken()};
                    context.predict("encoder", *state.encoder, input, &*state.encoderState, options, out);
                }
                if (auto len = out.multiArray("cache_len_out")) state.cacheLen = std::move(len);
            } else {
                input.set("cache_channel", *state.cacheChannel);
                input.set("cache_time", *state.cacheTime);
                context.predict("encoder", *state.encoder, input, nullptr, options, out);
                if (auto a = out.multiArray("cache_channel_out")) state.cacheChannel = std::move(a);
                if (auto a = out.multiArray("cache_time_out")) state.cacheTime = std::move(a);
                if (auto a = out.multiArray("cache_len_out")) state.cacheLen = std::move(a);
            }
            run.encoded = out.multiArray("encoded");
            if (!run.encoded) throw ASRError::processingFailed(encoderFailure);
            run.encoderProj = out.multiArray("encoder_proj");
            {
                std::lock_guard lock(context.stateMutex());
                state.encNanos += now() - tEnc;
            }
            state.melCache = extractMelCache(state, *mel);
            if (stateful) encodedChunk = EncodedChunk{*run.encoded, run.encoderProj, state.cacheLen, state.melCache};
        }

        // The outputs must fit the buffers the decode writes them into.
        const auto& shape = run.encoded->shape();
        if (shape.size() != 3 || shape[0] < 1 || !isFloat(*run.encoded) ||
            (state.encoderStepBuf && state.encoderStepBuf->count() < shape[1]))
            throw ASRError::processingFailed(shapeFailure);
        run.frames = shape[2];
        if (run.encoderProj) {
            const auto& p = run.encoderProj->shape();
            if (p.size() != 3 || p[0] < 1 || p[1] != run.frames || !isFloat(*run.encoderProj) ||
                (state.decoderJointNoEncProj && state.encoderProjStepBuf && p[2] != projectedWidth))
                throw ASRError::processingFailed(shapeFailure);
        }

        // 5. The next chunk's mel and encoder output, beside the decode.
        std::optional<platform::system::TaskGroup<std::optional<PrefetchResult>>> prefetch;
        if (nextChunkSamples && !stateful && !platform::system::environmentIsSet("ZURUDUVE_DISABLE_TRIPLE_STAGE") &&
            state.prefetchMelExtractor && !(threshold > 0 && isQuiet(*nextChunkSamples, threshold))) {
            PrefetchInput in{*nextChunkSamples,      *state.cacheChannel, *state.cacheTime,     *state.cacheLen,
                             state.melCache,         *state.prefetchMelExtractor, 0,         config.totalMelFrames,
                             config.melFeatures,     config.preEncodeCache,       *state.encoder, context.predictionHook()};
            {
                std::lock_guard lock(context.stateMutex());
                in.promptId = state.currentPromptId;
            }
            prefetch.emplace();
            prefetch->spawn([in = std::move(in)] { return prefetchNextChunk(in); });
        }
        const std::uint64_t tDec = now();

        // 6. Greedy decoding from the stored decode state: K frames at a time
        // through the batched joint when it can score this chunk, else frame by frame.
        run.currentH = *state.hState;
        run.currentC = *state.cState;
        run.currentToken = state.lastToken;
        const bool speculative =
            !NemotronMultilingualSettings::environmentSaysNo("ZURUDUVE_ENABLE_SMART_SPECULATIVE").value_or(false);
        if (speculative && state.jointNoEncProjBatched && state.decoder && run.encoderProj)
            runSpeculativeBlankDecodeV2(context, state, run, *state.decoder, *state.jointNoEncProjBatched);
        else
            decodeFrames(context, state, run);

        // 7. Exit: the decode state, the callback, the prefetch, the clock.
        {
            std::lock_guard lock(context.stateMutex());
            state.decNanos += now() - tDec;
            state.lastToken = run.currentToken;
            state.hState = run.currentH;
            state.cState = run.currentC;
        }
        if (!run.newTokens.empty()) context.emitPartialTranscript(state);
        if (prefetch)
            if (std::optional<std::optional<PrefetchResult>> result = prefetch->next(); result && *result) {
                PrefetchResult& r = **result;
                state.prefetchedEncoded = std::move(r.encoded);
                state.prefetchedEncoderProj = std::move(r.encoderProj);
                state.cacheChannel = std::move(r.cacheChannel);
                state.cacheTime = std::move(r.cacheTime);
                state.cacheLen = std::move(r.cacheLen);
                state.melCache = std::move(r.newMelCache);
            }
        std::lock_guard lock(context.stateMutex());
        state.absoluteFrameBase += run.frames;
        state.processedChunks += 1;
    } catch (...) {
        // The prefetch has been cancelled and awaited by now.
        std::lock_guard lock(context.stateMutex());
        snapshot.restore(state);
        state.vadConsecutiveLowChunks = lowChunksBefore;
        if (encodedChunk) {
            // The encoder state keeps this chunk; its retry decodes these outputs
            // as an adopted prefetch, so it gives what an unfailed run gives.
            state.cacheLen = std::move(encodedChunk->cacheLen);
            state.melCache = std::move(encodedChunk->melCache);
            state.prefetchedEncoded = std::move(encodedChunk->encoded);
            state.prefetchedEncoderProj = std::move(encodedChunk->encoderProj);
        }
        throw;
    }
}

}  // namespace zuruduve
