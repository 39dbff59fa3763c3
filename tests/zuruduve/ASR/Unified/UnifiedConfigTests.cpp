// Window geometry of the unified streaming configurations, the windower's
// plans and the mel front end's normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tests/support/RandomValues.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"
#include "zuruduve/ModelNames.hpp"

using namespace zuruduve;

namespace {

// Checks the sample arithmetic behind streaming recognition: sizes derived from a configuration,
// the sequence of windows planned over a growing stream, and the per-bin normalisation of mel
// features. Each row of this table pairs a chunk and right context, counted in 1280-sample frames,
// with the values they must lead to. The windower is stateful: a successful call moves it on by
// one chunk, and the final flush ends its stream. The feature tests compare against a separate
// double-precision calculation, so a mistake in the normalisation is not mirrored in the expected
// values.
struct Geometry {
    std::int64_t chunk, right;
    const char* suffix;
    std::int64_t windowSamples, chunkSamples, rightSamples, latencyMs;
    std::int64_t firstEnd, step, fullFromK, fullStart;
};

// For 13 and 13 the window is (70 + 13 + 13) * 1280 = 122880 samples, and the latency is 26 frames
// of 80 ms, 2080 ms. Window k ends at frame 26 + 13k, which first reaches 96 at k = 6: it ends at
// 104 * 1280 = 133120 and so starts at 10240. In the other rows an end lands exactly on the window
// length, hence a start of 0.
const Geometry kGeometry[] = {
    {13, 13, "70_13_13", 122880, 16640, 16640, 2080, 33280, 16640, 6, 10240},
    {7, 7, "70_7_7", 107520, 8960, 8960, 1120, 17920, 8960, 10, 0},
    {2, 2, "70_2_2", 94720, 2560, 2560, 320, 5120, 2560, 35, 0},
    {7, 1, "70_7_1", 99840, 8960, 1280, 640, 10240, 8960, 10, 0},
};

}  // namespace

TEST(UnifiedConfig, DerivedValuesAndWindowsOfTheFourConfigurations) {
    for (const auto& g : kGeometry) {
        SCOPED_TRACE(g.suffix);
        const auto c = UnifiedConfig::standard(g.chunk, g.right);
        EXPECT_EQ(c.contextSuffix(), g.suffix);
        EXPECT_EQ(c.windowSamples(), g.windowSamples);
        EXPECT_EQ(c.chunkSamples(), g.chunkSamples);
        EXPECT_EQ(c.rightSamples(), g.rightSamples);
        EXPECT_EQ(c.latencyMs(), g.latencyMs);
        EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, c.contextSuffix()),
                  std::string("parakeet_unified_encoder_streaming_") + g.suffix + "_int8.mlmodelc");

        UnifiedStreamingWindower w(c);
        const std::int64_t total = 40 * 16000;
        std::int64_t k = 0;
        // With the finish flag false, the windower stops once the next window's end, right context
        // included, would pass the audio received.
        while (auto plan = w.nextWindow(total, false)) {
            const std::int64_t end = (g.chunk + g.right + k * g.chunk) * 1280;
            EXPECT_EQ(plan->endSample, end);
            // Early windows start at 0 and grow by a chunk each time; once the full length is
            // reached the start slides instead.
            EXPECT_EQ(plan->startSample, std::max<std::int64_t>(0, end - g.windowSamples));
            // The division is exact, because ends and window lengths are both whole numbers of
            // 1280-sample frames.
            EXPECT_EQ(plan->startFrame, plan->startSample / 1280);
            EXPECT_EQ(plan->rightContextFrames, g.right);
            if (k == 0) {
                EXPECT_EQ(plan->endSample, g.firstEnd);
            }
            if (k == g.fullFromK) {
                EXPECT_EQ(plan->startSample, g.fullStart);
                EXPECT_EQ(plan->endSample - plan->startSample, g.windowSamples);
            }
            // One step before the full length the window must still be shorter, which pins
            // fullFromK as the first full window.
            if (k == g.fullFromK - 1) {
                EXPECT_LT(plan->endSample - plan->startSample, g.windowSamples);
            }
            ++k;
        }
        // Integer division drops the unfinished last step: for 13 and 13, (640000 - 33280) / 16640
        // gives 36, so 37 windows.
        EXPECT_EQ(k, (total - g.firstEnd) / g.step + 1);
    }
}

