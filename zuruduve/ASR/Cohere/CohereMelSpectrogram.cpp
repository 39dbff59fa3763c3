/*
 * Turns audio samples into a normalised log-mel matrix. The constructor validates the settings,
 * picks the transform length and precomputes the padded window, the filter rows and their nonzero
 * spans. compute() then only reads that state: it pads the signal, processes frames in parallel
 * blocks with a transform plan per thread, takes logarithms and normalises each bin.
 * padOrTruncate() afterwards fits the matrix to the fixed width a model expects.
 */
#include "zuruduve/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "platform/accel/Fft.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/VectorOps.hpp"

namespace zuruduve {

namespace accel = platform::accel;

namespace {

// Single-precision constants of the window and the Slaney scale.
constexpr float kTwoPi = 6.2831855f;
constexpr float kHzPerMel = 66.666664f;    // 200 / 3
constexpr float kLogStep = 0.068751775f;   // ln(6.4) / 27
// The two branches of the scale meet here: 1000 Hz / (200 / 3) = 15 mel.
constexpr float kBreakMel = 15.0f;
constexpr float kBreakHz = 1000.0f;
// Larger transforms are refused: their filter bank alone would take
// hundreds of megabytes.
constexpr std::int64_t kMaxFft = std::int64_t{1} << 20;

// Linear below 1000 Hz and logarithmic from there on: 500 Hz gives 7.5 mel, while 6400 Hz gives 15
// + ln(6.4) / kLogStep = 42 mel.
float hzToMel(float hz) { return hz < kBreakHz ? hz / kHzPerMel : kBreakMel + std::log(hz / kBreakHz) / kLogStep; }

float melToHz(float mel) { return mel < kBreakMel ? mel * kHzPerMel : kBreakHz * std::exp((mel - kBreakMel) * kLogStep); }

// Dividing by length - 1 makes both ends zero: length 5 gives 0, 0.5, 1, 0.5, 0. Length 1 would
// divide by zero, hence its own case.
std::vector<float> symmetricHann(int length) {
    if (length <= 0) return {};
    if (length == 1) return {0.0f};
    std::vector<float> w(static_cast<std::size_t>(length));
    const float denominator = static_cast<float>(length - 1);
    for (int n = 0; n < length; ++n) w[n] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(n) / denominator));
    return w;
}

[[noreturn]] void refuse(const std::string& what) {
    throw CohereMelSpectrogram::ConfigurationError("Invalid Cohere mel configuration: " + what);
}

// The transform plan of this thread for length n, made on first use and
// kept: each block of frames would otherwise build (and allocate) its own.
// A thread keeps the plans of the last few lengths it saw.
accel::RealFft& threadPlan(std::size_t n) {
    // Being thread-local, the list needs no lock. The plans sit behind pointers, so a returned
    // reference survives growth of the vector, but not the eviction of its own plan by later calls
    // with other lengths.
    thread_local std::vector<std::unique_ptr<accel::RealFft>> plans;
    for (auto& plan : plans)
        if (plan->size() == n) return *plan;
    auto plan = accel::RealFft::make(n);
    if (!plan) throw std::bad_alloc();
    // Drops the plan made earliest, not the one least recently used, so at most four stay.
    if (plans.size() >= 4) plans.erase(plans.begin());
    plans.push_back(std::move(plan));
    return *plans.back();
}

}  // namespace

