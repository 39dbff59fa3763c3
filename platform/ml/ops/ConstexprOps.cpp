// Weight decompression: the constexpr_* ops of iOS16-iOS18 (affine
// dequantisation, palettisation, sparsity masks, cast, blockwise shift-scale
// and their sparse/lookup combinations). Their inputs are constants, so they
// are resolved once at load. Affine and blockwise dequantisation of 8- and
// sub-byte integers, scalar and vector palettes and sparse weights (a mask
// over stored values, alone or with a palette or a shift-scale) keep the
// weight in its stored form (StoredWeight: the packed data in place plus the
// scale/zero or table grid and the mask), which the product kernels expand on
// the fly; every other form is folded into a dense result. Inputs are read in their stored form too, so int8 data
// never passes through an int32 copy. Every size is checked against the data
// actually present.
#include <cstring>

#include "platform/ml/ops/StoredWeight.hpp"

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// Row-major walk over a shape that keeps the coordinates.
struct Odometer {
    // Held by reference, so the Shape passed in must outlive the walk; the kernels below pass a
    // tensor's shape or a local that lives as long.
    const Shape& shape;
    std::array<std::int64_t, kMaxRank> c{};
    explicit Odometer(const Shape& s) : shape(s) {}
    // Steps the last dim first and carries to the left. For shape [2, 3], (0, 2) becomes (0, 3),
    // wraps the last dim to 0 and carries to (1, 0). After the last position all coordinates are 0
    // again, so the caller must count the steps itself.
    void next() {
        for (int d = shape.rank - 1; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            if (++c[du] < shape[d]) return;
            c[du] = 0;
        }
    }
};

// Row-major offset by Horner's rule: for shape [2, 3, 4], coordinates (1, 2, 3) give ((1 * 3) + 2)
// * 4 + 3 = 23. Coordinates are not range-checked, and rank 0 gives 0.
std::int64_t linearOf(const std::array<std::int64_t, kMaxRank>& c, const Shape& s) {
    std::int64_t k = 0;
    for (int d = 0; d < s.rank; ++d) k = k * s[d] + c[static_cast<std::size_t>(d)];
    return k;
}

// A shape given as a constant vector (the iOS16 ops' "shape").
Shape shapeParam(ExecContext& ctx, const Tensor& t) {
    // A scalar passes this check too and gives a shape of rank 1, since its count is 1.
    if (t.rank() > 1) ctx.fail("'shape' must be a vector");
    Shape s;
    // Checked before the loop, so that s never receives more than kMaxRank dims.
    if (t.count() > kMaxRank) ctx.fail("rank exceeds " + std::to_string(kMaxRank));
    for (std::int64_t k = 0; k < t.count(); ++k) {
        const std::int64_t d = t.intAt(k);
        if (d < 0) ctx.fail("negative dimension in 'shape'");
        s.push(d);
    }
    // A negative count is how a product of dims that is too large shows up. The kernels size their
    // buffers from this count, so it has to stop here.
    if (s.count() < 0) ctx.fail("'shape' is too large");
    return s;
}

// Both storages use 4 bytes per element, so when src has plain memory one 32-bit copy serves
// floats and integers alike. That holds only if src and dst have the same storage, which the
// prepare functions check through outputStorage. A source kept only in stored form is decoded
// element by element instead.
void copyElement(const Tensor& src, std::int64_t from, Tensor& dst, std::int64_t to) {
    if (src.data) static_cast<std::int32_t*>(dst.data)[to] = static_cast<const std::int32_t*>(src.data)[from];
    else if (dst.storage() == Storage::f32) dst.f()[to] = static_cast<float>(src.at(from));
    else dst.i()[to] = static_cast<std::int32_t>(src.intAt(from));
}

// The raw stored view of an integer constant (no map yet), or null.
const StoredWeight* rawIntegers(const Tensor* t) {
    // Data that already carries a map is refused, because a caller that set its own map on it
    // would lose the first one. The pointer still belongs to the tensor; callers go through copyOf
    // before changing anything.
    if (!t || !t->stored || t->stored->map != StoredWeight::Map::none || !t->stored->plain()) return nullptr;
    return t->stored->integerStorage() ? t->stored : nullptr;
}

// Copies the description, not the packed bytes: the copy's data pointer names the same memory.
// Callers can then set a map, grid or mask without changing the source constant.
std::shared_ptr<StoredWeight> copyOf(const StoredWeight& w) { return std::make_shared<StoredWeight>(w); }

// Bits per index of an iOS16 lookup table of n entries; 0 when n is not allowed.
int lutBits(std::int64_t n) {
    // The result is the base-2 logarithm of n for the listed sizes. Eight entries give 0 as well,
    // so 3-bit tables are refused: the prepare step then leaves the work to the kernel, and the
    // kernel fails with a message.
    switch (n) {
        case 2: return 1;
        case 4: return 2;
        case 16: return 4;
        case 64: return 6;
        case 256: return 8;
        default: return 0;
    }
}

// Bits are numbered from the least significant end of each byte: bit 10 is bit 2 of byte 1. The
// final mask drops whatever the shift brings in from a signed byte.
std::int64_t bitAt(const Tensor& bytes, std::int64_t bit) {
    const std::int64_t v = bytes.intAt(bit / 8);
    return (v >> (bit % 8)) & 1;
}

// ---- constexpr_affine_dequantize ---------------------------------------------------

