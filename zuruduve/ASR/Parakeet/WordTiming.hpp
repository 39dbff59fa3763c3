#pragma once
// Words of a transcript with their times, grouped from token timings. Not the
// custom-vocabulary rescorer's word type (VocabularyRescorer::WordTiming).
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"

namespace zuruduve {

struct WordTiming {
    std::string word;
    double startTime = 0;  // seconds: start of the word's first token
    double endTime = 0;    // end of its last token
    bool operator==(const WordTiming&) const = default;
};

void to_json(nlohmann::json& j, const WordTiming& w);
void from_json(const nlohmann::json& j, WordTiming& w);

// Groups tokens into words: a token that begins with the word-start marker
// (U+2581) or a blank starts a new word, any other token extends the current
// one. Empty, "<blank>" and "<pad>" tokens are skipped; words are trimmed of
// spaces and tabs and dropped when nothing is left.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

}  // namespace zuruduve
