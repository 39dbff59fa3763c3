#pragma once
// Shared setup of the Kokoro synthesis tests: the fake hub serves tiny stage
// models with the real names, the English front end (a small lexicon and
// letter-copying G2P models) and the synthesis cache lies in a temporary
// folder; the process-wide G2P model is reset around each test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/zuruduve/TTS/RaveziVud/RaveziVudHubFixture.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudManager.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelStore.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVocab.hpp"

namespace kokorotest {

// "hello" -> həlˈO, "world" -> wˈɜɹld; every other word is spelled letter by
// letter by the G2P fallback.
inline const std::map<std::string, std::vector<std::string>>& testLexicon() {
    static const std::map<std::string, std::vector<std::string>> lexicon = {
        {"hello", {"h", "\u0259", "l", "\u02c8", "O"}},
        {"world", {"w", "\u02c8", "\u025c", "\u0279", "l", "d"}},
    };
    return lexicon;
}

struct SynthesisTest : KokoroHubTest {
    void SetUp() override {
        KokoroHubTest::SetUp();
        env.unset("CI");
        zuruduve::G2PModel::resetShared();
    }
    void TearDown() override {
        zuruduve::G2PModel::resetShared();
        KokoroHubTest::TearDown();
    }
    void serveAll(const testsupport::RaveziVudStageOptions& options = {},
                  const std::vector<std::string>& extraVoices = {}, const std::string& subfolder = "ANE") {
        testsupport::serveRaveziVudRepository(hub, options, extraVoices, subfolder);
        testsupport::serveRaveziVudEnglishFrontEnd(hub, testLexicon());
    }
    fs::path repoFolder() const { return variantFolder("ANE"); }
    // A manager, and a store, of `variant` on the models folder, computing on the CPU.
    std::unique_ptr<zuruduve::RaveziVudManager> manager(
        zuruduve::RaveziVudVariant variant = zuruduve::RaveziVudVariant::english) const {
        return std::make_unique<zuruduve::RaveziVudManager>(variant, std::nullopt, models,
                                                            zuruduve::RaveziVudComputeUnits::cpuOnly());
    }
    std::unique_ptr<zuruduve::RaveziVudModelStore> newStore(
        zuruduve::RaveziVudVariant variant = zuruduve::RaveziVudVariant::english) const {
        return std::make_unique<zuruduve::RaveziVudModelStore>(models, zuruduve::RaveziVudComputeUnits::cpuOnly(),
                                                               variant);
    }
    // Id of one symbol of the test vocabulary.
    static std::int32_t idOf(const std::string& symbol) { return testsupport::raveziVudTestVocabulary().at(symbol); }

    // The synthesis spoke what the front end gave for the same text: its
    // phonemes and normalised text, with the two boundary ids around them.
    static void expectSpokenFrom(const zuruduve::RaveziVudSynthesisResult& r,
                                 const zuruduve::RaveziVudManager::Frontend& fe) {
        EXPECT_EQ(r.phonemes, fe.phonemes);
        EXPECT_EQ(r.normalizedText, fe.normalizedText);
        EXPECT_EQ(r.inputIds.size(), static_cast<std::size_t>(zuruduve::RaveziVudVocab::phonemeLength(r.phonemes) + 2));
    }

    // Every position of `symbol`'s id took `frames` frames, every phoneme
    // reached the stages, and the audio is the summed durations times the
    // frame size.
    static void expectSpoken(const zuruduve::RaveziVudSynthesisResult& r, const std::string& symbol, int frames) {
        const std::int32_t id = idOf(symbol);
        int seen = 0;
        ASSERT_EQ(r.predictedDurations.size(), r.inputIds.size());
        for (std::size_t i = 0; i < r.inputIds.size(); ++i)
            if (r.inputIds[i] == id) {
                EXPECT_EQ(r.predictedDurations[i], frames) << symbol;
                ++seen;
            }
        EXPECT_GT(seen, 0) << symbol;
        const auto total = std::accumulate(r.predictedDurations.begin(), r.predictedDurations.end(), std::int64_t{0});
        EXPECT_EQ(r.acousticFrames, total);
        EXPECT_EQ(r.samples.size(), static_cast<std::size_t>(total) * 600u);
        EXPECT_EQ(r.inputIds.size(), static_cast<std::size_t>(zuruduve::RaveziVudVocab::phonemeLength(r.phonemes) + 2));
    }
};

}  // namespace kokorotest
