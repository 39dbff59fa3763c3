// The Cohere mel front end against a double-precision reference (naive DFT,
// Slaney bank, logarithm, per-bin normalisation), its frame bookkeeping and
// the fitting to a fixed frame count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/support/Caught.hpp"
#include "zuruduve/ASR/Cohere/CohereAsrConfig.hpp"
#include "zuruduve/ASR/Cohere/CohereMelSpectrogram.hpp"

using namespace zuruduve;

namespace {

using Matrix = std::vector<std::vector<double>>;

// The defaults give the 400-sample window, the power spectrum and the pre-emphasis that most tests
// here use. The fields are filled by position, so the list must keep the order in which Config
// declares them.
CohereMelSpectrogram::Config referenceConfig(int winLength = 400, float magPower = 2.0f, float preemph = 0.97f) {
    using M = CohereAsrConfig::MelSpec;
    return {CohereAsrConfig::sampleRate, winLength, M::hopLength, M::nMels, M::fMin, M::fMax, preemph, magPower,
            0x1p-24f, 1e-5f};
}

// The Slaney scale is linear up to 1000 Hz and logarithmic above. Both branches meet at 15 mel:
// 1000 * 3 / 200 = 15, and 6400 Hz gives 15 + 27 = 42.
double hzToMel(double hz) { return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) * 27.0 / std::log(6.4); }
// The inverse switches at 15 mel, the image of 1000 Hz, so a round trip stays on one branch: 42
// mel leads back to 6400 Hz.
double melToHz(double mel) { return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0); }

Matrix referenceFilter(const CohereMelSpectrogram::Config& c, int nFFT) {
    const int bins = nFFT / 2 + 1;
    std::vector<double> points(c.nMels + 2);
    const double lo = hzToMel(c.fMin), hi = hzToMel(c.fMax);
    // Two more points than filters, evenly spaced in mel. Filter i rises from point i to i + 1 and
    // falls to i + 2, so neighbouring triangles overlap by half their points.
    for (int j = 0; j < c.nMels + 2; ++j) points[j] = melToHz(lo + j * (hi - lo) / (c.nMels + 1));
    Matrix fb(c.nMels, std::vector<double>(bins, 0.0));
    for (int i = 0; i < c.nMels; ++i)
        for (int k = 0; k < bins; ++k) {
            const double f = double(c.sampleRate) * k / nFFT;
            const double l = points[i], m = points[i + 1], u = points[i + 2];
            if (f < l || f > u) continue;
            // The factor 2 / (u - l) gives each triangle an area of one in hertz, whatever its
            // width. The filter bank test relies on this when it compares sums with the bin
            // spacing.
            fb[i][k] = (f <= m ? (f - l) / (m - l) : (u - f) / (u - m)) * 2.0 / (u - l);
        }
    return fb;
}

// Log-mel energies [bin][frame] and the valid frame count, normalised as the
// front end does.
struct Reference {
    Matrix mel;
    // Whole hops in the audio. Frames from this index on are set to zero in mel.
    int validFrames = 0;
};

