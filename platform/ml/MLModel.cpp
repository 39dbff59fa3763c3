/*
 * Loads a compiled model folder into an execution plan and runs predictions on it. load() parses
 * the program, picks a function, plans it with its constants and describes its features. A
 * prediction leases a workspace from a shared pool, chooses where each output may be written,
 * binds the inputs, runs the plan and collects the outputs. Outputs are chosen before inputs are
 * bound, since an input that overlaps an output must be copied. Calls without a state can run side
 * by side, each in its own workspace; calls on one state take turns.
 */
#include "platform/ml/MLModel.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLStateImpl.hpp"
#include "platform/ml/mil/Constants.hpp"
#include "platform/ml/mil/Interface.hpp"
#include "platform/ml/mil/MilParser.hpp"
#include "platform/ml/mil/Planner.hpp"
#include "platform/ml/ops/Workspace.hpp"
#include "platform/ml/package/PackageCompiler.hpp"
#include "platform/system/JsonReader.hpp"

namespace ml {

namespace fs = std::filesystem;
using ops::Storage;
using ops::Tensor;

struct MLModel::Impl {
    MLModelConfiguration configuration;
    MLModelDescription description;
    std::unique_ptr<mil::FunctionPlan> plan;
    fs::path path;

    // Guards the pool alone. Both are mutable because predictions are const yet take workspaces
    // out and put them back.
    mutable std::mutex poolMutex;
    mutable std::vector<std::unique_ptr<ops::Workspace>> pool;