// Keeps int8/uint8 data as stored with a per-tensor or per-channel (axis 0
// or 1) scale and zero point; null when the layout has no such form.
std::shared_ptr<OwnedTensor> storedAffine(const Tensor& data, const Tensor& z, const Tensor& sc, std::int64_t axis) {
    // A null result is not an error: the caller goes on with its kernel, which reports bad input
    // itself. Sub-byte codes are turned down here, which leaves one byte per element.
    const StoredWeight* raw = rawIntegers(&data);
    if (!raw || raw->codec == StoredWeight::Codec::bits) return nullptr;
    std::int64_t channels = 1;
    Shape groups;
    for (int d = 0; d < data.rank(); ++d) groups.push(1);
    // Until here every dim has one group, meaning one scale for the whole tensor. The axis matters
    // only once the scale or the zero point has several values; shape [64, 32] with axis 0 then
    // gives groups [64, 1].
    if (z.count() > 1 || sc.count() > 1) {
        const auto ax = normalizeAxis(axis, data.rank());
        if (!ax) return nullptr;
        channels = data.shape[*ax];
        groups[*ax] = channels;
    }
    // Either one may stay scalar while the other has a value per channel; the loop below repeats
    // the scalar for every channel, so the stored arrays end up with equal length.
    if ((z.count() != 1 && z.count() != channels) || (sc.count() != 1 && sc.count() != channels)) return nullptr;
    auto w = copyOf(*raw);
    if (!w->setGrid(data.shape, groups)) return nullptr;
    w->map = StoredWeight::Map::affine;
    w->scale.resize(static_cast<std::size_t>(channels));
    w->zero.resize(static_cast<std::size_t>(channels));
    bool anyZero = false;
    for (std::int64_t c = 0; c < channels; ++c) {
        w->scale[static_cast<std::size_t>(c)] = static_cast<float>(sc.at(sc.count() > 1 ? c : 0));
        const float o = static_cast<float>(z.at(z.count() > 1 ? c : 0));
        w->zero[static_cast<std::size_t>(c)] = o;
        anyZero = anyZero || o != 0.0f;
    }
    // An empty zero array means no offset, the same form storedBlockwise leaves when no offset is
    // given.
    if (!anyZero) w->zero.clear();
    return OwnedTensor::ofStored(DType::fp32, data.shape, std::move(w));
}