Reference reference(const std::vector<float>& audio, const CohereMelSpectrogram::Config& c) {
    // The transform length is the next power of two that holds the window: 300 and 400 both give
    // 512, and 512 stays as it is. The window is then centred in it with zeros on both sides.
    int nFFT = 1;
    while (nFFT < c.winLength) nFFT *= 2;
    const int half = nFFT / 2, bins = half + 1;
    std::vector<double> window(nFFT, 0.0);
    for (int n = 0; n < c.winLength; ++n)
        window[(nFFT - c.winLength) / 2 + n] = c.winLength == 1 ? 0.0 : 0.5 * (1 - std::cos(2 * M_PI * n / (c.winLength - 1)));
    // Half a transform of zeros on each side centres frame t on sample t * hopLength. Pre-emphasis
    // is applied to the audio before it is placed here, and the first sample, having no
    // predecessor, is copied unchanged.
    std::vector<double> padded(audio.size() + 2 * half, 0.0);
    for (std::size_t i = 0; i < audio.size(); ++i)
        padded[half + i] = (c.preemph != 0 && audio.size() >= 2 && i > 0) ? audio[i] - double(c.preemph) * audio[i - 1]
                                                                           : audio[i];
    // The padding makes up for the transform length, so there is one frame more than whole hops:
    // 2400 samples with a hop of 160 give 16 frames, of which 15 are valid.
    const int frames = int(padded.size() - nFFT) / c.hopLength + 1;
    const Matrix fb = referenceFilter(c, nFFT);
    Reference r;
    r.mel.assign(c.nMels, std::vector<double>(frames, 0.0));
    for (int t = 0; t < frames; ++t) {
        std::vector<double> power(bins);
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < nFFT; ++n) {
                const double x = padded[t * c.hopLength + n] * window[n];
                re += x * std::cos(2 * M_PI * k * n / nFFT);
                im -= x * std::sin(2 * M_PI * k * n / nFFT);
            }
            // The exponent acts on the magnitude, so 2 gives the power spectrum and 1 the plain
            // magnitude.
            power[k] = std::pow(std::hypot(re, im), c.magPower);
        }
        for (int i = 0; i < c.nMels; ++i) {
            double e = 0;
            for (int k = 0; k < bins; ++k) e += fb[i][k] * power[k];
            // The guard keeps the logarithm finite when a bin has no energy, as in digital
            // silence.
            r.mel[i][t] = std::log(e + c.logZeroGuard);
        }
    }
    r.validFrames = int(audio.size()) / c.hopLength;
    const int V = r.validFrames;
    for (auto& row : r.mel) {
        // The deviation divides by V - 1, so it needs two valid frames. With a single one the raw
        // log-mel value is kept, because subtracting the mean would wipe it out.
        if (V >= 2) {
            double mean = 0, squares = 0;
            for (int t = 0; t < V; ++t) mean += row[t] / V;
            for (int t = 0; t < V; ++t) squares += (row[t] - mean) * (row[t] - mean);
            const double sd = std::sqrt(squares / (V - 1));
            for (int t = 0; t < V; ++t) row[t] = (row[t] - mean) / (sd + c.cmvnEpsilon);
        }
        // The frames past the valid count had no part in the mean or deviation and are cleared
        // last, so they read as padding.
        for (int t = V; t < frames; ++t) row[t] = 0;
    }
    return r;
}

// Two tones over broadband noise, so low, high and in-between mel bins all carry energy. The seed
// makes the clip repeatable within one build. The standard leaves the algorithm of
// normal_distribution open, so no sample value may be written into an expectation.
std::vector<float> noisyTone(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.4f * std::sin(2.0f * float(M_PI) * 440.0f * float(i) / 16000.0f) +
               0.2f * std::sin(2.0f * float(M_PI) * 2900.0f * float(i) / 16000.0f) + noise(rng);
    return x;
}

// Compares exactly, without a tolerance, because padding must be true zero. A start at or past the
// end of the rows gives true.
bool allZero(const std::vector<std::vector<float>>& mel, std::size_t fromFrame = 0) {
    for (const auto& row : mel)
        for (std::size_t t = fromFrame; t < row.size(); ++t)
            if (row[t] != 0.0f) return false;
    return true;
}

}  // namespace