TEST(UnifiedConfig, UnusableConfigurationsAreRejected) {
    // Varies only the values under test and fixes the rest, so each rejection below comes from the
    // one argument, or the pair, that departs from the usable 13, 16000, 1280, 1024.
    const auto make = [](std::int64_t chunk, std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t blank,
                         std::int64_t maxSymbols) {
        return UnifiedConfig(70, chunk, 13, sampleRate, frameSamples, 128, 2, 640, blank, maxSymbols);
    };
    EXPECT_THROW(make(0, 16000, 1280, 1024, 10), std::invalid_argument);
    EXPECT_THROW(make(-1, 16000, 1280, 1024, 10), std::invalid_argument);
    EXPECT_THROW(make(13, 0, 1280, 1024, 10), std::invalid_argument);
    EXPECT_THROW(make(13, 16000, 0, 1024, 10), std::invalid_argument);
    EXPECT_THROW(make(13, 16000, 1280, std::int64_t{1} << 32, 10), std::invalid_argument);
    EXPECT_THROW(make(13, 16000, 1280, 1024, -1), std::invalid_argument);
    // The product is about 2^50 and would fit in 64 bits, so the accepted limit is tighter than
    // plain overflow of the sample count.
    EXPECT_THROW(make(std::int64_t{1} << 30, 16000, 1 << 20, 1024, 10), std::invalid_argument);
    // Adding the context frames to this chunk would itself overflow, so the range has to be
    // checked before the sum is formed.
    EXPECT_THROW(make(std::numeric_limits<std::int64_t>::max(), 16000, 1280, 1024, 10), std::invalid_argument);
    // Zero is the lowest accepted symbol limit, while -1 above is refused.
    EXPECT_NO_THROW(make(13, 16000, 1280, 1024, 0));
}

TEST(UnifiedStreamingWindower, EdgesOfTheStream) {
    const auto c = UnifiedConfig::standard(13, 13);
    {
        UnifiedStreamingWindower w(c);
        EXPECT_FALSE(w.nextWindow(0, false));
        EXPECT_FALSE(w.nextWindow(0, true));
        // Finishing with no audio does not use up the one final flush, so the stream stays open.
        EXPECT_FALSE(w.finalFlushEmitted);
        // Audio after a finish of an empty stream is still planned.
        EXPECT_TRUE(w.nextWindow(33280, false));
    }
    {
        UnifiedStreamingWindower w(c);
        // The first window needs chunk plus right context, 26 * 1280 = 33280 samples; one sample
        // fewer yields nothing.
        EXPECT_FALSE(w.nextWindow(33279, false));
        const auto first = w.nextWindow(33280, false);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, (UnifiedStreamingWindower::WindowPlan{0, 33280, 0, 13}));
        // A repeated call with the same total plans nothing, as the next window would end at
        // 49920.
        EXPECT_FALSE(w.nextWindow(33280, false));
        // Everything consumed: the final window still decodes the 13 held-back frames.
        const auto last = w.nextWindow(33280, true);
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, (UnifiedStreamingWindower::WindowPlan{0, 33280, 0, 0}));
        EXPECT_TRUE(w.finalFlushEmitted);
        EXPECT_FALSE(w.nextWindow(33280, true));
        // The flush closes the stream: later audio yields no window, however much arrives.
        EXPECT_FALSE(w.nextWindow(100000, false));
    }
    {
        // A short final stretch ends at the last sample.
        UnifiedStreamingWindower w(c);
        ASSERT_TRUE(w.nextWindow(40000, false));
        // The next regular end, 49920, lies beyond the audio, so the flush stops at 40000, which
        // is not a frame boundary (31.25 frames).
        const auto last = w.nextWindow(40000, true);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->endSample, 40000);
        EXPECT_EQ(last->rightContextFrames, 0);
    }
}

namespace {

// Reference normalisation in double precision, bin by bin.
std::vector<double> referenceNormalise(const std::vector<float>& flat, std::int64_t M, std::int64_t T, std::int64_t V) {
    std::vector<double> out(static_cast<std::size_t>(M * T), 0.0);
    // With no valid frame there is no mean to take, and the whole output stays zero.
    if (V < 1) return out;
    for (std::int64_t m = 0; m < M; ++m) {
        double mean = 0;
        for (std::int64_t f = 0; f < V; ++f) mean += flat[static_cast<std::size_t>(f * M + m)];
        mean /= static_cast<double>(V);
        double var = 0;
        for (std::int64_t f = 0; f < V; ++f) {
            const double d = flat[static_cast<std::size_t>(f * M + m)] - mean;
            var += d * d;
        }
        // This is the sample variance, divided by V - 1. A single frame divides by 1 instead of 0,
        // giving a variance of 0.
        var /= V > 1 ? static_cast<double>(V - 1) : 1.0;
        // The small constant is added after the square root and keeps the division defined for a
        // bin that never changes.
        const double dev = std::sqrt(var) + 0.00001;
        for (std::int64_t f = 0; f < V; ++f)
            out[static_cast<std::size_t>(f * M + m)] = (flat[static_cast<std::size_t>(f * M + m)] - mean) / dev;
    }
    return out;
}

}  // namespace

