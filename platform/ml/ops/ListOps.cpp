// Lists of equally shaped tensors, as converted dynamic loops use them:
// make_list, list_length, list_write, list_read, list_gather, list_scatter.
// A list value is held as one dense tensor [length, element dims...]; a list
// whose element shape is not known yet holds no elements and takes the shape
// of the first value written to it. Unwritten elements read as zeros.
#include <algorithm>
#include <cstring>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// Upper bound on the length, 2^24 = 16777216 elements. make_list accepts an initial length equal
// to it, and a write accepts indices up to one less, so both ways of sizing a list stop at the
// same length.
constexpr std::int64_t kMaxListLength = std::int64_t{1} << 24;

// Checks that an argument is a list with a known element type and returns that type. Callers read
// children[0] without a check of their own, which is why an empty children vector is refused here.
// The dereference at the end relies on fail not returning, since v.type may be null.
const mil::ValueType& listType(OpBuilder& b, const ValueRef& v, const char* what) {
    if (!v.type || v.type->kind != mil::ValueType::Kind::list || v.type->children.empty())
        b.fail(std::string("argument '") + what + "' must be a list");
    return *v.type;
}

std::int64_t lengthOf(const Tensor& l) { return l.rank() == 0 ? 0 : l.shape[0]; }

// Drops the leading length dimension: a list held as [5, 2, 3] has elements of shape [2, 3].
Shape elementShape(const Tensor& l) {
    Shape s;
    for (int i = 1; i < l.rank(); ++i) s.push(l.shape[i]);
    return s;
}

// Goes by the element count, not by a flag, so a list of length 0 counts as unshaped even if its
// other dimensions are known, and its next write sets the element shape. A list made as [4, 0] is
// unshaped too, yet lengthOf still reports 4.
bool unshaped(const Tensor& l) { return l.count() == 0; }

// Any rank is accepted as long as the tensor holds exactly one value.
std::int64_t indexOf(ExecContext& ctx, const Tensor& t) {
    if (t.count() != 1) ctx.fail("a list index must be a single integer");
    return t.intAt(0);
}

// Writes `values` (count n of element shape `es`) at `indices` into a copy of
// list `l`, growing it when the list is dynamic.
void writeElements(ExecContext& ctx, const Tensor& l, const std::vector<std::int64_t>& indices, const Tensor& values,
                   const Shape& es, bool dynamic, DType elem) {
    const std::int64_t len = lengthOf(l);
    std::int64_t newLen = len;
    // All indices are checked, and the final length found, before the output is requested. With
    // length 3 and index 5 on a dynamic list, newLen becomes 6 and elements 3 and 4 stay zero.
    // With no indices the length is unchanged.
    for (auto i : indices) {
        if (i < 0) ctx.fail("list index " + std::to_string(i) + " is negative");
        if (i >= len && !dynamic) ctx.fail("list index " + std::to_string(i) + " is past the end of a fixed-length list");
        if (i >= kMaxListLength) ctx.fail("list too long");
        newLen = std::max(newLen, i + 1);
    }
    // An unshaped list adopts the shape of the incoming element but keeps its length: writing a
    // [4] element at index 0 of a [2, 0] list gives [2, 4], with element 1 all zeros. Once shaped,
    // a list takes only elements of exactly that shape.
    Shape keep = unshaped(l) ? es : elementShape(l);
    if (!unshaped(l) && keep != es) ctx.fail("element of shape " + es.text() + " does not fit a list of " + keep.text());
    Shape s;
    s.push(newLen);
    for (int i = 0; i < es.rank; ++i) s.push(es[i]);
    const std::int64_t per = es.count();
    if (per < 0 || s.count() < 0) ctx.fail("list too large");
    // Copy the old contents first: `l` may share storage with nothing we overwrite.
    std::vector<std::int32_t> old;
    // Elements are moved as 32-bit words whatever their dtype, because the two storages make_list
    // allows, f32 and i32, are both 4 bytes wide.
    if (!unshaped(l)) old.assign(static_cast<const std::int32_t*>(l.data), static_cast<const std::int32_t*>(l.data) + l.count());
    Tensor& out = ctx.out(0, s);
    out.dtype = elem;
    auto* dst = static_cast<std::int32_t*>(out.data);
    const std::int64_t total = s.count();
    // Zero bits are 0 as an integer and 0.0 as a float, so one fill serves both storages and gives
    // unwritten elements their value.
    std::fill(dst, dst + total, 0);
    // Only the outermost dimension can grow, so the old contents are a prefix of the new layout
    // and need no rearranging.
    if (!old.empty()) std::memcpy(dst, old.data(), old.size() * 4);
    const auto* src = static_cast<const std::int32_t*>(values.data);
    // Element k of `values` starts at word k * per and lands at word indices[k] * per; with per =
    // 2, index 5 starts at word 10. Copies go in order, so for a repeated index the last value
    // wins.
    for (std::size_t k = 0; k < indices.size(); ++k)
        std::memcpy(dst + indices[k] * per, src + static_cast<std::int64_t>(k) * per, static_cast<std::size_t>(per) * 4);
}

