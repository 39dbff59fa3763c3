/*
 * Builds model sets on demand for the long-audio tests and supplies the configurations to run them
 * with. speakingSet fills one slot per model version on first use and later returns the same
 * object as const, so tests of one version share it.
 */
#pragma once
// Synthetic Parakeet sets that speak the planted words of PlantedSpeech;
// each is written and loaded once per test program.
#include <map>
#include <memory>

#include "tests/support/PlantedSpeech.hpp"
#include "zuruduve/ASR/Parakeet/ASRConfig.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"

namespace longaudiotest {

inline const zuruduve::AsrModels& speakingSet(zuruduve::AsrModelVersion version = zuruduve::AsrModelVersion::ultra) {
    // Declared before the map, so at program exit the directory is destroyed after the models that
    // were made in it.
    static testsupport::TempDirectory dir("long-audio-parakeet");
    static std::map<int, std::unique_ptr<zuruduve::AsrModels>> sets;
    auto& slot = sets[static_cast<int>(static_cast<zuruduve::AsrModelVersion::Case>(version))];
    if (!slot) {
        testsupport::SyntheticParakeet::Options o;
        o.version = version;
        o.pieces = testsupport::PlantedSpeech::pieces();
        slot = std::make_unique<zuruduve::AsrModels>(
            testsupport::SyntheticParakeet::make(dir / version.repo().folderName(), o));
    }
    return *slot;
}

inline zuruduve::ASRConfig configWith(std::int64_t workers, bool seamGapRepair = true) {
    zuruduve::ASRConfig c = zuruduve::ASRConfig::defaultConfig();
    c.parallelChunkConcurrency = workers;
    c.seamGapRepair = seamGapRepair;
    return c;
}

}  // namespace longaudiotest
