/*
 * Writes a model folder once for each recipe and loads Nemotron3Models from it on request.
 * loadShared builds a key from writer settings and the file name, writes the model and both tables
 * when the key is new, and then loads the folder on each call. streamed drives a diarizer through
 * append, process and finish in that order and gathers the probabilities, so that a test can
 * compare them with a whole-recording run.
 */
#pragma once
// Tiny Nemotron 3 models with both tables, loaded through
// Nemotron3Models::load. Each recipe is written once per test program into a
// shared folder; the tests only read it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>

#include "tests/support/Nemotron3DiarizerModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Models.hpp"

namespace nemotron3test {

inline void writeTables(const std::filesystem::path& dir) {
    static const std::string silence = testsupport::nemotron3TableBytes(testsupport::nemotron3SilenceEmbedding());
    static const std::string projection = testsupport::nemotron3TableBytes(testsupport::nemotron3Projection());
    testsupport::writeFile(dir / "learnable_sil_emb.bin", silence);
    testsupport::writeFile(dir / "pre_encode_proj_t.bin", projection);
}

inline zuruduve::Nemotron3Models loadShared(const testsupport::Nemotron3ModelWriter& writer,
                                            const zuruduve::Nemotron3Config& config) {
    static testsupport::TempDirectory root("nemotron3-models");
    static std::map<std::tuple<bool, int, bool, bool, bool, std::string>, std::filesystem::path> written;
    // Two writers with equal keys share one folder, so a setting that changes the written model
    // has to be part of this key; otherwise the second caller would load the first caller's files.
    const auto key = std::make_tuple(writer.split, writer.chunkEncFrames, writer.float16Outputs,
                                     writer.oversizedOutputs, writer.failPartialChunks, config.modelFileName);
    auto it = written.find(key);
    if (it == written.end()) {
        // The map only grows, so its size names an unused folder: the first recipe goes to 0, the
        // next to 1.
        const auto dir = root.path() / std::to_string(written.size());
        writer.write(dir, config.modelFileName);
        writeTables(dir);
        it = written.emplace(key, dir).first;
    }
    return zuruduve::Nemotron3Models::load(config, it->second);
}

inline const zuruduve::Nemotron3Config& fastSplit() {
    static const zuruduve::Nemotron3Config c = *zuruduve::Nemotron3Config::preset("fast32-split");
    return c;
}

// `audio` streamed in random pieces of 1 to 9000 samples, with
// processBufferedAudio after each and finishStream at the end; the
// probabilities of every result, concatenated.
inline std::vector<float> streamed(zuruduve::Nemotron3Diarizer& d, const std::vector<float>& audio, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, 9000);
    std::vector<float> out;
    auto take = [&](const std::vector<zuruduve::Nemotron3ChunkResult>& results) {
        for (const auto& r : results) {
            EXPECT_EQ(r.numSpeakers, 8);
            EXPECT_EQ(r.probabilities.size(), static_cast<std::size_t>(r.frameCount * 8));
            out.insert(out.end(), r.probabilities.begin(), r.probabilities.end());
        }
    };
    for (std::size_t i = 0; i < audio.size();) {
        // A piece holds at least one sample and is cut to what is left, so the loop ends with
        // exactly the whole recording appended.
        const std::size_t n = std::min(size(rng), audio.size() - i);
        d.appendAudio(std::span(audio).subspan(i, n));
        i += n;
        take(d.processBufferedAudio());
    }
    take(d.finishStream());
    return out;
}

}  // namespace nemotron3test