std::unique_ptr<Kernel> prepareAffineDequantize(OpBuilder& b) {
    const ValueRef q = b.storedInput("quantized_data");
    const ValueRef zp = b.storedInput("zero_point");
    const ValueRef scale = b.storedInput("scale");
    if (!q || !zp || !scale) b.fail("constexpr_affine_dequantize needs quantized_data, zero_point and scale");
    b.expectOutputs(1);
    b.expectStorage(q, "quantized_data", {Storage::i32});
    b.expectStorage(zp, "zero_point", {Storage::i32, Storage::f32});
    b.expectStorage(scale, "scale", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const std::int64_t axis = b.constInt("axis", 0);
    if (q.constant && zp.constant && scale.constant)
        if (auto t = storedAffine(*q.constant, *zp.constant, *scale.constant, axis)) b.provideConstant(0, std::move(t));
    // The kernel is returned whether or not a stored constant was provided. It covers inputs that
    // are not constants and layouts that storedAffine refuses. It captures slots rather than
    // tensors, since the tensors are looked up on each run.
    return makeKernel([qs = q.slot, zs = zp.slot, ss = scale.slot, axis](ExecContext& ctx) {
        const Tensor& data = ctx.in(qs);
        const Tensor& z = ctx.in(zs);
        const Tensor& sc = ctx.in(ss);
        std::int64_t channels = 1, inner = 1;
        // Splits the data into runs that share one channel. Shape [2, 3, 4] with axis 1 has
        // channels = 3 and inner = 4, which leaves outer = 24 / 12 = 2 and so six runs of four
        // elements.
        if (z.count() > 1 || sc.count() > 1) {
            const auto ax = normalizeAxis(axis, data.rank());
            if (!ax) ctx.fail("axis out of range");
            channels = data.shape[*ax];
            for (int d = *ax + 1; d < data.rank(); ++d) inner *= data.shape[d];
        }
        if ((z.count() != 1 && z.count() != channels) || (sc.count() != 1 && sc.count() != channels))
            ctx.fail("scale and zero_point must be scalars or have one value per channel of the axis");
        Tensor& out = ctx.out(0, data.shape);
        const std::int64_t n = data.count();
        // Must come before the division below, where an empty dim would make channels or inner 0.
        if (n == 0) return;
        if (channels == 1) inner = n;  // one scale for everything
        const std::int64_t outer = n / (channels * inner);
        const bool zv = z.count() > 1, sv = sc.count() > 1;
        // Each run writes its own stretch of the output, so runs can be handled in any order or at
        // the same time.
        parallelRange(outer * channels, inner, [&](std::int64_t b0, std::int64_t b1) {
            for (std::int64_t blk = b0; blk < b1; ++blk) {
                // Runs cycle through the channels: with 3 channels, run 4 is channel 1 of the
                // second outer step and, with inner = 4, starts at element 16.
                const std::int64_t c = blk % channels;
                const float s = static_cast<float>(sc.at(sv ? c : 0));
                const float o = static_cast<float>(z.at(zv ? c : 0));
                float* y = out.f() + blk * inner;
                // The zero point is subtracted before scaling: scale 0.5, zero point 10 and stored
                // value 14 give 0.5 * (14 - 10) = 2.
                for (std::int64_t j = 0; j < inner; ++j) y[j] = s * (static_cast<float>(data.at(blk * inner + j)) - o);
            }
        });
    });
}

// ---- constexpr_cast --------------------------------------------------------------------

std::unique_ptr<Kernel> prepareConstexprCast(OpBuilder& b) {
    const ValueRef src = b.storedInput("source_val");
    if (!src) b.fail("missing argument 'source_val'");
    b.expectOutputs(1);
    b.expectStorage(src, "source_val", {Storage::f32});
    const std::string to = b.constString("output_dtype");
    if (to != "fp32" && to != "fp16") b.fail("output_dtype must be \"fp32\"");
    b.expectOutputStorage(0, {Storage::f32});
    // fp16 values are exact in float32: the stored fp16 form serves both.
    if (src.constant && src.constant->stored && !src.constant->data)
        b.provideConstant(0, OwnedTensor::ofStored(DType::fp32, src.constant->shape, copyOf(*src.constant->stored)));
    // fp16 values are held as float already; the copy only changes the declared type.
    return makeKernel([ss = src.slot](ExecContext& ctx) {
        const Tensor& s = ctx.in(ss);
        Tensor& out = ctx.out(0, s.shape);
        // A source with no plain memory is decoded straight into the output, without a temporary.
        // An empty source copies nothing but still gets its output shape.
        if (s.count() > 0 && s.data) std::memcpy(out.data, s.data, static_cast<std::size_t>(s.count()) * 4);
        else if (s.count() > 0) s.stored->decodeRange(0, s.count(), out.f());
    });
}

// ---- constexpr_lut_to_dense, iOS16 (packed byte indices, flat table) ----------------

// A palette over packed indices: the table copied, the layout left to the caller.
std::shared_ptr<StoredWeight> paletteOf(const StoredWeight* raw, int bits, const Tensor& table, std::int64_t palette) {
    // A null raw is expected here, because callers pass the result of rawIntegers on unchecked.
    // Integer tables are refused too, as the copied table is held in floats; the kernels handle
    // those.
    if (!raw || table.storage() != Storage::f32) return nullptr;
    // The table must be full: with 2^bits entries, no unsigned index of that width can point past
    // the end, so expanding needs no check per index.
    if (palette != (std::int64_t{1} << bits)) return nullptr;
    const bool byteIndices = raw->codec == StoredWeight::Codec::u8;
    // Only unsigned codes will do, since a signed one could turn into a negative table position.
    if (!byteIndices && (raw->codec != StoredWeight::Codec::bits || raw->isSigned)) return nullptr;
    auto w = copyOf(*raw);
    // Nothing is repacked here. Bytes that hold packed codes are relabelled: a uint8 vector with a
    // 16-entry table becomes a run of 4-bit codes over the same memory, two to a byte.
    w->codec = bits == 8 ? StoredWeight::Codec::u8 : StoredWeight::Codec::bits;
    w->bits = bits;
    w->isSigned = false;
    w->map = StoredWeight::Map::lut;
    w->palette = palette;
    // All groups are copied in the table's flat order, so two groups of 16 scalar entries give 32
    // floats.
    w->lut.resize(static_cast<std::size_t>(table.count()));
    for (std::int64_t k = 0; k < table.count(); ++k) w->lut[static_cast<std::size_t>(k)] = static_cast<float>(table.at(k));
    return w;
}

// Float palettes keep their packed indices; one table for the whole tensor
// (groups == null) or one per group of the [rows, cols] grid over the
// indices. Vector palettes (vector > 1) widen dim `axis` of the result.
std::shared_ptr<OwnedTensor> storedPalette(const StoredWeight* raw, const Shape& indices, int bits, const Tensor& table,
                                           const Shape* groups, std::int64_t palette, std::int64_t vector = 1, int axis = 0) {
    // With groups, the indices have one element per position, so a uint8 tensor spends a whole
    // byte on each. paletteOf would read such bytes as packed codes when bits is not 8, so this
    // case goes to the kernel. Without groups the bytes really are packed.
    if (raw && raw->codec == StoredWeight::Codec::u8 && bits != 8 && groups) return nullptr;
    auto w = paletteOf(raw, bits, table, palette);
    if (!w) return nullptr;
    Shape dense = indices;
    if (vector > 1) {
        // Each index stands for `vector` output elements along the axis: indices [8, 4] with
        // vector 4 on axis 0 describe a dense weight of [32, 4].
        dense[axis] *= vector;
        if (dense.count() < 0) return nullptr;
        w->setVector(dense, axis, vector);
    } else {
        // The matrix view takes dim 0 as rows and folds the rest into columns: [8, 3, 3, 3] is 8
        // by 27. A scalar is one row, and zero rows give zero columns instead of a division by
        // zero.
        w->rows = dense.rank == 0 ? 1 : dense[0];
        w->cols = w->rows == 0 ? 0 : dense.count() / w->rows;
        w->indexCols = w->cols;
    }
    // The grid lies over the index shape, not the widened dense shape, because a table is chosen
    // per index. An empty Shape stands for a single table.
    if (!w->setGrid(indices, groups ? *groups : Shape{})) return nullptr;
    return OwnedTensor::ofStored(DType::fp32, dense, std::move(w));
}

// A constant shape vector; false when it is not one.
bool constShape(const Tensor& sh, Shape& dense) {
    // Makes the same checks as shapeParam but answers false instead of failing, so that the kernel
    // is the one to report a bad shape. `dense` must come in empty, and after a false it may be
    // partly filled and must not be used.
    if (sh.rank() > 1 || sh.count() > kMaxRank) return false;
    for (std::int64_t k = 0; k < sh.count(); ++k) {
        if (sh.intAt(k) < 0) return false;
        dense.push(sh.intAt(k));
    }
    return dense.count() >= 0;
}

// ---- sparse weights ----------------------------------------------------------------

// The packed mask bits of a constant (uint8 bytes or a uint1 tensor), or null.
const StoredWeight* maskOf(const Tensor* t) {
    // Accepting uint8 here means bytes holding eight mask bits each. The iOS18 ops have one mask
    // element per position, so their callers check for uint1 before they get this far.
    const StoredWeight* m = rawIntegers(t);
    if (!m) return nullptr;
    const bool bytes = m->codec == StoredWeight::Codec::u8, bitTensor = m->codec == StoredWeight::Codec::bits && m->bits == 1;
    return bytes || bitTensor ? m : nullptr;
}

// A vector of values in its stored form: fp16 and integers as stored,
// float32 packed once into memory of its own; null for other forms.
std::shared_ptr<StoredWeight> storedValues(const Tensor& v) {
    if (v.rank() != 1) return nullptr;
    if (v.stored) {
        const StoredWeight& s = *v.stored;
        // Several scale groups would be tied to positions in the value vector, which mean nothing
        // once the values are spread over a dense shape. A single scale and zero point apply to
        // every value, so they survive the move.
        if (!s.plain() || s.rowGroups * s.colGroups != 1 || s.map == StoredWeight::Map::lut) return nullptr;
        return copyOf(s);
    }
    if (!v.data || v.storage() != Storage::f32) return nullptr;
    auto w = std::make_shared<StoredWeight>();
    const auto n = static_cast<std::size_t>(v.count());
    // At least one element's worth is allocated, so an empty vector still has a real pointer.
    auto copy = allocateAligned(std::max<std::size_t>(n, 1) * 4, false);
    std::memcpy(copy.get(), v.data, n * 4);
    w->codec = StoredWeight::Codec::f32;
    w->bits = 32;
    // The raw pointer has to be taken before `copy` is moved on the next line; afterwards
    // copy.get() would be null.
    w->data = copy.get();
    w->keepAlive = std::move(copy);
    w->rows = v.count();
    w->cols = 1;
    return w;
}

// Lays a weight of `values` (already holding its codec and map) over the
// set positions of mask m for the shape `dense`; `list` keeps it the list of
// values itself. The grid, when set, lies over the dense positions.
bool spreadOverMask(StoredWeight& w, const StoredWeight& m, const Shape& dense, std::int64_t values, bool list) {
    // Changes w as it goes, so after a false the caller must drop it. With dense [4, 8] and 10 set
    // bits, the list form has 10 rows and 1 column, the dense form 4 rows and 8 columns; indexCols
    // is 8 in both.
    const std::int64_t n = dense.count();
    if (n < 0) return false;
    const std::int64_t rows = dense.rank == 0 ? 1 : dense[0];
    w.indexCols = rows == 0 ? 0 : n / rows;
    w.valueCount = values;
    w.valueList = list;
    w.rows = list ? values : rows;
    w.cols = list ? 1 : w.indexCols;
    // The weight points into the mask's own bytes instead of copying them, so it must share
    // ownership of that memory.
    w.maskKeepAlive = m.keepAlive;
    // Both the byte count and the number of positions are passed on, and a false from setMask
    // makes the whole stored form fall away.
    return w.setMask(static_cast<const std::uint8_t*>(m.data), m.dataBytes(), n);
}

// The dense weight of a mask and its values: values as stored, or the value
// list of an iOS18 sparse op (already over this mask).
std::shared_ptr<OwnedTensor> storedSparse(const Tensor& values, const Tensor& maskTensor, const Shape& dense) {
    const StoredWeight* m = maskOf(&maskTensor);
    if (!m) return nullptr;
    std::shared_ptr<StoredWeight> w;
    // A value list comes from one of the iOS18 sparse ops below, which already tied it to a mask
    // and laid its palette or scale grid over the dense positions.
    if (values.stored && values.stored->valueList) {
        const StoredWeight& list = *values.stored;
        // The mask is compared by address, not by content. This works because those ops provide
        // their mask output through copyOf, which keeps the data pointer. An equal mask at another
        // address is refused and goes to the kernel.
        if (list.mask != m->data || list.positions != dense.count() || values.rank() != 1) return nullptr;
        w = copyOf(list);
        const std::int64_t rows = dense.rank == 0 ? 1 : dense[0];
        // Equal position counts are not enough: [4, 8] and [8, 4] both have 32 positions, but rows
        // of 8 and 4. The list's grid was laid out for one row length only.
        if (w->indexCols != (rows == 0 ? 0 : dense.count() / rows)) return nullptr;
        // Turning the list into the dense weight needs no new data: the flag is cleared and rows
        // and cols go from values by 1 to the dense matrix. Mask, codes and grid stay as they
        // were.
        w->valueList = false;
        w->rows = rows;
        w->cols = w->indexCols;
        return OwnedTensor::ofStored(DType::fp32, dense, std::move(w));
    }
    w = storedValues(values);
    // An empty group shape gives one group over the dense positions, which matches the single
    // scale at most that storedValues lets through.
    if (!w || !w->setGrid(dense, Shape{})) return nullptr;
    if (!spreadOverMask(*w, *m, dense, values.count(), false)) return nullptr;
    return OwnedTensor::ofStored(DType::fp32, dense, std::move(w));
}

std::unique_ptr<Kernel> prepareLutToDense16(OpBuilder& b) {
    const ValueRef indices = b.storedInput("indices");
    const ValueRef lut = b.storedInput("lut");
    const ValueRef shape = b.input("shape");
    if (!indices || !lut) b.fail("constexpr_lut_to_dense needs indices and lut");
    b.expectOutputs(1);
    b.expectStorage(indices, "indices", {Storage::i32});
    b.expectStorage(lut, "lut", {Storage::f32, Storage::i32});
    // copyElement relies on this: it moves table entries as raw 32-bit words when the table has
    // plain memory.
    if (b.outputStorage(0) != lut.storage()) b.fail("the result type must match the table");
    if (indices.constant && lut.constant && shape.constant && indices.constant->rank() <= 1) {
        Shape dense;
        const bool ok = constShape(*shape.constant, dense);
        const int bits = lutBits(lut.constant->count());
        const std::int64_t n = dense.count();
        // The bytes must cover the indices exactly, rounded up: 10 indices of 6 bits are 60 bits,
        // so 8 bytes. The earlier tests matter too, since after a failed constShape neither dense
        // nor n may be used.
        if (ok && bits > 0 && n >= 0 && indices.constant->count() == (n * bits + 7) / 8)
            if (auto t = storedPalette(rawIntegers(indices.constant), dense, bits, *lut.constant, nullptr, lut.constant->count()))
                b.provideConstant(0, std::move(t));
    }
    return makeKernel([is = indices.slot, ls = lut.slot, ss = shape.slot](ExecContext& ctx) {
        const Tensor& idx = ctx.in(is);
        const Tensor& table = ctx.in(ls);
        const Shape s = shapeParam(ctx, ctx.in(ss));
        const int bits = lutBits(table.count());
        if (bits == 0) ctx.fail("a lookup table must have 2, 4, 16, 64 or 256 entries");
        const std::int64_t n = s.count();
        if (idx.count() * 8 < n * bits || idx.count() != (n * bits + 7) / 8)
            ctx.fail("indices hold " + std::to_string(idx.count()) + " bytes, " + s.text() + " needs " +
                     std::to_string((n * bits + 7) / 8));
        Tensor& out = ctx.out(0, s);
        for (std::int64_t k = 0; k < n; ++k) {
            std::int64_t v = 0;
            // Puts the index together from its lowest bit up, and it may cross a byte: with 6
            // bits, index 1 takes bits 6 to 11, the top two of byte 0 and the low four of byte 1.
            // The value stays below 2^bits, the table's size, so no range check follows.
            for (int j = 0; j < bits; ++j) v |= bitAt(idx, k * bits + j) << j;
            copyElement(table, v, out, k);
        }
    });
}

// ---- constexpr_sparse_to_dense, iOS16 (packed byte mask) ----------------------------

std::unique_ptr<Kernel> prepareSparseToDense16(OpBuilder& b) {
    const ValueRef values = b.storedInput("nonzero_data");
    const ValueRef mask = b.storedInput("mask");
    if (!values || !mask) b.fail("constexpr_sparse_to_dense needs nonzero_data and mask");
    const ValueRef shape = b.input("shape");
    b.expectOutputs(1);
    b.expectStorage(values, "nonzero_data", {Storage::f32, Storage::i32});
    b.expectStorage(mask, "mask", {Storage::i32});
    if (b.outputStorage(0) != values.storage()) b.fail("the result type must match nonzero_data");
    if (values.constant && mask.constant && shape.constant && mask.constant->rank() <= 1) {
        Shape dense;
        // The order counts: dense.count() is meaningful only once constShape has returned true.
        // Ten elements need (10 + 7) / 8 = 2 mask bytes.
        if (constShape(*shape.constant, dense) && mask.constant->count() == (dense.count() + 7) / 8)
            if (auto t = storedSparse(*values.constant, *mask.constant, dense)) b.provideConstant(0, std::move(t));
    }
    return makeKernel([vs = values.slot, ms = mask.slot, ss = shape.slot](ExecContext& ctx) {
        const Tensor& v = ctx.in(vs);
        const Tensor& m = ctx.in(ms);
        const Shape s = shapeParam(ctx, ctx.in(ss));
        const std::int64_t n = s.count();
        if (m.count() != (n + 7) / 8) ctx.fail("the mask must hold one bit per element of " + s.text());
        Tensor& out = ctx.out(0, s);
        // All-zero bytes are 0 both as int32 and as float32, so one memset serves both result
        // types. Only the set positions are written after this.
        std::memset(out.data, 0, static_cast<std::size_t>(n) * 4);
        std::int64_t next = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            // Values are stored without gaps, so `next` moves only on set bits. Mask 1, 0, 1 with
            // values a, b gives a, 0, b. Spare bits after element n in the last byte are not
            // looked at.
            if (!bitAt(m, k)) continue;
            // Tested before the copy, so a mask with too many set bits fails instead of reading
            // past the values.
            if (next >= v.count()) ctx.fail("the mask has more set bits than nonzero_data has values");
            copyElement(v, next++, out, k);
        }
        // The opposite mismatch shows only after the whole mask has been walked.
        if (next != v.count()) ctx.fail("nonzero_data has more values than the mask has set bits");
    });
}

