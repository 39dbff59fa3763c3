/*
 * Checks that warming up the multilingual streaming manager runs the models chosen for the loaded
 * set in a fixed order and leaves the live stream state as it was. The helper warm() builds a
 * manager, hooks its predictions, takes a snapshot of the state, runs the warm-up and compares.
 * The tests then read the recorded calls and the captured log from the run it returns. The last
 * test sets up its own manager, because it needs one whose state is incomplete.
 */
#include <gtest/gtest.h>

#include "tests/support/LogCapture.hpp"
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"

using namespace multilingualtest;
using testsupport::LogCapture;

namespace {

const std::string kWarmupCategory = "NemotronMultilingualStreaming";

// Holds the caches as float copies, so later writes to the live arrays do not reach a snapshot
// already taken. The defaulted comparison is exact, without a tolerance.
struct Snapshot {
    std::vector<float> h, c, channel, time, len;
    std::int32_t lastToken;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(Manager& manager) {
    Snapshot out;
    manager.withStreamState([&](State& s) {
        out = {s.hState->toFloats(), s.cState->toFloats(), s.cacheChannel->toFloats(), s.cacheTime->toFloats(),
               s.cacheLen->toFloats(), s.lastToken};
    });
    return out;
}

struct WarmupRun {
    std::shared_ptr<PredictionLog> calls = std::make_shared<PredictionLog>();
    std::unique_ptr<Manager> manager = std::make_unique<Manager>();
    LogCapture log;
};

// The hook goes in before the warm-up so that its first call is recorded too. A model named in
// failing makes the hook fail that prediction; the state comparison runs in that case as well.
std::unique_ptr<WarmupRun> warm(const Fill& fill, std::string failing = {}, std::int64_t K = 8) {
    auto run = std::make_unique<WarmupRun>();
    install(*run->manager, loadedSet("plain", {}), fill);
    run->manager->withStreamState([&](State& s) { s.jointNoEncProjBatchedK = K; });
    run->manager->setPredictionHook(recordingHook(run->calls, std::move(failing)));
    const Snapshot before = snapshot(*run->manager);
    run->manager->warmupModels();
    EXPECT_EQ(snapshot(*run->manager), before);
    return run;
}

}  // namespace

TEST(MultilingualWarmup, RunsEachModelSetInOrder) {
    Fill argmax;
    argmax.decoder = argmax.joint = false;
    argmax.decoderJointArgmax = argmax.jointNoEncProjBatched = true;
    argmax.decoderJoint = true;  // the argmax model takes precedence
    Fill bare;
    // Here the separate decoder and joint are off and the remaining decoder-joint variant is not
    // part of the warm-up, so the encoder is the only call.
    Fill noEncProj;
    noEncProj.decoder = noEncProj.joint = false;
    noEncProj.decoderJointNoEncProj = true;
    const std::vector<std::pair<Fill, std::vector<std::string>>> cases{
        {argmax, {"encoder", "decoderJointArgmax", "jointNoEncProjBatched"}},
        {bare, {"encoder", "decoder", "joint"}},
        {noEncProj, {"encoder"}},
    };
    for (const auto& [fill, expected] : cases) {
        const auto run = warm(fill);
        EXPECT_EQ(run->calls->names(), expected);
        EXPECT_TRUE(run->log.contains("Model warm-up complete", kWarmupCategory));
    }
}

TEST(MultilingualWarmup, EncoderInputsCarryTheConfigurationAndTheLiveCaches) {
    Fill fill;
    fill.jointNoEncProjBatched = true;
    const auto run = warm(fill, {}, 4);
    const auto& calls = run->calls->calls;
    // Encoder, decoder, joint and the batched joint make four calls; the asserted count keeps the
    // indices below in range.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].inputShapes.at("mel"), (std::vector<std::int64_t>{1, 16, 25}));
    EXPECT_EQ(calls[0].inputShapes.at("cache_channel"), (std::vector<std::int64_t>{1, 2, 4, 8}));
    EXPECT_EQ(calls[0].inputShapes.at("prompt_id"), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(calls[1].inputShapes.at("h_in"), (std::vector<std::int64_t>{2, 1, 640}));
    EXPECT_EQ(calls[2].inputShapes.at("encoder"), (std::vector<std::int64_t>{1, 8, 1}));
    EXPECT_EQ(calls[2].inputShapes.at("decoder"), (std::vector<std::int64_t>{1, 640, 1}));
    // The 4 in the shape is the K handed to warm(), which shows that the batch size comes from the
    // stream state and not from a constant.
    EXPECT_EQ(calls[3].model, "jointNoEncProjBatched");
    EXPECT_EQ(calls[3].inputShapes.at("encoder_proj"), (std::vector<std::int64_t>{1, 4, 640}));
}

TEST(MultilingualWarmup, AFailingEncoderDoesNotStopTheRest) {
    Fill fill;
    fill.decoder = fill.joint = false;
    fill.decoderJointArgmax = fill.jointNoEncProjBatched = true;
    const auto run = warm(fill, "encoder");
    // The failed encoder call still appears in the record, followed by the models after it.
    EXPECT_EQ(run->calls->names(), (std::vector<std::string>{"encoder", "decoderJointArgmax", "jointNoEncProjBatched"}));
    EXPECT_TRUE(run->log.contains("Model warm-up complete", kWarmupCategory));
}

TEST(MultilingualWarmup, WithoutCachesOrStateNothingRuns) {
    // The first pass removes a cache and the second the decoder state; either gap alone is enough
    // to skip the warm-up.
    for (const bool dropCacheLen : {true, false}) {
        auto calls = std::make_shared<PredictionLog>();
        Manager manager;
        install(manager, loadedSet("plain", {}), {});
        manager.withStreamState([&](State& s) { dropCacheLen ? s.cacheLen.reset() : s.hState.reset(); });
        manager.setPredictionHook(recordingHook(calls));
        LogCapture log;
        manager.warmupModels();
        EXPECT_TRUE(calls->names().empty());
        // Not even the completion message may appear when the warm-up was skipped.
        EXPECT_TRUE(log.entries().empty());
    }
}