// Places nMels + 2 points at equal mel distances between fMin and fMax and converts them back to
// Hz. Filter i is a triangle that rises from point i to point i + 1 and falls to zero at point i +
// 2, so neighbouring filters overlap by half.
std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                                      float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        binHz[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    const float melLo = hzToMel(fMin);
    const float melHi = hzToMel(fMax);
    std::vector<float> points(static_cast<std::size_t>(nMels) + 2);
    for (int j = 0; j < nMels + 2; ++j)
        points[j] = melToHz(melLo + static_cast<float>(j) * (melHi - melLo) / static_cast<float>(nMels + 1));

    std::vector<std::vector<float>> filter(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0f));
    for (int i = 0; i < nMels; ++i) {
        const float lower = points[i], centre = points[i + 1], upper = points[i + 2];
        const float width = upper - lower;
        // Scales the triangle to unit area over Hz: a filter 100 Hz wide peaks at 2 / 100 = 0.02.
        // A width near zero uses 2 / 1e-10 instead of dividing by it.
        const float norm = width > 1e-10f ? 2.0f / width : 2e10f;
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[k];
            if (!(lower <= f && f <= upper)) continue;
            // The lower bound on each divisor matters when neighbouring points coincide, for
            // example when fMin equals fMax.
            const float w = f <= centre ? (f - lower) / std::max(centre - lower, 1e-10f)
                                        : (upper - f) / std::max(upper - centre, 1e-10f);
            filter[i][k] = w * norm;
        }
    }
    return filter;
}

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
    if (config.hopLength < 1) refuse("hopLength must be at least 1 (got " + std::to_string(config.hopLength) + ")");
    if (config.nMels < 0) refuse("nMels must not be negative (got " + std::to_string(config.nMels) + ")");
    if (config.winLength < 0) refuse("winLength must not be negative (got " + std::to_string(config.winLength) + ")");
    // Counted in 64 bits, because the power of two above a large int winLength can be 2^31, which
    // no longer fits an int. A winLength of 400 gives 512.
    std::int64_t n = 1;
    while (n < config.winLength) n *= 2;
    // The size test comes first, so no plan is requested for a length above the limit.
    if (n > kMaxFft || !(fftSetup_ = accel::RealFft::make(static_cast<std::size_t>(n))))
        throw ConfigurationError("vDSP.FFT setup failed for n=" + std::to_string(n));
    nFFT_ = static_cast<int>(n);

    const std::vector<float> window = symmetricHann(config.winLength);
    if (config.winLength < nFFT_) {
        paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
        // Centres the window: 400 samples in a 512-point transform leave (512 - 400) / 2 = 56
        // zeros on each side.
        std::copy(window.begin(), window.end(), paddedWindow_.begin() + (nFFT_ - config.winLength) / 2);
    } else {
        paddedWindow_ = window;
    }
    melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
    // Trims zeros from both ends of each row. A row of zeros ends with first == last, an empty
    // span, and its energy sum stays 0.
    for (const auto& row : melFilter_) {
        std::size_t first = 0, last = row.size();
        while (first < last && row[first] == 0.0f) ++first;
        while (last > first && row[last - 1] == 0.0f) --last;
        bandStart_.push_back(first);
        bandEnd_.push_back(last);
    }
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;
CohereMelSpectrogram::CohereMelSpectrogram(CohereMelSpectrogram&&) noexcept = default;
CohereMelSpectrogram& CohereMelSpectrogram::operator=(CohereMelSpectrogram&&) noexcept = default;

