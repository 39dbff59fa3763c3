#pragma once
// What an op implementation sees. At load, the planner hands each operation
// to its op's prepare function through an OpBuilder: it checks arguments and
// declared types, reads constant parameters, converts weights once, and
// returns a Kernel. At run time the kernel reads inputs from slots and
// allocates its outputs through the ExecContext, with shapes computed then.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/mil/Program.hpp"
#include "platform/ml/ops/Tensor.hpp"

namespace ml {
class MLState;
}

namespace ml::ops {

class ExecContext;
class Workspace;

class Kernel {
public:
    virtual ~Kernel() = default;
    virtual void run(ExecContext& ctx) const = 0;
};

// A kernel from a callable `void(ExecContext&)`; captures hold prepared data.
template <class F>
class LambdaKernel final : public Kernel {
public:
    explicit LambdaKernel(F f) : f_(std::move(f)) {}
    void run(ExecContext& ctx) const override { f_(ctx); }

private:
    F f_;
};
template <class F>
std::unique_ptr<Kernel> makeKernel(F f) {
    return std::make_unique<LambdaKernel<F>>(std::move(f));
}

// An op's kernel run as made, beside what a fusion pass reads of the op
// (the subclasses add those fields).
class WrappedKernel : public Kernel {
public:
    explicit WrappedKernel(std::unique_ptr<Kernel> inner) : inner_(std::move(inner)) {}
    void run(ExecContext& ctx) const override { inner_->run(ctx); }

private:
    std::unique_ptr<Kernel> inner_;
};

struct Step {
    const Kernel* kernel = nullptr;
    std::vector<int> outputs;          // slots
    std::vector<DType> outputTypes;    // declared element types
    std::vector<int> modelOutput;      // per output: index into the function's outputs, or -1
    std::vector<int> release;          // slots whose last use is this step
    std::string opType, opName;
    int line = 0;
    // Set by the planner's state analysis (top-level steps only):
    // `inPlace` lets slice_update write into x when nothing else holds it
    // (x dies here); `stateChain` ties read_state -> slice_update... ->
    // write_state (or read_state -> select -> cast to fp16 -> write_state,
    // cond picking rows) on one state with no other write between, so the
    // write stores only the slices that changed; `stateElide` marks such a chain
    // whose values only its own steps read, so no whole tensor is made and
    // the write stores the recorded updates; `stateView` lets read_state hand
    // out the state's memory when nothing writes it while the value lives.
    // `stateShared` marks an elided chain whose last value attention (or a
    // matmul as y) reads after the write, as the state's memory (`stateMemory` of that step:
    // {slot, chain} pairs whose slot, while the chain is elided, holds the
    // state's memory in the state's element type).
    bool inPlace = false;
    // `cacheUpdate`: a select (into b) or slice_update (into x) whose input
    // is a view of a cache input that the prediction binds to memory of its
    // own (the cache output's array, or a copy): it writes only the changed
    // elements there. The planner proves nothing else reads that memory.
    bool cacheUpdate = false;
    bool stateView = false;
    bool stateElide = false;
    bool stateShared = false;
    int stateChain = -1;
    std::vector<std::pair<int, int>> stateMemory;
};

struct BlockPlan {
    std::vector<Step> steps;
    std::vector<int> inputs;   // slots bound by the op that runs the block
    std::vector<int> outputs;  // slots returned
};

class ExecContext {
public:
    ExecContext(Workspace& ws, ml::MLState* state) : ws_(ws), state_(state) {}

    const Tensor& in(int slot) const noexcept;
    // Output i of the running op, with its declared type and `shape`.
    // Throws predictionFailed when the shape is too large.
    Tensor& out(int i, const Shape& shape);
    // Output i shares src's elements under another shape of equal count.
    // An op that does this must be in the planner's list of aliasing ops
    // (analyzeStateAccess), which hands out state memory by that list.
    void alias(int i, const Tensor& src, const Shape& shape);
    // Temporary storage, valid until the op returns.
    float* scratchFloats(std::size_t n);
    std::int32_t* scratchInts(std::size_t n);
    // True when `slot` holds a float16 state's own memory at this step (a
    // cache update the planner shares with its readers: Step::stateMemory).
    bool halfStateMemory(int slot) const;
    // The float16 elements of t widened into scratch memory.
    const float* widenedHalves(const Tensor& t);

    // Control flow: bind a block input, then run the block.
    void bind(int slot, const Tensor& value);
    void runBlock(const BlockPlan& block);

    ml::MLState* state() const noexcept { return state_; }
    Workspace& workspace() const noexcept { return ws_; }
    const Step& step() const noexcept { return *step_; }
    DType outputType(int i) const noexcept { return step_->outputTypes[static_cast<std::size_t>(i)]; }
    [[noreturn]] void fail(const std::string& reason) const;
    // Refuses (predictionFailed naming the op and the size) a tensor of
    // `shape` larger than the per-tensor budget, before any memory is taken.
    // out() and the scratch calls check it; ops that work before allocating
    // call it first.
    void checkBudget(const Shape& shape);
    // Counts one iteration of a loop op against the prediction's loop budget
    // (loopBudget(), over every loop of the prediction); fails past it.
    void countLoopIteration();

private:
    friend class Workspace;
    Workspace& ws_;
    ml::MLState* state_;
    const Step* step_ = nullptr;
    std::int64_t budget_ = -1;  // bytes; read once per prediction
    std::int64_t loopBudget_ = -1;
    std::int64_t loopIterations_ = 0;
    std::size_t scratchUsed_ = 0;
    std::size_t scratchBase_ = 0;
};

// A value an op reads: its slot, declared type and, when known at load, its constant.
struct ValueRef {
    int slot = -1;
    const mil::ValueType* type = nullptr;
    const Tensor* constant = nullptr;