TEST(CohereMelSpectrogramTest, FramesMatchADoublePrecisionReference) {
    struct Case {
        int winLength;
        float magPower;
        float preemph;
        std::size_t samples;
    };
    // The cases vary together: a window shorter than the transform and one that fills it, three
    // exponents, and pre-emphasis on and off. The clips stay short because the reference transform
    // is a plain double loop for every frame.
    for (const Case& k : {Case{400, 2.0f, 0.97f, 2400}, Case{512, 1.0f, 0.0f, 2000}, Case{300, 1.5f, 0.5f, 1700}}) {
        const auto config = referenceConfig(k.winLength, k.magPower, k.preemph);
        const CohereMelSpectrogram mel(config);
        const auto audio = noisyTone(k.samples, static_cast<unsigned>(k.winLength));
        const auto out = mel.compute(audio);
        const auto ref = reference(audio, config);
        ASSERT_EQ(out.validFrames, ref.validFrames);
        ASSERT_EQ(out.mel.size(), ref.mel.size());
        double worst = 0;
        for (std::size_t i = 0; i < ref.mel.size(); ++i) {
            ASSERT_EQ(out.mel[i].size(), ref.mel[i].size());
            for (std::size_t t = 0; t < ref.mel[i].size(); ++t)
                worst = std::max(worst, std::abs(out.mel[i][t] - ref.mel[i][t]));
        }
        EXPECT_LT(worst, 2e-3) << "winLength " << k.winLength;
    }
}

TEST(CohereMelSpectrogramTest, OneValidFrameKeepsItsLogMelUnnormalised) {
    const auto config = referenceConfig();
    const CohereMelSpectrogram mel(config);
    // Both ends of the range with exactly one valid frame: 160 / 160 = 1 and 319 / 160 rounds down
    // to 1. The values are raw logarithms here, so the tolerance grows with their size instead of
    // being fixed.
    for (std::size_t n : {160u, 319u}) {
        const auto audio = noisyTone(n, 7);
        const auto out = mel.compute(audio);
        const auto ref = reference(audio, config);
        ASSERT_EQ(out.validFrames, 1) << n;
        ASSERT_EQ(out.mel.front().size(), 2u) << n;
        for (std::size_t i = 0; i < ref.mel.size(); ++i) {
            EXPECT_NEAR(out.mel[i][0], ref.mel[i][0], 1e-3 * std::max(1.0, std::abs(ref.mel[i][0]))) << i;
            EXPECT_EQ(out.mel[i][1], 0.0f);
        }
    }
}

TEST(CohereMelSpectrogramTest, FilterBankMatchesTheReferenceBank) {
    const auto config = referenceConfig();
    const CohereMelSpectrogram mel(config);
    const Matrix ref = referenceFilter(config, 512);
    ASSERT_EQ(mel.melFilter().size(), 128u);
    for (std::size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(mel.melFilter()[i].size(), 257u);
        double sum = 0, refSum = 0;
        for (std::size_t k = 0; k < ref[i].size(); ++k) {
            sum += mel.melFilter()[i][k];
            refSum += ref[i][k];
            EXPECT_GE(mel.melFilter()[i][k], 0.0f);
        }
        // A filter whose triangle caught no bin would sum to zero, and its output would be the
        // bare guard value for any audio.
        EXPECT_GT(sum, 0.0) << i;
        EXPECT_NEAR(sum, refSum, 1e-4 * refSum) << i;
        // Above the bin spacing a triangle of area one sums to one over its bins.
        if (i >= 100) {
            // The bins lie 16000 / 512 = 31.25 Hz apart, so the sum times the spacing approximates
            // the area of the triangle. The wide upper filters cover enough bins for this to hold
            // within five per cent.
            EXPECT_NEAR(sum * 31.25, 1.0, 0.05) << i;
        }
    }
}

