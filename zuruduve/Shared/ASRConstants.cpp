/*
 * Provides the punctuation tables and small sample-count conversions for the recognisers. The
 * tables are built on first use and returned by reference, so they stay valid while the program
 * runs. punctuationTokenIds finds its ids by the text of each piece and does not consult the fixed
 * list.
 */
#include "zuruduve/Shared/ASRConstants.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

#include <cmath>
#include <string_view>

namespace zuruduve::ASRConstants {

const std::vector<int>& punctuationTokens() {
    static const std::vector<int> ids{7883, 7956, 8020};
    return ids;
}

const std::unordered_set<std::string>& sentenceFinalPunctuation() {
    static const std::unordered_set<std::string> marks{".", "?", "!", "\u3002", "\uFF1F", "\uFF01"};
    return marks;
}

std::int64_t calculateEncoderFrames(std::int64_t sampleCount) {
    // Rounds a partial frame up: 1280 samples give 1 frame, 1281 give 2.
    return static_cast<std::int64_t>(
        std::ceil(static_cast<double>(sampleCount) / static_cast<double>(samplesPerEncoderFrame)));
}

std::int64_t minimumRequiredSamples(std::int64_t rate) {
    // A rate of 16000 gives 4800 samples.
    return static_cast<std::int64_t>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

VocabularyIdSet punctuationTokenIds(const TokenVocabulary& vocabulary) {
    constexpr std::string_view marker = "\u2581";
    const auto& marks = sentenceFinalPunctuation();
    VocabularyIdSet ids;
    for (const auto& [id, piece] : vocabulary) {
        std::string_view rest = piece;
        if (rest.substr(0, marker.size()) == marker) rest.remove_prefix(marker.size());
        else if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        // The whole remainder must be a mark: "." matches with or without its marker, "..." does
        // not.
        if (marks.count(std::string(rest))) ids.insert(id);
    }
    return ids;
}

}  // namespace zuruduve::ASRConstants
