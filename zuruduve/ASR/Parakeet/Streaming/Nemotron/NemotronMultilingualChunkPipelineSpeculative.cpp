// Speculative blank skipping: one prediction-network call and one batched
// joint call score K encoder frames against the current decode state. While
// the frames decode to blank the state does not change, so the one decoder
// output serves all of them; the first frame with a token is recorded and
// drained through the per-frame decode paths, and the next window starts
// after it.
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipelineRun.hpp"

namespace zuruduve {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Pipeline = NemotronMultilingualChunkPipeline;
using State = NemotronMultilingualStreamState;
using nemotron_chunk::isFloat;
using nemotron_chunk::optionsOr;

namespace {

constexpr const char* windowDecoderFailure = "Speculative decoder failed";
constexpr const char* windowJointFailure = "Speculative joint_noencproj_batched failed";

// Row i of "logits" [1, K, 1, V], read in place through its strides.
Pipeline::ScoreRow windowRow(const MLMultiArray& logits, std::int64_t i) {
    const auto& s = logits.strides();
    const bool half = logits.dataType() == MLMultiArrayDataType::Float16;
    const auto* base = static_cast<const char*>(logits.dataPointer()) + i * s[1] * (half ? 2 : 4);
    return {base, half, logits.shape()[3], s[3], nullptr};
}

// The window token rule is the per-step rule, the bias included, except that
// a row with no score above the most negative finite float decodes to blank.
std::int64_t windowToken(const State& state, const Pipeline::ScoreRow& row) {
    const std::int64_t k = Pipeline::selectToken(state, row);
    return row[k] > -std::numeric_limits<float>::max() ? k : state.config.blankIdx;
}

// Rows i < rows of the batch buffer take frames t + i of "encoder_proj"
// (Float32 or Float16, through its strides); the rest are zero.
void fillWindow(const MLMultiArray& buffer, const MLMultiArray& proj, std::int64_t t, std::int64_t rows,
                std::int64_t K) {
    constexpr std::int64_t P = Pipeline::projectedWidth;
    auto* out = static_cast<float*>(buffer.dataPointer());
    const std::int64_t fs = proj.strides()[1], cs = proj.strides()[2];
    if (proj.dataType() == MLMultiArrayDataType::Float32) {
        const auto* in = static_cast<const float*>(proj.dataPointer());
        for (std::int64_t i = 0; i < rows; ++i) {
            const float* frame = in + (t + i) * fs;
            float* dst = out + i * P;
            if (cs == 1)
                std::memcpy(dst, frame, P * sizeof(float));
            else
                for (std::int64_t j = 0; j < P; ++j) dst[j] = frame[j * cs];
        }
    } else {
        const auto* in = static_cast<const std::uint16_t*>(proj.dataPointer());
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::uint16_t* frame = in + (t + i) * fs;
            float* dst = out + i * P;
            if (cs == 1)
                platform::accel::halfToFloat(frame, dst, P);
            else
                for (std::int64_t j = 0; j < P; ++j) dst[j] = platform::accel::halfToFloat(frame[j * cs]);
        }
    }
    if (rows < K) std::fill(out + rows * P, out + K * P, 0.0f);
}

}  // namespace

void Pipeline::runSpeculativeBlankDecodeV2(Context& context, State& state, ChunkRun& run, const ml::MLModel& decoder,
                                           const ml::MLModel& jointBatched) {
    // A hit could not be drained without one of these.
    if (!state.decoderJointNoEncProj && !state.decoderJointArgmax && !state.decoderJoint && !state.joint)
        throw ASRError::processingFailed(nemotron_chunk::noDecodePathFailure);
    const std::int64_t K = std::max<std::int64_t>(state.jointNoEncProjBatchedK, 1);
    const std::int64_t blank = state.config.blankIdx;
    if (!state.encProjBatchReusable || state.encProjBatchReusable->shape().size() != 3 ||
        state.encProjBatchReusable->shape()[1] != K)
        state.encProjBatchReusable = MLMultiArray({1, K, projectedWidth}, MLMultiArrayDataType::Float32);
    const MLMultiArray batch = *state.encProjBatchReusable;
    const MLMultiArray& proj = *run.encoderProj;
    // The window copies exactly 640 channels per frame: another width would be over-read or cut.
    if (proj.shape().size() != 3 || proj.shape()[2] != projectedWidth || !isFloat(proj))
        throw ASRError::processingFailed(nemotron_chunk::encoderShapeFailure);
    const std::int64_t T = run.frames;
    if (T < 1) return;

    ml::MLDictionaryFeatureProvider windowInput, windowResult;
    for (std::int64_t t = 0; t < T;) {
        const std::int64_t L = std::min(K, T - t);

        // The decoder output of the current decode state, shared by every frame of the window.
        setDecoderInputs(state, run, false);
        context.predict("decoder", decoder, run.stepInput, nullptr, optionsOr(state.decoderPredictionOptions), run.decoderResult);
        const auto decoderOut = run.decoderResult.multiArray("decoder_out");
        auto hOut = run.decoderResult.multiArray("h_out");
        auto cOut = run.decoderResult.multiArray("c_out");
        if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed(windowDecoderFailure);

        fillWindow(batch, proj, t, L, K);
        windowInput.set("encoder_proj", batch);
        windowInput.set("decoder", sliceDecoderOutput(*decoderOut));
        context.predict("jointNoEncProjBatched", jointBatched, windowInput, nullptr,
                        optionsOr(state.jointNoEncProjBatchedPredictionOptions), windowResult);
        auto logits = windowResult.multiArray("logits");
        if (!logits) throw ASRError::processingFailed(windowJointFailure);
        const auto& ls = logits->shape();
        if (ls.size() != 4 || ls[0] < 1 || ls[1] < L || ls[2] < 1 || ls[3] < 1 || !isFloat(*logits))
            throw ASRError::processingFailed(windowJointFailure);
        std::int64_t hit = -1, k = blank;
        for (std::int64_t i = 0; i < L && hit < 0; ++i) {
            k = windowToken(state, windowRow(*logits, i));
            if (k != blank) hit = i;
        }
        if (hit < 0) {
            std::lock_guard lock(context.stateMutex());
            ++state.specWindowsTotal;
            ++state.specWindowsAllBlank;
            t += L;
            continue;
        }
        {
            std::lock_guard lock(context.stateMutex());
            ++state.specWindowsTotal;
            ++state.specWindowsHitNonBlank;
        }
        const std::int64_t h = t + hit;
        run.currentH = std::move(*hOut);
        run.currentC = std::move(*cOut);
        recordEmittedToken(context, state, run, k, h);
        drainFrame(context, state, run, decoder, h);
        t = h + 1;
    }
}

void Pipeline::drainFrame(Context& context, State& state, ChunkRun& run, const ml::MLModel& decoder, std::int64_t h) {
    // The drain's symbol steps always take the preallocated token inputs,
    // run the bare path on the window's decoder with default options and
    // name their own failures; the window's token was the frame's first emission.
    decodeFrameSymbols(context, state, run, h, 1,
                       {.bareDecoder = &decoder,
                        .bareDefaultOptions = true,
                        .b3Failure = "Drain B3+B1 failed",
                        .b2Failure = "Drain B2 failed",
                        .b1Failure = "Drain B1 failed",
                        .decoderFailure = "Drain decoder failed",
                        .jointFailure = "Drain joint failed"});
}

}  // namespace zuruduve