std::unique_ptr<Kernel> prepareMakeList(OpBuilder& b) {
    b.expectOutputs(1);
    const auto& t = b.outputType(0);
    if (t.kind != mil::ValueType::Kind::list) b.fail("make_list returns a list");
    const std::int64_t init = b.constInt("init_length", 1);
    if (init < 0 || init > kMaxListLength) b.fail("invalid init_length");
    std::string dtype = b.constString("dtype", std::string("fp32"));
    const auto dt = mil::dtypeFromToken(dtype);
    // The test is on storage rather than on the token, since the code that copies elements depends
    // only on their width.
    if (!dt || (storageOf(*dt) != Storage::f32 && storageOf(*dt) != Storage::i32)) b.fail("unsupported list dtype '" + dtype + "'");
    Shape es;
    bool known = b.has("elem_shape");
    if (known) {
        for (const auto& v : b.tuple("elem_shape")) {
            if (!v.constant || v.constant->storage() == Storage::str) {
                known = false;  // a symbolic size: the first write decides
                break;
            }
            // One entry of the tuple may hold several sizes, and each is appended in order, so an
            // entry [2, 3] adds two dimensions.
            for (std::int64_t k = 0; k < v.constant->count(); ++k) {
                const std::int64_t d = v.constant->intAt(k);
                if (d < 0) b.fail("invalid element shape");
                es.push(d);
            }
        }
    }
    Shape s;
    s.push(init);
    if (known) {
        for (int i = 0; i < es.rank; ++i) s.push(es[i]);
    } else {
        // The 0 marks the element shape as unknown while the first dimension still records the
        // length. Sizes gathered in `es` before a symbolic one was met are ignored.
        s.push(0);
    }
    if (s.count() < 0) b.fail("list too large");
    const DType elem = *dt;
    return makeKernel([s, elem](ExecContext& ctx) {
        Tensor& out = ctx.out(0, s);
        out.dtype = elem;
        if (out.count() > 0) std::memset(out.data, 0, static_cast<std::size_t>(out.count()) * 4);
    });
}

std::unique_ptr<Kernel> prepareListLength(OpBuilder& b) {
    const ValueRef l = b.input("ls");
    listType(b, l, "ls");
    b.expectOutputs(1);
    b.expectOutputStorage(0, {Storage::i32});
    return makeKernel([ls = l.slot](ExecContext& ctx) {
        Tensor& out = ctx.out(0, Shape{});
        // make_list and the writes keep lengths within kMaxListLength, so the narrowing to 32 bits
        // loses nothing.
        out.i()[0] = static_cast<std::int32_t>(lengthOf(ctx.in(ls)));
    });
}

std::unique_ptr<Kernel> prepareListWrite(OpBuilder& b) {
    const ValueRef l = b.input("ls");
    const ValueRef index = b.input("index");
    const ValueRef value = b.input("value");
    const auto& lt = listType(b, l, "ls");
    b.expectOutputs(1);
    b.expectStorage(index, "index", {Storage::i32});
    const DType elem = lt.children[0].dtype;
    b.expectStorage(value, "value", {storageOf(elem)});
    // A negative length in the list's type means it may grow; otherwise writeElements refuses an
    // index past the end.
    const bool dynamic = lt.listLength < 0;
    return makeKernel([ls = l.slot, is = index.slot, vs = value.slot, elem, dynamic](ExecContext& ctx) {
        const Tensor& v = ctx.in(vs);
        // The whole value is one element, so its full shape serves as the element shape, unlike in
        // list_scatter.
        writeElements(ctx, ctx.in(ls), {indexOf(ctx, ctx.in(is))}, v, v.shape, dynamic, elem);
    });
}

