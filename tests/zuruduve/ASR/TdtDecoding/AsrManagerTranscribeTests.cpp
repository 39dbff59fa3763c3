// The recogniser end to end on the synthetic Parakeet set: audio that plants
// tokens at frames comes back as the planted text, timings and confidences.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

using namespace zuruduve;
using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;

namespace {

// Pieces of the planted words.
const std::map<int, std::string> kPieces{
    {100, "\u2581hello"}, {101, "\u2581wor"}, {102, "ld"},  {103, "\u2581this"},   {104, "\u2581is"},
    {105, "\u2581a"},     {106, "\u2581test"}, {7883, "."}, {200, "\u2581again"}, {201, "\u2581the"},
};

class SyntheticSet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDirectory("synthetic-parakeet");
        SyntheticParakeet::Options o;
        o.pieces = kPieces;
        models_ = new AsrModels(SyntheticParakeet::make(dir_->path() / "ravavidu-devur", o));
    }
    static void TearDownTestSuite() {
        delete models_;
        delete dir_;
    }

    static AsrModels& models() { return *models_; }

    testsupport::ScopedEnvironment env_{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};

private:
    static testsupport::TempDirectory* dir_;
    static AsrModels* models_;
};

testsupport::TempDirectory* SyntheticSet::dir_ = nullptr;
AsrModels* SyntheticSet::models_ = nullptr;

struct Expected {
    std::string text;
    std::vector<PlantedToken> tokens;
};

void expectPlanted(const ASRResult& r, const std::vector<PlantedToken>& planted, double seconds) {
    ASSERT_TRUE(r.tokenTimings.has_value());
    ASSERT_EQ(r.tokenTimings->size(), planted.size());
    EXPECT_DOUBLE_EQ(r.duration, seconds);
    float sum = 0;
    for (std::size_t i = 0; i < planted.size(); ++i) {
        const TokenTiming& t = (*r.tokenTimings)[i];
        const PlantedToken& p = planted[i];
        EXPECT_EQ(t.tokenId, p.tokenId) << i;
        const double start = static_cast<double>(std::max<std::int64_t>(p.frame - 1, 0)) * 0.08;
        EXPECT_NEAR(t.startTime, start, 1e-9) << i;
        const double end = start + std::max(static_cast<double>(p.durationClass) * 0.08, 0.08);
        if (p.durationClass > 0) {
            EXPECT_NEAR(t.endTime, end, 1e-9) << i;
        }
        EXPECT_FLOAT_EQ(t.confidence, SyntheticParakeet::probability(p.confidenceLevel)) << i;
        sum += t.confidence;
    }
    if (!planted.empty()) {
        EXPECT_NEAR(r.confidence, sum / static_cast<float>(planted.size()), 1e-6);
    }
}

TEST_F(SyntheticSet, OneSecondSaysHelloWorld) {
    AsrManager manager(ASRConfig::defaultConfig(), models());
    const std::vector<PlantedToken> planted{{100, 2, 1, 18}, {101, 5, 2, 16}, {102, 7, 1, 20}, {7883, 10, 1, 19}};
    const auto audio = SyntheticParakeet::audio(planted, 16000);
    TdtDecoderState state(2);
    const ASRResult r = manager.transcribe(audio, state);
    EXPECT_EQ(r.text, "hello world.");
    expectPlanted(r, planted, 1.0);
    EXPECT_FALSE(state.timeJump.has_value());
    EXPECT_EQ(state.lastToken, 7883);
    EXPECT_FALSE(state.predictorOutput.has_value());
}

}  // namespace
