#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "EngineTestKit.hpp"
#include "platform/audio/EchoCanceller.hpp"

using namespace enginetest;
using platform::audio::EchoCanceller;

namespace {

TEST(EchoCanceller, WorksInTenMillisecondFrames) {
    EXPECT_EQ(EchoCanceller(16000).frameLength(), 160u);
    EXPECT_EQ(EchoCanceller(48000).frameLength(), 480u);
    EXPECT_THROW(EchoCanceller(44100), std::invalid_argument);
    EchoCanceller aec(16000);
    std::vector<float> wrong(100, 0.0f);
    EXPECT_THROW(aec.analyzeRender(wrong), std::invalid_argument);
    EXPECT_THROW(aec.processCapture(wrong), std::invalid_argument);
}

// The loudspeaker plays noise into a room that brings it back to the
// microphone `delay` later at half its level; nobody talks. The captured
// stream, with and without the canceller, over its last 3 s.
double capturedEchoEnergy(double delay, bool cancel) {
    VirtualAudioDevice::Configuration device;
    device.sampleRate = 48000;
    device.framesPerBuffer = 480;
    device.loopback = VirtualAudioDevice::Loopback{delay, 0.5f};
    Rig rig(device, manual(true, cancel));
    rig.engine->start();
    rig.engine->player().play();
    rig.engine->player().scheduleBuffer(noise(24000 * 10, 42, 0.2f), nullptr);
    rig.run(1000);  // 10 s
    const auto got = rig.captured();
    EXPECT_GE(got.size(), 16000u * 9);
    // A perfectly coherent echo (nothing but the far end at the microphone)
    // is where the canceller's portable suppressor could give NaN.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](float v) { return !std::isfinite(v); }), 0);
    return energy(got, got.size() - 16000 * 3, got.size());
}

class EchoDelays : public testing::TestWithParam<double> {};

TEST_P(EchoDelays, TheCancellerRemovesThePlayedSignalFromTheCapturedStream) {
    const double echo = capturedEchoEnergy(GetParam(), false);
    const double left = capturedEchoEnergy(GetParam(), true);
    ASSERT_GT(echo, 0.0);
    const double reductionDb = 10 * std::log10(echo / std::max(left, 1e-12));
    RecordProperty("reduction_db", std::to_string(reductionDb));
    EXPECT_GE(reductionDb, 15.0);
}

INSTANTIATE_TEST_SUITE_P(Room, EchoDelays, testing::Values(0.01, 0.03, 0.08));

}  // namespace
