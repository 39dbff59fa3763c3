/*
 * Holds the tensors of a running plan in numbered slots and recycles the memory behind them.
 * Workspace::run executes a block step by step: a kernel reads its inputs with in, makes results
 * with out or alias, and the shapes are checked before slots no longer needed are cleared. Buffers
 * carry a reference count, raised by assign and lowered when a slot is replaced or cleared; at
 * zero they return to a free list. ExecContext is the kernel's view of this state and adds scratch
 * memory, limits on tensor size and loop iterations, and errors that name the current step.
 */
#include "platform/ml/ops/Workspace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/mil/Plan.hpp"
#include "platform/system/CancellationToken.hpp"

namespace ml::ops {

namespace {
// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding; the extra 64
// bytes leave room past the end and keep the size above zero. A request for 100 bytes takes 128 +
// 64 = 192.
std::shared_ptr<void> allocateRaw(std::size_t bytes) {
    const std::size_t size = ((bytes + 63) / 64) * 64 + 64;
    void* p = std::aligned_alloc(64, size);
    if (!p) throw std::bad_alloc();
    return {p, [](void* q) { std::free(q); }};
}

// Each element takes 4 bytes whatever its dtype, since values are held as 32-bit floats or
// integers; ten fp16 values need 40 bytes. A negative count is treated as a shape too large to
// count.
std::size_t bytesFor(DType dtype, const Shape& shape) {
    const std::int64_t n = shape.count();
    if (n < 0) throw MLModelError::predictionFailed("tensor of shape " + shape.text() + " is too large");
    if (storageOf(dtype) == Storage::str) throw MLModelError::predictionFailed("cannot make a string tensor at run time");
    return static_cast<std::size_t>(n) * 4;
}
}  // namespace

namespace {
// A positive integer setting, or `fallback` when unset or malformed.
std::int64_t positiveSetting(const char* name, std::int64_t fallback) noexcept {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // ERANGE would otherwise reject a good value.
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (*end != '\0' || n <= 0 || errno == ERANGE) return fallback;
    return n;
}
}  // namespace

std::int64_t loopBudget() noexcept { return positiveSetting(kLoopBudgetVariable, std::int64_t{1} << 20); }

std::int64_t tensorBudgetBytes() noexcept {
    constexpr std::int64_t kDefault = std::int64_t{1} << 30;
    // Valid settings are positive, so -1 can stand for unset or malformed.
    const std::int64_t mib = positiveSetting(kTensorBudgetVariable, -1);
    if (mib < 0) return kDefault;
    // Nothing larger can be made anyway.
    if (mib >= (kMaxTensorBytes >> 20)) return kMaxTensorBytes;
    // The comparison above comes first so that this shift cannot overflow; a setting of 512 gives
    // 536870912 bytes.
    return static_cast<std::int64_t>(mib) << 20;
}

Workspace::Workspace(const mil::FunctionPlan& plan) : plan_(plan) {
    slots.resize(static_cast<std::size_t>(plan.slotCount));
    isConstant_.assign(static_cast<std::size_t>(plan.slotCount), false);
    for (const auto& [slot, t] : plan.constantSlots) {
        // Constants are stored without going through assign, so no reference is counted for them.
        // clearSlot leaves these slots alone, which keeps the counts balanced and the constants in
        // place between runs.
        slots[static_cast<std::size_t>(slot)] = *t;
        isConstant_[static_cast<std::size_t>(slot)] = true;
    }
    outputs.resize(plan.outputs.size());
    keptOutputs.resize(plan.outputs.size());
    chains.resize(static_cast<std::size_t>(plan.stateChainCount));
}

// With free buffers of 1000 and 5000 bytes, a request for 900 takes the first. A request for 6000
// fits neither, so the larger is regrown to 6000 + 750 + 256 = 7006 bytes. The caller gets a
// buffer with no references and old or uninitialised contents.
Buffer* Workspace::acquire(std::size_t bytes) {
    // Best fit among free buffers; otherwise grow the largest free one or make a new one.
    std::size_t best = free_.size(), largest = free_.size();
    for (std::size_t k = 0; k < free_.size(); ++k) {
        const std::size_t cap = free_[k]->capacity;
        if (cap >= bytes && (best == free_.size() || cap < free_[best]->capacity)) best = k;
        if (largest == free_.size() || cap > free_[largest]->capacity) largest = k;
    }
    Buffer* b;
    if (best != free_.size()) {
        b = free_[best];
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
    } else {
        if (largest != free_.size()) {
            b = free_[largest];
            free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(largest));
        } else {
            buffers_.push_back(std::make_unique<Buffer>());
            b = buffers_.back().get();
        }
        const std::size_t cap = bytes + bytes / 8 + 256;
        b->memory = allocateRaw(cap);
        b->capacity = cap;
    }
    b->refs = 0;
    return b;
}

