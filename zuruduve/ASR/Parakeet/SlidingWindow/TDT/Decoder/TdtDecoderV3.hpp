#pragma once
// Greedy token-and-duration decoding of one encoder window. At each visited
// frame the joint picks a token and a duration class: a blank moves on by its
// duration (at least one frame) without running the prediction network; a
// real token is recorded with its frame, duration and probability, fed to the
// network and moves on by its duration (possibly zero). The caller's state
// carries the network from one window to the next.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/ASR/Parakeet/ASRConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Language.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

class TdtDecoderV3 {
public:
    using Vocabulary = TokenVocabulary;

    // Reads encoderHiddenSize and the tdtConfig limits; fresh prediction options.
    explicit TdtDecoderV3(ASRConfig config);

    // Decodes frames [start, min(actualAudioFrames, encoderSequenceLength)).
    // The start is initialTimeIndexOverride when given, else the carried
    // timeJump plus contextFrameAdjustment (25 when both are 0; just the
    // adjustment without a timeJump). Recorded frames get globalFrameOffset
    // added; tokens before emitTokensAfterGlobalFrame go to the suppressed
    // lists (and are still fed). A language turns on the script filter over
    // the joint's top-K (and, for French, the English blocklist). A last chunk
    // flushes the final tokens and leaves no timeJump. Writes the state back
    // (hidden and cell in place, the cached network output, lastToken,
    // timeJump). Throws ASRError::processingFailed for malformed model
    // outputs, passes model errors on, and checks for cancellation before
    // every frame it visits.
    TdtHypothesis decodeWithTimings(const ml::MLMultiArray& encoderOutput, std::int64_t encoderSequenceLength,
                                    std::int64_t actualAudioFrames, const ml::MLModel& decoderModel,
                                    const ml::MLModel& jointModel, TdtDecoderState& decoderState,
                                    std::int64_t contextFrameAdjustment, bool isLastChunk,
                                    std::int64_t globalFrameOffset, std::optional<Language> language,
                                    const Vocabulary* vocabulary, const VocabularyIdSet* punctuationTokenIds,
                                    std::optional<std::int64_t> emitTokensAfterGlobalFrame,
                                    std::optional<std::int64_t> initialTimeIndexOverride);

    // For a French hint: a label among the 44 English-only ids is replaced by
    // the best top-K candidate that is neither blank nor blocklisted, is in the
    // vocabulary and fits the Latin script; its score becomes its softmax
    // share over all top-K logits. Nothing changes without such a candidate.
    static void applyEnglishBlocklist(std::int64_t& label, float& score, std::span<const std::int64_t> topKIds,
                                      std::span<const float> topKLogits, const Vocabulary& vocabulary,
                                      std::int64_t blankId);
    static const std::unordered_set<std::int64_t>& englishBlocklistIds();

    const ASRConfig& config() const noexcept { return config_; }

private:
    AppLogger logger_{"TDT"};
    ASRConfig config_;
    TdtModelInference modelInference_;
};

}  // namespace zuruduve
