#pragma once
// The working data of one chunk of the multilingual chunk engine and the
// helpers its sources share (private to those sources).
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"

namespace zuruduve {

struct NemotronMultilingualChunkPipeline::ChunkRun {
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    std::optional<ml::MLMultiArray> encoded, encoderProj;
    std::int64_t frames = 0;
    // The decode state, written back to the stream state at the chunk's exit.
    ml::MLMultiArray currentH, currentC;
    std::int32_t currentToken = 0;
    std::vector<std::int64_t> newTokens;
    // Inputs and results reused by every symbol step of the chunk.
    ml::MLDictionaryFeatureProvider stepInput, jointInput;
    ml::MLDictionaryFeatureProvider fusedResult, decoderResult, jointResult;
};

// How one symbol step runs: the per-frame loop and the drain of a
// speculative hit differ only in these.
struct NemotronMultilingualChunkPipeline::SymbolStepRules {
    // New "token" and "token_length" arrays instead of the preallocated ones.
    bool freshTokens = false;
    // The bare path's prediction network; none: the stream's decoder.
    const ml::MLModel* bareDecoder = nullptr;
    // The bare path passes default options rather than the models' own.
    bool bareDefaultOptions = false;
    const char* b3Failure = nullptr;
    const char* b2Failure = nullptr;
    const char* b1Failure = nullptr;
    const char* decoderFailure = nullptr;
    const char* jointFailure = nullptr;
};

inline void NemotronMultilingualChunkPipeline::setDecoderInputs(const NemotronMultilingualStreamState& state, ChunkRun& run,
                                                               bool freshTokens) {
    ml::MLMultiArray token = !freshTokens && state.tokenInputBuf
                                 ? *state.tokenInputBuf
                                 : ml::MLMultiArray({1, 1}, ml::MLMultiArrayDataType::Int32);
    token.setValue(0, static_cast<double>(run.currentToken));
    ml::MLMultiArray tokenLength;
    if (!freshTokens && state.tokenLenBuf) {
        tokenLength = *state.tokenLenBuf;
    } else {
        tokenLength = ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32);
        tokenLength.setValue(0, 1.0);
    }
    auto& in = run.stepInput;
    in.set("token", std::move(token));
    in.set("token_length", std::move(tokenLength));
    in.set("h_in", run.currentH);
    in.set("c_in", run.currentC);
}

namespace nemotron_chunk {

inline constexpr const char* encoderShapeFailure = "Encoder output shape does not match the model configuration";
inline constexpr const char* noDecodePathFailure =
    "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

inline const ml::MLPredictionOptions& optionsOr(const std::optional<ml::MLPredictionOptions>& options) {
    static const ml::MLPredictionOptions none;
    return options ? *options : none;
}

inline bool isFloat(const ml::MLMultiArray& a) {
    return a.dataType() == ml::MLMultiArrayDataType::Float32 || a.dataType() == ml::MLMultiArrayDataType::Float16;
}

// The stream fields both a failed chunk and a rescue decode put back: the
// encoder caches, the mel tail, the outputs computed ahead and the decode state.
struct SavedDecodeFields {
    std::optional<ml::MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache, prefetchedMel, prefetchedEncoded,
        prefetchedEncoderProj, prefetchedCacheChannel, prefetchedCacheTime, prefetchedCacheLen, hState, cState;
    std::int32_t lastToken = 0;

    explicit SavedDecodeFields(const NemotronMultilingualStreamState& s)
        : cacheChannel(s.cacheChannel), cacheTime(s.cacheTime), cacheLen(s.cacheLen), melCache(s.melCache),
          prefetchedMel(s.prefetchedMel), prefetchedEncoded(s.prefetchedEncoded),
          prefetchedEncoderProj(s.prefetchedEncoderProj), prefetchedCacheChannel(s.prefetchedCacheChannel),
          prefetchedCacheTime(s.prefetchedCacheTime), prefetchedCacheLen(s.prefetchedCacheLen), hState(s.hState),
          cState(s.cState), lastToken(s.lastToken) {}

    void restore(NemotronMultilingualStreamState& s) const {
        s.cacheChannel = cacheChannel;
        s.cacheTime = cacheTime;
        s.cacheLen = cacheLen;
        s.melCache = melCache;
        s.prefetchedMel = prefetchedMel;
        s.prefetchedEncoded = prefetchedEncoded;
        s.prefetchedEncoderProj = prefetchedEncoderProj;
        s.prefetchedCacheChannel = prefetchedCacheChannel;
        s.prefetchedCacheTime = prefetchedCacheTime;
        s.prefetchedCacheLen = prefetchedCacheLen;
        s.hState = hState;
        s.cState = cState;
        s.lastToken = lastToken;
    }
};

}  // namespace nemotron_chunk

}  // namespace zuruduve