// ---- iOS18 forms ---------------------------------------------------------------------

// Group (palette or block) of a position: per dim, coordinate / (dim / groups).
struct Blocks {
    Shape groups;                               // per dim of the dense shape
    std::array<std::int64_t, kMaxRank> size{};  // dense elements per group along each dim
    // Needs one group count per dim, each positive and dividing its dim evenly. An empty dim
    // passes with size 0, since 0 % g is 0. After a false the members are partly set and must not
    // be used.
    bool init(const Shape& dense, const Shape& g) {
        if (g.rank != dense.rank) return false;
        groups = g;
        for (int d = 0; d < dense.rank; ++d) {
            if (g[d] <= 0 || dense[d] % g[d] != 0) return false;
            size[static_cast<std::size_t>(d)] = dense[d] / g[d];
        }
        return true;
    }
    // Numbers the blocks in row-major order, which is also the flat order of the scale, offset and
    // table groups. Dense [8, 4] with groups [2, 2] has blocks of 4 by 2, so position (5, 1) lies
    // in block (1, 0), number 1 * 2 + 0 = 2.
    std::int64_t of(const std::array<std::int64_t, kMaxRank>& c) const {
        std::int64_t k = 0;
        for (int d = 0; d < groups.rank; ++d) {
            const auto du = static_cast<std::size_t>(d);
            // The test for size 0 guards the division when a dim is empty.
            k = k * groups[d] + (size[du] ? c[du] / size[du] : 0);
        }
        return k;
    }
};