void Workspace::release(Buffer* b) {
    // The buffer keeps its memory on the free list, so later steps and runs can take it without a
    // new allocation.
    if (b && --b->refs == 0) free_.push_back(b);
}

// The tensor comes back with a reference count of 0; assign must put it in a slot, since only a
// release from a slot returns the buffer to the free list.
Tensor Workspace::allocate(DType dtype, const Shape& shape) {
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    Buffer* b = acquire(bytesFor(dtype, shape));
    t.buffer = b;
    t.data = b->memory.get();
    return t;
}

void Workspace::assign(int slot, const Tensor& t) {
    auto& s = slots[static_cast<std::size_t>(slot)];
    // The new reference is taken before the old one is dropped. If both are the same buffer its
    // count goes from 1 to 2 and back to 1; in the other order it would reach 0 and land on the
    // free list while still in use.
    if (t.buffer) ++t.buffer->refs;
    if (s.buffer) release(s.buffer);
    s = t;
}

void Workspace::clearSlot(int slot) {
    auto& s = slots[static_cast<std::size_t>(slot)];
    if (isConstant_[static_cast<std::size_t>(slot)]) return;
    if (s.buffer) release(s.buffer);
    s = Tensor{};
}

// Prepares for another run: slots, output targets, held inputs and chain state are emptied, while
// constants, buffers and scratch memory stay.
void Workspace::reset() {
    for (int k = 0; k < static_cast<int>(slots.size()); ++k) clearSlot(k);
    for (auto& o : outputs) o = OutputTarget{};
    heldInputs.clear();
    for (auto& c : chains) {
        c.open = c.elided = c.half = c.whole = c.rounds = false;
        c.slices.clear();
        c.values.clear();
    }
}

// Scratch blocks are kept per index and only grow. Growing one replaces its memory without
// copying, so an earlier pointer for that index becomes invalid, while blocks of other indices
// stay where they are.
float* Workspace::scratch(std::size_t index, std::size_t bytes) {
    if (index >= scratch_.size()) scratch_.resize(index + 1);
    auto& [mem, cap] = scratch_[index];
    if (cap < bytes || !mem) {
        mem = allocateRaw(bytes + bytes / 8 + 64);
        cap = bytes + bytes / 8 + 64;
    }
    return static_cast<float*>(mem.get());
}

void Workspace::checkShapes(const Step& s) const {
    for (std::size_t k = 0; k < s.outputs.size(); ++k) {
        const int slot = s.outputs[k];
        const Tensor& t = slots[static_cast<std::size_t>(slot)];
        const auto& type = plan_.slotTypes[static_cast<std::size_t>(slot)];
        // An empty tensor may have no data, and strings live in their own field, so neither counts
        // as unset.
        if (!t.data && !t.strings && t.count() != 0)
            throw MLModelError::predictionFailed("operation '" + s.opName + "' (" + s.opType + ") left a result unset");
        if (!type.isTensor() || type.variadicRank) continue;
        bool ok = t.shape.rank == static_cast<int>(type.dims.size());
        for (int d = 0; ok && d < t.shape.rank; ++d) {
            // A negative declared dimension accepts any size: a value declared [-1, 4] may come
            // out as [7, 4].
            const std::int64_t want = type.dims[static_cast<std::size_t>(d)];
            if (want >= 0 && want != t.shape[d]) ok = false;
        }
        // Scalars are often produced as [1] and the other way round.
        if (!ok && t.shape.count() == 1 && type.isStatic() && Shape::of(type.dims).count() == 1) ok = true;
        if (!ok)
            throw MLModelError::predictionFailed("operation '" + s.opName + "' (" + s.opType + ", line " +
                                                 std::to_string(s.line) + ") produced shape " + t.shape.text() +
                                                 " for a value declared " + type.text());
    }
}