TEST(CohereMelSpectrogramTest, WindowSitsCentredInThePowerOfTwo) {
    const CohereMelSpectrogram mel(referenceConfig(400));
    EXPECT_EQ(mel.nFFT(), 512);
    const auto& w = mel.paddedWindow();
    ASSERT_EQ(w.size(), 512u);
    // The offset is (512 - 400) / 2 = 56, so the window fills 56 to 455. Its end points are
    // themselves zero, which is why the last non-zero value is looked for at 454 and padding
    // starts at 456.
    EXPECT_EQ(w[55], 0.0f);
    EXPECT_EQ(w[56], 0.0f);  // the window's own first point
    EXPECT_FLOAT_EQ(w[56 + 200], 0.5f * (1.0f - std::cos(6.2831855f * 200.0f / 399.0f)));
    EXPECT_GT(w[455 - 1], 0.0f);
    EXPECT_EQ(w[456], 0.0f);

    EXPECT_EQ(CohereMelSpectrogram(referenceConfig(512)).paddedWindow().size(), 512u);
    // 256 is one sample too short for a window of 257, so the length doubles.
    EXPECT_EQ(CohereMelSpectrogram(referenceConfig(257)).nFFT(), 512);
    // With one point the Hann formula would divide by N - 1 = 0, so that point is defined as zero.
    // A window of length zero behaves the same way.
    const CohereMelSpectrogram one(referenceConfig(1));
    EXPECT_EQ(one.nFFT(), 1);
    EXPECT_EQ(one.paddedWindow(), std::vector<float>{0.0f});
    const CohereMelSpectrogram none(referenceConfig(0));
    EXPECT_EQ(none.nFFT(), 1);
    EXPECT_EQ(none.paddedWindow(), std::vector<float>{0.0f});
}

TEST(CohereMelSpectrogramTest, ShortClipsGiveTheirFrameCounts) {
    const CohereMelSpectrogram mel(referenceConfig());
    struct Case {
        std::size_t samples;
        std::size_t frames;
        int valid;
    };
    // Frames are samples / 160 + 1 and valid frames samples / 160, both rounded down. Even an
    // empty clip gives one frame, all zero, so callers must look at validFrames to tell whether
    // there is speech to process.
    for (const Case& c : {Case{0, 1, 0}, Case{159, 1, 0}, Case{160, 2, 1}, Case{319, 2, 1}, Case{320, 3, 2}}) {
        const auto out = mel.compute(noisyTone(c.samples, 3));
        ASSERT_EQ(out.mel.size(), 128u);
        EXPECT_EQ(out.mel[0].size(), c.frames) << c.samples;
        EXPECT_EQ(out.validFrames, c.valid) << c.samples;
        EXPECT_EQ(mel.validFrameCount(static_cast<std::int64_t>(c.samples)), c.valid);
        EXPECT_TRUE(allZero(out.mel, static_cast<std::size_t>(c.valid))) << c.samples;
        if (c.valid > 0) {
            EXPECT_FALSE(allZero(out.mel)) << c.samples;
        }
    }
    // The count takes a signed number, and a negative one gives zero instead of a negative frame
    // count.
    EXPECT_EQ(mel.validFrameCount(-5), 0);
}

TEST(CohereMelSpectrogramTest, ThirtyFiveSecondsFitTheEncoderExactly) {
    const CohereMelSpectrogram mel(referenceConfig());
    // 560000 / 160 = 3500 valid frames, plus the extra one from the centring, which is zero.
    // Fitting to 3500 therefore drops padding and no audio.
    const auto out = mel.compute(noisyTone(560000, 11));
    ASSERT_EQ(out.mel.size(), 128u);
    EXPECT_EQ(out.mel[0].size(), 3501u);
    EXPECT_EQ(out.validFrames, 3500);
    EXPECT_TRUE(allZero(out.mel, 3500));
    // Every bin is normalised over its valid frames.
    for (const auto& row : out.mel) {
        double mean = 0;
        for (int t = 0; t < 3500; ++t) mean += row[t];
        EXPECT_NEAR(mean / 3500, 0.0, 1e-3);
    }
    const auto fitted = CohereMelSpectrogram::padOrTruncate(out.mel, out.validFrames, 3500);
    EXPECT_EQ(fitted.featureLength, 3500);
    for (std::size_t i = 0; i < 128; ++i) {
        ASSERT_EQ(fitted.mel[i].size(), 3500u);
        EXPECT_EQ(fitted.mel[i][3499], out.mel[i][3499]);
    }
}

