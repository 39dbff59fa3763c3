/*
 * Decodes one window with a few closures around a working copy of the caller's state. runDecoder
 * advances the prediction network by one token, prepareDecoderStep puts its projection into the
 * joint's input, joint fills the shared decision, and postProcess turns that into label, score and
 * duration. Non-blank results go through record and then feed, which renews the cached projection.
 * After the main loop a last chunk gets a short flush, and then the working state is written back
 * to the caller.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/CancellationToken.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"
#include "zuruduve/Shared/ASRConstants.hpp"
#include "zuruduve/Shared/MLModelExtensions.hpp"
#include "zuruduve/Shared/TokenLanguageFilter.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

namespace {

using platform::system::checkCancellation;

// NaN and infinity become 0, so one bad value can't spoil the running sum in the hypothesis score;
// 1.3 becomes 1 and -0.2 becomes 0.
float clampedScore(float p) {
    if (!std::isfinite(p)) return 0.0f;
    return std::min(std::max(p, 0.0f), 1.0f);
}

// The range check comes before the narrowing cast, which could otherwise turn a large id into a
// different valid one. The result points into the vocabulary and must not outlive its entry.
const std::string* pieceOf(const TdtDecoderV3::Vocabulary& vocabulary, std::int64_t id) {
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return nullptr;
    const auto it = vocabulary.find(static_cast<int>(id));
    return it == vocabulary.end() ? nullptr : &it->second;
}

// A given set replaces the built-in list completely, even when it is empty.
bool isPunctuation(std::int64_t token, const VocabularyIdSet* punctuation) {
    if (punctuation) {
        if (token < std::numeric_limits<int>::min() || token > std::numeric_limits<int>::max()) return false;
        return punctuation->count(static_cast<int>(token)) > 0;
    }
    const auto& fallback = ASRConstants::punctuationTokens();
    return std::find(fallback.begin(), fallback.end(), token) != fallback.end();
}

ml::MLMultiArray decoderTensor(const ml::MLDictionaryFeatureProvider& output) {
    auto d = output.multiArray("decoder");
    if (!d) throw ASRError::processingFailed("Invalid decoder output");
    return std::move(*d);
}

// Points `name` at `backing`, leaving the map alone when it already does.
void setBacking(ml::MLPredictionOptions& options, const char* name, const ml::MLMultiArray& backing) {
    auto it = options.outputBackings.find(name);
    if (it == options.outputBackings.end()) options.outputBackings.emplace(name, backing);
    else if (!it->second.sameArray(backing)) it->second = backing;
}

// Setting the same array again is skipped: the provider already holds it, and new contents are
// written in place.
void setInput(ml::MLDictionaryFeatureProvider& provider, const char* name, const ml::MLMultiArray& array) {
    const auto& d = provider.dictionary();
    if (auto it = d.find(name); it != d.end())
        if (auto a = it->second.multiArrayValue(); a && a->sameArray(array)) return;
    provider.set(name, ml::MLFeatureValue(array));
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

// The ids hold for one vocabulary numbering; under another they would block unrelated pieces.
const std::unordered_set<std::int64_t>& TdtDecoderV3::englishBlocklistIds() {
    static const std::unordered_set<std::int64_t> ids{
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

void TdtDecoderV3::applyEnglishBlocklist(std::int64_t& label, float& score, std::span<const std::int64_t> topKIds,
                                         std::span<const float> topKLogits, const Vocabulary& vocabulary,
                                         std::int64_t blankId) {
    // Each early return in this method leaves both label and score as they came in.
    if (label == blankId) return;
    const auto& blocked = englishBlocklistIds();
    if (!blocked.count(label)) return;
    // Ids and logits are paired by position, so only the common length is searched.
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = topKIds[i];
        if (id == blankId || blocked.count(id)) continue;
        const std::string* piece = pieceOf(vocabulary, id);
        if (!piece || !TokenLanguageFilter::matches(*piece, Script::latin)) continue;
        // The strict comparison keeps the earlier candidate when two logits are equal.
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    // Subtracting the largest logit keeps every exponential at 1 or below, so the sum can't
    // overflow, and the shares stay the same. Logits 2, 1, 0 give 1, 0.37, 0.14 with sum 1.50; if
    // the first is blocked, the second scores about 0.24, because blocked entries still count in
    // the sum.
    const float m = *std::max_element(topKLogits.begin(), topKLogits.end());
    double sum = 0;
    for (float l : topKLogits) sum += std::exp(static_cast<double>(l) - m);
    label = topKIds[*best];
    score = sum > 0 ? static_cast<float>(std::exp(static_cast<double>(topKLogits[*best]) - m) / sum) : 0.0f;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const ml::MLMultiArray& encoderOutput, std::int64_t encoderSequenceLength,
                                              std::int64_t actualAudioFrames, const ml::MLModel& decoderModel,
                                              const ml::MLModel& jointModel, TdtDecoderState& decoderState,
                                              std::int64_t contextFrameAdjustment, bool isLastChunk,
                                              std::int64_t globalFrameOffset, std::optional<Language> language,
                                              const Vocabulary* vocabulary,
                                              const VocabularyIdSet* punctuationTokenIds,
                                              std::optional<std::int64_t> emitTokensAfterGlobalFrame,
                                              std::optional<std::int64_t> initialTimeIndexOverride) {
    const TdtConfig& tdt = config_.tdtConfig;
    const std::int64_t blank = tdt.blankId;

    TdtHypothesis hyp;
    // The copy shares the hidden and cell arrays with the caller's state, so in-place writes reach
    // both. Its optional fields are separate from here on.
    hyp.decState = decoderState;
    // Such a short window gives an empty hypothesis and leaves the caller's state unchanged.
    if (encoderSequenceLength < 2) return hyp;

    const EncoderFrameView view(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);
    // L bounds the frames to decode, while C counts the frames the view can serve. With 150 audio
    // frames, a sequence length of 188 and as many frames in the array, L is 150, last is 149 and
    // C is 188.
    const std::int64_t L = std::min(actualAudioFrames, encoderSequenceLength);
    const std::int64_t last = L - 1;
    const std::int64_t C = view.count;

    std::int64_t t;
    // A jump of 3 with an adjustment of 25 starts at 28; a jump of -30 with 25 gives -5, raised to
    // 0. Only the last branch clamps: the override and the bare adjustment are used as given.
    if (initialTimeIndexOverride) t = *initialTimeIndexOverride;
    else if (!decoderState.timeJump) t = contextFrameAdjustment;
    else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) t = 25;
    else t = std::max<std::int64_t>(0, *decoderState.timeJump + contextFrameAdjustment);
    if (t >= L) return hyp;

    // Working arrays of this call, rewritten in place at every step.
    const ml::MLMultiArray targets({1, 1}, ml::MLMultiArrayDataType::Int32);
    const ml::MLMultiArray targetLength({1}, ml::MLMultiArrayDataType::Int32);
    // Each run feeds a single token, so the length is set once for the whole call.
    static_cast<std::int32_t*>(targetLength.dataPointer())[0] = 1;
    const ml::MLMultiArray encoderStep({1, config_.encoderHiddenSize, 1}, ml::MLMultiArrayDataType::Float32);
    const ml::MLMultiArray decoderStep({1, ASRConstants::decoderHiddenSize, 1}, ml::MLMultiArrayDataType::Float32);
    const ml::MLMultiArray tokenIdBacking({1, 1, 1}, ml::MLMultiArrayDataType::Int32);
    const ml::MLMultiArray tokenProbBacking({1, 1, 1}, ml::MLMultiArrayDataType::Float32);
    const ml::MLMultiArray durationBacking({1, 1, 1}, ml::MLMultiArrayDataType::Int32);
    // A second handle to decoderStep, so a projection written through it is what jointInput gives
    // the joint model.
    const std::optional<ml::MLMultiArray> decoderStepTarget = decoderStep;
    auto* const encoderDest = static_cast<float*>(encoderStep.dataPointer());
    const std::int64_t encoderDestStride = encoderStep.strides()[1];
    const ReusableJointInputProvider jointInput(encoderStep, decoderStep);

    ml::MLDictionaryFeatureProvider decoderInput;
    decoderInput.set("targets", ml::MLFeatureValue(targets));
    decoderInput.set("target_length", ml::MLFeatureValue(targetLength));
    ml::MLPredictionOptions decoderOptions;
    // Two result sets taken in turn: the output of the last run usually stays
    // cached while the next one runs, and the one before it is free to be
    // rewritten in place.
    std::array<ml::MLDictionaryFeatureProvider, 2> decoderOutputs;
    std::size_t nextDecoderOutput = 0;

    TdtDecoderState& work = *hyp.decState;
    // Looked up once per call, since the declared types belong to the model and not to a step.
    const auto hiddenType = declaredOutputType(decoderModel, "h_out");
    const auto cellType = declaredOutputType(decoderModel, "c_out");
    auto backState = [&](const char* name, std::optional<ml::MLMultiArrayDataType> type,
                         const ml::MLMultiArray& state) {
        // An undeclared type compares unequal too. The old entry is then erased, or the network
        // would go on writing to an array that may no longer be the state.
        if (type == state.dataType())
            setBacking(decoderOptions, name, state);
        else if (const auto it = decoderOptions.outputBackings.find(name); it != decoderOptions.outputBackings.end())
            decoderOptions.outputBackings.erase(it);
    };
    // Runs the prediction network on `token` over the working state's arrays.
    auto runDecoder = [&](std::int64_t token) {
        static_cast<std::int32_t*>(targets.dataPointer())[0] = static_cast<std::int32_t>(token);
        // When the declared types match, input and output backing are the same arrays and the
        // network advances the state in place.
        setInput(decoderInput, "h_in", work.hiddenState);
        setInput(decoderInput, "c_in", work.cellState);
        // The states are backed only in the type the model declares for them.
        backState("h_out", hiddenType, work.hiddenState);
        backState("c_out", cellType, work.cellState);
        ml::MLDictionaryFeatureProvider& out = decoderOutputs[nextDecoderOutput];
        nextDecoderOutput ^= 1;
        decoderModel.predict(decoderInput, decoderOptions, out);
        // Must follow the prediction: if the model returned arrays of its own, the working state
        // now refers to them and the next run takes them as input.
        work.update(out);
        return decoderTensor(out);
    };

    // The network's output for the current token: the cached one, or a fresh
    // (uncached) run.
    std::optional<ml::MLMultiArray> cache = decoderState.predictorOutput;
    if (!decoderState.lastToken && !decoderState.predictorOutput) {
        // Priming: zeroed arrays (the same ones, shared with the working
        // state) and one run for blank, whose output serves as the cache.
        const auto timeJump = decoderState.timeJump;
        // reset also clears timeJump, so it is saved and put back around the call. The start index
        // was worked out earlier and isn't affected.
        decoderState.reset();
        decoderState.timeJump = timeJump;
        cache = runDecoder(blank);
        // The run may have replaced the working arrays, so the caller's handles are brought into
        // line at once.
        decoderState.hiddenState = work.hiddenState;
        decoderState.cellState = work.cellState;
        work.predictorOutput.reset();
    }

    std::int64_t currentToken = decoderState.lastToken.value_or(blank);
    // Tells a real last token from the blank that stands in for a missing one; a window of blanks
    // must not store blank as the last token.
    bool fed = false;
    auto prepareDecoderStep = [&] {
        const ml::MLMultiArray projection = cache ? *cache : runDecoder(currentToken);
        TdtModelInference::normalizeDecoderProjection(projection, decoderStepTarget);
    };

    const bool needsTopK = language.has_value();
    TdtJointDecision decision;
    auto joint = [&](std::int64_t frame) {
        // The cap has no effect in the main loop, where frames are below L, but the flush can ask
        // for L or later.
        modelInference_.runJointPrepared(view, std::min(frame, last), decoderStep, jointModel, encoderStep,
                                         encoderDest, encoderDestStride, jointInput, tokenIdBacking,
                                         tokenProbBacking, durationBacking, needsTopK, decision);
    };

    std::vector<int> topKScratch;
    // Dereferences language, so it may be called only when one is set. A label that has no
    // vocabulary entry or already fits the script is kept, as is one for which the filter finds no
    // replacement.
    auto languageFilter = [&](std::int64_t& label, float& score) {
        if (!vocabulary || !decision.topKIds || !decision.topKLogits || decision.topKIds->empty()) return;
        const std::string* piece = pieceOf(*vocabulary, label);
        if (!piece) return;
        const Script script = language->script();
        if (TokenLanguageFilter::matches(*piece, script)) return;
        // Copies the ids into the int list the filter takes; the vector lives outside the lambda
        // so that its storage is reused.
        topKScratch.assign(decision.topKIds->begin(), decision.topKIds->end());
        if (auto choice = TokenLanguageFilter::filterTopK(topKScratch, *decision.topKLogits, *vocabulary, script)) {
            label = choice->tokenId;
            score = clampedScore(choice->probability);
        }
    };

    // Post-processing of one main-loop joint result.
    std::int64_t label = blank, dur = 0;
    float score = 0;
    auto postProcess = [&] {
        label = decision.token;
        score = clampedScore(decision.probability);
        if (label != blank && language) languageFilter(label, score);
        // Runs after the script filter and judges the label that one left. English pieces are in
        // Latin script, so the script check alone lets them through.
        if (language && *language == Language::french && decision.topKIds && decision.topKLogits && vocabulary)
            applyEnglishBlocklist(label, score, *decision.topKIds, *decision.topKLogits, *vocabulary, blank);
        // The duration comes from the joint's own decision even when a filter has replaced the
        // label.
        dur = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
    };

    auto record = [&](std::int64_t tok, std::int64_t frame, std::int64_t tokenDuration, float confidence) {
        // The threshold is compared with the global frame and is inclusive: frame 40 at offset 188
        // is 228, emitted for a threshold of 228 and suppressed for 229. The four emitted lists
        // grow together, so one index fits all of them; suppressed tokens add nothing to the
        // score.
        const std::int64_t g = frame + globalFrameOffset;
        if (!emitTokensAfterGlobalFrame || g >= *emitTokensAfterGlobalFrame) {
            hyp.ySequence.push_back(tok);
            hyp.timestamps.push_back(g);
            hyp.tokenDurations.push_back(tokenDuration);
            hyp.tokenConfidences.push_back(confidence);
            hyp.score += confidence;
        } else {
            hyp.suppressedTokens.push_back(tok);
            hyp.suppressedTimestamps.push_back(g);
        }
    };
    // Called for suppressed tokens as well, so the network's context follows all recorded text.
    // The new cache serves every step until the next feed.
    auto feed = [&](std::int64_t tok) {
        hyp.lastToken = tok;
        cache = runDecoder(tok);
        currentToken = tok;
        fed = true;
    };

    // Room for every token the loop and the flush can record, so recording
    // allocates nothing per token.
    const auto capacity = static_cast<std::size_t>(
        std::clamp<std::int64_t>(tdt.maxTokensPerChunk, 0, 4096) + std::max<std::int64_t>(tdt.maxSymbolsPerStep, 0) + 1);
    // The default limits reserve 150 + 10 + 1 = 161 entries. The token limit counts for at most
    // 4096 here, so a huge setting doesn't cause a huge allocation.
    for (auto* v : {&hyp.ySequence, &hyp.timestamps, &hyp.tokenDurations, &hyp.suppressedTokens, &hyp.suppressedTimestamps})
        v->reserve(capacity);
    hyp.tokenConfidences.reserve(capacity);

    // The value -1 means no frame, as it matches no valid frame index.
    std::int64_t recorded = 0, symbolsAtFrame = 0, lastEmissionFrame = -1;
    std::optional<std::int64_t> stoppedAt;  // the final time index when the token limit ends the loop
    while (t < L) {
        checkCancellation();
        prepareDecoderStep();
        joint(t);
        postProcess();
        // Without this, zero durations could hold the loop at one frame. If frame 12 emits with
        // duration 0, t stays 12; a second token there with duration 0 gets 1 and t becomes 13.
        if (label != blank && dur == 0 && t == lastEmissionFrame && symbolsAtFrame > 0) dur = 1;

        std::int64_t tokenFrame = t;
        // A blank moves at least one frame, or a blank with duration 0 would repeat the same joint
        // call.
        std::int64_t advance = label == blank ? std::max<std::int64_t>(dur, 1) : dur;
        std::int64_t next = t + advance;
        // Blanks leave the token context as it is, so only the joint runs again, on the projection
        // already prepared. A blank at 10 with duration 3 leads to 13; a blank there with duration
        // 0 leads to 14; a token there with duration 2 gives tokenFrame 14 and next 16.
        while (label == blank && next < L) {
            checkCancellation();
            tokenFrame = next;
            joint(next);
            postProcess();
            advance = label == blank ? std::max<std::int64_t>(dur, 1) : dur;
            next = tokenFrame + advance;
        }
        // Also taken by a token whose advance reaches the end: with L = 100, a token at 98 with
        // duration 2 is neither recorded nor fed, and the loop ends with t = 100.
        if (label == blank || next >= L) {
            t = next;
            continue;
        }

        // Suppressed tokens count too. With a limit of 150, the 151st token stops the loop before
        // it is recorded or fed; t hasn't moved yet, so next is kept as the final index.
        if (++recorded > tdt.maxTokensPerChunk) {
            stoppedAt = next;
            logger_.debug("Token limit of " + std::to_string(tdt.maxTokensPerChunk) + " reached at frame " +
                          std::to_string(tokenFrame) + " of " + std::to_string(L) + " (global frame " +
                          std::to_string(tokenFrame + globalFrameOffset) +
                          "); the rest of the window is not decoded");
            break;
        }
        record(label, tokenFrame, advance, score);
        feed(label);

        // Counts tokens emitted in a row at the same frame. A token at a new frame starts the
        // count at 1, and while the count is below the limit, decoding goes on at next.
        if (tokenFrame == lastEmissionFrame) {
            if (++symbolsAtFrame < tdt.maxSymbolsPerStep) {
                t = next;
                continue;
            }
        } else if (tdt.maxSymbolsPerStep > 1) {
            symbolsAtFrame = 1;
            lastEmissionFrame = tokenFrame;
            t = next;
            continue;
        }
        // Reached when the count hits the limit, which a limit of 1 does with the first token.
        // Decoding then skips one frame beyond next, but not past last, and the count starts
        // afresh.
        t = std::min(last, next + 1);
        symbolsAtFrame = 0;
        lastEmissionFrame = -1;
    }
    const std::int64_t T = stoppedAt.value_or(t);

    if (isLastChunk) {
        if (tdt.maxSymbolsPerStep >= 1 && tdt.consecutiveBlankLimit >= 1) {
            std::int64_t ft = T, blanks = 0;
            // The lower bound matters when L is 1, where L - 2 would be negative.
            const std::int64_t secondToLast = std::max<std::int64_t>(L - 2, 0);
            for (std::int64_t s = 0; s < tdt.maxSymbolsPerStep; ++s) {
                checkCancellation();
                prepareDecoderStep();
                // Cycles through the running position, the last frame and the one before it. With
                // L = 100 and ft = 100, the first three steps read frames 99 (capped from 100), 99
                // and 98.
                const std::int64_t candidate = s % 3 == 0 ? ft : s % 3 == 1 ? last : secondToLast;
                joint(std::min(C - 1, candidate));
                // The flush takes the joint's label directly, without the language filters of
                // postProcess.
                const std::int64_t flushLabel = decision.token;
                const float flushScore = clampedScore(decision.probability);
                const std::int64_t flushDur = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
                if (flushLabel == blank) {
                    ++blanks;
                } else {
                    // The frame stored is the running position capped to last, which can differ
                    // from the frame just read.
                    record(flushLabel, std::min(last, ft), flushDur, flushScore);
                    feed(flushLabel);
                    blanks = 0;
                }
                ft = std::min(L, ft + std::max<std::int64_t>(flushDur, 1));
                // Only blanks in a row count, as a token sets the counter back to 0. At the
                // default limit of 5, a flush of nothing but blanks ends after five of its ten
                // steps.
                if (blanks >= tdt.consecutiveBlankLimit) break;
            }
        }
        // lastToken is kept, so a later decode from this state runs the network for it again.
        cache.reset();
    }

    // The handles are copied back because a run may have replaced the arrays.
    decoderState.hiddenState = work.hiddenState;
    decoderState.cellState = work.cellState;
    decoderState.predictorOutput = cache;
    if (fed) decoderState.lastToken = currentToken;
    // After punctuation the cached output isn't carried over, so the next window starts with a
    // fresh run for that token.
    if (decoderState.lastToken && isPunctuation(*decoderState.lastToken, punctuationTokenIds))
        decoderState.predictorOutput.reset();
    // With L = 100, a final index of 103 carries a jump of 3 into the next window, and a stop at
    // 80 carries -20.
    if (isLastChunk) decoderState.timeJump.reset();
    else decoderState.timeJump = T - L;
    return hyp;
}

}  // namespace zuruduve
