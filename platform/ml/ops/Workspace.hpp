#pragma once
// Per-prediction scratch memory of one function plan: the slot table and a
// pool of reusable buffers. A workspace serves one prediction at a time;
// models keep a few and reuse them, so steady-state predictions allocate
// nothing but their outputs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/ops/Kernel.hpp"

namespace ml::mil {
struct FunctionPlan;
}

namespace ml::ops {

// The largest tensor (bytes) a prediction may make when its size comes from
// values: 1 GiB, or the MiB count in this environment variable.
inline constexpr const char* kTensorBudgetVariable = "ZURUDUVE_ML_TENSOR_BUDGET_MB";
std::int64_t tensorBudgetBytes() noexcept;
// Loop iterations one prediction may run, over all its loops (nested ones
// included): a condition that never turns false fails in about a second.
inline constexpr const char* kLoopBudgetVariable = "ZURUDUVE_ML_LOOP_BUDGET";
std::int64_t loopBudget() noexcept;

struct Buffer {
    std::shared_ptr<void> memory;
    std::size_t capacity = 0;
    int refs = 0;
};

class Workspace {
public:
    explicit Workspace(const mil::FunctionPlan& plan);
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Where an output of the function goes when a kernel writes it directly.
    struct OutputTarget {
        std::optional<MLMultiArray> backing;  // caller's array, when it can be written in place
        std::optional<MLMultiArray> produced;
        bool allowNew = false;  // a fresh array of the output's type may be made
        bool backingIsRecycled = false;  // backing is a last-call result: another shape may replace it
        MLMultiArrayDataType dataType = MLMultiArrayDataType::Float32;
    };
    std::vector<OutputTarget> outputs;
    // Small output arrays of the last prediction, rewritten by the next one
    // once the caller has let go of them (no allocation per call).
    std::vector<std::optional<MLMultiArray>> keptOutputs;

    std::vector<Tensor> slots;
    // Caller arrays read in place, kept alive for the prediction.
    std::vector<MLMultiArray> heldInputs;

    // The slices a read_state -> slice_update -> write_state chain changed
    // (element offset, strides and shape in the dense state), so its write
    // stores only them. `open` while the chain's read has run this call.
    // A chain whose values nothing else reads keeps the updates themselves
    // (4-byte elements, in the slice's row-major order, from `values` on).
    struct StateSlice {
        std::int64_t offset = 0;
        std::array<std::int64_t, kMaxRank> strides{};
        Shape shape;
        std::int64_t values = -1;
    };
    // A chain through a select records the rows its cond picks (`whole` when
    // it could not: the write stores everything); its cast to fp16 passes
    // the select's value on when the state's buffer rounds as that cast
    // does (`rounds`: contiguous Float16).
    struct StateChain {
        bool open = false;
        bool elided = false;  // the read made a placeholder, not the state's values
        bool half = false;    // elided over a float16 state: the placeholder's memory holds halves
        bool whole = false;
        bool rounds = false;
        std::vector<StateSlice> slices;
        std::vector<std::int32_t> values;
    };
    std::vector<StateChain> chains;

    // True when `t` lives in a pooled buffer that no other value holds, so
    // an op may overwrite it in place once it is its last use.
    static bool solelyHeld(const Tensor& t) noexcept {
        return t.buffer && t.buffer->refs == 1 && t.data == t.buffer->memory.get();
    }

    // A tensor of `dtype` and `shape` in a pooled buffer.
    Tensor allocate(DType dtype, const Shape& shape);
    void assign(int slot, const Tensor& t);  // takes a reference to t's buffer
    void clearSlot(int slot);
    // Empties every non-constant slot (end of a prediction).
    void reset();
    void run(const BlockPlan& block, ExecContext& ctx);

    float* scratch(std::size_t index, std::size_t bytes);

private:
    friend class ExecContext;
    Buffer* acquire(std::size_t bytes);
    void release(Buffer* b);
    void checkShapes(const Step& s) const;

    const mil::FunctionPlan& plan_;
    std::vector<bool> isConstant_;
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::vector<Buffer*> free_;
    std::vector<std::pair<std::shared_ptr<void>, std::size_t>> scratch_;
};

}  // namespace ml::ops
