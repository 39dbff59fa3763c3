#pragma once
// Tuning values of custom-vocabulary boosting, shared by the term-list loader,
// the keyword spotter, the rescorer and the boosting session so that they
// agree. Five of them can be changed through the environment.
#include <cstdint>
#include <optional>

namespace zuruduve {

struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    static constexpr int wildcardTokenId = -1;
    static constexpr int defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr int largeVocabThreshold = 10;
    static constexpr int extraLargeVocabThreshold = 100;
    static constexpr int baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr int bkTreeMaxDistance = 3;

    // Read from the environment at every access; the built-in value when the
    // variable is unset or malformed.
    static std::int64_t defaultShortTermCbwTaperPivot();   // LIRRA_CBW_TAPER_PIVOT, 1
    static float defaultShortTermCbwTaperExponent();       // LIRRA_CBW_TAPER_EXP, 2.0
    static float defaultSpotterRescueMinSimilarity();      // LIRRA_SPOTTER_MIN_SIM, 0.0
    static float defaultSpotterRescueMultiWordMinSimilarity();  // LIRRA_SPOTTER_MIN_SIM_MULTI, 0.0
    static bool defaultSpotterRescueEnabled();             // LIRRA_SPOTTER_RESCUE, true

    struct VocabSizeConfig {
        float minSimilarity;
        float cbw;
        bool operator==(const VocabSizeConfig&) const = default;
    };

    // Larger vocabularies need closer string matches before a replacement.
    static VocabSizeConfig rescorerConfig(int vocabSize);

private:
    static std::optional<std::int64_t> envInt(const char* name);
    static std::optional<float> envFloat(const char* name);
    static std::optional<bool> envBool(const char* name);
};

}  // namespace zuruduve