void Workspace::run(const BlockPlan& block, ExecContext& ctx) {
    for (const Step& s : block.steps) {
        platform::system::checkCancellation();
        ctx.step_ = &s;
        // Each step starts again at the block's base index, so scratch pointers are valid only
        // within the step that asked for them.
        ctx.scratchUsed_ = ctx.scratchBase_;
        s.kernel->run(ctx);
        // Must come before the releases, because a cleared slot would look like a result left
        // unset.
        checkShapes(s);
        for (int slot : s.release) clearSlot(slot);
    }
}

// ---- ExecContext -------------------------------------------------------------

const Tensor& ExecContext::in(int slot) const noexcept { return ws_.slots[static_cast<std::size_t>(slot)]; }

void ExecContext::checkBudget(const Shape& shape) {
    // Negative means not read yet; the environment is consulted once per context.
    if (budget_ < 0) budget_ = tensorBudgetBytes();
    // In floating point: a hostile shape's product may overflow any integer.
    double bytes = 4;
    for (int d = 0; d < shape.rank; ++d) {
        if (shape[d] <= 0) return;  // empty (negative dims are refused by the shape checks)
        bytes *= static_cast<double>(shape[d]);
    }
    // A tensor of exactly the budget passes: 1024 x 1024 x 256 elements take 2^30 bytes, the
    // default limit.
    if (bytes <= static_cast<double>(budget_)) return;
    char size[32];
    std::snprintf(size, sizeof size, bytes < 9e18 ? "%.0f" : "%.3g", bytes);
    fail("a result of shape " + shape.text() + " needs " + size + " bytes, more than the per-tensor budget of " +
         std::to_string(budget_) + " bytes (" + kTensorBudgetVariable + ", in MiB)");
}

Tensor& ExecContext::out(int i, const Shape& shape) {
    checkBudget(shape);
    const auto k = static_cast<std::size_t>(i);
    const int slot = step_->outputs[k];
    const DType dtype = step_->outputTypes[k];
    // Clearing first lets the old buffer be reused for the new result. It also means shape must
    // not refer to the shape stored in this slot.
    ws_.clearSlot(slot);
    const int mo = step_->modelOutput[k];
    if (mo >= 0) {
        auto& target = ws_.outputs[static_cast<std::size_t>(mo)];
        const std::int64_t n = shape.count();
        if (n < 0) fail("output of shape " + shape.text() + " is too large");
        std::optional<MLMultiArray> dest;
        // A recycled array stored in another form (float16) is written after
        // the run, converted; computing into its memory would overrun it.
        const bool fits = target.backing && (!target.backingIsRecycled || target.allowNew) &&
                          target.backing->hasShape(shape.d.data(), static_cast<std::size_t>(shape.rank));
        // A backing that fits is written directly. If there is none, or a recycled one does not
        // fit, a new array is made when allowed. In the remaining cases the result goes to an
        // ordinary workspace buffer further down.
        if (fits) dest = target.backing;
        else if ((!target.backing || target.backingIsRecycled) && target.allowNew)
            dest = MLMultiArray(shape.rank == 0 ? std::vector<std::int64_t>{1} : shape.vector(), target.dataType);
        if (dest) {
            target.produced = dest;
            Tensor t;
            t.dtype = dtype;
            t.shape = shape;
            // The memory belongs to the array kept in target.produced, so no buffer is set and no
            // reference is counted.
            t.data = dest->dataPointer();
            ws_.slots[static_cast<std::size_t>(slot)] = t;
            return ws_.slots[static_cast<std::size_t>(slot)];
        }
    }
    Tensor t;
    try {
        t = ws_.allocate(dtype, shape);
    } catch (const MLModelError&) {
        throw;
    } catch (const std::bad_alloc&) {
        fail("cannot allocate an output of shape " + shape.text());
    }
    ws_.assign(slot, t);
    return ws_.slots[static_cast<std::size_t>(slot)];
}

