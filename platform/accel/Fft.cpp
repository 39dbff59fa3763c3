/*
 * Computes unscaled complex and real DFTs by passing the caller's arrays through KissFFT plans
 * built once per object. Each make sets up both directions and their scratch, and hands back
 * either a complete object or null. The complex class gathers split arrays into KissFFT's
 * interleaved layout and scatters the result back. The real class uses KissFFT's real transform
 * for even lengths and a complex object of its own for odd ones. Both directions write the same
 * scratch, so neither may count on what an earlier call left there.
 */
#include "platform/accel/Fft.hpp"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <new>
#include <vector>

namespace platform::accel {

namespace {

// One holder per plan: the destructor frees whatever cfg points at, also when make gives up
// halfway.
struct KissConfig {
    kiss_fft_cfg cfg = nullptr;
    ~KissConfig() { kiss_fft_free(cfg); }
};

struct KissRealConfig {
    kiss_fftr_cfg cfg = nullptr;
    ~KissRealConfig() { kiss_fftr_free(cfg); }
};

}  // namespace

struct ComplexFft::Impl {
    std::size_t n = 0;
    KissConfig forwardPlan;
    KissConfig inversePlan;
    std::vector<kiss_fft_cpx> in;
    std::vector<kiss_fft_cpx> out;

    // KissFFT wants distinct buffers here; an in-place call would make it work through an extra
    // temporary copy.
    void run(kiss_fft_cfg plan, const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
        for (std::size_t i = 0; i < n; ++i) in[i] = {realIn[i], imagIn[i]};
        kiss_fft(plan, in.data(), out.data());
        for (std::size_t i = 0; i < n; ++i) {
            realOut[i] = out[i].r;
            imagOut[i] = out[i].i;
        }
    }
};

ComplexFft::ComplexFft(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can only destroy Impl where it is a complete type.
ComplexFft::~ComplexFft() = default;

std::unique_ptr<ComplexFft> ComplexFft::make(std::size_t n) {
    // KissFFT takes the length as an int.
    if (n == 0 || n > (1u << 30)) return nullptr;
    try {
        auto impl = std::make_unique<Impl>();
        impl->n = n;
        // The third argument picks the direction (0 forward, 1 inverse); the two nulls let KissFFT
        // allocate the plan itself.
        impl->forwardPlan.cfg = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        impl->inversePlan.cfg = kiss_fft_alloc(static_cast<int>(n), 1, nullptr, nullptr);
        // If just one plan was allocated, its holder frees it as impl goes out of scope.
        if (impl->forwardPlan.cfg == nullptr || impl->inversePlan.cfg == nullptr) return nullptr;
        impl->in.resize(n);
        impl->out.resize(n);
        // The constructor is private, so make_unique could not call it.
        return std::unique_ptr<ComplexFft>(new ComplexFft(std::move(impl)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t ComplexFft::size() const noexcept { return impl_->n; }

void ComplexFft::forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
    impl_->run(impl_->forwardPlan.cfg, realIn, imagIn, realOut, imagOut);
}

void ComplexFft::inverse(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
    impl_->run(impl_->inversePlan.cfg, realIn, imagIn, realOut, imagOut);
}

// Even lengths use KissFFT's real transform; odd ones the complex transform
// with a zero imaginary part.
struct RealFft::Impl {
    std::size_t n = 0;
    KissRealConfig forwardPlan;
    KissRealConfig inversePlan;
    // Set for odd lengths only; forward and inverse test it to choose their path.
    std::unique_ptr<ComplexFft> complex;
    std::vector<kiss_fft_cpx> bins;
    std::vector<float> a, b, c, d;  // scratch of the odd-length path
};

RealFft::RealFft(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RealFft::~RealFft() = default;

std::unique_ptr<RealFft> RealFft::make(std::size_t n) {
    if (n == 0 || n > (1u << 30)) return nullptr;
    try {
        auto impl = std::make_unique<Impl>();
        impl->n = n;
        // KissFFT's real transform accepts even lengths only.
        if (n % 2 == 0) {
            impl->forwardPlan.cfg = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
            impl->inversePlan.cfg = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
            if (impl->forwardPlan.cfg == nullptr || impl->inversePlan.cfg == nullptr) return nullptr;
            impl->bins.resize(n / 2 + 1);
        } else {
            impl->complex = ComplexFft::make(n);
            if (!impl->complex) return nullptr;
            impl->a.resize(n);
            impl->b.resize(n);
            impl->c.resize(n);
            impl->d.resize(n);
        }
        return std::unique_ptr<RealFft>(new RealFft(std::move(impl)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t RealFft::size() const noexcept { return impl_->n; }

void RealFft::forward(const float* input, float* real, float* imag) {
    Impl& m = *impl_;
    const std::size_t bins = m.n / 2 + 1;
    if (m.complex) {
        // Cleared on every call, because inverse leaves the imaginary parts of its spectrum in b.
        std::fill(m.b.begin(), m.b.end(), 0.0f);
        m.complex->forward(input, m.b.data(), m.c.data(), m.d.data());
        for (std::size_t k = 0; k < bins; ++k) {
            real[k] = m.c[k];
            imag[k] = m.d[k];
        }
        return;
    }
    kiss_fftr(m.forwardPlan.cfg, input, m.bins.data());
    for (std::size_t k = 0; k < bins; ++k) {
        real[k] = m.bins[k].r;
        imag[k] = m.bins[k].i;
    }
}

void RealFft::inverse(const float* real, const float* imag, float* output) {
    Impl& m = *impl_;
    const std::size_t n = m.n;
    const std::size_t bins = n / 2 + 1;
    if (m.complex) {
        // Rebuild the full Hermitian spectrum.
        m.a[0] = real[0];
        m.b[0] = 0.0f;
        // Each bin also fills its mirror with the conjugate. For n = 5, k = 1 writes slots 1 and
        // 4, and k = 2 writes 2 and 3; with n odd, k never equals n - k. For n = 1 the loop does
        // not run.
        for (std::size_t k = 1; k < bins; ++k) {
            m.a[k] = real[k];
            m.b[k] = imag[k];
            m.a[n - k] = real[k];
            m.b[n - k] = -imag[k];
        }
        // The spectrum is conjugate symmetric, so the imaginary output in d is only rounding noise
        // and is dropped.
        m.complex->inverse(m.a.data(), m.b.data(), output, m.d.data());
        return;
    }
    for (std::size_t k = 0; k < bins; ++k) m.bins[k] = {real[k], imag[k]};
    m.bins[0].i = 0.0f;
    // For even n the last bin is n/2, its own mirror, so a real signal has no imaginary part
    // there, just as at bin 0.
    m.bins[bins - 1].i = 0.0f;
    kiss_fftri(m.inversePlan.cfg, m.bins.data(), output);
}

}  // namespace platform::accel
