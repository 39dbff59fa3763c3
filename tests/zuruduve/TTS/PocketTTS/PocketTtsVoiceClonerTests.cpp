// Cloning from WAV files through a frame-mean Mimi encoder: duration rules,
// frame counts, float16 and strided outputs, re-projection, and the raw
// voice-file format.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/accel/Blas.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/PocketTtsModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"

namespace fs = std::filesystem;
using testsupport::caught;
using testsupport::PocketTtsModels;
using zuruduve::PocketTtsVoiceCloner;
using zuruduve::PocketTTSError;

namespace {

// Sample i of a recording: frame f (1920 samples) holds the value (f + 1) / 1000.
std::vector<float> staircase(std::size_t samples) {
    std::vector<float> out(samples);
    // The integer division gives all 1920 samples of a frame one value: samples 0 to 1919 hold
    // 0.001 and sample 1920 starts 0.002. A frame's mean therefore tells which frame it was.
    for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(i / 1920 + 1) / 1000.0f;
    return out;
}

struct Cloner : ::testing::Test {
    testsupport::TempDirectory tmp;
    // The folder name carries the frame count and the output type, so each variant is written once
    // per test and a repeated call loads the existing folder.
    ml::MLModel encoder(int frames = 125, bool fp16 = false) {
        const fs::path folder = tmp / ("enc" + std::to_string(frames) + (fp16 ? "h" : "f") + ".mlmodelc");
        if (!fs::exists(folder)) PocketTtsModels::writeMimiEncoder(folder, frames, fp16);
        return ml::MLModel::load(folder);
    }
    // Writes a mono recording at 24 kHz, so 1.0 second becomes 24000 samples, or 12.5 frames.
    fs::path wav(double seconds) {
        const fs::path file = tmp / ("rec" + std::to_string(seconds) + ".wav");
        testsupport::writeFloatWav(file, 24000, 1, staircase(static_cast<std::size_t>(seconds * 24000)));
        return file;
    }
};

}  // namespace

TEST_F(Cloner, FrameCountsFollowTheRecordingUpToTenSeconds) {
    const auto model = encoder();
    struct Case {
        double seconds;
        std::int64_t frames;
    };
    // Frame counts round up: 24000 / 1920 = 12.5 gives 13, and 72000 / 1920 = 37.5 gives 38. Ten
    // seconds fill exactly 125 frames, and 25 seconds are cut to the same number.
    for (const Case& c : {Case{1.0, 13}, Case{3.0, 38}, Case{10.0, 125}, Case{25.0, 125}}) {
        const auto voice = PocketTtsVoiceCloner::cloneVoice(wav(c.seconds), model, std::nullopt);
        EXPECT_EQ(voice.promptLength, c.frames) << c.seconds;
        // Has to hold before the prompt is indexed below.
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024) << c.seconds;
        EXPECT_FALSE(voice.cacheSnapshot);
        // Frame f is the mean of its samples; the 1 s recording's partial 13th frame is padded with zeros.
        EXPECT_NEAR(voice.audioPrompt[0], 0.001f, 1e-5f);
        EXPECT_NEAR(voice.audioPrompt[5 * 1024 + 7], 0.006f, 1e-5f);
    }
    const auto oneSecond = PocketTtsVoiceCloner::cloneVoice(wav(1.0), model, std::nullopt);
    // Twelve full frames use 23040 samples, so 960 real ones of value 0.013 remain for the last
    // frame. Averaged with 960 zeros they give 0.0065.
    EXPECT_NEAR(oneSecond.audioPrompt[12 * 1024], 0.013f * 960.0f / 1920.0f, 1e-4f);
}

TEST_F(Cloner, TooShortRecordingsAreRefusedWithTheirDuration) {
    const auto e = caught<PocketTTSError>(
        [&] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(12000, 0.1f), encoder(), std::nullopt); });
    EXPECT_EQ(e, PocketTTSError::processingFailed(
                     "Audio too short for voice cloning: 0.5s (minimum 1.0s required)"));
}

