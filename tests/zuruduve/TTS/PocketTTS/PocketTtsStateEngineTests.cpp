// The stateful engine on a tiny multifunction model: windowed prefill and
// position accounting, float16 snapshots in and out, the generate step, and
// the state and snapshot errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/accel/Half.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/PocketTtsModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"

namespace fs = std::filesystem;
using testsupport::caught;
using testsupport::PocketTtsModels;
using zuruduve::PocketTtsStateEngine;
using zuruduve::PocketTTSError;
using StateError = PocketTtsStateEngine::StateError;

namespace {

// Drives the stateful engine on a small model written to disk and checks how prefill, reset,
// capture and generate act on the state they share: the key and value buffers and the position.
// The fixture writes the model into a temporary folder and loads it, and the tests that need an
// engine build one with six layers from it. Synthetic voice caches go through fp16Snapshot before
// reset takes them, and captureSnapshot reads the state back for comparison. The last test needs
// no model and checks the stride rule alone.
struct Engine : ::testing::Test {
    testsupport::TempDirectory tmp;
    // The path is fixed, so the loop in the prefill test writes its second model where its first
    // one was.
    zuruduve::PocketTtsStateModels models(const PocketTtsModels::StateModel& m = {}) {
        return PocketTtsModels::loadPocketState(PocketTtsModels::writePocketState(tmp / "pocket_state.mlmodelc", m));
    }
    static float half(std::uint16_t h) { return platform::accel::halfToFloat(h); }
};

// A layer holds seqLen * 2048 floats, keys in the first half and values in the second. The values
// are negated, so swapped halves would show.
zuruduve::PocketTtsVoiceCacheSnapshot shipped(int layers, std::int64_t seqLen, std::int64_t offset) {
    zuruduve::PocketTtsVoiceCacheSnapshot s;
    s.cacheSeqLen = seqLen;
    for (int i = 0; i < layers; ++i) {
        zuruduve::PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache.resize(static_cast<std::size_t>(seqLen) * 2048);
        for (std::size_t k = 0; k < layer.cache.size(); ++k)
            layer.cache[k] = static_cast<float>((k % 97) + i) / 64.0f * (k < layer.cache.size() / 2 ? 1 : -1);
        layer.offset = offset;
        s.layers.push_back(std::move(layer));
    }
    return s;
}

}  // namespace

TEST_F(Engine, PrefillGoesInWindowsOf256AndCountsPositions) {
    for (const bool newPosition : {true, false}) {
        PocketTtsModels::StateModel m;
        m.newPosition = newPosition;
        PocketTtsStateEngine engine(models(m), 6);
        engine.prefill(std::vector<float>(300 * 1024, 1.0f), 300);
        EXPECT_EQ(engine.position(), 300.0f) << newPosition;
        // The first window's mean is 1, the second's 44 / 256: every value got both.
        const auto snapshot = engine.captureSnapshot();
        ASSERT_EQ(snapshot.kBuffers.size(), 6u);
        EXPECT_EQ(half(snapshot.kBuffers[0][0]), 1.171875f);
        // A layer's buffer has 512 * 1024 = 524288 elements, so this is the last one of the last
        // layer.
        EXPECT_EQ(half(snapshot.vBuffers[5][524287]), 1.171875f);
        // An empty prefill must leave both the position and the buffers as they were.
        engine.prefill({}, 0);
        EXPECT_EQ(engine.position(), 300.0f);
        const auto after = engine.captureSnapshot();
        EXPECT_EQ(after.kBuffers, snapshot.kBuffers);
        // 300 + 213 = 513, one position more than the cache's 512.
        const auto full = caught<PocketTTSError>([&] { engine.prefill(std::vector<float>(1024 * 213), 213); });
        EXPECT_EQ(full.kind(), PocketTTSError::Kind::processingFailed);
    }
}

TEST_F(Engine, HostileNewPositionsFailLikeCachePositions) {
    PocketTtsModels::StateModel m;
    // The position reported by the model is checked too, so a NaN ends in an error instead of
    // becoming the engine's position.
    m.fixedNewPosition = std::numeric_limits<float>::quiet_NaN();
    PocketTtsStateEngine engine(models(m), 6);
    const auto e = caught<PocketTTSError>([&] { engine.prefill(std::vector<float>(1024), 1); });
    EXPECT_EQ(e.detail(), "PocketTTS KV cache position nan is not a valid count");
}

