#pragma once
// The tiny CTC model pair written to a temporary folder and loaded directly,
// with a spotter over it and helpers to plant terms in audio.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/CtcTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

namespace spottertest {

inline zuruduve::CtcModels loadTinyModels(const testsupport::CtcTestModels& writer,
                                          const testsupport::TempDirectory& dir, const std::string& name = "ctc") {
    return zuruduve::CtcModels::loadDirect(writer.write(dir.path() / name), zuruduve::CtcModelVariant::ctc110m);
}

inline zuruduve::CustomVocabularyTerm term(const testsupport::CtcTestModels& m, const std::string& text) {
    return zuruduve::CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, m.spell(text));
}

inline zuruduve::CustomVocabularyContext vocabulary(std::vector<zuruduve::CustomVocabularyTerm> terms) {
    return zuruduve::CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

inline std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * 16000.0), 0.0f);
}

}  // namespace spottertest
