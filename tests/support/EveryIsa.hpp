#pragma once
// Runs a check once per instruction set the CPU has (the portable loops,
// AVX2, AVX-512), each forced through overrideIsa, and at the pool widths
// whose bits must agree.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/WeightKernels.hpp"

namespace testsupport {

inline std::vector<platform::accel::Isa> everyIsa() {
    using platform::accel::Isa;
    std::vector<Isa> out;
    // The sets this CPU runs: those a setting naming them keeps.
    for (const Isa isa : {Isa::generic, Isa::neon, Isa::avx2, Isa::avx512})
        if (platform::accel::isaForSetting(platform::accel::isaName(isa), platform::accel::cpuIsa()) == isa) out.push_back(isa);
    return out;
}

// fn(isa) with the kernels held to that instruction set; the chosen one after.
inline void forEachIsa(const std::function<void(platform::accel::Isa)>& fn) {
    for (const auto isa : everyIsa()) {
        platform::accel::overrideIsa(isa);
        fn(isa);
    }
    platform::accel::overrideIsa(std::nullopt);
}

// Pool widths a split may be cut for: a result must carry the same bits at each.
inline const std::vector<std::size_t>& threadCounts() {
    static const std::vector<std::size_t> counts = {1, 2, 3, 7, 15};
    return counts;
}

// fn() with the pool held to each width in turn; the pool's own width after.
inline void forEachThreadCount(const std::function<void(std::size_t)>& fn) {
    for (const std::size_t n : threadCounts()) {
        platform::accel::setMaxParallelism(n);
        fn(n);
    }
    platform::accel::setMaxParallelism(0);
}

}  // namespace testsupport