TEST(CohereMelSpectrogramTest, AConstantBinBecomesZero) {
    const CohereMelSpectrogram mel(referenceConfig());
    // 4800 samples give 30 valid frames with the same logarithm in every frame of a bin. The mean
    // cancels it and the deviation is zero, so it is the epsilon in the divisor that prevents 0 /
    // 0.
    const auto out = mel.compute(std::vector<float>(3 * 1600, 0.0f));
    EXPECT_EQ(out.validFrames, 30);
    EXPECT_TRUE(allZero(out.mel));
}

TEST(CohereMelSpectrogramTest, PadOrTruncateFitsEveryRow) {
    const std::vector<std::vector<float>> narrow(3, std::vector<float>(120, 1.0f));
    auto fitted = CohereMelSpectrogram::padOrTruncate(narrow, 120, 3500);
    // The rows grow to 3500 while the reported length stays at the real 120, so a consumer can
    // still tell audio from padding.
    EXPECT_EQ(fitted.featureLength, 120);
    for (const auto& row : fitted.mel) {
        ASSERT_EQ(row.size(), 3500u);
        EXPECT_EQ(row[119], 1.0f);
        EXPECT_EQ(row[120], 0.0f);
        EXPECT_EQ(row[3499], 0.0f);
    }
    std::vector<std::vector<float>> wide(2, std::vector<float>(3600));
    for (auto& row : wide)
        for (std::size_t t = 0; t < row.size(); ++t) row[t] = static_cast<float>(t);
    fitted = CohereMelSpectrogram::padOrTruncate(wide, 3599, 3500);
    // The reported length is cut along with the rows: 3599 valid frames cannot fit into 3500.
    EXPECT_EQ(fitted.featureLength, 3500);
    for (const auto& row : fitted.mel) {
        ASSERT_EQ(row.size(), 3500u);
        EXPECT_EQ(row[3499], 3499.0f);
    }
    fitted = CohereMelSpectrogram::padOrTruncate(wide, 10, 3600);
    EXPECT_EQ(fitted.featureLength, 10);
    EXPECT_EQ(fitted.mel, wide);
    // With no rows there is nothing to measure, so the length becomes zero whatever was passed in.
    fitted = CohereMelSpectrogram::padOrTruncate({}, 50, 3500);
    EXPECT_TRUE(fitted.mel.empty());
    EXPECT_EQ(fitted.featureLength, 0);
}

TEST(CohereMelSpectrogramTest, RefusesConfigurationsItCannotRun) {
    struct Case {
        CohereMelSpectrogram::Config config;
        std::string field;
    };
    // Changes one field of an otherwise valid configuration, so the error can only come from that
    // field.
    auto with = [](auto change) {
        auto c = referenceConfig();
        change(c);
        return c;
    };
    // The last case passes the sign checks and fails on size: 3000000 lies above 2^21 = 2097152,
    // so the transform length would be 2^22 = 4194304, and the message gives that number.
    const std::vector<Case> cases = {
        {with([](auto& c) { c.hopLength = 0; }), "hopLength"},
        {with([](auto& c) { c.hopLength = -160; }), "hopLength"},
        {with([](auto& c) { c.nMels = -1; }), "nMels"},
        {with([](auto& c) { c.winLength = -400; }), "winLength"},
        {with([](auto& c) { c.winLength = 3000000; }), "vDSP.FFT setup failed for n=4194304"},
    };
    for (const auto& c : cases) {
        const auto e = testsupport::caught<CohereMelSpectrogram::ConfigurationError>([&] { CohereMelSpectrogram m(c.config); });
        EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
    // Zero mel bins are accepted, unlike a negative count, and give a result without rows.
    const CohereMelSpectrogram noBins(with([](auto& c) { c.nMels = 0; }));
    EXPECT_TRUE(noBins.compute(noisyTone(800, 1)).mel.empty());
}
