/*
 * Hands out small Parakeet model sets built on demand, all planted with the same token pieces. A
 * lookup by model version and two length switches returns the set built earlier, or writes a new
 * one into a temporary directory and loads it. The sets live in function-local statics, so a
 * returned reference stays valid until the program ends.
 */
#pragma once
// Synthetic Parakeet sets shared by the tests of this folder: each set is
// written and loaded once per test program.
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"

namespace tdttest {

// Pieces of the planted words.
inline const std::map<int, std::string>& pieces() {
    static const std::map<int, std::string> p{
        {100, "\u2581hello"}, {101, "\u2581wor"},  {102, "ld"},      {103, "\u2581this"}, {104, "\u2581is"},
        {105, "\u2581a"},     {106, "\u2581test"}, {7883, "."},      {200, "\u2581again"}, {201, "\u2581the"},
        {300, "\u2581one"},   {301, "\u2581two"},  {302, "\u2581three"}};
    return p;
}

struct SetKey {
    zuruduve::AsrModelVersion version = zuruduve::AsrModelVersion::ultra;
    bool preprocessorNeedsFullLength = false;
    bool encoderNeedsFullMelLength = false;
    // Every field takes part in the order; one left out would make two different sets share a
    // slot.
    bool operator<(const SetKey& o) const {
        return std::tuple(static_cast<int>(static_cast<zuruduve::AsrModelVersion::Case>(version)), preprocessorNeedsFullLength,
                          encoderNeedsFullMelLength) <
               std::tuple(static_cast<int>(static_cast<zuruduve::AsrModelVersion::Case>(o.version)),
                          o.preprocessorNeedsFullLength, o.encoderNeedsFullMelLength);
    }
};

inline const zuruduve::AsrModels& syntheticSet(const SetKey& key = {}) {
    static testsupport::TempDirectory dir("synthetic-parakeet");
    // Declared after the directory, so the loaded models are destroyed before the files they came
    // from.
    static std::map<SetKey, std::unique_ptr<zuruduve::AsrModels>> sets;
    auto& slot = sets[key];
    if (!slot) {
        testsupport::SyntheticParakeet::Options o;
        o.version = key.version;
        o.pieces = pieces();
        o.preprocessorNeedsFullLength = key.preprocessorNeedsFullLength;
        o.encoderNeedsFullMelLength = key.encoderNeedsFullMelLength;
        // The lookup above has already inserted the empty slot, so the count starts at 1 and
        // differs for each new key.
        const std::string name = key.version.repo().folderName() + "-" + std::to_string(sets.size());
        slot = std::make_unique<zuruduve::AsrModels>(testsupport::SyntheticParakeet::make(dir / name, o));
    }
    return *slot;
}

}  // namespace tdttest