// A palettised lookup: lut [g_0 .. g_{K-1}, P, V] for indices of shape `dense`.
struct Palette {
    Blocks blocks;
    std::int64_t palettes = 0, vector = 1;
    // Stays -1 for scalar palettes; `expanded` and the kernels use it only when vector is above 1.
    int vectorAxis = -1;
    void init(ExecContext& ctx, const Tensor& lut, const Shape& dense, int indexBits, std::int64_t axisArg, bool hasAxis) {
        // Has to come first: the reads of lut.shape below, up to dense.rank + 1, rely on this
        // rank.
        if (lut.rank() != dense.rank + 2) ctx.fail("lut must have the rank of the indices plus 2");
        Shape g;
        for (int d = 0; d < dense.rank; ++d) g.push(lut.shape[d]);
        if (!blocks.init(dense, g)) ctx.fail("lut groups must divide the indices' dimensions");
        palettes = lut.shape[dense.rank];
        vector = lut.shape[dense.rank + 1];
        // A width of 0 means it is not known to be 8 bits or less, and the table size is then not
        // tested. The kernels check each index against `palettes` anyway.
        if (indexBits > 0 && indexBits <= 16 && palettes != (std::int64_t{1} << indexBits))
            ctx.fail("a table of " + std::to_string(palettes) + " entries does not fit " + std::to_string(indexBits) +
                     "-bit indices");
        if (vector < 1) ctx.fail("lut has an empty vector dimension");
        if (vector > 1) {
            if (!hasAxis) ctx.fail("vector palettisation needs vector_axis");
            const auto ax = normalizeAxis(axisArg, dense.rank);
            if (!ax) ctx.fail("vector_axis out of range");
            vectorAxis = *ax;
        }
    }
    // Flat position in the table, whose last two dims are the entry and the vector element. With
    // 16 entries of 4 elements, group 2, index 3, element 1 is (2 * 16 + 3) * 4 + 1 = 141.
    std::int64_t entry(std::int64_t group, std::int64_t index, std::int64_t v) const {
        return (group * palettes + index) * vector + v;
    }
    Shape expanded(const Shape& dense) const {
        Shape s = dense;
        if (vector > 1) s[vectorAxis] *= vector;
        return s;
    }
};

// Wider index types give 0, which switches off the table-size test in Palette::init.
int indexBitsOf(const ValueRef& v) {
    const int bits = mil::bitWidth(v.dtype());
    return bits <= 8 ? bits : 0;
}