// Whole hops only: with a hop of 160, 16000 samples give 100 frames and 159 give 0.
int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const noexcept {
    return static_cast<int>(std::max<std::int64_t>(samples, 0) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const std::size_t n = audio.size();
    const std::size_t nFFT = static_cast<std::size_t>(nFFT_);
    const std::size_t half = nFFT / 2;
    const std::size_t bins = half + 1;
    const auto hop = static_cast<std::size_t>(config_.hopLength);
    const auto nMels = static_cast<std::size_t>(config_.nMels);

    // Pre-emphasised samples between nFFT/2 zeros on each side.
    std::vector<float> padded(n + 2 * half, 0.0f);
    float* y = padded.data() + half;
    if (config_.preemph != 0.0f && n >= 2) {
        y[0] = audio[0];
        // Reads the raw previous sample from audio, not the already filtered one in y. The first
        // sample has no predecessor and is copied as it is.
        for (std::size_t i = 1; i < n; ++i) y[i] = audio[i] - config_.preemph * audio[i - 1];
    } else if (n > 0) {
        std::copy(audio.begin(), audio.end(), y);
    }
    const auto diff = static_cast<std::int64_t>(padded.size()) - static_cast<std::int64_t>(nFFT);
    // For an even nFFT the padding adds exactly nFFT samples, so this is n / hop + 1, one frame
    // more than validFrameCount() reports.
    const std::int64_t frameCount = diff / static_cast<std::int64_t>(hop) + 1;
    const std::size_t F = frameCount > 0 ? static_cast<std::size_t>(frameCount) : 0;

    // Per frame: window, DFT, |X|^magPower and the filter sums over each
    // band's nonzero bins, into frame-major energies.
    std::vector<float> energies(F * nMels, 0.0f);
    const float magPower = config_.magPower;
    // Blocks may run at the same time: each has its own scratch buffers and writes only the energy
    // rows of its own frames, so no locking is needed.
    accel::parallelFor(F, 64, [&](std::size_t begin, std::size_t end) {
        accel::RealFft& fft = threadPlan(nFFT);
        std::vector<float> frame(nFFT), re(bins), im(bins), mag(bins);
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t start = t * hop;
            // Only the odd one-point transform can reach past the padding.
            const std::size_t available = start < padded.size() ? std::min(nFFT, padded.size() - start) : 0;
            accel::multiply(padded.data() + start, paddedWindow_.data(), frame.data(), available);
            std::fill(frame.begin() + static_cast<std::ptrdiff_t>(available), frame.end(), 0.0f);
            fft.forward(frame.data(), re.data(), im.data());
            accel::squaredMagnitudes(re.data(), im.data(), mag.data(), bins);
            // mag holds squared magnitudes here, so power 2 needs no work, power 1 needs a root,
            // and other powers are applied to the root.
            if (magPower == 1.0f) {
                for (auto& v : mag) v = std::sqrt(v);
            } else if (magPower != 2.0f) {
                for (auto& v : mag) v = std::pow(std::sqrt(v), magPower);
            }
            float* e = energies.data() + t * nMels;
            for (std::size_t i = 0; i < nMels; ++i) {
                const float* w = melFilter_[i].data();
                float sum = 0.0f;
                for (std::size_t k = bandStart_[i]; k < bandEnd_[i]; ++k) sum += w[k] * mag[k];
                e[i] = sum;
            }
        }
    });
    // The guard goes in before the logarithm, so a silent frame yields ln(logZeroGuard) rather
    // than minus infinity when the guard is positive.
    for (auto& v : energies) v += config_.logZeroGuard;
    accel::naturalLog(energies.data(), energies.data(), energies.size());

    const int validFrames = validFrameCount(static_cast<std::int64_t>(n));
    const auto V = std::min(static_cast<std::size_t>(validFrames), F);
    Output out;
    out.validFrames = validFrames;
    out.mel.resize(nMels);
    for (std::size_t i = 0; i < nMels; ++i) {
        auto& rowVector = out.mel[i];
        rowVector.resize(F);
        float* row = rowVector.data();
        for (std::size_t t = 0; t < F; ++t) row[t] = energies[t * nMels + i];
        // The N - 1 divisor needs two frames. With a single valid frame the row keeps its plain
        // log value.
        if (V >= 2) {
            // Sums in double: a bin of one repeated value gets exactly that
            // mean and becomes 0, as single-precision sums would not ensure.
            double sum = 0.0;
            for (std::size_t t = 0; t < V; ++t) sum += row[t];
            const auto mean = static_cast<float>(sum / static_cast<double>(V));
            double squares = 0.0;
            for (std::size_t t = 0; t < V; ++t) {
                const double d = static_cast<double>(row[t] - mean);
                squares += d * d;
            }
            float deviation = static_cast<float>(std::sqrt(squares / static_cast<double>(V - 1)));
            // A deviation that overflowed or is NaN counts as 0, which leaves cmvnEpsilon alone as
            // the divisor.
            if (!std::isfinite(deviation)) deviation = 0.0f;
            const float divisor = deviation + config_.cmvnEpsilon;
            for (std::size_t t = 0; t < V; ++t) row[t] = (row[t] - mean) / divisor;
        }
        // Frames past the valid ones did not enter the statistics and are cleared, so they match
        // the zeros that padOrTruncate() appends.
        std::fill(row + V, row + F, 0.0f);
    }
    return out;
}

CohereMelSpectrogram::FittedFeatures CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                          int validFrames, int fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const int fixed = std::max(fixedFrames, 0);
    const int featureLength = std::min(validFrames, fixed);
    const std::size_t width = mel.front().size();
    const auto target = static_cast<std::size_t>(fixed);
    // Only the first row's width is compared, so the rows must share one width; if it already
    // fits, nothing is touched.
    if (width != target)
        for (auto& row : mel) row.resize(target, 0.0f);
    return {std::move(mel), featureLength};
}

}  // namespace zuruduve