TEST_F(Engine, ShippedSnapshotsConvertIntoZeroPaddedHalfBuffers) {
    const auto voice = shipped(6, 10, 10);
    const auto fp16 = PocketTtsStateEngine::fp16Snapshot(voice, 6);
    ASSERT_EQ(fp16.kBuffers.size(), 6u);
    EXPECT_EQ(fp16.position, 10.0f);
    // First, middle and last real element: ten positions of 1024 values end at index 10239, and
    // padding starts at 10240.
    for (std::size_t i : {std::size_t{0}, std::size_t{5000}, std::size_t{10239}}) {
        EXPECT_EQ(half(fp16.kBuffers[2][i]), voice.layers[2].cache[i]);
        EXPECT_EQ(half(fp16.vBuffers[2][i]), voice.layers[2].cache[10240 + i]);
    }
    EXPECT_EQ(fp16.kBuffers[2][10240], 0u);
    EXPECT_EQ(fp16.vBuffers[4][524287], 0u);

    EXPECT_EQ(caught<PocketTTSError>([&] { PocketTtsStateEngine::fp16Snapshot(shipped(6, 4, 4), 24); }),
              PocketTTSError::processingFailed("voice snapshot layer count 6 != model layer count 24"));
    EXPECT_EQ(caught<PocketTTSError>([&] { PocketTtsStateEngine::fp16Snapshot(shipped(1, 513, 4), 1); }),
              PocketTTSError::processingFailed("voice snapshot seqLen 513 exceeds capacity 512"));
    // Four positions need 4 * 2048 = 8192 floats. Dropping one from the second layer also shows
    // that the message counts layers from zero.
    auto broken = shipped(2, 4, 4);
    broken.layers[1].cache.pop_back();
    EXPECT_EQ(caught<PocketTTSError>([&] { PocketTtsStateEngine::fp16Snapshot(broken, 2); }),
              PocketTTSError::processingFailed("voice snapshot layer 1 has 8191 floats, expected 8192"));
}

TEST_F(Engine, ResetRestoresASnapshotAndRefusesWrongOnes) {
    PocketTtsStateEngine engine(models(), 6);
    const auto snapshot = PocketTtsStateEngine::fp16Snapshot(shipped(6, 10, 10), 6);
    engine.reset(snapshot);
    EXPECT_EQ(engine.position(), 10.0f);
    const auto captured = engine.captureSnapshot();
    EXPECT_EQ(captured.kBuffers, snapshot.kBuffers);
    EXPECT_EQ(captured.vBuffers, snapshot.vBuffers);

    // With four key buffers left, the first missing one is k_cache4, and the two numbers in the
    // message count buffers.
    auto fewer = snapshot;
    fewer.kBuffers.resize(4);
    const auto layers = caught<StateError>([&] { engine.reset(fewer); });
    EXPECT_EQ(layers.kind(), StateError::Kind::stateBufferMismatch);
    EXPECT_STREQ(layers.what(), "stateBufferMismatch(k_cache4, expected 6, actual 4)");

    // Here the buffer count is right but one buffer is unpadded, so the numbers count elements
    // instead.
    auto shortBuffer = snapshot;
    shortBuffer.kBuffers[0].resize(10240);
    const auto size = caught<StateError>([&] { engine.reset(shortBuffer); });
    EXPECT_EQ(size, StateError::stateBufferMismatch("k_cache0", 524288, 10240));
    EXPECT_STREQ(size.what(), "stateBufferMismatch(k_cache0, expected 524288, actual 10240)");

    engine.resetToZero();
    EXPECT_EQ(engine.position(), 0.0f);
    EXPECT_EQ(engine.captureSnapshot().vBuffers[3], std::vector<std::uint16_t>(524288, 0));
}

TEST_F(Engine, GenerateReadsTheStateAndAdvancesOnePosition) {
    PocketTtsModels::StateModel m;
    m.eosPosition = 12;
    PocketTtsStateEngine engine(models(m), 6);
    auto snapshot = PocketTtsStateEngine::fp16Snapshot(shipped(6, 10, 10), 6);
    // This element is 0 in the synthetic cache. Setting it to 0.5 makes the cache's share visible
    // in the latent below.
    snapshot.kBuffers[0][0] = platform::accel::floatToHalf(0.5f);
    engine.reset(snapshot);
    // Forty noise values go in and 32 latent values come out, so the surplus must not lengthen the
    // frame.
    std::vector<float> noise(40);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<float>(i);
    const auto frame = engine.generateFrame(std::vector<float>(32, 7.0f), noise);
    ASSERT_EQ(frame.latent.size(), 32u);
    // Noise 3, position 10 and cache value 0.5 add up to 13.5, which proves that all three reached
    // the model.
    EXPECT_FLOAT_EQ(frame.latent[3], 3.0f + 10.0f + 0.5f);
    EXPECT_FLOAT_EQ(frame.eosLogit, (10.0f - 12.0f) - 3.5f);
    EXPECT_EQ(engine.position(), 11.0f);
}

TEST(PocketTtsStateEngineLayout, ContiguityIsRowMajorStrides) {
    EXPECT_TRUE(PocketTtsStateEngine::isContiguous({}, {}));
    EXPECT_TRUE(PocketTtsStateEngine::isContiguous({1, 512, 16, 64}, {524288, 1024, 64, 1}));
    // The strides cover the same elements but with the last two axes swapped, so a flat copy would
    // reorder them. Row-major strides follow from the right: 1, 64, 64 * 16 = 1024, 1024 * 512 =
    // 524288.
    EXPECT_FALSE(PocketTtsStateEngine::isContiguous({1, 512, 16, 64}, {524288, 1024, 1, 16}));
    EXPECT_FALSE(PocketTtsStateEngine::isContiguous({2, 3}, {3}));
}