std::unique_ptr<Kernel> prepareLutToDense18(OpBuilder& b) {
    const ValueRef indices = b.storedInput("indices");
    const ValueRef lut = b.storedInput("lut");
    if (!indices || !lut) b.fail("constexpr_lut_to_dense needs indices and lut");
    b.expectOutputs(1);
    b.expectStorage(indices, "indices", {Storage::i32});
    b.expectStorage(lut, "lut", {Storage::f32, Storage::i32});
    if (b.outputStorage(0) != lut.storage()) b.fail("the result type must match the table");
    const bool hasAxis = b.has("vector_axis");
    // The 0 is only a filler when the argument is missing. hasAxis travels along with it, so that
    // vector palettes can tell a missing axis from a real axis 0.
    const std::int64_t axis = hasAxis ? b.constInt("vector_axis") : 0;
    const int bits = indexBitsOf(indices);
    if (indices.constant && lut.constant) {
        const Tensor& idx = *indices.constant;
        const Tensor& table = *lut.constant;
        // The ranks are compared before any table dim is read. Scalar indices are left to the
        // kernel.
        if (table.rank() == idx.rank() + 2 && idx.rank() > 0) {
            Shape groups;
            for (int d = 0; d < idx.rank(); ++d) groups.push(table.shape[d]);
            const std::int64_t vector = table.shape[idx.rank() + 1];
            const auto ax = normalizeAxis(axis, idx.rank());
            // `ax` is dereferenced below only when vector is above 1, and this condition has then
            // made sure it holds a value. A bad or missing axis is not reported here but by
            // Palette::init in the kernel.
            if (vector == 1 || (vector > 1 && hasAxis && ax))
                if (auto t = storedPalette(rawIntegers(&idx), idx.shape, bits, table, &groups, table.shape[idx.rank()], vector,
                                           vector > 1 ? *ax : 0))
                    b.provideConstant(0, std::move(t));
        }
    }
    return makeKernel([is = indices.slot, ls = lut.slot, hasAxis, axis, bits](ExecContext& ctx) {
        const Tensor& idx = ctx.in(is);
        const Tensor& table = ctx.in(ls);
        Palette p;
        p.init(ctx, table, idx.shape, bits, axis, hasAxis);
        const Shape outShape = p.expanded(idx.shape);
        if (outShape.count() < 0) ctx.fail("result too large");
        Tensor& out = ctx.out(0, outShape);
        // The odometer and k move together over the index shape, so od.c holds the coordinates of
        // index k throughout.
        Odometer od(idx.shape);
        const std::int64_t n = idx.count();
        for (std::int64_t k = 0; k < n; ++k, od.next()) {
            const std::int64_t i = idx.intAt(k);
            // Checked for each index, because a table may be smaller than the index type allows
            // when the width was given as 0.
            if (i < 0 || i >= p.palettes) ctx.fail("index " + std::to_string(i) + " is outside the table");
            const std::int64_t g = p.blocks.of(od.c);
            if (p.vector == 1) {
                copyElement(table, p.entry(g, i, 0), out, k);
                continue;
            }
            // A vector entry fills `vector` neighbouring positions along the axis. Index (1, 2)
            // with vector 4 on axis 0 writes rows 4 to 7 of column 2. These are not contiguous in
            // memory unless the axis is the last one, hence linearOf for each element.
            auto c = od.c;
            const auto ax = static_cast<std::size_t>(p.vectorAxis);
            for (std::int64_t v = 0; v < p.vector; ++v) {
                c[ax] = od.c[ax] * p.vector + v;
                copyElement(table, p.entry(g, i, v), out, linearOf(c, outShape));
            }
        }
    });
}

std::unique_ptr<Kernel> prepareSparseToDense18(OpBuilder& b) {
    const ValueRef values = b.storedInput("nonzero_data");
    const ValueRef mask = b.storedInput("mask");
    if (!values || !mask) b.fail("constexpr_sparse_to_dense needs nonzero_data and mask");
    b.expectOutputs(1);
    b.expectStorage(values, "nonzero_data", {Storage::f32, Storage::i32});
    b.expectStorage(mask, "mask", {Storage::i32});
    if (b.outputStorage(0) != values.storage()) b.fail("the result type must match nonzero_data");
    // Here the mask has the dense shape itself and one element per position. maskOf would also
    // take uint8 bytes and read them as eight bits each, so only uint1 may go that way.
    if (values.constant && mask.constant && mask.dtype() == DType::uint1)
        if (auto t = storedSparse(*values.constant, *mask.constant, mask.constant->shape)) b.provideConstant(0, std::move(t));
    return makeKernel([vs = values.slot, ms = mask.slot](ExecContext& ctx) {
        const Tensor& v = ctx.in(vs);
        const Tensor& m = ctx.in(ms);
        Tensor& out = ctx.out(0, m.shape);
        const std::int64_t n = m.count();
        if (n > 0) std::memset(out.data, 0, static_cast<std::size_t>(n) * 4);
        std::int64_t next = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            // Any non-zero mask element counts as set, so the kernel works for mask types other
            // than uint1 too.
            if (m.intAt(k) == 0) continue;
            if (next >= v.count()) ctx.fail("the mask has more set bits than nonzero_data has values");
            copyElement(v, next++, out, k);
        }
        if (next != v.count()) ctx.fail("nonzero_data has more values than the mask has set bits");
    });
}

// scale[block] * (x - offset[block]) for the block of dense coordinates c.
struct ShiftScale {
    Blocks blocks;
    // Both pointers are borrowed from tensors that must stay alive while apply is in use; a null
    // offset means 0.
    const Tensor* scale = nullptr;
    const Tensor* offset = nullptr;
    void init(ExecContext& ctx, const Shape& dense, const Tensor& s, const Tensor* o) {
        if (!blocks.init(dense, s.shape)) ctx.fail("scale must have the data's rank and divide its dimensions");
        // One block number indexes both tensors in apply, so their shapes must be identical.
        if (o && o->shape != s.shape) ctx.fail("offset must have the shape of scale");
        scale = &s;
        offset = o;
    }
    // Computes in double, and the kernels narrow to float once at the end. Scale 0.5, offset 8 and
    // x = 12 give 0.5 * (12 - 8) = 2.
    double apply(double x, const std::array<std::int64_t, kMaxRank>& c) const {
        const std::int64_t g = blocks.of(c);
        const double o = offset ? offset->at(g) : 0.0;
        return scale->at(g) * (x - o);
    }
};

// Integer data (8 or 4 bits) keeps its stored form with the scale/offset
// grid, when the blocks span whole dims beyond the first two.
std::shared_ptr<OwnedTensor> storedBlockwise(const Tensor& data, const Tensor& scale, const Tensor* offset) {
    const StoredWeight* raw = rawIntegers(&data);
    // Refusals here are silent, and the kernel repeats the same shape checks with messages. Float
    // data has no integer view, so it also ends up there.
    if (!raw || data.rank() < 1 || scale.rank() != data.rank()) return nullptr;
    if (offset && offset->shape != scale.shape) return nullptr;
    auto w = copyOf(*raw);
    // The scale's shape doubles as the group counts per dim. Grids that setGrid does not accept
    // are worked out by the kernel.
    if (!w->setGrid(data.shape, scale.shape)) return nullptr;
    w->map = StoredWeight::Map::affine;
    const std::int64_t n = scale.count();
    w->scale.resize(static_cast<std::size_t>(n));
    // Copied in the scale's flat order, the same block order that Blocks::of uses in the kernel.
    for (std::int64_t g = 0; g < n; ++g) w->scale[static_cast<std::size_t>(g)] = static_cast<float>(scale.at(g));
    if (offset) {
        w->zero.resize(static_cast<std::size_t>(n));
        for (std::int64_t g = 0; g < n; ++g) w->zero[static_cast<std::size_t>(g)] = static_cast<float>(offset->at(g));
    }
    return OwnedTensor::ofStored(DType::fp32, data.shape, std::move(w));
}