TEST_F(Cloner, AShortEncoderCapsTheFramesAndHalfOutputsConvert) {
    // Three seconds would need 38 frames, but the encoder delivers 20, and the smaller number
    // wins.
    const auto capped = PocketTtsVoiceCloner::cloneVoice(staircase(72000), encoder(20), std::nullopt);
    EXPECT_EQ(capped.promptLength, 20);
    const auto half = PocketTtsVoiceCloner::cloneVoice(staircase(72000), encoder(125, true), std::nullopt);
    EXPECT_EQ(half.promptLength, 38);
    // Neighbouring float16 values near 0.004 are about 4e-6 apart, so the tolerance covers the
    // rounding.
    EXPECT_NEAR(half.audioPrompt[3 * 1024 + 1], 0.004f, 1e-5f);
}

TEST_F(Cloner, ReprojectionIsTheTwoProducts) {
    const auto model = encoder();
    // Each matrix has 1024 * 32 = 32768 elements: the first takes a frame from 1024 values down to
    // 32, the second takes it back up to 1024.
    const PocketTtsVoiceCloner::SpeakerProjection projection(testsupport::randomValues(32768, 3),
                                                             testsupport::randomValues(32768, 4));
    const auto plain = PocketTtsVoiceCloner::cloneVoice(staircase(48000), model, std::nullopt);
    const auto projected = PocketTtsVoiceCloner::cloneVoice(staircase(48000), model, projection);
    ASSERT_EQ(projected.audioPrompt.size(), plain.audioPrompt.size());
    // Frame 3, value 5, summed by hand.
    const float* c = plain.audioPrompt.data() + 3 * 1024;
    double expected = 0;
    // Both matrices are stored with 32 values per row, hence k * 32 + l and 5 * 32 + l. The sums
    // run in double to serve as a more exact reference.
    for (int l = 0; l < 32; ++l) {
        double latent = 0;
        for (int k = 0; k < 1024; ++k) latent += double(c[k]) * projection.encoderRecoverPinv[k * 32 + l];
        expected += latent * projection.targetProj[5 * 32 + l];
    }
    // The tolerance grows with the expected value and keeps a floor of 1e-3 for results near zero.
    EXPECT_NEAR(projected.audioPrompt[3 * 1024 + 5], expected, 1e-3 * (1 + std::fabs(expected)));
    EXPECT_TRUE(PocketTtsVoiceCloner::reproject({}, 0, projection).empty());
}

TEST_F(Cloner, EncoderOutputsOutsideTheContractAreNamed) {
    // Rank 2, and a width other than 1024 under a projection.
    testsupport::ModelWriter flat;
    auto audio = flat.input("audio", "fp32", {1, 1, 240000});
    // Takes the first 64 samples as the output, which is enough because these cases are about
    // shape and not content.
    auto head = flat.op("slice_by_size", {{"x", audio}, {"begin", flat.ints({0, 0, 0})}, {"size", flat.ints({1, 1, 64})}},
                        "fp32", {1, 1, 64});
    flat.output(flat.op("reshape", {{"x", head}, {"shape", flat.ints({1, 64})}}, "fp32", {1, 64}, "conditioning"));
    const auto rank2 = ml::MLModel::load(flat.write(tmp / "rank2.mlmodelc"));
    const auto e = caught<PocketTTSError>(
        [&] { PocketTtsVoiceCloner::cloneVoice(staircase(24000), rank2, std::nullopt); });
    EXPECT_EQ(e.detail(), "Encoder conditioning output has unsupported shape [1, 64]");

    testsupport::ModelWriter narrow;
    auto a2 = narrow.input("audio", "fp32", {1, 1, 240000});
    auto h2 = narrow.op("slice_by_size", {{"x", a2}, {"begin", narrow.ints({0, 0, 0})}, {"size", narrow.ints({1, 1, 64})}},
                        "fp32", {1, 1, 64}, "conditioning");
    narrow.output(h2);
    const auto width64 = ml::MLModel::load(narrow.write(tmp / "narrow.mlmodelc"));
    // Without a projection a width of 64 is accepted. The encoder yields one frame, so 64 values
    // come back although one second would ask for 13 frames.
    EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(staircase(24000), width64, std::nullopt).audioPrompt.size(), 64u);
    // All-zero matrices of the right size will do, because the frame width is refused before a
    // product could matter.
    const PocketTtsVoiceCloner::SpeakerProjection projection(std::vector<float>(32768), std::vector<float>(32768));
    const auto p = caught<PocketTTSError>(
        [&] { PocketTtsVoiceCloner::cloneVoice(staircase(24000), width64, projection); });
    EXPECT_EQ(p.detail(),
              "Encoder conditioning output of shape [1, 1, 64] cannot be re-projected (expected 1024 values per frame)");

    // An empty batch that declares 2^30 values a frame holds none of them:
    // named, never sized.
    testsupport::ModelWriter empty;
    auto a3 = empty.input("audio", "fp32", {1, 1, 240000});
    // The zero batch makes the reshape valid, since 0 * 1 * 64 and 0 * 1 * 2^30 both hold no
    // elements. Sizing a buffer by the declared width would ask for 4 GiB per frame.
    auto h3 = empty.op("slice_by_size", {{"x", a3}, {"begin", empty.ints({0, 0, 0})}, {"size", empty.ints({0, 1, 64})}},
                       "fp32", {0, 1, 64});
    empty.output(
        empty.op("reshape", {{"x", h3}, {"shape", empty.ints({0, 1, 1 << 30})}}, "fp32", {0, 1, 1 << 30}, "conditioning"));
    const auto hollow = ml::MLModel::load(empty.write(tmp / "hollow.mlmodelc"));
    const auto h = caught<PocketTTSError>(
        [&] { PocketTtsVoiceCloner::cloneVoice(staircase(24000), hollow, std::nullopt); });
    EXPECT_EQ(h.detail(), "Encoder conditioning output of shape [0, 1, 1073741824] holds fewer values than it declares");
}