// The window always has its full length, with zeros after the valid samples. Only valid / 160
// frames count for the statistics, and the frames after them must be exactly zero.
TEST(UnifiedMelExtractor, FeaturesAgainstAReference) {
    const std::int64_t W = 122880;
    const UnifiedMelExtractor extractor(128, W);
    // 122880 / 160 = 768 hops, plus one frame because the frames are centred.
    ASSERT_EQ(extractor.totalFrames(), 769);
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f,
                            AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto noise = testsupport::randomValues(static_cast<std::size_t>(W), 7, 0.05f);
    // These lengths give 0, 0, 1, 207 and 768 valid frames: none, just under one hop, a single
    // frame, a partly filled window and a full one.
    for (const std::int64_t valid : {0, 159, 161, 33279, 122880}) {
        SCOPED_TRACE(valid);
        std::vector<float> window(static_cast<std::size_t>(W), 0.0f);
        for (std::int64_t i = 0; i < valid; ++i)
            window[static_cast<std::size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i)) +
                                                  noise[static_cast<std::size_t>(i)];
        const auto features = extractor.features(window, valid);
        const std::int64_t V = std::min<std::int64_t>(769, valid / 160);
        EXPECT_EQ(features.length.value(0), static_cast<double>(V));
        ASSERT_EQ(features.mel.shape(), (std::vector<std::int64_t>{1, 128, 769}));
        auto flat = mel.computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center, 769).mel;
        const auto ref = referenceNormalise(flat, 128, 769, V);
        double worst = 0;
        for (std::int64_t m = 0; m < 128; ++m)
            for (std::int64_t f = 0; f < 769; ++f) {
                const double got = features.mel.value({0, m, f});
                // The reference is stored frame by frame while the feature array puts bins before
                // frames, so the indices are swapped here.
                const double want = ref[static_cast<std::size_t>(f * 128 + m)];
                if (f >= V) {
                    ASSERT_EQ(got, 0.0) << m << " " << f;
                }
                worst = std::max(worst, std::abs(got - want));
            }
        EXPECT_LT(worst, 2e-3);
        // With one valid frame the mean is that frame's own value, so it normalises to exactly
        // zero.
        if (valid == 161) {
            for (std::int64_t m = 0; m < 128; ++m) EXPECT_EQ(features.mel.value({0, m, 0}), 0.0);
        }
    }
    // The window must match the extractor's length even when fewer samples are valid, and the
    // valid count may not exceed it.
    EXPECT_THROW(extractor.features(std::vector<float>(100, 0.0f), 10), std::invalid_argument);
    EXPECT_THROW(extractor.features(std::vector<float>(static_cast<std::size_t>(W), 0.0f), W + 1), std::invalid_argument);
}

TEST(UnifiedMelExtractor, AConstantBinNormalisesToZero) {
    // Two bins over four frames, three valid: bin 0 constant, bin 1 varying.
    std::vector<float> flat{5, 1, 5, 2, 5, 3, 9, 9};
    UnifiedMelExtractor::normalise(flat, 2, 4, 3);
    EXPECT_EQ(flat[0], 0.0f);
    EXPECT_EQ(flat[2], 0.0f);
    EXPECT_EQ(flat[4], 0.0f);
    // Bin 1 holds 1, 2, 3: the mean is 2 and the sample variance (1 + 0 + 1) / 2 = 1, so the
    // divisor is 1.00001. Dividing by the frame count instead would give about -1.22 here.
    EXPECT_NEAR(flat[1], -1.0f / 1.00001f, 1e-5);
    EXPECT_NEAR(flat[3], 0.0f, 1e-6);
    EXPECT_NEAR(flat[5], 1.0f / 1.00001f, 1e-5);
    // The fourth frame is past the valid three: its nines are left out of the mean and overwritten
    // with zero.
    EXPECT_EQ(flat[6], 0.0f);
    EXPECT_EQ(flat[7], 0.0f);
}
