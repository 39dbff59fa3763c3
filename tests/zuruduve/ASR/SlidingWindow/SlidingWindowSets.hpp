#pragma once
// The synthetic v3 Parakeet set that speaks PlantedSpeech (plus a few named
// words for scripted windows), written and loaded once per test program,
// and helpers to drive a sliding-window stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tests/support/PlantedSpeech.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

namespace slidingwindowtest {

using zuruduve::AsrModelVersion;

// Named pieces of the scripted windows, beyond PlantedSpeech's words.
enum Word : std::int64_t { hello = 1000, wor = 1001, l = 1002, d = 1003, again = 1004, world = 1005 };

inline std::shared_ptr<const zuruduve::AsrModels> speakingSet() {
    static testsupport::TempDirectory dir("sliding-window-parakeet");
    static const std::shared_ptr<const zuruduve::AsrModels> set = [] {
        testsupport::SyntheticParakeet::Options o;
        o.version = AsrModelVersion::v3;
        o.pieces = testsupport::PlantedSpeech::pieces();
        o.pieces[hello] = "\u2581hello";
        o.pieces[wor] = "\u2581wor";
        o.pieces[l] = "l";
        o.pieces[d] = "d";
        o.pieces[again] = "\u2581again";
        o.pieces[world] = "\u2581world";
        return std::make_shared<const zuruduve::AsrModels>(
            testsupport::SyntheticParakeet::make(dir / AsrModelVersion(AsrModelVersion::v3).repo().folderName(), o));
    }();
    return set;
}

// The synthetic code is read in whole 80-ms frames, so planted speech needs
// windows that start on a frame (the default centre is 137.5 frames): a
// centre of 138 frames (11.04 s), 24 frames (1.92 s) of left context and
// 2 s of right context, 14.96 s in all.
inline zuruduve::SlidingWindowAsrConfig frameAligned() { return {11.04, 1.0, 1.92, 2.0, 10.0, 0.85}; }

inline platform::audio::PcmBuffer buffer(std::vector<float> samples) {
    return *platform::audio::PcmBuffer::adopting(*platform::audio::AudioFormat::standard(16000, 1), std::move(samples));
}

// `samples` handed in as buffers of `step` samples.
inline void streamInPieces(zuruduve::SlidingWindowAsrManager& m, const std::vector<float>& samples,
                           std::size_t step = 16000) {
    for (std::size_t i = 0; i < samples.size(); i += step) {
        const std::size_t end = std::min(samples.size(), i + step);
        m.streamAudio(buffer(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(i),
                                                samples.begin() + static_cast<std::ptrdiff_t>(end))));
    }
}

// Planted speech of `seconds` whose every word is heard with probability 0.95.
inline testsupport::PlantedSpeech confidentSpeech(double seconds, unsigned seed) {
    const auto n = static_cast<std::int64_t>(seconds * 16000);
    auto tokens = testsupport::PlantedSpeech::make(n, seed, AsrModelVersion::v3).tokens;
    for (auto& t : tokens) t.confidenceLevel = 19;
    return testsupport::PlantedSpeech::fromTokens(tokens, n, AsrModelVersion::v3);
}

// Every update of a stream, read on a thread of its own until it ends.
struct UpdateReader {
    explicit UpdateReader(std::shared_ptr<zuruduve::SlidingWindowAsrManager::UpdateStream> stream)
        : thread([this, s = std::move(stream)] {
              for (auto& u : *s) updates.push_back(u);
          }) {}
    std::vector<zuruduve::SlidingWindowTranscriptionUpdate> join() {
        thread.join();
        return updates;
    }
    std::vector<zuruduve::SlidingWindowTranscriptionUpdate> updates;
    std::thread thread;
};

}  // namespace slidingwindowtest
