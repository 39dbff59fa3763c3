#pragma once
// Long stretches of planted speech for the synthetic Parakeet set: words of
// one or two pieces every few frames, pauses between phrases, and the text a
// recogniser must return for them. Every token but the last carries the
// synthetic code's any-context, so a decoder that starts anywhere (a chunk of
// long audio) hears each word it covers, and a seam that repeats or loses a
// word shows.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/SyntheticParakeet.hpp"

namespace testsupport {

struct PlantedSpeech {
    std::vector<PlantedToken> tokens;
    std::vector<float> samples;
    std::string text;

    // Pieces the speech uses beyond the defaults ("▁w<id>"): word
    // continuations (ids 50 to 57) and, for the v3 family, "." (7883).
    static std::map<int, std::string> pieces();
    // `sampleCount` samples of speech from a seed; deterministic.
    static PlantedSpeech make(std::int64_t sampleCount, unsigned seed,
                              zuruduve::AsrModelVersion version = zuruduve::AsrModelVersion::ultra);
    // The samples and text of `tokens` (any order of frames).
    static PlantedSpeech fromTokens(std::vector<PlantedToken> tokens, std::int64_t sampleCount,
                                    zuruduve::AsrModelVersion version = zuruduve::AsrModelVersion::ultra);
    // The transcript of token ids under pieces() and the default pieces.
    static std::string textOf(const std::vector<std::int64_t>& ids, zuruduve::AsrModelVersion version);
};

}  // namespace testsupport