// Gives the result the same memory as src under another shape and dtype, without copying. Only the
// storage and the element count must match, so [2, 6] can become [3, 4].
void ExecContext::alias(int i, const Tensor& src, const Shape& shape) {
    const auto k = static_cast<std::size_t>(i);
    const DType dtype = step_->outputTypes[k];
    if (storageOf(dtype) != src.storage()) fail("result type does not match its input");
    if (shape.count() != src.count()) fail("shape " + shape.text() + " does not fit " + src.shape.text());
    Tensor t = src;
    t.dtype = dtype;
    t.shape = shape;
    // Keep the source alive through the alias even if its own slot is released.
    Tensor copy = t;
    ws_.assign(step_->outputs[k], copy);
}

float* ExecContext::scratchFloats(std::size_t n) {
    // The clamp keeps the conversion to a signed size from turning negative, and the budget check
    // refuses huge requests before n * 4 could wrap. Each call takes the next index, so blocks
    // obtained in one step stay separate.
    checkBudget(Shape{static_cast<std::int64_t>(std::min<std::size_t>(n, std::size_t{1} << 62))});
    return ws_.scratch(scratchUsed_++, n * 4);
}
bool ExecContext::halfStateMemory(int slot) const {
    for (const auto& [s, id] : step_->stateMemory) {
        const auto& chain = ws_.chains[static_cast<std::size_t>(id)];
        if (s == slot && chain.elided && chain.half) return true;
    }
    return false;
}
const float* ExecContext::widenedHalves(const Tensor& t) {
    // The extra element keeps the request above zero for an empty tensor.
    float* f = scratchFloats(static_cast<std::size_t>(t.count()) + 1);
    platform::accel::halfToFloat(static_cast<const std::uint16_t*>(t.data), f, static_cast<std::size_t>(t.count()));
    return f;
}
std::int32_t* ExecContext::scratchInts(std::size_t n) {
    checkBudget(Shape{static_cast<std::int64_t>(std::min<std::size_t>(n, std::size_t{1} << 62))});
    return reinterpret_cast<std::int32_t*>(ws_.scratch(scratchUsed_++, n * 4));
}

void ExecContext::bind(int slot, const Tensor& value) { ws_.assign(slot, value); }

void ExecContext::countLoopIteration() {
    if (loopBudget_ < 0) loopBudget_ = loopBudget();
    // The counter is shared by the loops of this context, nested ones included, so the limit
    // applies to their total and not to each loop.
    if (++loopIterations_ <= loopBudget_) return;
    fail("the prediction's loops ran more than " + std::to_string(loopBudget_) + " iterations (" + kLoopBudgetVariable + ")");
}

void ExecContext::runBlock(const BlockPlan& block) {
    const Step* saved = step_;
    const std::size_t savedScratch = scratchUsed_, savedBase = scratchBase_;
    // The inner block starts above the scratch its caller holds: if the outer kernel took indices
    // 0 and 1, inner steps begin at 2. Afterwards step_ is restored too, so that results and
    // errors of the outer kernel refer to its own step again.
    scratchBase_ = scratchUsed_;
    ws_.run(block, *this);
    step_ = saved;
    scratchUsed_ = savedScratch;
    scratchBase_ = savedBase;
}

void ExecContext::fail(const std::string& reason) const {
    if (!step_) throw MLModelError::predictionFailed(reason);
    throw MLModelError::predictionFailed("operation '" + step_->opName + "' (" + step_->opType + ", line " +
                                         std::to_string(step_->line) + "): " + reason);
}

}  // namespace ml::ops