    void predict(const MLFeatureProvider& input, MLState* state, const MLPredictionOptions& options,
                 MLDictionaryFeatureProvider& result) const;
    void bindInput(ops::Workspace& ws, const mil::FunctionPlan::Input& in, const MLFeatureProvider& provider,
                   const MLPredictionOptions& options) const;
    MLMultiArray makeOutput(ops::Workspace& ws, std::size_t k, const MLPredictionOptions& options) const;
    // Moves a cache updated in place into its output's array.
    void bindCacheOutput(ops::Workspace& ws, const mil::FunctionPlan::Input& in) const;
};

namespace {

constexpr std::size_t kMaxMilBytes = std::size_t{1} << 30;
// Output arrays up to this size are kept by the workspace for reuse.
constexpr std::size_t kKeptOutputBytes = std::size_t{256} << 10;

std::string readFileCapped(const fs::path& p, std::size_t cap) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw MLModelError::malformedModel(p.string(), 0, "cannot read the file");
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    // Checked before the string is allocated, so an oversized file costs no memory.
    if (size < 0 || static_cast<std::uint64_t>(size) > cap)
        throw MLModelError::malformedModel(p.string(), 0, "the file is too large");
    in.seekg(0);
    std::string s(static_cast<std::size_t>(size), '\0');
    in.read(s.data(), size);
    // A short read sets the stream's fail state, so a file that shrank meanwhile is refused and
    // not padded with zeros.
    if (!in) throw MLModelError::malformedModel(p.string(), 0, "cannot read the file");
    return s;
}

// Walks every element of `shape` in row-major order, giving the storage
// offset under `strides`.
template <class F>
void forEachOffset(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides, F f) {
    // Counted only once no dim is zero: an empty array's other dims may
    // multiply past any integer.
    for (auto d : shape)
        if (d <= 0) return;
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    const std::size_t r = shape.size();
    // Rank 0 is a single element, not an empty array.
    if (r == 0) {
        f(0, 0);
        return;
    }
    // Inputs and outputs map onto tensors, so the rank is small: no heap index.
    std::array<std::int64_t, ops::kMaxRank> small{};
    // Allocated only for ranks beyond the fixed index array; otherwise it stays empty.
    std::vector<std::int64_t> large(r > small.size() ? r : 0, 0);
    std::int64_t* idx = r > small.size() ? large.data() : small.data();
    std::int64_t off = 0;
    const std::int64_t inner = shape[r - 1], innerStride = strides[r - 1];
    // The last dimension runs in the inner loop and the others count like an odometer. Shape [2,
    // 3] with strides [4, 1] visits offsets 0, 1, 2, then 4, 5, 6, while the linear index runs
    // from 0 to 5.
    for (std::int64_t lin = 0; lin < n;) {
        for (std::int64_t j = 0; j < inner; ++j) f(lin + j, off + j * innerStride);
        lin += inner;
        for (std::size_t d = r - 1; d-- > 0;) {
            off += strides[d];
            if (++idx[d] < shape[d]) break;
            // This dimension is full: its whole span is taken back and the next outer one
            // advances.
            off -= strides[d] * shape[d];
            idx[d] = 0;
        }
    }
}

// Copies an array into a tensor in row-major order, converting the element type. Packed arrays of
// a matching or half-float type go in bulk; everything else is walked by strides. The tensor must
// already have the array's shape and hold floats or 32-bit integers.
void readInto(const MLMultiArray& a, const Tensor& t) {
    const auto* base = static_cast<const std::byte*>(a.dataPointer());
    const auto type = a.dataType();
    const bool toFloat = t.storage() == Storage::f32;
    const bool boolean = t.dtype == mil::DType::boolean;
    if (a.isContiguous() && type == MLMultiArrayDataType::Float16 && toFloat) {
        platform::accel::halfToFloat(reinterpret_cast<const std::uint16_t*>(base), t.f(), static_cast<std::size_t>(a.count()));
        return;
    }
    // Booleans are kept off this path because they must be reduced to 0 or 1 below.
    if (a.isContiguous() && !boolean &&
        ((type == MLMultiArrayDataType::Float32 && toFloat) || (type == MLMultiArrayDataType::Int32 && !toFloat))) {
        if (a.count() > 0) std::memcpy(t.data, base, static_cast<std::size_t>(a.count()) * 4);
        return;
    }
    // Integers saturate, since casting an out-of-range double is undefined: 3e9 gives 2147483647,
    // NaN gives 0 and 2.7 gives 2.
    auto put = [&](std::int64_t lin, double v) {
        if (toFloat) t.f()[lin] = static_cast<float>(v);
        else if (boolean) t.i()[lin] = v != 0 ? 1 : 0;
        else t.i()[lin] = v != v ? 0 : v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? INT32_MIN : static_cast<std::int32_t>(v);
    };
    forEachOffset(a.shape(), a.strides(), [&](std::int64_t lin, std::int64_t off) {
        // Strides count elements, so the offset is scaled to bytes. The values are read with
        // memcpy because the address may not be aligned for their type.
        const std::byte* p = base + off * static_cast<std::int64_t>(elementSize(type));
        switch (type) {
            case MLMultiArrayDataType::Float32: { float v; std::memcpy(&v, p, 4); if (toFloat) t.f()[lin] = v; else put(lin, v); break; }
            case MLMultiArrayDataType::Float16: { std::uint16_t h; std::memcpy(&h, p, 2); put(lin, platform::accel::halfToFloat(h)); break; }
            case MLMultiArrayDataType::Float64: { double v; std::memcpy(&v, p, 8); put(lin, v); break; }
            case MLMultiArrayDataType::Int32: { std::int32_t v; std::memcpy(&v, p, 4); if (!toFloat && !boolean) t.i()[lin] = v; else put(lin, v); break; }
            case MLMultiArrayDataType::Int8: put(lin, static_cast<std::int8_t>(*p)); break;
        }
    });
}

// The reverse of readInto: writes a tensor into an array of any listed type and stride, with bulk
// paths for packed arrays.
void writeFrom(const Tensor& t, const MLMultiArray& a) {
    auto* base = static_cast<std::byte*>(a.dataPointer());
    const auto type = a.dataType();
    const bool fromFloat = t.storage() == Storage::f32;
    if (a.isContiguous()) {
        const auto n = static_cast<std::size_t>(a.count());
        if (type == MLMultiArrayDataType::Float16 && fromFloat) {
            platform::accel::floatToHalf(t.f(), reinterpret_cast<std::uint16_t*>(base), n);
            return;
        }
        if ((type == MLMultiArrayDataType::Float32 && fromFloat) || (type == MLMultiArrayDataType::Int32 && !fromFloat)) {
            // The tensor may already lie in the array's memory: the same address needs no copy,
            // and memmove allows a partial overlap.
            if (n && base != t.data) std::memmove(base, t.data, n * 4);
            return;
        }
    }
    forEachOffset(a.shape(), a.strides(), [&](std::int64_t lin, std::int64_t off) {
        std::byte* p = base + off * static_cast<std::int64_t>(elementSize(type));
        const double v = fromFloat ? static_cast<double>(t.f()[lin]) : static_cast<double>(t.i()[lin]);
        switch (type) {
            case MLMultiArrayDataType::Float32: { const float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
            case MLMultiArrayDataType::Float16: { const auto h = platform::accel::floatToHalf(static_cast<float>(v)); std::memcpy(p, &h, 2); break; }
            case MLMultiArrayDataType::Float64: std::memcpy(p, &v, 8); break;
            case MLMultiArrayDataType::Int32: {
                const std::int32_t i = fromFloat ? (v != v ? 0 : v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? INT32_MIN : static_cast<std::int32_t>(v)) : t.i()[lin];
                std::memcpy(p, &i, 4);
                break;
            }
            case MLMultiArrayDataType::Int8: {
                // Clamped before the cast: 200 gives 127, -300 gives -128 and NaN gives 0.
                const double c = v != v ? 0 : v > 127 ? 127 : v < -128 ? -128 : v;
                *p = static_cast<std::byte>(static_cast<std::int8_t>(c));
                break;
            }
        }
    });
}

std::string shapeText(const std::vector<std::int64_t>& s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + "]";
}

// True when array and tensor elements have the same representation, so that one can serve as the
// other's memory.
bool storageMatches(MLMultiArrayDataType t, Storage s) {
    return (t == MLMultiArrayDataType::Float32 && s == Storage::f32) || (t == MLMultiArrayDataType::Int32 && s == Storage::i32);
}

// Lends a workspace to one prediction and returns it on every way out, exceptions included. The
// lease refers to the model, which must outlive it.
struct WorkspaceLease {
    const MLModel::Impl& model;
    std::unique_ptr<ops::Workspace> ws;
    explicit WorkspaceLease(const MLModel::Impl& m) : model(m) {
        {
            std::lock_guard lock(m.poolMutex);
            if (!m.pool.empty()) {
                ws = std::move(m.pool.back());
                m.pool.pop_back();
            }
        }
        // Built outside the lock, so a slow construction does not hold up other predictions.
        if (!ws) ws = std::make_unique<ops::Workspace>(*m.plan);
    }
    ~WorkspaceLease() {
        // Reset before it rejoins the pool, so the next prediction does not start from this one's
        // bindings.
        ws->reset();
        std::lock_guard lock(model.poolMutex);
        // The pool keeps at most 64 idle workspaces; one beyond that is destroyed with the lease.
        if (model.pool.size() < 64) model.pool.push_back(std::move(ws));
    }
};

}  // namespace

// Finds the array for one input, checks it against the declared type and puts a tensor in the
// input's slot. The tensor either points straight at the caller's memory or is a converted copy in
// the workspace; the tests in the second half decide which.
void MLModel::Impl::bindInput(ops::Workspace& ws, const mil::FunctionPlan::Input& in, const MLFeatureProvider& provider,
                              const MLPredictionOptions& options) const {
    const MLFeatureDescription* desc = description.input(in.name);
    std::optional<MLFeatureValue> fv = provider.featureValue(in.name);
    std::optional<MLMultiArray> arr;
    if (fv && fv->type() != MLFeatureType::invalid) {
        arr = fv->multiArrayValue();
        if (!arr) throw MLModelError::featureMismatch(in.name, "expected a multi-array");
    } else if (desc && desc->isOptional && desc->multiArrayConstraint) {
        // An omitted optional input becomes an array of its default value. Being Float64, it
        // matches no tensor storage and so always takes the copying path below.
        arr = MLMultiArray(desc->multiArrayConstraint->shape, MLMultiArrayDataType::Float64);
        for (std::int64_t k = 0; k < arr->count(); ++k) arr->setValue(k, desc->defaultValue);
    } else {
        throw MLModelError::featureMismatch(in.name, "required input is missing");
    }
    const auto& dims = in.type.dims;
    const auto& shape = arr->shape();
    bool ok;
    if (in.type.variadicRank) {
        ok = static_cast<int>(shape.size()) <= ops::kMaxRank;
    } else if (dims.empty()) {
        // A scalar input may come as rank 0 or as shape [1].
        ok = arr->count() == 1 && shape.size() <= 1;
    } else {
        ok = shape.size() == dims.size();
        // A negative declared size accepts any length: [-1, 80] takes [1, 80] but not [1, 81].
        for (std::size_t d = 0; ok && d < dims.size(); ++d)
            if (dims[d] >= 0 && dims[d] != shape[d]) ok = false;
        // The type leaves open sizes free, so the description's constraint may still refuse a
        // shape that matched it.
        if (ok && desc && desc->multiArrayConstraint &&
            desc->multiArrayConstraint->shapeConstraintType != MLMultiArrayShapeConstraintType::unspecified &&
            !desc->multiArrayConstraint->allows(shape))
            throw MLModelError::featureMismatch(in.name, "shape " + shapeText(shape) + " is not one the model allows");
    }
    if (!ok)
        throw MLModelError::featureMismatch(in.name, "shape " + shapeText(shape) + " does not match " + in.type.text());
    Tensor t;
    t.dtype = in.type.dtype;
    // A scalar passed as shape [1] becomes a rank 0 tensor, as the plan declares it.
    t.shape = dims.empty() && !in.type.variadicRank ? ops::Shape{} : ops::Shape::of(shape);
    const Storage st = t.storage();
    if (st != Storage::f32 && st != Storage::i32)
        throw MLModelError::featureMismatch(in.name, "inputs of type " + in.type.text() + " are not supported");
    // Reading in place needs packed elements of the tensor's own type at a 4-byte aligned address.
    // Booleans are excluded because readInto must first turn nonzero values into 1.
    bool zeroCopy = arr->isContiguous() && storageMatches(arr->dataType(), st) && t.dtype != mil::DType::boolean &&
                    reinterpret_cast<std::uintptr_t>(arr->dataPointer()) % 4 == 0;
    // A cache updated in place is read where it is only when it is its own
    // output's array: then the prediction writes just the changed elements.
    const ops::Workspace::OutputTarget* own = in.cacheOutput >= 0 ? &ws.outputs[static_cast<std::size_t>(in.cacheOutput)] : nullptr;
    // Address, size and shape must all agree, and the array must be one the caller supplied as a
    // backing, not one recycled by predict().
    const bool itself = own && own->backing && !own->backingIsRecycled && own->backing->dataPointer() == arr->dataPointer() &&
                        own->backing->byteCount() == arr->byteCount() && own->backing->hasShape(shape.data(), shape.size());
    if (zeroCopy)
        for (const auto& [name, backing] : options.outputBackings)
            if (backing.overlaps(*arr) && !(itself && backing.sameArray(*own->backing)))
                zeroCopy = false;  // the output is written over this input: read a copy
    // A recycled array is rewritten during the run, so an input sharing its memory must be copied
    // out first.
    if (zeroCopy)
        for (const auto& target : ws.outputs)
            if (target.backingIsRecycled && target.backing->overlaps(*arr)) zeroCopy = false;
    if (own && !itself) zeroCopy = false;  // updated in place: never in memory the caller keeps
    if (zeroCopy) {
        ws.heldInputs.push_back(*arr);  // the provider may have made it for this call only
        t.data = arr->dataPointer();
        ws.assign(in.slot, t);
        return;
    }
    // Workspace memory belongs to this run, so it can be overwritten without changing the caller's
    // array.
    Tensor c = ws.allocate(t.dtype, t.shape);
    readInto(*arr, c);
    ws.assign(in.slot, c);
}

// Moves a cache from workspace memory into the array that will be returned, so that the updates
// land there and makeOutput has nothing to copy. It must run after all inputs are bound, because
// the memcpy overwrites the destination. Each early return leaves the slot as it was.
void MLModel::Impl::bindCacheOutput(ops::Workspace& ws, const mil::FunctionPlan::Input& in) const {
    const Tensor x = ws.slots[static_cast<std::size_t>(in.slot)];
    auto& target = ws.outputs[static_cast<std::size_t>(in.cacheOutput)];
    const auto& dims = plan->outputs[static_cast<std::size_t>(in.cacheOutput)].type.dims;
    if (!x.data || x.storage() != Storage::f32) return;
    if (target.backing && target.backing->dataPointer() == x.data) return;  // the caller's array itself
    std::optional<MLMultiArray> dest;
    // An array at hand is used if its shape matches the output; a new one is made only where the
    // caller gave no backing and the element types agree.
    if (target.backing && (!target.backingIsRecycled || target.allowNew) && target.backing->hasShape(dims.data(), dims.size()))
        dest = target.backing;
    else if ((!target.backing || target.backingIsRecycled) && target.allowNew)
        dest = MLMultiArray(dims, target.dataType);
    if (!dest || dest->dataType() != MLMultiArrayDataType::Float32 || !dest->isContiguous() || dest->count() != x.count())
        return;  // x is a copy of the workspace's: updated there, then copied out
    std::memcpy(dest->dataPointer(), x.data, static_cast<std::size_t>(x.count()) * 4);
    // A new array is recorded as recycled too, so makeOutput finds it there and returns it as the
    // output.
    if (!target.backing || target.backingIsRecycled) {
        target.backing = dest;
        target.backingIsRecycled = true;
    }
    // An extra handle keeps the array's memory alive while the slot points into it.
    ws.heldInputs.push_back(*dest);
    Tensor t = x;
    t.data = dest->dataPointer();
    // The data now lies in the array, so the link copied from the old tensor is cleared.
    t.buffer = nullptr;
    ws.assign(in.slot, t);
}

// Returns the array for one output, trying in turn the array already produced in place, the
// caller's backing, the recycled array and at last a new one. Values are copied only if they are
// not there yet.
MLMultiArray MLModel::Impl::makeOutput(ops::Workspace& ws, std::size_t k, const MLPredictionOptions& options) const {
    const auto& out = plan->outputs[k];
    const Tensor& t = ws.slots[static_cast<std::size_t>(out.slot)];
    auto& target = ws.outputs[k];
    // The run wrote straight into this array, so it is returned as it is.
    if (target.produced && target.produced->dataPointer() == t.data) return *target.produced;
    if (t.storage() != Storage::f32 && t.storage() != Storage::i32)
        throw MLModelError::predictionFailed("output '" + out.name + "' is not a numeric tensor");
    const MLMultiArrayDataType type = mil::featureDataType(out.type.dtype);
    const auto rank = static_cast<std::size_t>(t.shape.rank);
    if (auto it = options.outputBackings.find(out.name); it != options.outputBackings.end()) {
        const MLMultiArray& b = it->second;
        // A backing must match exactly in type and shape; a mismatch throws and is not converted.
        if (b.dataType() != type)
            throw MLModelError::predictionFailed("output backing for '" + out.name + "' is " +
                                                 std::string(dataTypeName(b.dataType())) + ", the output is " +
                                                 std::string(dataTypeName(type)));
        if (!b.hasShape(t.shape.d.data(), rank))
            throw MLModelError::predictionFailed("output backing for '" + out.name + "' has shape " + shapeText(b.shape()) +
                                                 ", the output has " + t.shape.text());
        if (t.data != b.dataPointer() || !b.isContiguous() || t.storage() != Storage::f32 || type != MLMultiArrayDataType::Float32)
            writeFrom(t, b);  // else a cache updated in place: the values are there
        return b;
    }
    // A recycled array can have last call's shape; if this output's differs, a new array is made
    // below.
    if (target.backingIsRecycled && target.backing->hasShape(t.shape.d.data(), rank)) {
        if (t.data != target.backing->dataPointer() || t.storage() != Storage::f32 || type != MLMultiArrayDataType::Float32)
            writeFrom(t, *target.backing);
        return *target.backing;
    }
    // Scalars leave as shape [1], the form that bindInput accepts for a scalar input.
    MLMultiArray a(t.shape.rank == 0 ? std::vector<std::int64_t>{1} : t.shape.vector(), type);
    writeFrom(t, a);
    return a;
}

void MLModel::Impl::predict(const MLFeatureProvider& input, MLState* state, const MLPredictionOptions& options,
                            MLDictionaryFeatureProvider& result) const {
    std::unique_lock<std::mutex> stateLock;
    // Held for the whole prediction, so two calls cannot update one state at once. It is taken
    // before the lease, so a waiting call ties up no workspace.
    if (state) stateLock = std::unique_lock(state->impl().mutex);
    WorkspaceLease lease(*this);
    ops::Workspace& ws = *lease.ws;
    try {
        for (std::size_t k = 0; k < plan->outputs.size(); ++k) {
            const auto& out = plan->outputs[k];
            auto& target = ws.outputs[k];
            target.dataType = mil::featureDataType(out.type.dtype);
            const Storage st = ops::storageOf(out.type.dtype);
            if (auto it = options.outputBackings.find(out.name); it != options.outputBackings.end()) {
                // A strided backing, or one of another storage, is not offered to the run;
                // makeOutput fills it afterwards or reports the mismatch.
                if (it->second.dataType() == target.dataType && it->second.isContiguous() && storageMatches(target.dataType, st))
                    target.backing = it->second;
            } else {
                // The run may write into an array of its own only where the array's elements match
                // the tensor's storage.
                target.allowNew = storageMatches(target.dataType, st);
                // A caller predicting into the same result again gets its
                // last arrays rewritten when nobody else holds them.
                auto& kept = ws.keptOutputs[k];
                if (auto r = result.dictionary().find(out.name); r != result.dictionary().end())
                    if (const MLMultiArray* last = r->second.multiArrayPointer()) {
                        // The workspace's own handle would count as a second holder, so it goes
                        // before the test below.
                        if (kept && kept->sameArray(*last)) kept.reset();
                        // An array the caller has also kept elsewhere has another holder and is
                        // left alone.
                        if (last->isSolelyHeld() && last->dataType() == target.dataType && last->isContiguous()) {
                            target.backing = *last;
                            target.backingIsRecycled = true;
                        }
                    }
                // Otherwise the small array this workspace handed out last
                // time, once its caller has dropped it.
                if (!target.backing && kept && kept->isSolelyHeld() && kept->dataType() == target.dataType) {
                    target.backing = std::move(*kept);
                    target.backingIsRecycled = true;
                }
                // Let go whether it was used or not; the output collected at the end may take its
                // place.
                kept.reset();
            }
        }
        for (const auto& in : plan->inputs) {
            if (in.isState) {
                if (!state)
                    throw MLModelError::predictionFailed("the model keeps state '" + in.name +
                                                         "': predict with a state from newState()");
                if (!state->impl().find(in.name))
                    throw MLModelError::featureMismatch(in.name, "the state object has no such state");
                // The slot gets the element type but no data; the state itself reaches the run
                // through the ExecContext.
                Tensor t;
                t.dtype = in.type.children.front().dtype;
                ws.assign(in.slot, t);
                continue;
            }
            bindInput(ws, in, input, options);
        }
        // A cache updated in place into another array moves there once
        // every input is read (none of them lies in that array any more).
        for (const auto& in : plan->inputs)
            if (in.cacheOutput >= 0) bindCacheOutput(ws, in);
        ops::ExecContext ctx(ws, state);
        ws.run(plan->body, ctx);
        for (std::size_t k = 0; k < plan->outputs.size(); ++k) {
            MLMultiArray a = makeOutput(ws, k, options);
            ws.outputs[k] = {};  // drop the workspace's handle before handing the array out
            // Caller backings are not kept, nor are arrays above 256 KiB, so an idle workspace
            // holds little output memory.
            if (!options.outputBackings.count(plan->outputs[k].name) && a.byteCount() <= kKeptOutputBytes)
                ws.keptOutputs[k] = a;
            result.set(plan->outputs[k].name, MLFeatureValue(std::move(a)));
        }
    } catch (const MLModelError&) {
        throw;
    } catch (const zuruduve::CancellationError&) {
        // Passed on unchanged, so callers can tell a cancellation from a failure. This handler and
        // the one for bad_alloc must stay ahead of the general one.
        throw;
    } catch (const std::bad_alloc&) {
        throw MLModelError::predictionFailed("out of memory");
    } catch (const std::exception& e) {
        throw MLModelError::predictionFailed(e.what());
    }
}

// Checks the folder, then turns its program text into a plan and a description. Errors raised
// inside the try block leave as MLModelError, except a cancellation, which passes through.
MLModel MLModel::load(const fs::path& url, const MLModelConfiguration& configuration) {
    // With an error code these queries do not throw: a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    if (!fs::exists(url, ec)) throw MLModelError::modelNotFound(url.string());
    if (url.extension() == ".mlpackage")
        throw MLModelError::malformedModel(url.string(), 0, "a model package must be compiled before it is loaded");
    if (!fs::is_directory(url, ec)) throw MLModelError::malformedModel(url.string(), 0, "not a compiled model folder");
    const fs::path milPath = url / "model.mil";
    if (!fs::is_regular_file(milPath, ec))
        throw MLModelError::malformedModel(milPath.string(), 0, "missing (only ML Program models are supported)");
    try {
        const std::string milFile = milPath.string();
        const std::string text = readFileCapped(milPath, kMaxMilBytes);
        const mil::Program program = mil::parseProgram(text, milFile);

        std::optional<nlohmann::json> metadata;
        const fs::path metaPath = url / "metadata.json";
        // The metadata is optional; without it the description is built from the program alone.
        if (fs::is_regular_file(metaPath, ec)) {
            const std::string m = readFileCapped(metaPath, std::size_t{64} << 20);
            metadata = platform::system::JsonReader::parse(m, false);
            // Parse errors arrive as a discarded value, not as an exception, so they are tested
            // for here.
            if (metadata->is_discarded()) throw MLModelError::malformedModel(metaPath.string(), 0, "invalid JSON");
        }

        const mil::Function* fn = nullptr;
        if (configuration.functionName) {
            // A function asked for by name must exist. Only when no name is given does the choice
            // fall to "main" and then to the first function.
            fn = program.function(*configuration.functionName);
            if (!fn) throw MLModelError::malformedModel(milFile, 0, "the program has no function '" + *configuration.functionName + "'");
        } else {
            fn = program.function("main");
            if (!fn) fn = &program.functions.front();
        }

        auto impl = std::make_shared<Impl>();
        impl->configuration = configuration;
        impl->path = url;
        mil::ConstantLoader loader(url, milFile);
        impl->plan = mil::planFunction(*fn, loader, milFile);
        // Planning is the step that reads the constants, so the loader can let go of its files
        // only after it.
        loader.releaseFiles();
        impl->description = mil::describeFunction(program, *fn, metadata ? &*metadata : nullptr);
        return MLModel(std::move(impl));
    } catch (const MLModelError&) {
        throw;
    } catch (const zuruduve::CancellationError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw MLModelError::malformedModel(url.string(), 0, "out of memory while loading");
    } catch (const std::exception& e) {
        throw MLModelError::malformedModel(url.string(), 0, e.what());
    }
}

const MLModelDescription& MLModel::modelDescription() const noexcept { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const noexcept { return impl_->configuration; }

std::size_t MLModel::residentWeightBytes() const noexcept { return impl_->plan->residentConstantBytes(); }

MLDictionaryFeatureProvider MLModel::prediction(const MLFeatureProvider& input, const MLPredictionOptions& options) const {
    // The result starts empty, so no earlier arrays can be reused through it; the predict()
    // overloads allow that by taking the caller's result.
    MLDictionaryFeatureProvider result;
    impl_->predict(input, nullptr, options, result);
    return result;
}

MLDictionaryFeatureProvider MLModel::prediction(const MLFeatureProvider& input, const MLState& state,
                                                const MLPredictionOptions& options) const {
    MLDictionaryFeatureProvider result;
    // The state is const to the caller, but the run changes what it holds; predict() locks the
    // state's mutex meanwhile.
    impl_->predict(input, const_cast<MLState*>(&state), options, result);
    return result;
}

std::vector<MLDictionaryFeatureProvider> MLModel::predictions(std::span<const MLFeatureProvider* const> inputs,
                                                              const MLPredictionOptions& options) const {
    // The inputs run one after another and results keep their order. The first failure throws, so
    // no partial batch is returned.
    std::vector<MLDictionaryFeatureProvider> results(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i]) throw MLModelError::predictionFailed("batch input " + std::to_string(i) + " is missing");
        impl_->predict(*inputs[i], nullptr, options, results[i]);
    }
    return results;
}