std::unique_ptr<Kernel> prepareListRead(OpBuilder& b) {
    const ValueRef l = b.input("ls");
    const ValueRef index = b.input("index");
    const auto& lt = listType(b, l, "ls");
    b.expectOutputs(1);
    b.expectStorage(index, "index", {Storage::i32});
    if (b.outputStorage(0) != storageOf(lt.children[0].dtype)) b.fail("the result type must match the list's elements");
    return makeKernel([ls = l.slot, is = index.slot](ExecContext& ctx) {
        const Tensor& list = ctx.in(ls);
        const std::int64_t i = indexOf(ctx, ctx.in(is));
        // The range is tested before the shape, so on a [2, 0] list index 2 is reported as out of
        // range and index 1 as never written.
        if (i < 0 || i >= lengthOf(list)) ctx.fail("list index " + std::to_string(i) + " is out of range");
        if (unshaped(list)) ctx.fail("list element " + std::to_string(i) + " was never written");
        const Shape es = elementShape(list);
        const std::int64_t per = es.count();
        Tensor& out = ctx.out(0, es);
        std::memcpy(out.data, static_cast<const std::int32_t*>(list.data) + i * per, static_cast<std::size_t>(per) * 4);
    });
}

std::unique_ptr<Kernel> prepareListGather(OpBuilder& b) {
    const ValueRef l = b.input("ls");
    const ValueRef indices = b.input("indices");
    const auto& lt = listType(b, l, "ls");
    b.expectOutputs(1);
    b.expectStorage(indices, "indices", {Storage::i32});
    if (b.outputStorage(0) != storageOf(lt.children[0].dtype)) b.fail("the result type must match the list's elements");
    return makeKernel([ls = l.slot, is = indices.slot](ExecContext& ctx) {
        const Tensor& list = ctx.in(ls);
        const Tensor& idx = ctx.in(is);
        // Indices are flattened: an index tensor of shape [2, 3] gives a result with a leading
        // dimension of 6. Repeats are allowed, so [2, 0, 2] copies element 2 twice.
        const std::int64_t n = idx.count();
        // Gathering nothing from an unshaped list is allowed and gives an empty result.
        if (unshaped(list) && n > 0) ctx.fail("the list holds no elements yet");
        const Shape es = elementShape(list);
        Shape s;
        s.push(n);
        for (int i = 0; i < es.rank; ++i) s.push(es[i]);
        Tensor& out = ctx.out(0, s);
        const std::int64_t per = es.count();
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t i = idx.intAt(k);
            if (i < 0 || i >= lengthOf(list)) ctx.fail("list index " + std::to_string(i) + " is out of range");
            std::memcpy(static_cast<std::int32_t*>(out.data) + k * per, static_cast<const std::int32_t*>(list.data) + i * per,
                        static_cast<std::size_t>(per) * 4);
        }
    });
}

std::unique_ptr<Kernel> prepareListScatter(OpBuilder& b) {
    const ValueRef l = b.input("ls");
    const ValueRef indices = b.input("indices");
    const ValueRef value = b.input("value");
    const auto& lt = listType(b, l, "ls");
    b.expectOutputs(1);
    b.expectStorage(indices, "indices", {Storage::i32});
    const DType elem = lt.children[0].dtype;
    b.expectStorage(value, "value", {storageOf(elem)});
    const bool dynamic = lt.listLength < 0;
    return makeKernel([ls = l.slot, is = indices.slot, vs = value.slot, elem, dynamic](ExecContext& ctx) {
        const Tensor& idx = ctx.in(is);
        const Tensor& v = ctx.in(vs);
        const std::int64_t n = idx.count();
        // The rank is tested first because a scalar has no shape[0] to compare. The first
        // dimension counts the elements and the rest form the element shape, so 3 indices with a
        // [3, 4] value write three [4] elements.
        if (v.rank() < 1 || v.shape[0] != n) ctx.fail("value must hold one element per index");
        Shape es;
        for (int i = 1; i < v.rank(); ++i) es.push(v.shape[i]);
        std::vector<std::int64_t> at;
        for (std::int64_t k = 0; k < n; ++k) at.push_back(idx.intAt(k));
        writeElements(ctx, ctx.in(ls), at, v, es, dynamic, elem);
    });
}

}  // namespace

// The functions above have internal linkage, so the registry is how they are reached from outside.
// Each prepare function checks types and constants, then returns a kernel that captures slots and
// settings by value; indices and shapes are checked on each run.
void registerListOps(OpRegistry& r) {
    r.add("make_list", 15, &prepareMakeList);
    r.add("list_length", 15, &prepareListLength);
    r.add("list_write", 15, &prepareListWrite);
    r.add("list_read", 15, &prepareListRead);
    r.add("list_gather", 15, &prepareListGather);
    r.add("list_scatter", 15, &prepareListScatter);
}

}  // namespace ml::ops
