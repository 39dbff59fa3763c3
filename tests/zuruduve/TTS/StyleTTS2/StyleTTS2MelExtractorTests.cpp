/*
 * Checks the mel front end piece by piece (frame count, padding, window, filterbank) and then as a
 * whole against a slow direct computation. Audio is padded by 1024 on both sides, cut into
 * 2048-sample frames every 300 samples, windowed, turned into power, summed into 80 bands and
 * log-scaled. Output is stored band by band, so frame j of band m sits at m * frames + j.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "zuruduve/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

using namespace zuruduve;
using Mel = StyleTTS2MelExtractor;

TEST(StyleTTS2MelExtractor, FramesAndEmptyInput) {
    const Mel mel;
    EXPECT_EQ(mel.nFreqBins(), 1025);
    const auto empty = mel.compute({});
    ASSERT_EQ(empty.frames, 1);
    ASSERT_EQ(empty.mel.size(), 80u);
    // With no energy only the floor of 1e-5 is left: ln(1e-5) is about -11.5129, and (-11.5129 +
    // 4) / 4 = -1.87823.
    for (float v : empty.mel) EXPECT_NEAR(v, -1.87823f, 1e-5f);
    struct Row {
        std::size_t samples;
        std::int64_t frames;
    };
    // The count is samples / 300 + 1 in whole numbers, so 299 stays at one frame and 300 is the
    // first length to give two.
    for (const Row r : {Row{299, 1}, Row{300, 2}, Row{24000, 81}}) {
        const std::vector<float> audio(r.samples, 0.1f);
        const auto out = mel.compute(audio);
        EXPECT_EQ(out.frames, r.frames) << r.samples;
        EXPECT_EQ(out.mel.size(), static_cast<std::size_t>(80 * r.frames));
    }
}

TEST(StyleTTS2MelExtractor, ReflectPadding) {
    EXPECT_EQ(Mel::reflectPad(std::vector<float>{1, 2, 3, 4, 5}, 2), (std::vector<float>{3, 2, 1, 2, 3, 4, 5, 4, 3}));
    // The padding is longer than the input can mirror. Positions past the far end are clamped to
    // it, so the left side repeats the last sample and the right side the first.
    EXPECT_EQ(Mel::reflectPad(std::vector<float>{1, 2}, 3), (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
    EXPECT_EQ(Mel::reflectPad(std::vector<float>{7}, 0), std::vector<float>{7});
    EXPECT_EQ(Mel::reflectPad({}, 2), (std::vector<float>(4, 0.0f)));
}

TEST(StyleTTS2MelExtractor, WindowAndBank) {
    const Mel mel;
    const auto& w = mel.window();
    ASSERT_EQ(w.size(), 2048u);
    // A window of 1200 samples sits in the middle of 2048, so (2048 - 1200) / 2 = 424 zeros come
    // before it. It covers 424 to 1623 and peaks at 424 + 600 = 1024.
    EXPECT_EQ(w[423], 0.0f);
    EXPECT_EQ(w[424], 0.0f);  // the periodic window starts at 0
    EXPECT_GT(w[425], 0.0f);
    EXPECT_EQ(w[1024], 1.0f);
    EXPECT_GT(w[1623], 0.0f);
    EXPECT_EQ(w[1624], 0.0f);
    const auto& bank = mel.melFilterbank();
    ASSERT_EQ(bank.size(), 80u * 1025u);
    for (int m = 0; m < 80; ++m) EXPECT_EQ(bank[static_cast<std::size_t>(m) * 1025], 0.0f) << m;
    // Laid out for 16 kHz: the last band reaches the last bin.
    float last = 0;
    for (int k = 0; k < 1025; ++k) last = std::max(last, bank[79u * 1025u + static_cast<std::size_t>(k)]);
    // A peak near 1 also shows that the triangles are not scaled down by their width.
    EXPECT_GT(last, 0.9f);
    // Band 0 rises from 0 Hz to its centre near 22.12 Hz (bins of 7.8125 Hz).
    EXPECT_NEAR(bank[1], 7.8125f / 22.12f, 0.01f);
}

TEST(StyleTTS2MelExtractor, SineAgainstADirectTransform) {
    const Mel mel;
    std::vector<float> audio(1200);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 24000.0f);
    const auto out = mel.compute(audio);
    // 1200 / 300 + 1 = 5, which is also the row stride used to index the output below.
    ASSERT_EQ(out.frames, 5);
    // Frame 2 in double precision: padded samples 600 ... 2647, windowed, a direct DFT.
    const auto padded = Mel::reflectPad(audio, 1024);
    const std::size_t j = 2;
    std::vector<double> power(1025);
    for (std::size_t k = 0; k < 1025; ++k) {
        double re = 0, im = 0;
        for (std::size_t n = 0; n < 2048; ++n) {
            const double x = static_cast<double>(padded[j * 300 + n]) * static_cast<double>(mel.window()[n]);
            const double a = -2.0 * std::numbers::pi * static_cast<double>(k * n) / 2048.0;
            re += x * std::cos(a);
            im += x * std::sin(a);
        }
        power[k] = re * re + im * im;
    }
    for (int m = 0; m < 80; ++m) {
        double e = 0;
        for (std::size_t k = 0; k < 1025; ++k) e += mel.melFilterbank()[static_cast<std::size_t>(m) * 1025 + k] * power[k];
        const double want = (std::log(e + 1e-5) + 4.0) / 4.0;
        EXPECT_NEAR(out.mel[static_cast<std::size_t>(m) * 5 + j], want, 2e-3) << "band " << m;
    }
}
