#pragma once
// Unscaled discrete Fourier transforms on KissFFT, for any length of at least 1.
//
//   forward: X[k] = sum_t x[t] e^(-2 pi i k t / n)
//   inverse: x[t] = sum_k X[k] e^(+2 pi i k t / n)   (no 1/n factor)
//
// An object owns its plan and scratch memory, so a transform allocates
// nothing; one object must not be used by two threads at once.
#include <cstddef>
#include <memory>

namespace platform::accel {

// Complex transform over split (separate real and imaginary) arrays.
class ComplexFft {
public:
    // nullptr when n is 0 or the plan cannot be allocated.
    static std::unique_ptr<ComplexFft> make(std::size_t n);
    ~ComplexFft();
    ComplexFft(const ComplexFft&) = delete;
    ComplexFft& operator=(const ComplexFft&) = delete;

    std::size_t size() const noexcept;
    // All arrays hold size() values; inputs and outputs may not overlap.
    void forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut);
    void inverse(const float* realIn, const float* imagIn, float* realOut, float* imagOut);

private:
    struct Impl;
    explicit ComplexFft(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Transform of real input: bins 0 ... n/2 (integer division) of the complex DFT.
class RealFft {
public:
    // nullptr when n is 0 or the plan cannot be allocated.
    static std::unique_ptr<RealFft> make(std::size_t n);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t size() const noexcept;
    std::size_t binCount() const noexcept { return size() / 2 + 1; }
    // `input` holds size() samples; `real` and `imag` receive binCount() values.
    void forward(const float* input, float* real, float* imag);
    // The real signal whose spectrum is bins 0 ... n/2 (the rest follow by
    // conjugate symmetry); the imaginary parts of bin 0, and of bin n/2 for
    // even n, are ignored. `output` receives size() samples, unscaled.
    void inverse(const float* real, const float* imag, float* output);

private:
    struct Impl;
    explicit RealFft(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::accel
