#pragma once
// The one entry point through which a recogniser applies a custom vocabulary
// to its transcripts: built once with the term list and the loaded CTC model
// pair, then asked once per utterance to spot the terms in the audio and
// rescore the transcript toward them.
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class VocabularyBoostingSession {
public:
    // Terms without CTC token ids are encoded with the CTC tokenizer of the
    // models' folder (terms that encode to nothing are dropped). Throws the
    // tokenizer's errors. No configuration: VocabularyRescorer::Config::defaultConfig().
    VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                              std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // The configuration for transcripts that are already inverse-text-
    // normalised: spotter-rescue similarities 0.3 and 0.5.
    static const VocabularyRescorer::Config& itnDefaultConfig();

    // `tokenTimings` are in seconds from the start of `audioSamples` (16 kHz
    // mono). Nothing when the input is empty, the spot fails (logged) or
    // yields no log-probabilities, or when nothing was replaced and no term
    // was heard. Never throws.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                            const std::vector<TokenTiming>& tokenTimings,
                                                            const std::vector<float>& audioSamples) const;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }

private:
    static std::vector<std::string> detectedTermTexts(const std::vector<CtcKeywordSpotter::KeywordDetection>& detections);

    AppLogger logger_;
    CustomVocabularyContext vocabulary_;
    CtcKeywordSpotter spotter_;
    std::optional<VocabularyRescorer> rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace zuruduve
