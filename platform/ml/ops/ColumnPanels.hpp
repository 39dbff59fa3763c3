#pragma once
// A float32 constant weight [N, K] of a linear layer in the packed kernel's
// column panels (PackedGemm.hpp packColumns), made lazily: packing it on
// every call costs about a sixth of the product at 188 rows.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

class ColumnPanels final : public LazyLayout {
public:
    // `releaseSource`, when given, drops the weight's pages once its panels
    // exist (OpBuilder::pageRelease): the model then holds one copy.
    ColumnPanels(const float* w, std::size_t n, std::size_t k, std::function<void()> releaseSource);
    std::size_t residentBytes() const noexcept override { return bytes_.load(std::memory_order_acquire); }
    // The panels, made on the second product asked of them; null before,
    // when the caller multiplies the weight itself (the same bits). A weight
    // multiplied once never pays for the copy, and the first call (the time
    // to a first result) does not wait for it.
    const float* get();

private:
    const float* w_;
    std::size_t n_, k_;
    std::function<void()> releaseSource_;
    std::mutex mutex_;
    std::shared_ptr<void> panels_;
    std::atomic<const float*> ready_{nullptr};
    std::atomic<std::size_t> bytes_{0};
    std::atomic<bool> asked_{false};
};

}  // namespace ml::ops