std::unique_ptr<Kernel> prepareBlockwiseShiftScale(OpBuilder& b) {
    const ValueRef data = b.storedInput("data");
    const ValueRef scale = b.storedInput("scale");
    const ValueRef offset = b.storedInput("offset");
    if (!data || !scale) b.fail("constexpr_blockwise_shift_scale needs data and scale");
    b.expectOutputs(1);
    b.expectStorage(data, "data", {Storage::f32, Storage::i32});
    b.expectStorage(scale, "scale", {Storage::f32});
    if (offset) b.expectStorage(offset, "offset", {Storage::f32, Storage::i32});
    b.expectOutputStorage(0, {Storage::f32});
    // A missing offset does not rule out the stored form, but an offset that is not constant does,
    // since its values are copied at this point.
    if (data.constant && scale.constant && (!offset || offset.constant))
        if (auto t = storedBlockwise(*data.constant, *scale.constant, offset ? offset.constant : nullptr))
            b.provideConstant(0, std::move(t));
    return makeKernel([ds = data.slot, ss = scale.slot, os = offset.slot](ExecContext& ctx) {
        const Tensor& d = ctx.in(ds);
        if (d.rank() < 1) ctx.fail("data must have rank 1 or more");
        // A missing offset shows up as a negative slot and is handed on as null, which apply
        // treats as 0.
        ShiftScale q;
        q.init(ctx, d.shape, ctx.in(ss), os >= 0 ? &ctx.in(os) : nullptr);
        Tensor& out = ctx.out(0, d.shape);
        Odometer od(d.shape);
        const std::int64_t n = d.count();
        for (std::int64_t k = 0; k < n; ++k, od.next()) out.f()[k] = static_cast<float>(q.apply(d.at(k), od.c));
    });
}

std::unique_ptr<Kernel> prepareLutToSparse(OpBuilder& b) {
    const ValueRef mask = b.storedInput("indices_mask");
    const ValueRef indices = b.storedInput("indices_nonzero_data");
    const ValueRef lut = b.storedInput("lut");
    if (!mask || !indices || !lut) b.fail("constexpr_lut_to_sparse needs indices_mask, indices_nonzero_data and lut");
    // The two results belong together: the mask after any vector expansion, and the values for its
    // set positions in row-major order.
    b.expectOutputs(2);
    b.expectStorage(mask, "indices_mask", {Storage::i32});
    b.expectStorage(indices, "indices_nonzero_data", {Storage::i32});
    b.expectStorage(lut, "lut", {Storage::f32, Storage::i32});
    b.expectOutputStorage(0, {Storage::i32});
    if (b.outputStorage(1) != lut.storage()) b.fail("the values' type must match the table");
    const bool hasAxis = b.has("vector_axis");
    const std::int64_t axis = hasAxis ? b.constInt("vector_axis") : 0;
    const int bits = indexBitsOf(indices);
    // Scalar palettes keep the mask and the packed indices as stored: the
    // values become a list over the mask's set positions.
    if (mask.constant && indices.constant && lut.constant && mask.dtype() == DType::uint1) {
        const Tensor& m = *mask.constant;
        const Tensor& table = *lut.constant;
        const StoredWeight* bitsOfMask = maskOf(&m);
        // Only tables with a vector dim of 1 qualify. A longer vector widens the mask itself, and
        // the stored mask bits cannot be reused for that. The rank test comes first because the
        // read of the table's last dim depends on it.
        if (bitsOfMask && m.rank() > 0 && table.rank() == m.rank() + 2 && table.shape[m.rank() + 1] == 1 &&
            indices.constant->rank() == 1) {
            Shape groups;
            for (int d = 0; d < m.rank(); ++d) groups.push(table.shape[d]);
            auto w = paletteOf(rawIntegers(indices.constant), bits, table, table.shape[m.rank()]);
            // The palette grid lies over the mask's dense positions, not over the list. Both
            // outputs are provided only after every step has succeeded, so a stored mask never
            // goes out without its matching list.
            if (w && w->setGrid(m.shape, groups) && spreadOverMask(*w, *bitsOfMask, m.shape, indices.constant->count(), true)) {
                // Shares the input mask's bytes; storedSparse later recognises the pair by this
                // very pointer.
                b.provideConstant(0, OwnedTensor::ofStored(DType::uint1, m.shape, copyOf(*bitsOfMask)));
                b.provideConstant(1, OwnedTensor::ofStored(DType::fp32, Shape{indices.constant->count()}, std::move(w)));
            }
        }
    }
    return makeKernel([ms = mask.slot, is = indices.slot, ls = lut.slot, hasAxis, axis, bits](ExecContext& ctx) {
        const Tensor& m = ctx.in(ms);
        const Tensor& idx = ctx.in(is);
        const Tensor& table = ctx.in(ls);
        Palette p;
        p.init(ctx, table, m.shape, bits, axis, hasAxis);
        const std::int64_t n = m.count();
        // Rank of each set position among the set positions (its index entry).
        std::vector<std::int64_t> rank(static_cast<std::size_t>(n), -1);
        std::int64_t set = 0;
        // Mask 1, 0, 1, 1 gives ranks 0, -1, 1, 2. The table is needed because the output walk
        // below may come back to one source position several times, not in a row, when the vector
        // axis is not the last.
        for (std::int64_t k = 0; k < n; ++k)
            if (m.intAt(k) != 0) rank[static_cast<std::size_t>(k)] = set++;
        // Compared before anything is written, so every rank is a valid position in the index
        // list.
        if (set != idx.count()) ctx.fail("the mask's set bits and indices_nonzero_data differ in number");
        const Shape outShape = p.expanded(m.shape);
        Tensor& outMask = ctx.out(0, outShape);
        // Each set source position yields one value per vector element: 3 set bits and vector 4
        // give 12 values.
        Tensor& values = ctx.out(1, Shape{set * p.vector});
        // Walk the output mask in row-major order; each set position takes the
        // vector element of its source position.
        Odometer od(outShape);
        const std::int64_t total = outShape.count();
        std::int64_t next = 0;
        for (std::int64_t q = 0; q < total; ++q, od.next()) {
            auto c = od.c;
            std::int64_t v = 0;
            if (p.vector > 1) {
                const auto ax = static_cast<std::size_t>(p.vectorAxis);
                // Splits the output coordinate into vector element and source coordinate: 6 with
                // vector 4 is element 6 % 4 = 2 of source 6 / 4 = 1. The remainder must be taken
                // before the division overwrites c[ax].
                v = c[ax] % p.vector;
                c[ax] /= p.vector;
            }
            const std::int64_t src = linearOf(c, m.shape);
            const std::int64_t r = rank[static_cast<std::size_t>(src)];
            outMask.i()[q] = r >= 0 ? 1 : 0;
            if (r < 0) continue;
            const std::int64_t i = idx.intAt(r);
            if (i < 0 || i >= p.palettes) ctx.fail("index " + std::to_string(i) + " is outside the table");
            // The group is found from c, which by now holds source coordinates, the space the
            // palette's blocks are defined over. Appending through `next` keeps the values in the
            // output mask's row-major order.
            copyElement(table, p.entry(p.blocks.of(c), i, v), values, next++);
        }
    });
}

