#include "platform/ml/ops/ColumnPanels.hpp"

#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"

namespace ml::ops {

ColumnPanels::ColumnPanels(const float* w, std::size_t n, std::size_t k, std::function<void()> releaseSource)
    : w_(w), n_(n), k_(k), releaseSource_(std::move(releaseSource)) {}

const float* ColumnPanels::get() {
    if (const float* p = ready_.load(std::memory_order_acquire)) return p;
    if (!asked_.exchange(true, std::memory_order_relaxed)) return nullptr;
    // Packed under no lock: the split's wait may run other pool jobs, and
    // one of them may reach this weight. Callers that race both pack; the
    // first to finish is kept.
    const std::size_t bytes = platform::accel::packedColumnsSize(n_, k_) * sizeof(float);
    // Every float is written by the packing (its padding too): no zero fill
    // first. Huge pages where the kernel allows: the products stream the
    // panels and run 3-4 % faster than on base pages. Under a hypervisor that
    // backs memory on first touch, their first fault costs more (about
    // 200 ms for 86 MB, once); the first call never waits for it.
    auto panels = allocateAligned(bytes, false);
    auto* dst = static_cast<float*>(panels.get());
    platform::accel::parallelFor((n_ + 31) / 32, 4,  // 32-column panels
                                 [&](std::size_t b, std::size_t e) { platform::accel::packColumns(n_, k_, w_, k_, b, e, dst); });
    std::lock_guard lock(mutex_);
    if (!panels_) {
        panels_ = std::move(panels);
        bytes_.store(bytes, std::memory_order_release);
        ready_.store(static_cast<const float*>(panels_.get()), std::memory_order_release);
        if (releaseSource_) releaseSource_();
    }
    return static_cast<const float*>(panels_.get());
}

}  // namespace ml::ops
