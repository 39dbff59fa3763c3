// State ops: read_state, write_state and coreml_update_state. A state is a
// function parameter of type state<tensor<...>>; its buffer lives in the
// caller's MLState (zero-filled by newState), found by the parameter's name,
// so two functions of one program that name the same state share it.
#include <algorithm>
#include <cstring>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/MLStateImpl.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/Workspace.hpp"

namespace ml::ops {

namespace {

struct StateRef {
    std::string name;
    Shape declared;
};

StateRef stateOf(OpBuilder& b, const ValueRef& v) {
    const std::string name = b.stateName(v);
    if (name.empty() || !v.type || v.type->kind != mil::ValueType::Kind::state || v.type->children.empty())
        b.fail("argument 'input' must be a state parameter");
    const auto& inner = v.type->children.front();
    if (!inner.isTensor() || !inner.isStatic()) b.fail("a state must wrap a tensor of fixed shape");
    if (storageOf(inner.dtype) != Storage::f32 && storageOf(inner.dtype) != Storage::i32)
        b.fail("a state must hold numbers");
    return {name, Shape::of(inner.dims)};
}

const MLMultiArray& bufferOf(ExecContext& ctx, const StateRef& s) {
    ml::MLState* state = ctx.state();
    if (!state) ctx.fail("state '" + s.name + "' needs a state object: predict with one from newState()");
    const MLMultiArray* a = state->impl().find(s.name);
    if (!a) ctx.fail("the state object has no state '" + s.name + "'");
    // Compared in place: a decode step reads its states every prediction.
    const auto& have = a->shape();
    const bool same = have.size() == static_cast<std::size_t>(s.declared.rank) &&
                      std::equal(have.begin(), have.end(), s.declared.d.begin());
    if (!same && !(s.declared.rank == 0 && a->count() == 1))
        ctx.fail("state '" + s.name + "' has shape " + Shape::of(a->shape()).text() + ", the program declares " +
                 s.declared.text());
    return *a;
}

void readBuffer(const MLMultiArray& a, Tensor& t) {
    const std::int64_t n = t.count();
    const bool toFloat = t.storage() == Storage::f32;
    if (a.isContiguous()) {
        const void* p = a.dataPointer();
        switch (a.dataType()) {
            case MLMultiArrayDataType::Float16:
                if (toFloat) {
                    platform::accel::halfToFloat(static_cast<const std::uint16_t*>(p), t.f(), static_cast<std::size_t>(n));
                    return;
                }
                break;
            case MLMultiArrayDataType::Float32:
                if (toFloat) {
                    std::memcpy(t.f(), p, static_cast<std::size_t>(n) * 4);
                    return;
                }
                break;
            case MLMultiArrayDataType::Int32:
                if (!toFloat) {
                    std::memcpy(t.i(), p, static_cast<std::size_t>(n) * 4);
                    return;
                }
                break;
            default: break;
        }
    }
    for (std::int64_t k = 0; k < n; ++k) {
        const double v = a[k];
        if (toFloat) t.f()[k] = static_cast<float>(v);
        else t.i()[k] = static_cast<std::int32_t>(v);
    }
}

void writeBuffer(const Tensor& t, const MLMultiArray& a) {
    const std::int64_t n = t.count();
    const bool fromFloat = t.storage() == Storage::f32;
    if (a.isContiguous()) {
        void* p = a.dataPointer();
        if (a.dataType() == MLMultiArrayDataType::Float16 && fromFloat) {
            platform::accel::floatToHalf(t.f(), static_cast<std::uint16_t*>(p), static_cast<std::size_t>(n));
            return;
        }
        if ((a.dataType() == MLMultiArrayDataType::Float32 && fromFloat) ||
            (a.dataType() == MLMultiArrayDataType::Int32 && !fromFloat)) {
            if (p != t.data) std::memmove(p, t.data, static_cast<std::size_t>(n) * 4);
            return;
        }
    }
    for (std::int64_t k = 0; k < n; ++k) a.setValue(k, fromFloat ? static_cast<double>(t.f()[k]) : t.i()[k]);
}

// Calls fn(offset) for the first element of each innermost row of `s`, in order.
template <class F>
void forEachRow(const Workspace::StateSlice& s, F fn) {
    const int r = s.shape.rank;
    std::array<std::int64_t, kMaxRank> idx{};
    std::int64_t off = s.offset;
    for (std::int64_t row = 0, rows = s.shape.count() / s.shape[r - 1]; row < rows; ++row) {
        fn(off);
        for (int d = r - 2; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            off += s.strides[du];
            if (++idx[du] < s.shape[d]) break;
            off -= s.strides[du] * s.shape[d];
            idx[du] = 0;
        }
    }
}

// Stores only the slices a chain changed: elsewhere the value holds what
// the state already holds. Rows along the innermost dimension at a time.
void writeSlices(const Tensor& t, const MLMultiArray& a, const Workspace::StateChain& chain) {
    const bool half = a.dataType() == MLMultiArrayDataType::Float16;
    auto* h = static_cast<std::uint16_t*>(a.dataPointer());
    auto* w = static_cast<std::int32_t*>(a.dataPointer());
    const std::size_t element = half ? 2 : 4;
    for (const auto& s : chain.slices) {
        const int r = s.shape.rank;
        if (r == 0 || s.shape.count() <= 0) continue;
        const std::int64_t inner = s.shape[r - 1], is = s.strides[static_cast<std::size_t>(r - 1)];
        // A step's few rows lie far apart in the state (a row per head) and
        // are seldom cached: every line is asked for first, so their misses
        // overlap instead of each store waiting for its own.
        if (is == 1 && static_cast<std::size_t>(s.shape.count()) * element <= (std::size_t{32} << 10))
            forEachRow(s, [&](std::int64_t off) {
                const char* p = static_cast<const char*>(a.dataPointer()) + static_cast<std::size_t>(off) * element;
                for (std::size_t k = 0; k < static_cast<std::size_t>(inner) * element; k += 64) __builtin_prefetch(p + k, 1, 3);
            });
        // The recorded update (dense over the slice), or the value itself.
        const bool recorded = s.values >= 0;
        const std::int32_t* next = recorded ? chain.values.data() + s.values : nullptr;
        const auto* src = static_cast<const std::int32_t*>(t.data);
        forEachRow(s, [&](std::int64_t off) {
            const std::int32_t* from = recorded ? next : src + off;
            const std::int64_t fs = recorded ? 1 : is;
            if (is == 1 && half) {
                platform::accel::floatToHalf(reinterpret_cast<const float*>(from), h + off, static_cast<std::size_t>(inner));
            } else if (is == 1) {
                std::memcpy(w + off, from, static_cast<std::size_t>(inner) * 4);
            } else {
                for (std::int64_t j = 0; j < inner; ++j) {
                    const std::int64_t e = off + j * is;
                    if (half) {
                        float f;
                        std::memcpy(&f, from + j * fs, 4);
                        h[e] = platform::accel::floatToHalf(f);
                    } else {
                        w[e] = from[j * fs];
                    }
                }
            }
            if (recorded) next += inner;
        });
    }
}

// The state's buffer takes the runtime's values slice by slice.
bool sliceWritable(const MLMultiArray& a, Storage st) {
    const auto type = a.dataType();
    return a.isContiguous() && (st == Storage::f32 ? (type == MLMultiArrayDataType::Float16 || type == MLMultiArrayDataType::Float32)
                                                   : type == MLMultiArrayDataType::Int32);
}

// The state's memory can stand for a tensor of the runtime's form.
bool viewable(const MLMultiArray& a, Storage st) {
    const auto type = a.dataType();
    return a.isContiguous() && reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 4 == 0 &&
           ((type == MLMultiArrayDataType::Float32 && st == Storage::f32) ||
            (type == MLMultiArrayDataType::Int32 && st == Storage::i32));
}

// write_state and coreml_update_state: the whole value, or only the slices
// its chain changed.
void store(ExecContext& ctx, const StateRef& ref, const Tensor& v) {
    const MLMultiArray& a = bufferOf(ctx, ref);
    if (v.count() != a.count())
        ctx.fail("cannot write a value of shape " + v.shape.text() + " to state '" + ref.name + "' of shape " +
                 ref.declared.text());
    const int id = ctx.step().stateChain;
    if (id >= 0) {
        auto& chain = ctx.workspace().chains[static_cast<std::size_t>(id)];
        const bool open = chain.open;
        chain.open = false;
        if (open && !chain.whole && (chain.elided || (sliceWritable(a, v.storage()) && v.shape == ref.declared))) {
            writeSlices(v, a, chain);
            return;
        }
    }
    writeBuffer(v, a);
}

std::unique_ptr<Kernel> prepareReadState(OpBuilder& b) {
    const ValueRef s = b.input("input");
    b.expectOutputs(1);
    StateRef ref = stateOf(b, s);
    if (b.outputStorage(0) != storageOf(s.type->children.front().dtype)) b.fail("the result type must match the state");
    return makeKernel([ref](ExecContext& ctx) {
        const MLMultiArray& a = bufferOf(ctx, ref);
        const Step& step = ctx.step();
        // The result is the state's own memory, not a copy of it.
        auto aliasState = [&] {
            Tensor t;
            t.dtype = ctx.outputType(0);
            t.shape = ref.declared;
            t.data = a.dataPointer();
            ctx.alias(0, t, ref.declared);
        };
        if (step.stateChain >= 0) {
            auto& chain = ctx.workspace().chains[static_cast<std::size_t>(step.stateChain)];
            chain.open = true;
            chain.slices.clear();
            chain.values.clear();
            chain.elided = step.stateElide && sliceWritable(a, storageOf(ctx.outputType(0)));
            chain.half = chain.elided && a.dataType() == MLMultiArrayDataType::Float16;
            chain.whole = false;
            chain.rounds = a.isContiguous() && a.dataType() == MLMultiArrayDataType::Float16;
            if (chain.elided) {
                // Only the chain's slice_updates see this value and they read
                // its shape alone: a placeholder over the state's memory.
                aliasState();
                return;
            }
        }
        if (step.stateView && viewable(a, storageOf(ctx.outputType(0)))) {
            // Nothing writes the state while this value (or a value sharing
            // its memory) is used: hand out the state's own memory.
            aliasState();
            return;
        }
        Tensor& out = ctx.out(0, ref.declared);
        readBuffer(a, out);
    });
}

std::unique_ptr<Kernel> prepareWriteState(OpBuilder& b) {
    const ValueRef s = b.input("input");
    const ValueRef data = b.input("data");
    StateRef ref = stateOf(b, s);
    b.expectStorage(data, "data", {storageOf(s.type->children.front().dtype)});
    const bool passThrough = b.outputCount() > 0;  // coreml_update_state returns the value
    if (passThrough) {
        b.expectOutputs(1);
        if (b.outputStorage(0) != data.storage()) b.fail("the result type must match 'value'");
    }
    return makeKernel([ref, ds = data.slot, passThrough](ExecContext& ctx) {
        const Tensor& v = ctx.in(ds);
        store(ctx, ref, v);
        if (passThrough) ctx.alias(0, v, v.shape);
    });
}

// coreml_update_state(state, value): the converter's form, which returns value.

std::unique_ptr<Kernel> prepareUpdateState(OpBuilder& b) {
    const ValueRef s = b.input("state");
    const ValueRef value = b.input("value");
    StateRef ref = stateOf(b, s);
    b.expectStorage(value, "value", {storageOf(s.type->children.front().dtype)});
    b.expectOutputs(1);
    if (b.outputStorage(0) != value.storage()) b.fail("the result type must match 'value'");
    return makeKernel([ref, vs = value.slot](ExecContext& ctx) {
        const Tensor& v = ctx.in(vs);
        store(ctx, ref, v);
        ctx.alias(0, v, v.shape);
    });
}

}  // namespace

void registerStateOps(OpRegistry& r) {
    r.add("read_state", 18, &prepareReadState);
    r.add("write_state", 18, &prepareWriteState);
    r.add("coreml_update_state", 18, &prepareUpdateState);
}

}  // namespace ml::ops
