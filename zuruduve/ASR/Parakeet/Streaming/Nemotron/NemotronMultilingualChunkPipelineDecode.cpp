// Greedy RNN-T decoding of one chunk's encoder frames, through whichever
// decode path the loaded models offer at each symbol step, and the
// bookkeeping of every emitted token.
#include <chrono>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/Environment.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipelineRun.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"

namespace zuruduve {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Pipeline = NemotronMultilingualChunkPipeline;

using nemotron_chunk::optionsOr;


// Decodes the single id on its own. A detected language takes precedence over text and gets its
// angle brackets put back; an id that yields neither gives nullopt, and recordEmittedToken then
// records no language for it.
std::optional<std::string> Pipeline::tokenizerPiece(std::int64_t id, const NemotronMultilingualTokenizer& tokenizer) {
    const std::int64_t ids[] = {id};
    NemotronMultilingualDecoded decoded = tokenizer.decode(ids);
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return std::move(decoded.text);
    return std::nullopt;
}

// Adds one timing for each id that is no language tag. The timings list can therefore be shorter
// than the id list, and the rescue code's idIndexOfTiming skips tags to map one onto the other.
// Takes the state mutex itself.
void Pipeline::appendTokenTiming(Context& context, NemotronMultilingualStreamState& state, std::int64_t tokenId,
                                 std::int64_t frameInChunk, const NemotronMultilingualTokenizer& tokenizer) {
    // Comes before the language-tag return, so the bias sees tags too, in the order they were
    // emitted.
    if (state.vocabularyBias) state.vocabularyBias->observe(tokenId);
    if (state.config.langTagTokenIds.count(tokenId) != 0) return;
    std::lock_guard lock(context.stateMutex());
    // frameInChunk counts from the chunk's first encoder frame, absoluteFrameBase from the
    // stream's. With a base of 100, frame 3 starts at 103 × secondsPerFrame and ends at 104 ×
    // secondsPerFrame.
    const double start = static_cast<double>(state.absoluteFrameBase + frameInChunk) * secondsPerFrame;
    // An id without a raw token still gets an entry, with empty text, so timings stay one to one
    // with the ids that are no tags.
    state.accumulatedTokenTimings.push_back(
        {tokenizer.rawToken(tokenId).value_or(std::string()), tokenId, start, start + secondsPerFrame, 1.0f});
}

// Enters one non-blank token in the chunk's list, the stream's ids and the timings, and makes it
// the token the next decoder step starts from.
void Pipeline::recordEmittedToken(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run,
                                  std::int64_t k, std::int64_t t) {
    run.newTokens.push_back(k);
    {
        // The lock covers only this push and is released before appendTokenTiming locks the same
        // mutex.
        std::lock_guard lock(context.stateMutex());
        state.accumulatedTokenIds.push_back(k);
    }
    appendTokenTiming(context, state, k, t, *run.tokenizer);
    // decodeFrameSymbols has already rejected ids above the int32 maximum, so a large id cannot
    // wrap here.
    run.currentToken = static_cast<std::int32_t>(k);
    if (state.config.langTagTokenIds.count(k) != 0)
        if (const auto piece = tokenizerPiece(k, *run.tokenizer))
            context.recordDetectedLanguage(state, NemotronMultilingualTokenizer::stripAngleBrackets(*piece));
}

void Pipeline::decodeFrames(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run) {
    // Read once a chunk: tests switch it within a stream.
    const bool freshTokens = platform::system::environmentIsSet("ZURUDUVE_DISABLE_TOKEN_PREALLOC");
    // Frames must run in time order: the last token and the decoder state in run carry over from
    // each frame to the next.
    for (std::int64_t t = 0; t < run.frames; ++t) decodeFrameGreedy(context, state, run, t, freshTokens);
}

void Pipeline::decodeFrameGreedy(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run,
                                 std::int64_t t, bool freshTokens) {
    decodeFrameSymbols(context, state, run, t, 0,
                       {.freshTokens = freshTokens,
                        .b3Failure = "B3+B1 fused decoder_joint_noencproj failed",
                        .b2Failure = "Triple-fused decoder_joint_argmax failed",
                        .b1Failure = "Fused decoder_joint failed",
                        .decoderFailure = "Decoder failed",
                        .jointFailure = "Joint failed"});
}

// Emits tokens for frame t until the model gives a blank or the frame's limit is reached. emitted
// counts symbols the frame already has: with a limit of 10 and emitted at 2, at most 8 more
// follow.
void Pipeline::decodeFrameSymbols(Context& context, NemotronMultilingualStreamState& state, ChunkRun& run,
                                  std::int64_t t, int emitted, const SymbolStepRules& rules) {
    const MLMultiArray& encoded = *run.encoded;
    MLMultiArray encoderStep;
    if (state.encoderStepBuf) {
        fillEncoderStep(*state.encoderStepBuf, encoded, t);
        encoderStep = *state.encoderStepBuf;
    } else {
        encoderStep = extractEncoderStep(encoded, t);
    }
    std::optional<MLMultiArray> projStep;
    // Extracted only when the model that reads it is loaded. Otherwise projStep stays empty and
    // the first decode path below is passed over.
    if (run.encoderProj && state.decoderJointNoEncProj) {
        if (state.encoderProjStepBuf) {
            fillEncoderProjStep(*state.encoderProjStepBuf, *run.encoderProj, t);
            projStep = *state.encoderProjStepBuf;
        } else {
            projStep = extractEncoderProjStep(*run.encoderProj, t);
        }
    }
    static const ml::MLPredictionOptions none;

    while (emitted < maxSymbolsPerFrame) {
        // Set again for every symbol, since each emitted token changes the current token and both
        // state arrays.
        setDecoderInputs(state, run, rules.freshTokens);
        auto& in = run.stepInput;

        std::optional<MLMultiArray> hOut, cOut;
        std::int64_t k;
        // Has no value until a branch below sets it. fusedLogitsStep captures it by reference, so
        // each branch must assign it before the call.
        const char* failure;
        // A fused model that returns logits and the new state.
        const auto fusedLogitsStep = [&](std::string_view name, const ml::MLModel& model,
                                         const std::optional<ml::MLPredictionOptions>& options) {
            context.predict(name, model, in, nullptr, optionsOr(options), run.fusedResult);
            const auto logits = run.fusedResult.multiArray("logits");
            hOut = run.fusedResult.multiArray("h_out");
            cOut = run.fusedResult.multiArray("c_out");
            if (!logits || !hOut || !cOut) throw ASRError::processingFailed(failure);
            return selectToken(state, *logits, failure);
        };
        // The path is chosen afresh at every step from the models loaded now;
        // a bias needs logits, which the fused-argmax path does not give.
        const bool logitsPath = vocabularyBiasPrefersLogits(state);
        // A decoder given by the rules goes before the stream's own; null when there is neither,
        // which rules out the separate decoder and joint path.
        const ml::MLModel* bareDecoder = rules.bareDecoder ? rules.bareDecoder : state.decoder ? &*state.decoder : nullptr;
        // Goes first even when a bias wants logits, because this model returns them.
        if (state.decoderJointNoEncProj && projStep) {
            failure = rules.b3Failure;
            in.set("encoder_proj", *projStep);
            k = fusedLogitsStep("decoderJointNoEncProj", *state.decoderJointNoEncProj,
                                state.decoderJointNoEncProjPredictionOptions);
        } else if (state.decoderJointArgmax && !logitsPath) {
            failure = rules.b2Failure;
            in.set("encoder", encoderStep);
            context.predict("decoderJointArgmax", *state.decoderJointArgmax, in, nullptr,
                            optionsOr(state.decoderJointArgmaxPredictionOptions), run.fusedResult);
            const auto id = run.fusedResult.multiArray("token_id");
            hOut = run.fusedResult.multiArray("h_out");
            cOut = run.fusedResult.multiArray("c_out");
            if (!id || !hOut || !cOut || id->count() < 1) throw ASRError::processingFailed(failure);
            // This model has already chosen the token, so only an id is read. One that fails the
            // check ends the decode with an error instead of being cast.
            const auto v = checkedInt32Output(id->value(0), 0);
            if (!v) throw ASRError::processingFailed(failure);
            k = *v;
        } else if (state.decoderJoint) {
            failure = rules.b1Failure;
            in.set("encoder", encoderStep);
            k = fusedLogitsStep("decoderJoint", *state.decoderJoint, state.decoderJointPredictionOptions);
        } else if (bareDecoder && state.joint) {
            // Set before the decoder runs, though missing decoder outputs are reported with
            // decoderFailure.
            failure = rules.jointFailure;
            context.predict("decoder", *bareDecoder, in, nullptr,
                            rules.bareDefaultOptions ? none : optionsOr(state.decoderPredictionOptions),
                            run.decoderResult);
            const auto out = run.decoderResult.multiArray("decoder_out");
            hOut = run.decoderResult.multiArray("h_out");
            cOut = run.decoderResult.multiArray("c_out");
            if (!out || !hOut || !cOut) throw ASRError::processingFailed(rules.decoderFailure);
            run.jointInput.set("encoder", encoderStep);
            run.jointInput.set("decoder", sliceDecoderOutput(*out));
            context.predict("joint", *state.joint, run.jointInput, nullptr,
                            rules.bareDefaultOptions ? none : optionsOr(state.jointPredictionOptions), run.jointResult);
            const auto logits = run.jointResult.multiArray("logits");
            if (!logits) throw ASRError::processingFailed(failure);
            k = selectToken(state, *logits, failure);
        } else {
            throw ASRError::processingFailed(nemotron_chunk::noDecodePathFailure);
        }

        // The new h and c are not stored, so the next frame continues from the state after the
        // last emitted token. A blank is neither recorded nor counted.
        if (k == state.config.blankIdx) return;  // the step's state is dropped
        // Checked before anything is stored, so a rejected id leaves no trace in the state or the
        // lists.
        if (k > std::numeric_limits<std::int32_t>::max()) throw ASRError::processingFailed(failure);
        // Every path that gets here has checked that hOut and cOut hold a value.
        run.currentH = std::move(*hOut);
        run.currentC = std::move(*cOut);
        recordEmittedToken(context, state, run, k, t);
        // At the limit the loop ends without a blank, and the next frame starts from the state
        // just stored.
        ++emitted;
    }
}

}  // namespace zuruduve