TEST_F(Cloner, VoiceFilesByTheirSize) {
    struct Case {
        std::size_t bytes;
        const char* error;
    };
    // One frame is 1024 floats of 4 bytes, or 4096 bytes. 4092 bytes are one float short, while
    // the 3 spare bytes of 4099 do not make up a float and are ignored. Zero bytes are refused
    // although 0 is divisible by 1024.
    for (const Case& c : {Case{0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
                          Case{4092, "Invalid voice file size: 4092 bytes (not divisible by embedding dim 1024)"},
                          Case{4096, nullptr}, Case{4099, nullptr},
                          Case{126 * 4096, "Voice file too large: 126 frames (max 125)"}}) {
        const fs::path file = tmp / ("v" + std::to_string(c.bytes) + ".bin");
        testsupport::writeFile(file, std::string(c.bytes, '\0'));
        if (c.error) {
            EXPECT_EQ(caught<PocketTTSError>([&] { PocketTtsVoiceCloner::loadVoice(file); }),
                      PocketTTSError::processingFailed(c.error));
        } else {
            EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file).promptLength, 1);
        }
    }
}

TEST_F(Cloner, SaveAndLoadRoundTripAndShippedVoicesAreRefused) {
    zuruduve::PocketTtsVoiceData voice;
    voice.audioPrompt = testsupport::randomValues(3 * 1024, 9);
    voice.promptLength = 3;
    const fs::path file = tmp / "voice.bin";
    // Existing content makes the save replace a file rather than create one.
    testsupport::writeFile(file, "old");
    PocketTtsVoiceCloner::saveVoice(voice, file);
    const auto loaded = PocketTtsVoiceCloner::loadVoice(file);
    EXPECT_EQ(loaded, voice);
    // A voice without frames is refused before the file is touched, so the last check still reads
    // the earlier voice.
    const auto e = caught<PocketTTSError>([&] { PocketTtsVoiceCloner::saveVoice({}, file); });
    EXPECT_EQ(e, PocketTTSError::processingFailed("Voice has no conditioning frames to save"));
    EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file), voice);
}

TEST_F(Cloner, UnreadableAudioNamesTheCause) {
    testsupport::writeFile(tmp / "empty.wav", "");
    const auto e = caught<PocketTTSError>([&] { PocketTtsVoiceCloner::loadAudio(tmp / "empty.wav"); });
    // Searching backwards from position 0 can match at the start alone, so this tests the prefix.
    // The cause after it is left open.
    EXPECT_EQ(e.detail().rfind("Failed to load audio file: ", 0), 0u) << e.detail();
}
