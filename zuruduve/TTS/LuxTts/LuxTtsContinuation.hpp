#pragma once
// Long-text continuation for LuxTTS: balanced spans ending at punctuation or
// blanks, the pauses the text justifies, speech and pauses found in generated
// audio, prompt fitting and crossfaded joins. Pure functions.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zuruduve {

struct LuxTtsContinuation {
    struct SpeechRuns {
        std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // half-open window ranges
        std::int64_t windowSize = 1;
    };
    using TokenSet = std::set<std::int32_t>;

    static int maxSpanTokens(int promptFrames, int promptTokenCount, double speed);
    static std::vector<std::vector<std::int32_t>> chunks(const std::vector<std::int32_t>& tokenIds, int maxTokens,
                                                         const TokenSet& boundaryTokenIds);
    static int expectedPauseCount(const std::vector<std::int32_t>& span, const TokenSet& pauseTokenIds,
                                  const TokenSet& boundaryTokenIds);
    static std::vector<double> textPausePositions(const std::string& text);
    static std::vector<int> spanPauseAllowances(const std::vector<int>& spanLengths,
                                                const std::vector<double>& positions);
    static void fitPromptLength(std::vector<float>& audio, int frames);
    static bool endsWithPausePunctuation(const std::vector<std::int32_t>& span, const TokenSet& pauseTokenIds,
                                         const TokenSet& boundaryTokenIds);
    static SpeechRuns speechRuns(const std::vector<float>& samples, int sampleRate);
    static int innerPauseCount(const SpeechRuns& speech, int sampleRate);
    static void appendWithCrossfade(const float* segment, std::size_t count, std::vector<float>& output,
                                    std::size_t crossfadeSamples);
};

}  // namespace zuruduve
