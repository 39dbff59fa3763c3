/*
 * Turns a short list of segments into word timings and synthetic audio that share one clock, then
 * runs both through a rescorer. utterance() lays the segments on a grid of 0.08 s frames and
 * plants the heard letters; rescorer() is built from term(), vocabulary() and config(). run()
 * spots once and hands the same log probabilities to the rescoring and to the candidate
 * evaluation, so the second result explains the first.
 */
#pragma once
// A rescorer over the tiny CTC model pair, utterances whose audio says chosen
// letters while the transcript says other words, and access to the rescorer's
// private switches.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/CtcTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace zuruduve {

struct VocabularyRescorerTestAccess {
    static void setDebugMode(VocabularyRescorer& r, bool on) { r.debugMode_ = on; }
    // The flag and the tree are set together, and the tree is built from the rescorer's own terms
    // so that both describe one vocabulary.
    static void useBKTree(VocabularyRescorer& r) {
        r.useBKTree_ = true;
        r.bkTree_ = std::make_shared<const BKTree>(r.vocabulary_.terms);
    }
    static void dropTokenizer(VocabularyRescorer& r) { r.ctcTokenizer_.reset(); }
    static std::string nonNumericComparisonReason(const std::string& reason, bool performed, bool passed) {
        return VocabularyRescorer::nonNumericComparisonReason(reason, performed, passed);
    }
    static VocabularyRescorer::StopwordDecision stopwordRule(const VocabularyRescorer& r, const std::string& word,
                                                             int spanLength, const std::vector<std::string>& spanWords,
                                                             float similarity) {
        return r.checkStopwordRules(word, spanLength, spanWords, "Term", similarity);
    }
};

}  // namespace zuruduve

namespace rescorertest {

using namespace zuruduve;
using testsupport::CtcTestModels;

// One stretch of an utterance: the transcript's words and what the audio says.
struct Segment {
    std::string words;  // the recogniser's words, spaces between
    std::string heard;  // lower-case letters the CTC model hears
};

struct Utterance {
    std::string transcript;
    std::vector<TokenTiming> tokens;
    std::vector<float> audio;
};

// Runs of spaces, and spaces at either end, give no empty words. Other white space stays inside a
// word.
inline std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Segments follow one another with a blank frame between; each lasts as long
// as its heard letters (two frames per transcript word at least) and its
// words share that time evenly. One token per word (" word").
inline Utterance utterance(const CtcTestModels& m, const std::vector<Segment>& segments, double tailSeconds = 0.5) {
    constexpr double frame = 0.08;
    Utterance u;
    // Sounds are kept here and planted after the loop, because the length of the audio is known
    // only once all segments are laid out.
    std::vector<std::pair<int, std::vector<int>>> plants;
    // Frame 0 stays blank before the first sound.
    int f = 1;
    for (const auto& s : segments) {
        const auto words = split(s.words);
        const auto tokens = s.heard.empty() ? std::vector<int>{} : m.spell(s.heard);
        int length = static_cast<int>(tokens.size());
        // CTC merges equal neighbours unless a blank parts them, so each repeat costs a frame:
        // tokens x, y, y take four.
        for (std::size_t i = 1; i < tokens.size(); ++i) length += tokens[i] == tokens[i - 1] ? 1 : 0;
        // A segment with nothing heard still lasts: three words over silence take six frames.
        length = std::max(length, 2 * static_cast<int>(words.size()));
        plants.emplace_back(f, tokens);
        // The step divides by the number of words, so a segment needs at least one. Three words
        // over ten frames get 0.8 / 3 = 0.267 s each.
        const double start = f * frame, step = length * frame / static_cast<double>(words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            TokenTiming t;
            t.token = " " + words[i];
            // A running number, not an id from the CTC model's tokens.
            t.tokenId = static_cast<std::int64_t>(u.tokens.size());
            t.startTime = start + step * static_cast<double>(i);
            t.endTime = start + step * static_cast<double>(i + 1);
            t.confidence = 0.9f;
            u.tokens.push_back(t);
            if (!u.transcript.empty()) u.transcript += ' ';
            u.transcript += words[i];
        }
        // The extra frame is the blank that keeps equal letters of two segments apart.
        f += length + 1;
    }
    // At 16000 samples a second a frame is 1280 samples. The tail leaves silence after the last
    // segment.
    u.audio.assign(static_cast<std::size_t>((f * frame + tailSeconds) * 16000), 0.0f);
    for (const auto& [at, tokens] : plants) m.plantDense(u.audio, tokens, at);
    return u;
}

// Token ids are spelled from the lower-cased text because the model hears lower-case letters.
// Lowering works byte by byte, so it suits ASCII terms. The cast matters: tolower is undefined for
// negative char values.
inline CustomVocabularyTerm term(const CtcTestModels& m, const std::string& text,
                                 std::optional<std::vector<std::string>> aliases = std::nullopt,
                                 std::optional<float> minSimilarity = std::nullopt) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, m.spell(lower), minSimilarity);
}

inline CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms) {
    // The same settings that a vocabulary file gets when it sets none.
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

// Floors of 0 for one-word and multi-word rescues leave the decision to the other limits. Turning
// the rescue off lets a test see the remaining passes alone.
inline VocabularyRescorer::Config config(bool rescue = true, float single = 0.0f, float multi = 0.0f) {
    return VocabularyRescorer::Config(true, 3, 1, 2.0f, single, multi, rescue);
}

struct RescorerTest : ::testing::Test {
    testsupport::TempDirectory dir;
    CtcTestModels models;
    // These members depend on one another in this order: the models are written to the folder,
    // loaded from it and handed to the spotter. Moving one up would use a member that is not yet
    // built.
    std::filesystem::path folder = models.write(dir.path() / "ctc");
    CtcModels set = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    CtcKeywordSpotter spotter{set, models.blankId()};

    VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms,
                                VocabularyRescorer::Config c = config()) const {
        return VocabularyRescorer::create(spotter, vocabulary(std::move(terms)), c, folder);
    }

    struct Run {
        VocabularyRescorer::RescoreOutput output;
        VocabularyRescorer::CandidateEvidenceOutput evidence;
    };
    // Both calls take the same limits too; a change to one call has to be made to the other.
    Run run(const VocabularyRescorer& r, const Utterance& u, float minSimilarity = 0.52f, float cbw = 4.5f) const {
        const auto spot = spotter.spotKeywordsWithLogProbs(u.audio, r.vocabulary());
        return {r.ctcTokenRescore(u.transcript, u.tokens, spot.logProbs, spot.frameDuration, cbw, 0.5, minSimilarity),
                r.ctcTokenEvaluateCandidates(u.transcript, u.tokens, spot.logProbs, spot.frameDuration, cbw, 0.5,
                                             minSimilarity)};
    }
};

}  // namespace rescorertest