void MLModel::predict(const MLFeatureProvider& input, const MLPredictionOptions& options,
                      MLDictionaryFeatureProvider& result) const {
    // Passing the same result again lets its arrays be rewritten in place, if nobody else holds
    // them.
    impl_->predict(input, nullptr, options, result);
}

void MLModel::predict(const MLFeatureProvider& input, const MLState& state, const MLPredictionOptions& options,
                      MLDictionaryFeatureProvider& result) const {
    impl_->predict(input, const_cast<MLState*>(&state), options, result);
}

MLState MLModel::newState() const {
    // Each call makes its own buffers, so states are independent. Their names matter: predict()
    // looks up every state input by name.
    auto impl = std::make_shared<MLState::Impl>();
    for (const auto& s : impl_->description.states)
        impl->buffers.emplace_back(s.name, MLMultiArray(s.multiArrayConstraint->shape, s.multiArrayConstraint->dataType));
    return MLState(std::move(impl));
}

fs::path MLModel::compileModel(const fs::path& url) {
    std::error_code ec;
    if (!fs::exists(url, ec)) throw MLModelError::modelNotFound(url.string());
    // A path ending in a slash has an empty file name and no extension, so "a.mlpackage/" is
    // recognised by its parent path.
    if (url.extension() == ".mlpackage" || (url.filename().empty() && url.parent_path().extension() == ".mlpackage"))
        return package::compiledFolderFor(url);
    // Any other existing path is returned unchanged; load() checks whether it is a compiled
    // folder.
    return url;
}

}  // namespace ml
