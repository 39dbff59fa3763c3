/*
 * Tests a log-mel front end against an independent, slow reference computed in double precision.
 * The reference builds its own window, triangular mel filters and plain DFT, and the tests compare
 * its [frame][band] values with the class's mel-major, frame-major and nested layouts within a
 * small tolerance. Further tests pin down frame counts, padding, fallbacks for empty or short
 * input, both floor modes, chunked input and refused constructor arguments. Replaced global
 * allocation functions feed a per-thread counter, which the last test uses to show that a call
 * allocates no more for a long signal than for a short one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>

#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

using namespace zuruduve;
using Mel = AudioMelSpectrogram;

// Counts heap allocations made on this thread while enabled, to show that the
// cost of a call does not grow with its frame count.
namespace {
// Both variables are per thread, so allocations made by other threads while a call is being
// measured do not disturb the count.
thread_local bool countAllocations = false;
thread_local long allocations = 0;
}  // namespace

// The replacement pair below is matched; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // The default operator new[] forwards to this function, so array allocations are counted as
    // well.
    if (countAllocations) ++allocations;
    // malloc(0) may return null, but operator new must return a non-null pointer on success, so a
    // request for 0 bytes becomes one for 1 byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The same seed gives the same signal on every run of a build. The tones sit on either side of
// 1000 Hz, where the mel scale changes from linear to logarithmic, and the noise puts some energy
// into the other bands.
std::vector<float> noiseAndTones(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.3f * std::sin(2 * float(M_PI) * 440.0f * float(i) / 16000.0f) +
               0.2f * std::sin(2 * float(M_PI) * 3100.0f * float(i) / 16000.0f) + noise(rng);
    return x;
}

// The front end's formulas evaluated in double precision.
struct Reference {
    // Several tests compare a default Reference with a default Mel, so these values must stay
    // equal to that class's defaults.
    int sampleRate = 16000, nMels = 128, nFFT = 512, hop = 160, win = 400;
    double preemph = 0.97, floor = std::ldexp(1.0, -24);
    bool periodic = false;

    // Linear below 1000 Hz at 200/3 Hz per mel, logarithmic from there on: 1000 Hz is 15 mel, and
    // 6400 Hz is 15 + 27 = 42 mel. The two branches meet at 1000 Hz.
    static double hzToMel(double hz) {
        const double fsp = 200.0 / 3.0, minLogMel = 1000.0 / fsp, logstep = std::log(6.4) / 27.0;
        return hz >= 1000 ? minLogMel + std::log(hz / 1000) / logstep : hz / fsp;
    }
    // Inverse of hzToMel, split at 15 mel: 7.5 mel gives 500 Hz and 42 mel gives 1000 * 6.4 = 6400
    // Hz.
    static double melToHz(double mel) {
        const double fsp = 200.0 / 3.0, minLogMel = 1000.0 / fsp, logstep = std::log(6.4) / 27.0;
        return mel >= minLogMel ? 1000 * std::exp((mel - minLogMel) * logstep) : fsp * mel;
    }
    std::vector<double> window() const {
        std::vector<double> w(win);
        // A symmetric window divides by win - 1 and so comes back to about 0 at its last sample; a
        // periodic one divides by win and stops one step short of that.
        const double d = periodic ? win : win - 1;
        for (int i = 0; i < win; ++i) w[i] = (1 - std::cos(i * 6.283185 / d)) * 0.5;
        return w;
    }
    std::vector<std::vector<double>> filterbank() const {
        const int bins = nFFT / 2 + 1;
        const double lo = hzToMel(0), hi = hzToMel(sampleRate * 0.5);
        std::vector<double> hz(nMels + 2);
        // nMels filters need nMels + 2 edges, evenly spaced in mel. Filter m rises from edge m to
        // edge m + 1 and falls to edge m + 2, so neighbouring filters overlap.
        for (int i = 0; i < nMels + 2; ++i) hz[i] = melToHz(lo + (hi - lo) * i / (nMels + 1));
        std::vector<std::vector<double>> fb(nMels, std::vector<double>(bins));
        for (int m = 0; m < nMels; ++m)
            for (int k = 0; k < bins; ++k) {
                const double f = double(sampleRate) * k / nFFT, l = hz[m], c = hz[m + 1], r = hz[m + 2];
                // Scales a triangle of width r - l to unit area, so wide high bands do not
                // outweigh narrow low ones.
                const double enorm = 2 / (r - l);
                // The centre itself falls to the second branch, where (r - c) / (r - c) gives
                // exactly the peak enorm.
                if (l <= f && f < c) fb[m][k] = enorm * (f - l) / (c - l);
                else if (c <= f && f <= r) fb[m][k] = enorm * (r - f) / (r - c);
            }
        return fb;
    }
    // Log-mel values [frame][band] of `frames` frames of a padded signal.
    std::vector<std::vector<double>> frames(const std::vector<double>& padded, int frames, bool centredWindow) const {
        const auto w = window();
        const auto fb = filterbank();
        const int bins = nFFT / 2 + 1;
        std::vector<double> cosT(nFFT), sinT(nFFT);
        // One turn of cosine and sine is enough for the whole DFT, because the angle for bin k and
        // sample t depends only on k * t modulo nFFT.
        for (int i = 0; i < nFFT; ++i) {
            cosT[i] = std::cos(2 * M_PI * i / nFFT);
            sinT[i] = std::sin(2 * M_PI * i / nFFT);
        }
        std::vector<std::vector<double>> out(frames, std::vector<double>(nMels));
        // Zeros on both sides of a centred window when it is shorter than the DFT: (512 - 400) / 2
        // = 56, and (401 - 320) / 2 = 40 for an odd length.
        const int o = centredWindow ? (nFFT - win) / 2 : 0;
        for (int i = 0; i < frames; ++i) {
            std::vector<double> frame(nFFT, 0.0);
            // A centred window also reads its samples o further on. Frame 2 with a hop of 160
            // starts at 2 * 160 + 56 = 376, against 320 for an uncentred one. It is this shift
            // that changes the result, since moving the same samples within the DFT frame leaves
            // the power as it is.
            const long s = long(i) * hop + (centredWindow ? o : 0);
            // Positions outside the signal stay 0, so a frame wholly past the end has no power and
            // comes out as log(floor).
            for (int j = 0; j < win; ++j)
                if (s + j >= 0 && s + j < long(padded.size())) frame[o + j] = padded[s + j] * w[j];
            std::vector<double> power(bins);
            for (int k = 0; k < bins; ++k) {
                double re = 0, im = 0;
                for (int t = 0; t < nFFT; ++t) {
                    const int idx = int((long(k) * t) % nFFT);
                    re += frame[t] * cosT[idx];
                    im -= frame[t] * sinT[idx];
                }
                power[k] = re * re + im * im;
            }
            for (int m = 0; m < nMels; ++m) {
                double v = 0;
                for (int k = 0; k < bins; ++k) v += fb[m][k] * power[k];
                // This is the additive floor; the reference has no clamped form, so it can only be
                // compared with results in additive mode.
                out[i][m] = std::log(v + floor);
            }
        }
        return out;
    }
    // `last` stands in for the sample before x[0]. The margins are added after pre-emphasis and
    // remain exact zeros, so the first zero after the signal does not become -preemph times the
    // last sample.
    std::vector<double> preEmphasized(const std::vector<float>& x, double last, int margin) const {
        std::vector<double> p(x.size() + 2 * margin, 0.0);
        for (std::size_t i = 0; i < x.size(); ++i) p[margin + i] = x[i] - preemph * (i == 0 ? last : x[i - 1]);
        return p;
    }
};

}  // namespace

TEST(AudioMelSpectrogram, FrameCountsOfTheFlatLayouts) {
    Mel mel;
    std::vector<float> second(16000, 0.1f);
    auto flat = mel.computeFlat(second);
    EXPECT_EQ(flat.melLength, 101);
    EXPECT_EQ(flat.numFrames, 101);
    EXPECT_EQ(flat.mel.size(), 128u * 101u);

    // The last argument rounds the frame count up to a multiple of 8, so 101 becomes 104.
    // melLength keeps the real count, and the three added frames hold plain 0 rather than the log
    // of the floor.
    Mel padded(16000, 128, 512, 160, 400, Mel::defaultPreemph, 8);
    auto p = padded.computeFlat(second);
    EXPECT_EQ(p.melLength, 101);
    EXPECT_EQ(p.numFrames, 104);
    ASSERT_EQ(p.mel.size(), 128u * 104u);
    for (int band = 0; band < 128; ++band)
        for (int f = 101; f < 104; ++f) EXPECT_EQ(p.mel[band * 104 + f], 0.0f);

    // The expected counts fit (n - 512) / 160 + 1 with integer division, which truncates towards
    // zero: 16000 samples give 96 + 1 = 97, 400 give 0 + 1 = 1 because -112 / 160 is 0, and 300
    // give -1 + 1 = 0.
    EXPECT_EQ(mel.computeFlatTransposed(second, 0, Mel::PaddingMode::prePadded).melLength, 97);
    EXPECT_EQ(mel.computeFlatTransposed(std::vector<float>(400, 0.1f), 0, Mel::PaddingMode::prePadded).melLength, 1);
    auto tooShort = mel.computeFlatTransposed(std::vector<float>(300, 0.1f), 0, Mel::PaddingMode::prePadded);
    EXPECT_EQ(tooShort.melLength, 0);
    // With no real frame the result still carries one frame of zeros, so a caller has to look at
    // melLength, not numFrames, to tell it from audio.
    EXPECT_EQ(tooShort.numFrames, 1);
    EXPECT_EQ(tooShort.mel, std::vector<float>(128, 0.0f));
    EXPECT_EQ(mel.computeFlatTransposed(second).melLength, 101);
}

TEST(AudioMelSpectrogram, EmptyInputGivesTheFallbacks) {
    Mel mel;
    // Both flat layouts return one zero frame with melLength 0, whereas the nested layout below
    // returns nothing at all.
    for (const auto& r : {mel.computeFlat({}), mel.computeFlatTransposed({})}) {
        EXPECT_EQ(r.mel, std::vector<float>(128, 0.0f));
        EXPECT_EQ(r.melLength, 0);
        EXPECT_EQ(r.numFrames, 1);
    }
    auto nested = mel.compute({});
    EXPECT_TRUE(nested.mel.empty());
    EXPECT_EQ(nested.melLength, 0);
}

TEST(AudioMelSpectrogram, HannWindows) {
    auto w = Mel::createHannWindow(400, false);
    ASSERT_EQ(w.size(), 400u);
    EXPECT_EQ(w[0], 0.0f);
    for (int i = 0; i < 400; ++i) EXPECT_NEAR(w[i], w[399 - i], 1e-6) << i;
    auto periodic = Mel::createHannWindow(400, true);
    auto longer = Mel::createHannWindow(401, false);
    // Compared exactly: a periodic window of 400 is the first 400 values of a symmetric window of
    // 401, as both divide by 400.
    for (int i = 0; i < 400; ++i) EXPECT_EQ(periodic[i], longer[i]);
    EXPECT_TRUE(Mel::createHannWindow(0, false).empty());
    EXPECT_EQ(Mel(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f, Mel::LogFloorMode::additive, true).getHannWindow(),
              periodic);
}

TEST(AudioMelSpectrogram, FilterbankWeightsStayWithinTheirTriangles) {
    Mel mel;
    auto fb = mel.getFilterbank();
    ASSERT_EQ(fb.size(), 128u);
    const float lo = Mel::hzToMel(0), hi = Mel::hzToMel(8000);
    std::vector<float> hz(130);
    // The edges are worked out in float because the zero checks below have no tolerance; edges
    // rounded differently could put a bin on the other side of a triangle's border.
    for (int i = 0; i < 130; ++i) hz[i] = Mel::melToHz(lo + ((hi - lo) * float(i)) / 129.0f);
    for (int m = 0; m < 128; ++m) {
        ASSERT_EQ(fb[m].size(), 257u);
        const float l = hz[m], c = hz[m + 1], r = hz[m + 2], enorm = 2.0f / (r - l);
        for (int k = 0; k < 257; ++k) {
            const float f = (16000.0f * float(k)) / 512.0f;
            const float w = fb[m][k];
            EXPECT_LE(w, enorm * (1 + 1e-6f));
            EXPECT_GE(w, 0.0f);
            if (f <= l || f >= r) {
                EXPECT_EQ(w, 0.0f) << m << " " << k;
            }
            // A weight may reach the full peak only when the bin's frequency is exactly the
            // triangle's centre.
            if (w == enorm) {
                EXPECT_EQ(f, c);
            }
        }
    }
    // Constants of the scale.
    EXPECT_FLOAT_EQ(Mel::hzToMel(1000), 15.000001f);
    // Covers the logarithmic branch there and back; the line below covers the linear one, where
    // 500 Hz is 7.5 mel.
    EXPECT_FLOAT_EQ(Mel::melToHz(Mel::hzToMel(4000)), 4000);
    EXPECT_FLOAT_EQ(Mel::hzToMel(500), 500 / 66.666664f);
}

TEST(AudioMelSpectrogram, ASinePeaksInTheBandCentredNearIt) {
    Mel mel;
    std::vector<float> x(16000);
    for (int i = 0; i < 16000; ++i) x[i] = 0.5f * std::sin(2 * float(M_PI) * 1000.0f * float(i) / 16000.0f);
    auto r = mel.computeFlatTransposed(x);
    const float lo = Mel::hzToMel(0), hi = Mel::hzToMel(8000);
    int nearest = 0;
    float best = 1e9f;
    for (int m = 0; m < 128; ++m) {
        // The centre of band m is edge m + 1 of the 130 edges, hence the offset.
        float centre = Mel::melToHz(lo + ((hi - lo) * float(m + 1)) / 129.0f);
        if (std::fabs(centre - 1000) < best) {
            best = std::fabs(centre - 1000);
            nearest = m;
        }
    }
    // Centred frame 50 lies around sample 50 * 160 = 8000, the middle of the signal, so its window
    // touches none of the padding at the ends.
    const float* frame = r.mel.data() + 50 * 128;
    EXPECT_EQ(std::max_element(frame, frame + 128) - frame, nearest);
}

TEST(AudioMelSpectrogram, MatchesADoublePrecisionReference) {
    const auto x = noiseAndTones(8000, 1);
    Reference ref;
    Mel mel;

    auto flat = mel.computeFlat(x, 0.3f);
    // The margin of 256 is half the DFT length, which puts the middle of frame 0 on the signal's
    // first sample.
    auto want = ref.frames(ref.preEmphasized(x, 0.3, 256), flat.melLength, true);
    ASSERT_EQ(flat.melLength, 51);
    double worst = 0;
    for (int f = 0; f < flat.melLength; ++f)
        for (int m = 0; m < 128; ++m) worst = std::max(worst, std::fabs(flat.mel[m * flat.numFrames + f] - want[f][m]));
    // The values are natural logarithms, so a difference of 2e-3 means about 0.2 percent in band
    // power.
    EXPECT_LT(worst, 2e-3);

    // No margin is added in this mode, so frame 0 starts at the signal's own start, but the window
    // is still centred in the DFT frame. The 40 frames lie inside the signal: the last ends at 39
    // * 160 + 512 = 6752 of 8000 samples.
    auto pre = mel.computeFlatTransposed(x, 0.3f, Mel::PaddingMode::prePadded, 40);
    auto wantPre = ref.frames(ref.preEmphasized(x, 0.3, 0), 40, true);
    worst = 0;
    for (int f = 0; f < 40; ++f)
        for (int m = 0; m < 128; ++m) worst = std::max(worst, std::fabs(pre.mel[f * 128 + m] - wantPre[f][m]));
    EXPECT_LT(worst, 2e-3);
}

TEST(AudioMelSpectrogram, MatchesTheReferenceForOtherShapes) {
    // A periodic window filling a 400-point DFT, 80 bands, no pre-emphasis
    // (a diarizer's front end); and an odd DFT length.
    struct Shape {
        int nFFT, win, hop, mels;
        bool periodic;
    };
    for (const Shape s : {Shape{400, 400, 160, 80, true}, Shape{401, 320, 100, 40, false}}) {
        Reference ref;
        ref.nFFT = s.nFFT;
        ref.win = s.win;
        ref.hop = s.hop;
        ref.nMels = s.mels;
        ref.periodic = s.periodic;
        ref.preemph = 0;
        // The constructor takes bands, DFT length, hop and window in that order, unlike Shape,
        // which lists DFT length, window, hop and bands.
        Mel mel(16000, s.mels, s.nFFT, s.hop, s.win, 0.0f, 1, 0x1p-24f, Mel::LogFloorMode::additive, s.periodic);
        const auto x = noiseAndTones(4000, 2);
        auto r = mel.computeFlatTransposed(x, 0.9f);  // ignored without pre-emphasis
        // Integer division gives a margin of 200 for both 400 and 401 points, so the odd length is
        // padded by the same amount.
        std::vector<double> padded(x.size() + 2 * (s.nFFT / 2), 0.0);
        for (std::size_t i = 0; i < x.size(); ++i) padded[s.nFFT / 2 + i] = x[i];
        auto want = ref.frames(padded, r.melLength, true);
        double worst = 0;
        for (int f = 0; f < r.melLength; ++f)
            for (int m = 0; m < s.mels; ++m) worst = std::max(worst, std::fabs(r.mel[f * s.mels + m] - want[f][m]));
        EXPECT_LT(worst, 2e-3) << s.nFFT;
    }
}

TEST(AudioMelSpectrogram, OlderLayoutUsesUncentredFramesWithoutPreEmphasis) {
    const auto x = noiseAndTones(4000, 3);
    Mel mel;
    auto r = mel.compute(x);
    // This layout counts frames by the window length, not the DFT length: 3600 / 160 + 1 = 23.
    ASSERT_EQ(r.melLength, (4000 - 400) / 160 + 1);
    ASSERT_EQ(r.mel.size(), 1u);
    ASSERT_EQ(r.mel[0].size(), 128u);
    ASSERT_EQ(r.mel[0][0].size(), std::size_t(r.melLength));
    Reference ref;
    std::vector<double> raw(x.begin(), x.end());
    // The raw samples go in without pre-emphasis, and `false` puts the window at the start of the
    // DFT frame with the zeros behind it.
    auto want = ref.frames(raw, r.melLength, false);
    double worst = 0;
    for (int f = 0; f < r.melLength; ++f)
        for (int m = 0; m < 128; ++m) worst = std::max(worst, std::fabs(r.mel[0][m][f] - want[f][m]));
    EXPECT_LT(worst, 2e-3);
}

TEST(AudioMelSpectrogram, TransposedCentredEqualsTheMelMajorLayout) {
    const auto x = noiseAndTones(5000, 4);
    Mel mel;
    auto a = mel.computeFlat(x, 0.1f);
    auto b = mel.computeFlatTransposed(x, 0.1f);
    ASSERT_EQ(a.melLength, b.melLength);
    // Exact equality: the two layouts may differ in the order of the values but not in a single
    // bit of them.
    for (int f = 0; f < a.melLength; ++f)
        for (int m = 0; m < 128; ++m) ASSERT_EQ(a.mel[m * a.numFrames + f], b.mel[f * 128 + m]);
}

TEST(AudioMelSpectrogram, ChunksWithTheirPredecessorsLastSampleMatchTheWholeSignal) {
    // The chunk's first centred frame covers 200 samples of padding and then
    // the chunk, its first sample at the window's peak. With a coefficient of
    // 1, a constant run before the chunk pre-emphasises to exactly 0, like the
    // padding, so the frame equals the whole signal's frame 10 if and only if
    // the chunk's first sample is pre-emphasised with its predecessor.
    Mel mel(16000, 64, 512, 160, 400, 1.0f);
    auto x = noiseAndTones(4000, 5);
    // 1600 is 10 hops of 160, so the chunk's frame 0 and the whole signal's frame 10 are centred
    // on the same sample.
    const std::size_t start = 1600;
    // Frame 10's window covers samples 1400 to 1799. The 200 of them before the chunk vanish only
    // if each equals its predecessor, so the run needs one value more and begins at 1399.
    for (std::size_t i = start - 201; i < start; ++i) x[i] = 0.5f;
    std::vector<float> chunk(x.begin() + start, x.end());
    auto whole = mel.computeFlatTransposed(x);
    auto warm = mel.computeFlatTransposed(chunk, x[start - 1]);
    // Without the predecessor the chunk's first sample stays x[1600] instead of x[1600] - 0.5, and
    // under the window's peak that error has to show in some band.
    auto cold = mel.computeFlatTransposed(chunk, 0.0f);
    ASSERT_GE(whole.melLength, 11);
    const float* wholeFrame = whole.mel.data() + 10 * 64;
    bool coldDiffers = false;
    for (int m = 0; m < 64; ++m) {
        EXPECT_EQ(warm.mel[m], wholeFrame[m]) << m;
        coldDiffers = coldDiffers || std::fabs(cold.mel[m] - wholeFrame[m]) > 1e-2f;
    }
    EXPECT_TRUE(coldDiffers);
}

TEST(AudioMelSpectrogram, ExpectedFrameCountPadsWithSilentFramesOrDrops) {
    const auto x = noiseAndTones(1600, 6);
    for (auto mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
        Mel mel(16000, 128, 512, 160, 400, Mel::defaultPreemph, 4, 1e-5f, mode);
        auto natural = mel.computeFlatTransposed(x, 0, Mel::PaddingMode::prePadded);
        ASSERT_EQ(natural.melLength, 7);
        auto longer = mel.computeFlatTransposed(x, 0, Mel::PaddingMode::prePadded, 13);
        EXPECT_EQ(longer.melLength, 13);
        EXPECT_EQ(longer.numFrames, 16);
        // Asking for more frames must leave the natural ones bit for bit as they were.
        for (int i = 0; i < 7 * 128; ++i) EXPECT_EQ(longer.mel[i], natural.mel[i]);
        // Frames 7 to 9 still reach into the signal (frame i starts at 160 i + 56);
        // frames 10 to 12 lie wholly beyond it and are silent.
        for (int i = 7 * 128; i < 10 * 128; ++i) EXPECT_NE(longer.mel[i], 0.0f);
        // A silent frame has zero band power, so adding the floor and clamping to it both give
        // log(1e-5).
        for (int i = 10 * 128; i < 13 * 128; ++i) EXPECT_FLOAT_EQ(longer.mel[i], std::log(1e-5f));
        // Frames 13 to 15 only round 13 up to a multiple of 4; they hold 0, unlike the silent
        // frames before them.
        for (int i = 13 * 128; i < 16 * 128; ++i) EXPECT_EQ(longer.mel[i], 0.0f);
        auto shorter = mel.computeFlatTransposed(x, 0, Mel::PaddingMode::prePadded, 3);
        EXPECT_EQ(shorter.melLength, 3);
        EXPECT_EQ(shorter.numFrames, 4);
        for (int i = 0; i < 3 * 128; ++i) EXPECT_EQ(shorter.mel[i], natural.mel[i]);
    }
}

TEST(AudioMelSpectrogram, FloorModes) {
    // Silence: ln(floor) in both modes.
    for (auto mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
        Mel mel(16000, 128, 512, 160, 400, Mel::defaultPreemph, 1, 0x1p-24f, mode);
        auto r = mel.computeFlat(std::vector<float>(1600, 0.0f));
        for (float v : r.mel) ASSERT_EQ(v, std::log(0x1p-24f));
    }
    // With a floor of 1, clamped values are max(0, ln v) of the band values v
    // that the additive mode reports as ln(v + 1).
    const auto x = noiseAndTones(3200, 7);
    Mel additive(16000, 128, 512, 160, 400, Mel::defaultPreemph, 1, 1.0f, Mel::LogFloorMode::additive);
    Mel clamped(16000, 128, 512, 160, 400, Mel::defaultPreemph, 1, 1.0f, Mel::LogFloorMode::clamped);
    auto a = additive.computeFlat(x);
    auto c = clamped.computeFlat(x);
    int below = 0, above = 0;
    for (std::size_t i = 0; i < a.mel.size(); ++i) {
        // expm1 undoes ln(v + 1). A reported 2.0 means v = 6.389, for which the clamped mode must
        // give ln v = 1.855; a reported 0.5 means v = 0.649, which is below the floor of 1 and
        // must give 0.
        const double v = std::expm1(double(a.mel[i]));
        if (v <= 1) {
            ++below;
            EXPECT_EQ(c.mel[i], 0.0f);
        } else {
            ++above;
            EXPECT_NEAR(c.mel[i], std::log(v), 1e-4);
        }
    }
    // Both counters must be positive, or one of the branches above would have checked nothing.
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
}

TEST(AudioMelSpectrogram, PadToBelowOneActsAsOne) {
    // The last argument is the multiple to which the frame count is rounded up; 0 must behave like
    // 1 and add no frames.
    Mel mel(16000, 16, 512, 160, 400, Mel::defaultPreemph, 0);
    auto r = mel.computeFlat(std::vector<float>(1000, 0.1f));
    EXPECT_EQ(r.melLength, r.numFrames);
}

TEST(AudioMelSpectrogram, RejectsImpossibleShapes) {
    EXPECT_THROW(Mel(16000, 128, 512, 0), std::invalid_argument);
    EXPECT_THROW(Mel(16000, 128, 400, 160, 512), std::invalid_argument);
    // The window is 0 here too, so it is not longer than the DFT, and the DFT length of 0 has to
    // be refused for its own sake.
    EXPECT_THROW(Mel(16000, 128, 0, 160, 0), std::invalid_argument);
    EXPECT_THROW(Mel(0), std::invalid_argument);
    EXPECT_THROW(Mel(16000, -1), std::invalid_argument);
}

TEST(AudioMelSpectrogram, AllocationsPerCallDoNotGrowWithTheFrameCount) {
    Mel mel;
    const auto shortInput = noiseAndTones(1600, 8), longInput = noiseAndTones(32000, 8);
    // The flag is on only around the call itself, so building the inputs, constructing Mel and the
    // test framework's own work are not counted.
    auto count = [&](auto&& call) {
        allocations = 0;
        countAllocations = true;
        call();
        countAllocations = false;
        return allocations;
    };
    // The short signal makes 11 frames and the long one 201, so an allocation made per frame would
    // separate the two counts.
    const long a = count([&] { (void)mel.computeFlat(shortInput); });
    const long b = count([&] { (void)mel.computeFlat(longInput); });
    const long c = count([&] { (void)mel.computeFlatTransposed(longInput, 0, Mel::PaddingMode::prePadded, 500); });
    EXPECT_EQ(a, b);
    EXPECT_LE(c, 2);  // the padded signal and the output
    EXPECT_LE(a, 2);
}
