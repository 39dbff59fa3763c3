#pragma once
// The bare products of one decode step, the floor its benchmark reports
// "over_products" against: every linear of the step as fp16 dot products
// over weights of the same shapes (random, fixed seeds), each weight row
// against every row of the step's input while it is in cache, split over
// the task pool along the outputs as the runtime's products are. Beside
// them, the rate the pool streams memory, against which a step's bytes give
// its memory floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "tests/support/RandomValues.hpp"

namespace benchsupport {

class DecodeStepProducts {
public:
    struct Linear {
        std::vector<std::uint16_t> weight;  // [out, in]
        std::size_t in, out;
    };

    explicit DecodeStepProducts(std::size_t rows = 1) : rows_(rows) {}

    void add(std::size_t in, std::size_t out) {
        const auto values = testsupport::randomValues(in * out, seed_++, 1.0f / std::sqrt(static_cast<float>(in)));
        Linear l{std::vector<std::uint16_t>(values.size()), in, out};
        platform::accel::floatToHalf(values.data(), l.weight.data(), values.size());
        widest_ = std::max({widest_, in, out});
        linears_.push_back(std::move(l));
    }

    void run() {
        if (x_.size() < rows_ * widest_) {
            x_ = testsupport::randomValues(rows_ * widest_, 4, 1.0f);
            y_.assign(rows_ * widest_, 0.0f);
        }
        for (const Linear& l : linears_)
            platform::accel::parallelFor(l.out, 64, [this, p = &l](std::size_t begin, std::size_t end) {
                for (std::size_t o = begin; o < end; ++o)
                    for (std::size_t r = 0; r < rows_; ++r)
                        y_[r * widest_ + o] = platform::accel::dotHalf(p->weight.data() + o * p->in, x_.data() + r * widest_, p->in);
            });
    }

    // Seconds per run, over `runs` runs after a first that warms the caches.
    double secondsPerRun(int runs) {
        run();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
    }

    std::size_t weights() const {
        std::size_t n = 0;
        for (const auto& l : linears_) n += l.weight.size();
        return n;
    }
    const float* result() const { return y_.data(); }

private:
    std::size_t rows_, widest_ = 0;
    unsigned seed_ = 1;
    std::vector<Linear> linears_;
    std::vector<float> x_, y_;
};

// Seconds per run of each reference, by name and thread count, filled by the
// products benchmark before the step's benchmark at the same count reads it.
inline std::map<std::string, double>& productSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// Times `products` as a benchmark and records it under `key`.
inline void timeProducts(benchmark::State& state, DecodeStepProducts& products, const std::string& key) {
    double spent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        products.run();
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(products.result());
    }
    productSeconds()[key] = spent / static_cast<double>(state.iterations());
    state.counters["weights_m"] = static_cast<double>(products.weights()) / 1e6;
}

// Bytes per second the task pool streams from memory at each thread count
// (the argument: 0 = every core), filled by timeReadBandwidth.
inline std::map<long, double>& readBandwidth() {
    static std::map<long, double> bytesPerSecond;
    return bytesPerSecond;
}

// Times reading 512 MiB of fp16 values (far past the last-level cache) in
// dot products of 2048 against one row kept in the first-level cache, split
// over the pool in 1 MiB blocks, and records the rate under the state's
// argument: the fastest a step's fp16 weights can stream.
inline void timeReadBandwidth(benchmark::State& state) {
    constexpr std::size_t kHalves = std::size_t{1} << 28, kBlock = std::size_t{1} << 19, kRow = 2048;
    static const std::vector<std::uint16_t> data(kHalves, 0x3c00);  // 1.0
    const std::vector<float> x(kRow, 1.0f);
    std::vector<float> sums(kHalves / kBlock);
    double spent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        platform::accel::parallelFor(sums.size(), 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                float acc = 0;
                for (std::size_t k = 0; k < kBlock; k += kRow) acc += platform::accel::dotHalf(data.data() + i * kBlock + k, x.data(), kRow);
                sums[i] = acc;
            }
        });
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(sums.data());
    }
    const double rate = static_cast<double>(kHalves * sizeof(std::uint16_t)) * static_cast<double>(state.iterations()) / spent;
    readBandwidth()[static_cast<long>(state.range(0))] = rate;
    state.counters["gb_per_s"] = rate / 1e9;
}

// A step that reads `bytes` from memory: the time streaming them takes at
// the measured rate of the same thread count (ms), and the step's time over
// it; 0 when the rate was not measured.
inline void reportMemoryFloor(benchmark::State& state, double stepSeconds, double bytes, long threads) {
    const auto it = readBandwidth().find(threads);
    const double floor = it != readBandwidth().end() && it->second > 0 ? bytes / it->second : 0.0;
    state.counters["read_mb"] = bytes / 1e6;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["over_floor"] = floor > 0 ? stepSeconds / floor : 0.0;
}

// The products run once after each step of a benchmark, outside its timing:
// a step's time over theirs then holds on a machine whose load changes.
class PairedProducts {
public:
    explicit PairedProducts(DecodeStepProducts& products) : products_(products) {}
    void run(benchmark::State& state) {
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        products_.run();
        spent_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(products_.result());
        state.ResumeTiming();
    }
    // Seconds of the steps over the products' seconds beside them.
    double over(double stepSeconds) const { return spent_ > 0 ? stepSeconds / spent_ : 0.0; }

private:
    DecodeStepProducts& products_;
    double spent_ = 0;
};

// The step's time over its products' at the same key, or 0 when they did not run.
inline double overProducts(double stepSeconds, const std::string& key) {
    const auto it = productSeconds().find(key);
    return it != productSeconds().end() && it->second > 0 ? stepSeconds / it->second : 0.0;
}

}  // namespace benchsupport