std::unique_ptr<Kernel> prepareSparseBlockwiseShiftScale(OpBuilder& b) {
    const ValueRef mask = b.storedInput("data_mask");
    const ValueRef data = b.storedInput("nonzero_data");
    const ValueRef scale = b.storedInput("scale");
    const ValueRef offset = b.storedInput("offset");
    if (!mask || !data || !scale) b.fail("constexpr_sparse_blockwise_shift_scale needs data_mask, nonzero_data and scale");
    b.expectOutputs(2);
    b.expectStorage(mask, "data_mask", {Storage::i32});
    b.expectStorage(data, "nonzero_data", {Storage::f32, Storage::i32});
    b.expectStorage(scale, "scale", {Storage::f32});
    if (offset) b.expectStorage(offset, "offset", {Storage::f32, Storage::i32});
    b.expectOutputStorage(0, {Storage::i32});
    b.expectOutputStorage(1, {Storage::f32});
    // The mask and the data stay as stored: the values become a list over the
    // mask's set positions, each mapped by the block of its position.
    if (mask.constant && data.constant && scale.constant && (!offset || offset.constant) && mask.dtype() == DType::uint1) {
        const Tensor& m = *mask.constant;
        const Tensor& sc = *scale.constant;
        const StoredWeight* bitsOfMask = maskOf(&m);
        // May be null, or float32 data packed into new memory; unlike storedBlockwise, this path
        // also takes float values.
        auto w = storedValues(*data.constant);
        // Values that already have a scale are refused, since the affine map set below would
        // replace it. The short-circuit order matters: w is tested before use, and setGrid, which
        // changes it, runs last.
        if (bitsOfMask && w && w->map == StoredWeight::Map::none && m.rank() > 0 && sc.rank() == m.rank() &&
            (!offset || offset.constant->shape == sc.shape) && w->setGrid(m.shape, sc.shape)) {
            w->map = StoredWeight::Map::affine;
            const std::int64_t n = sc.count();
            w->scale.resize(static_cast<std::size_t>(n));
            for (std::int64_t g = 0; g < n; ++g) w->scale[static_cast<std::size_t>(g)] = static_cast<float>(sc.at(g));
            if (offset) {
                w->zero.resize(static_cast<std::size_t>(n));
                for (std::int64_t g = 0; g < n; ++g) w->zero[static_cast<std::size_t>(g)] = static_cast<float>(offset.constant->at(g));
            }
            // As in prepareLutToSparse, the mask and the list are provided together or not at all.
            // The list flag keeps the result a vector of values, which storedSparse can later turn
            // into the dense weight.
            if (spreadOverMask(*w, *bitsOfMask, m.shape, data.constant->count(), true)) {
                b.provideConstant(0, OwnedTensor::ofStored(DType::uint1, m.shape, copyOf(*bitsOfMask)));
                b.provideConstant(1, OwnedTensor::ofStored(DType::fp32, Shape{data.constant->count()}, std::move(w)));
            }
        }
    }
    return makeKernel([ms = mask.slot, ds = data.slot, ss = scale.slot, os = offset.slot](ExecContext& ctx) {
        const Tensor& m = ctx.in(ms);
        const Tensor& d = ctx.in(ds);
        ShiftScale q;
        // The blocks divide the mask's dense shape, because a value's scale depends on where it
        // lands and not on its place in the vector.
        q.init(ctx, m.shape, ctx.in(ss), os >= 0 ? &ctx.in(os) : nullptr);
        Tensor& outMask = ctx.out(0, m.shape);
        Tensor& values = ctx.out(1, Shape{d.count()});
        Odometer od(m.shape);
        const std::int64_t n = m.count();
        std::int64_t next = 0;
        // The odometer steps in the loop header, so it also advances when an unset position is
        // skipped by `continue`.
        for (std::int64_t k = 0; k < n; ++k, od.next()) {
            outMask.i()[k] = m.intAt(k) != 0 ? 1 : 0;
            if (!outMask.i()[k]) continue;
            // Stops before the read and the write below, as the output has exactly d.count()
            // values.
            if (next >= d.count()) ctx.fail("the mask has more set bits than nonzero_data has values");
            // `next` picks the value and od.c its block. Mask [[1, 0], [1, 1]] with scale shape
            // [2, 1] gives value 0 the first scale and values 1 and 2 the second.
            values.f()[next] = static_cast<float>(q.apply(d.at(next), od.c));
            ++next;
        }
        if (next != d.count()) ctx.fail("nonzero_data has more values than the mask has set bits");
    });
}

}  // namespace

// Two names are registered twice because their arguments differ: the iOS16 forms take packed bytes
// with a separate shape, while the iOS18 forms take the shape from the indices or the mask and
// allow a table per block.
void registerConstexprOps(OpRegistry& r) {
    r.add("constexpr_affine_dequantize", 16, &prepareAffineDequantize);
    r.add("constexpr_cast", 16, &prepareConstexprCast);
    r.add("constexpr_lut_to_dense", 16, &prepareLutToDense16);
    r.add("constexpr_lut_to_dense", 18, &prepareLutToDense18);
    r.add("constexpr_sparse_to_dense", 16, &prepareSparseToDense16);
    r.add("constexpr_sparse_to_dense", 18, &prepareSparseToDense18);
    r.add("constexpr_blockwise_shift_scale", 18, &prepareBlockwiseShiftScale);
    r.add("constexpr_lut_to_sparse", 18, &prepareLutToSparse);
    r.add("constexpr_sparse_blockwise_shift_scale", 18, &prepareSparseBlockwiseShiftScale);
}

}  // namespace ml::ops
