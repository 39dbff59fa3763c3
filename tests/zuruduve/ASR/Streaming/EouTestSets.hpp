#pragma once
// Scripted end-of-utterance sets for the manager tests, written once per
// test program, and helpers to feed and watch a manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

namespace eoutest {

namespace fs = std::filesystem;
using testsupport::StreamingAsrModels;
using zuruduve::StreamingChunkSize;

// Rows of the script: 1 says "hello" (two tokens on one frame), 2 is the
// end of utterance, 3 says "world", 4 says a token without a piece.
inline constexpr int kHello = 1, kEou = 2, kWorld = 3, kNoPiece = 4;
inline constexpr int kPieceless = 1000;

inline StreamingAsrModels::EouOptions options(StreamingChunkSize size, bool encodedOutput = true) {
    StreamingAsrModels::EouOptions o;
    o.chunkSize = size;
    o.encodedOutput = encodedOutput;
    o.fused = true;
    o.script.set(kHello, StreamingAsrModels::blankId, 5).set(kHello, 5, 6);
    o.script.set(kEou, StreamingAsrModels::eouId);
    o.script.set(kWorld, 8).set(kWorld, 8, StreamingAsrModels::blankId);
    o.script.set(kNoPiece, kPieceless).set(kNoPiece, kPieceless, StreamingAsrModels::blankId);
    o.pieces = {{5, "\u2581hel"}, {6, "lo"}, {8, "\u2581world"}};
    o.omitPieces = {kPieceless};
    return o;
}

inline fs::path stagedSet(StreamingChunkSize size, bool encodedOutput = true) {
    static testsupport::TempDirectory dir("eou-sets");
    static std::mutex mutex;
    static std::map<std::pair<int, bool>, fs::path> sets;
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(static_cast<int>(static_cast<StreamingChunkSize::Case>(size)), encodedOutput);
    if (auto it = sets.find(key); it != sets.end()) return it->second;
    const fs::path folder = dir / (size.modelSubdirectory() + (encodedOutput ? "" : "-broken"));
    StreamingAsrModels::writeEouSet(folder, options(size, encodedOutput));
    sets.emplace(key, folder);
    return folder;
}

// `samples` of audio with rows planted at the given slots.
inline std::vector<float> planted(StreamingChunkSize size, const std::map<int, int>& rowAtSlot, std::int64_t samples) {
    std::vector<int> rows(static_cast<std::size_t>(rowAtSlot.empty() ? 0 : rowAtSlot.rbegin()->first + 1), 0);
    for (const auto& [slot, row] : rowAtSlot) rows[static_cast<std::size_t>(slot)] = row;
    return StreamingAsrModels::eouAudio(size, rows, samples);
}

inline platform::audio::PcmBuffer buffer(std::vector<float> samples, double rate = 16000) {
    return *platform::audio::PcmBuffer::adopting(*platform::audio::AudioFormat::standard(rate, 1), std::move(samples));
}

// Records model calls and the callbacks of one manager.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> partials, eous;
    std::map<std::string, int> predictions;
    void attach(zuruduve::StreamingEouAsrManager& m) {
        m.setPartialCallback([this](const std::string& t) {
            std::lock_guard lock(mutex);
            partials.push_back(t);
        });
        m.setEouCallback([this](const std::string& t) {
            std::lock_guard lock(mutex);
            eous.push_back(t);
        });
        m.setPredictionObserver([this](std::string_view model) {
            std::lock_guard lock(mutex);
            ++predictions[std::string(model)];
        });
    }
    int encoderCalls() {
        std::lock_guard lock(mutex);
        return predictions["streaming_encoder"];
    }
};

}  // namespace eoutest