    explicit operator bool() const noexcept { return slot >= 0; }
    DType dtype() const noexcept { return type ? type->dtype : DType::invalid; }
    Storage storage() const noexcept { return storageOf(dtype()); }
    int rank() const noexcept { return type ? type->rank() : -1; }
    bool isConst() const noexcept { return constant != nullptr; }
};

// A layout a kernel makes on its first call that needs it and keeps for the
// model's lifetime (weights packed for long products, say, which a model that
// only runs short ones never makes). Counted in the model's resident bytes.
class LazyLayout {
public:
    virtual ~LazyLayout() = default;
    // Bytes held now: 0 until made.
    virtual std::size_t residentBytes() const noexcept = 0;
};

class OpBuilder {
public:
    virtual ~OpBuilder() = default;

    virtual const std::string& opType() const = 0;
    virtual const std::string& opName() const = 0;
    virtual int opset() const = 0;
    virtual const mil::Operation& operation() const = 0;

    // Arguments are inputs or, for ops that carry parameters as attributes,
    // attributes other than "name" (then constant).
    virtual bool has(std::string_view arg) const = 0;
    virtual ValueRef optionalInput(std::string_view arg) const = 0;
    virtual std::vector<ValueRef> tuple(std::string_view arg) const = 0;
    // Like optionalInput, but a constant kept in its stored precision (fp16,
    // int8, palettes; Tensor::stored) is handed over as it is, without the
    // dense copy every other reader gets. For kernels that read that form.
    virtual ValueRef storedInput(std::string_view arg) const = 0;
    // tuple() with constants handed over in their stored precision, as storedInput.
    virtual std::vector<ValueRef> storedTuple(std::string_view arg) const { return tuple(arg); }
    // Supplies result i as a constant made at load (ops on constants that
    // build their result in another form than their kernel would).
    virtual void provideConstant(std::size_t i, std::shared_ptr<OwnedTensor> t) = 0;
    virtual std::size_t outputCount() const = 0;
    virtual const mil::ValueType& outputType(std::size_t i) const = 0;
    virtual std::size_t blockCount() const = 0;
    virtual const BlockPlan& block(std::size_t i) = 0;
    // Keeps a load-time tensor (packed or converted weights) for the model's lifetime.
    virtual const Tensor& keep(std::shared_ptr<OwnedTensor> t) = 0;
    // Counts a layout the kernel makes later in the model's resident bytes.
    virtual void keepLazy(std::shared_ptr<const LazyLayout> layout) = 0;
    // For a constant read in place from the memory-mapped weight file, a
    // call that drops its pages from memory (they fault back in from the
    // file if it is read again, so other readers stay correct); empty for
    // any other value. For a layout that takes over from the weight.
    virtual std::function<void()> pageRelease(const ValueRef&) const { return {}; }
    // Name of the state a value refers to (state parameters), else empty.
    virtual std::string stateName(const ValueRef& v) const = 0;
    // Throws malformedModel naming the operation and its line.
    virtual void raise(const std::string& reason) const = 0;
    [[noreturn]] void fail(const std::string& reason) const;

    // Helpers over the above.
    ValueRef input(std::string_view arg) const;  // required
    const Tensor* constTensor(std::string_view arg) const;  // null when absent or not constant
    // Constant parameters: fallback when absent; fail when present but not constant or ill-typed.
    std::int64_t constInt(std::string_view arg, std::optional<std::int64_t> fallback = std::nullopt) const;
    double constFloat(std::string_view arg, std::optional<double> fallback = std::nullopt) const;
    bool constBool(std::string_view arg, std::optional<bool> fallback = std::nullopt) const;
    std::string constString(std::string_view arg, std::optional<std::string> fallback = std::nullopt) const;
    std::vector<std::int64_t> constInts(std::string_view arg,
                                        std::optional<std::vector<std::int64_t>> fallback = std::nullopt) const;
    std::vector<bool> constBools(std::string_view arg, std::optional<std::vector<bool>> fallback = std::nullopt) const;

    void expectOutputs(std::size_t n) const;
    void expectMinOutputs(std::size_t n) const;
    Storage outputStorage(std::size_t i) const { return storageOf(outputType(i).dtype); }
    // Fails unless the value's storage is one of `allowed`.
    void expectStorage(const ValueRef& v, std::string_view what, std::initializer_list<Storage> allowed) const;
    void expectOutputStorage(std::size_t i, std::initializer_list<Storage> allowed) const;
};

using PrepareFn = std::unique_ptr<Kernel> (*)(OpBuilder&);

// Normalises a possibly negative axis against rank; nullopt when out of range.
std::optional<int> normalizeAxis(std::int64_t axis, int rank) noexcept;

}  // namespace ml::ops
