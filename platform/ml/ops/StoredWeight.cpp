/*
 * Turns weights kept in compact form (half floats, 8-bit or bit-packed integers, palette indices,
 * masked sparse values) into floats, and multiplies matrices by them without first expanding the
 * whole weight. storedBlob wraps the bytes, and setGrid, setMask and setVector then describe how
 * scales, tables, mask bits and palette vectors lie over the dense shape. Decoding goes from
 * decodeRange to decodeRow to expandValues, with raw, mapped and element as the one-value route to
 * the same numbers. The products go from multiplyTransposed or multiplyStored to row kernels, to
 * dotRow, or to multiplyProducts, which expands panels of the weight on each pool thread. setMask
 * compares its set bits with valueCount, so valueCount has to be filled in before that call.
 */
#include "platform/ml/ops/StoredWeight.hpp"

#include <algorithm>
#include <cstring>

#include "platform/accel/Blas.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

namespace accel = platform::accel;

namespace {

// One-row products split over the pool above this many weight bytes: below
// it, waking threads costs more than the bandwidth they add.
constexpr std::size_t kRowSplitBytes = std::size_t{256} << 10;
// Panel of expanded weights per thread where the packed kernel does not
// take the weights itself (1 MB): large enough that repacking
// the activations once per panel stays small beside the product.
constexpr std::size_t kPanelFloats = std::size_t{256} << 10;
// Runs of stored weights fetched ahead of the one being expanded.
constexpr std::size_t kAhead = 8;

// Value k of a stream packed low bits first. With bits = 6 and k = 1 the value starts at bit 6:
// byte 0 shifted right by 6 gives its two low bits, and byte 1 shifted left by 2 gives the other
// four. Two bytes are enough for widths up to 8.
std::uint32_t bitsAt(const std::uint8_t* p, std::int64_t k, int bits) noexcept {
    const std::uint64_t bit = static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(bits);
    const std::uint64_t byte = bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    std::uint32_t v = static_cast<std::uint32_t>(p[byte]) >> shift;
    // The second byte is read only when the value crosses into it, so the last value of a stream
    // does not touch the byte after the end.
    if (shift + static_cast<unsigned>(bits) > 8) v |= static_cast<std::uint32_t>(p[byte + 1]) << (8 - shift);
    return v & ((1u << bits) - 1u);
}

// The buffer grows and is not shrunk or cleared, so it holds whatever the thread left there. Each
// call on one thread hands out the same memory, and a larger request may move it: a caller must be
// done with one result before asking for the next.
float* threadBuffer(std::size_t n) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

}  // namespace

// Stored value k as a float, before any scale or table. Under a mask k counts the stored values,
// not the dense elements; rankOf turns one into the other.
float StoredWeight::raw(std::int64_t k) const noexcept {
    switch (codec) {
        case Codec::f16: return accel::halfToFloat(static_cast<const std::uint16_t*>(data)[k]);
        case Codec::i8: return static_cast<const std::int8_t*>(data)[k];
        case Codec::u8: return static_cast<const std::uint8_t*>(data)[k];
        case Codec::f32: return static_cast<const float*>(data)[k];
        case Codec::bits: {
            const std::uint32_t v = bitsAt(static_cast<const std::uint8_t*>(data), k, bits);
            // Sign extension for packed widths: with 4 bits, v = 13 has its top bit set and
            // becomes 13 - 16 = -3.
            if (isSigned && (v & (1u << (bits - 1)))) return static_cast<float>(static_cast<std::int32_t>(v) - (1 << bits));
            return static_cast<float>(v);
        }
    }
    return 0;
}

std::uint64_t StoredWeight::maskBits64(std::int64_t position) const noexcept {
    // 64 mask bits from `position` on (zeros past the end).
    const auto byte = static_cast<std::size_t>(position / 8);
    // From position 13 the read starts at byte 1 with shift 5: the eight bytes loaded cover bits 8
    // to 71, while bits 13 to 76 are wanted, so the low five bits of a ninth byte fill the top.
    const unsigned shift = static_cast<unsigned>(position % 8);
    std::uint64_t lo = 0;
    std::uint8_t extra = 0;
    // The single load needs all nine bytes inside the mask. Nearer the end the bytes are gathered
    // one at a time, low byte first, which is the order the load gives on a little-endian machine.
    if (byte + 9 <= maskBytes) {
        std::memcpy(&lo, mask + byte, 8);
        extra = mask[byte + 8];
    } else {
        for (std::size_t i = 0; i < 8 && byte + i < maskBytes; ++i) lo |= static_cast<std::uint64_t>(mask[byte + i]) << (8 * i);
        if (byte + 8 < maskBytes) extra = mask[byte + 8];
    }
    // Without this return an aligned position would shift `extra` by 64, which is undefined for a
    // 64-bit value.
    if (shift == 0) return lo;
    return (lo >> shift) | (static_cast<std::uint64_t>(extra) << (64 - shift));
}

bool StoredWeight::maskBit(std::int64_t position) const noexcept {
    return (mask[static_cast<std::size_t>(position / 8)] >> (position % 8)) & 1u;
}

// The number of set mask bits before `position`, which is the index of the stored value that
// belongs there if its bit is set. It starts from the count saved for the 512-bit block and adds
// at most eight words. `position` may equal the number of positions, as decodeRow asks for the end
// of a run.
std::int64_t StoredWeight::rankOf(std::int64_t position) const noexcept {
    const std::int64_t block = position / 512;
    std::int64_t rank = maskRank[static_cast<std::size_t>(block)];
    for (std::int64_t p = block * 512; p < position; p += 64) {
        std::uint64_t w = maskBits64(p);
        // The last word counts only the bits before `position`. For position 700 the walk starts
        // at 512, takes two full words, then the low 60 bits of the word at 640.
        if (position - p < 64) w &= (std::uint64_t{1} << (position - p)) - 1;
        rank += __builtin_popcountll(w);
    }
    return rank;
}

// The inverse of rankOf: the dense position of stored value number `value`, or 0 when the mask has
// no such value. It needs the table setMask builds.
std::int64_t StoredWeight::positionOf(std::int64_t value) const noexcept {
    // Picks the last block whose count is not above `value`, which steps over blocks with no set
    // bits. With counts {0, 5, 5, 9} and value 5 the scan starts in block 2, since block 1 is
    // empty.
    const auto it = std::upper_bound(maskRank.begin(), maskRank.end(), static_cast<std::uint32_t>(value));
    std::int64_t p = static_cast<std::int64_t>(it - maskRank.begin() - 1) * 512;
    std::int64_t rank = maskRank[static_cast<std::size_t>(p / 512)];
    for (; p < positions; ++p) {
        if (!maskBit(p)) continue;
        if (rank == value) return p;
        ++rank;
    }
    return 0;
}

// `value` finds the stored number, while `position` finds its place in the grid and so its scale
// or table. The two differ under a mask, where stored values are packed together but groups still
// follow the dense layout.
float StoredWeight::mapped(std::int64_t value, std::int64_t position, std::int64_t v) const noexcept {
    const float x = raw(value);
    if (map == Map::none) return x;
    // Palette vectors have an index grid narrower or shorter than the dense weight, so its own row
    // length is used when set.
    const std::int64_t ic = std::max<std::int64_t>(indexCols > 0 ? indexCols : cols, 1);
    const auto g = static_cast<std::size_t>(((position / ic) / rowBlock) * colGroups + (position % ic) / colBlock);
    if (map == Map::affine) return scale[g] * (x - (zero.empty() ? 0.0f : zero[g]));
    // Tables are laid out by group, then palette entry, then vector component. With g = 1, palette
    // = 16, vector = 2, x = 3 and v = 1 this reads entry (16 + 3) * 2 + 1 = 39.
    return lut[(g * static_cast<std::size_t>(palette) + static_cast<std::size_t>(x)) * static_cast<std::size_t>(vector) +
               static_cast<std::size_t>(v)];
}

// One element by its flat index. For a value list k counts the stored values themselves, and
// positionOf is needed just to find the group each belongs to.
float StoredWeight::element(std::int64_t k) const noexcept {
    if (valueList) return mapped(k, positionOf(k), 0);
    std::int64_t p = k, v = 0;
    if (vector > 1) {
        // Splits a dense index into an index position p and a component v. With an axis of length
        // 4, six elements inside it and vector = 2, k = 15 gives along = 2 and in = 3, so p = 1 *
        // 6 + 3 = 9 and v = 0.
        const std::int64_t span = vectorAxisLen * vectorInner;
        const std::int64_t o = k / span, rem = k % span, along = rem / vectorInner, in = rem % vectorInner;
        p = (o * (vectorAxisLen / vector) + along / vector) * vectorInner + in;
        v = along % vector;
    }
    // An element whose mask bit is clear is exactly 0: it does not go through the scale or the
    // table.
    if (!mask) return mapped(p, p, v);
    return maskBit(p) ? mapped(rankOf(p), p, v) : 0.0f;
}

// Element by row and column. When plain() holds, the dense index is also the index in storage, so
// the mask and vector steps of element() are skipped.
float StoredWeight::at(std::int64_t r, std::int64_t c) const noexcept {
    if (!plain()) return element(r * cols + c);
    const float v = raw(r * cols + c);
    if (map == Map::none) return v;
    const std::int64_t g = (r / rowBlock) * colGroups + c / colBlock;
    if (map == Map::affine) return scale[static_cast<std::size_t>(g)] * (v - (zero.empty() ? 0.0f : zero[static_cast<std::size_t>(g)]));
    return lut[static_cast<std::size_t>(g * palette + static_cast<std::int64_t>(v))];
}

// dst[0, n) = stored values [j, j + n) through the map of group g (scalar tables).
void StoredWeight::expandValues(std::int64_t j, std::size_t n, std::size_t g, float* d) const noexcept {
    // j counts stored values and all n must belong to group g, since one scale, zero point or
    // table serves the whole run; decodeRow cuts its runs to keep this true.
    if (n == 0) return;
    const float s = map == Map::affine ? scale[g] : 1.0f;
    const float z = map == Map::affine && !zero.empty() ? zero[g] : 0.0f;
    // With no map, s = 1 and z = 0 go to the same kernel, which then gives the plain integer
    // values.
    if (codec == Codec::i8 && map != Map::lut) {
        accel::expandInt8(static_cast<const std::int8_t*>(data) + j, n, s, z, d);
    } else if (codec == Codec::u8 && map != Map::lut) {
        accel::expandUint8(static_cast<const std::uint8_t*>(data) + j, n, s, z, d);
    } else if (codec == Codec::f16 || codec == Codec::f32) {
        if (codec == Codec::f16) accel::expandHalf(static_cast<const std::uint16_t*>(data) + j, n, d);
        else std::memcpy(d, static_cast<const float*>(data) + j, n * 4);
        if (map == Map::affine)
            for (std::size_t i = 0; i < n; ++i) d[i] = s * (d[i] - z);
    } else if (map == Map::lut) {
        const float* table = lut.data() + g * static_cast<std::size_t>(palette);
        const auto* p = static_cast<const std::uint8_t*>(data);
        if (codec == Codec::u8) {
            for (std::size_t i = 0; i < n; ++i) d[i] = table[p[static_cast<std::size_t>(j) + i]];
        } else if (bits == 4 && j % 2 == 0) {
            // An even j starts on a byte boundary, so each byte gives two indices, low nibble
            // first, as bitsAt would read them. An odd j takes the general loop below.
            const std::uint8_t* q = p + j / 2;
            std::size_t i = 0;
            for (; i + 2 <= n; i += 2) {
                d[i] = table[q[i / 2] & 15u];
                d[i + 1] = table[q[i / 2] >> 4];
            }
            // An odd n leaves one index, in the low nibble of the next byte.
            if (i < n) d[i] = table[q[i / 2] & 15u];
        } else {
            for (std::size_t i = 0; i < n; ++i) d[i] = table[bitsAt(p, j + static_cast<std::int64_t>(i), bits)];
        }
    } else {
        // Packed integers without a table go through raw, which applies the sign where the type
        // has one.
        for (std::size_t i = 0; i < n; ++i) d[i] = s * (raw(j + static_cast<std::int64_t>(i)) - z);
    }
}

// Writes elements [c0, c1) of row r to dst[0, c1 - c0). The columns must lie inside the row,
// because the group is worked out from r and c; decodeRange splits longer spans. Value lists go
// one element at a time, vectors in runs that share a table row or component, and the rest in runs
// that share a column group.
void StoredWeight::decodeRow(std::int64_t r, std::int64_t c0, std::int64_t c1, float* dst) const noexcept {
    const std::int64_t base = r * cols;
    if (valueList) {
        for (std::int64_t c = c0; c < c1; ++c) dst[c - c0] = element(base + c);
        return;
    }
    if (vector > 1) {
        // Runs that share one table row: along the vector axis when it is the
        // last dim, else along the last dim with a fixed entry v.
        const std::int64_t span = vectorAxisLen * vectorInner, ic = std::max<std::int64_t>(indexCols, 1);
        const auto V = static_cast<std::size_t>(vector);
        for (std::int64_t c = c0; c < c1;) {
            const std::int64_t k = base + c;
            // The same split as in element(), done once for each run instead of once for each
            // element.
            const std::int64_t o = k / span, rem = k % span, along = rem / vectorInner, in = rem % vectorInner;
            const std::int64_t p = (o * (vectorAxisLen / vector) + along / vector) * vectorInner + in;
            const std::int64_t v = along % vector;
            const std::int64_t pc = p % ic;
            const auto g = static_cast<std::size_t>(((p / ic) / rowBlock) * colGroups + pc / colBlock);
            // The table pointer already includes component v, so later reads step by V to stay on
            // that component, or by 1 to walk through one palette entry.
            const float* table = lut.data() + g * static_cast<std::size_t>(palette) * V + static_cast<std::size_t>(v);
            float* d = dst + (c - c0);
            if (vectorInner == 1) {
                // One index gives up to `vector` neighbouring outputs. With vector = 4 and v = 1
                // the run is the three components left of that entry.
                const std::int64_t run = std::min(c1 - c, vector - v);
                const float* e = table + static_cast<std::size_t>(raw(p)) * V;
                for (std::int64_t i = 0; i < run; ++i) d[i] = e[i];
                c += run;
            } else {
                // The run stops at the first border where something fixed for it would change: the
                // requested end, the end of the inner dims (v changes), a column block or an index
                // row (g changes).
                const std::int64_t run = std::min({c1 - c, vectorInner - in, colBlock - pc % colBlock, ic - pc});
                for (std::int64_t i = 0; i < run; ++i) d[i] = table[static_cast<std::size_t>(raw(p + i)) * V];
                c += run;
            }
        }
        return;
    }
    const std::int64_t g0 = (r / rowBlock) * colGroups;
    for (std::int64_t c = c0; c < c1;) {
        const std::int64_t cg = c / colBlock;
        // Cut at column group borders. With colBlock = 32, columns 40 to 100 become the runs 40 to
        // 64, 64 to 96 and 96 to 100, each with its own scale or table.
        const std::int64_t end = std::min(c1, (cg + 1) * colBlock);
        const auto n = static_cast<std::size_t>(end - c);
        const std::int64_t k = base + c;
        float* d = dst + (c - c0);
        const auto g = static_cast<std::size_t>(g0 + cg);
        if (!mask) {
            expandValues(k, n, g, d);
        } else {
            // fp16, int8 and float32 values spread straight from storage.
            // Other forms are expanded to the end of the run first, then
            // spread forward in place: a value never moves backwards, so the
            // spread overwrites only values already placed.
            const std::int64_t first = rankOf(k);
            // Stored values from `first` to the end of storage, which may be more than this run
            // uses. What remains of it is passed to each spread as the length of its source.
            const auto available = static_cast<std::size_t>(valueCount - first);
            const float s = map == Map::affine ? scale[g] : 1.0f;
            const float z = map == Map::affine && !zero.empty() ? zero[g] : 0.0f;
            const bool half = codec == Codec::f16 && map == Map::none, int8 = codec == Codec::i8 && map != Map::lut;
            const bool f32 = codec == Codec::f32 && map == Map::none;
            const float* src = nullptr;
            std::size_t count = 0;
            if (!half && !int8 && !f32) {
                count = static_cast<std::size_t>(rankOf(k + static_cast<std::int64_t>(n)) - first);
                // With n = 10 and four set bits, the four values land in d[6] to d[9]. Value u
                // sits at slot 6 + u, at or past the slot it is spread to.
                float* end = d + (n - count);
                expandValues(first, count, g, end);
                src = end;
            }
            std::size_t used = 0;
            for (std::size_t i = 0; i < n; i += 64) {
                const std::uint64_t bits64 = maskBits64(k + static_cast<std::int64_t>(i));
                const std::size_t m = std::min<std::size_t>(64, n - i);
                // Each spread returns how many values it took, so the storage index moves on by
                // that count and rankOf is needed once for a run, not once for each 64 elements.
                const auto at = static_cast<std::size_t>(first) + used;
                if (half) used += accel::spreadHalf(static_cast<const std::uint16_t*>(data) + at, available - used, bits64, m, d + i);
                else if (int8) used += accel::spreadInt8(static_cast<const std::int8_t*>(data) + at, available - used, bits64, m, s, z, d + i);
                else if (f32) used += accel::spreadFloat(static_cast<const float*>(data) + at, available - used, bits64, m, d + i);
                else used += accel::spreadFloat(src + used, count - used, bits64, m, d + i);
            }
        }
        c = end;
    }
}

// Expands n elements from flat index k0, row by row. With cols = 10, k0 = 7 and n = 15 the calls
// cover three elements of row 0, all ten of row 1 and two of row 2.
void StoredWeight::decodeRange(std::int64_t k0, std::int64_t n, float* dst) const noexcept {
    // An empty weight has cols = 0, and the division below would fail on it.
    if (cols <= 0) return;
    for (std::int64_t k = k0; k < k0 + n;) {
        const std::int64_t r = k / cols, c = k % cols;
        const std::int64_t take = std::min(cols - c, k0 + n - k);
        decodeRow(r, c, c + take, dst + (k - k0));
        k += take;
    }
}

// A hint with no effect on results. It applies to plain weights alone, since elsewhere a dense
// index does not give a byte offset by a simple product.
void StoredWeight::prefetch(std::int64_t k0, std::int64_t n) const noexcept {
    if (!plain() || n <= 0 || k0 < 0) return;
    const auto* p = static_cast<const char*>(data);
    const auto b = static_cast<std::size_t>(k0) * static_cast<std::size_t>(bits) / 8;
    // The end is rounded up to a whole byte and held to the size of the data, so a range running
    // past the weight asks for nothing beyond it.
    const auto e = std::min(dataBytes(), (static_cast<std::size_t>(k0 + n) * static_cast<std::size_t>(bits) + 7) / 8);
    for (std::size_t i = b / 64 * 64; i < e; i += 64) __builtin_prefetch(p + i, 0, 3);
}

// The dot product of row r with x, which must hold `cols` floats. blockSums[g] must be the sum of
// x over column group g when the map is affine with zero points; in other cases it is not read and
// may be null.
float StoredWeight::dotRow(std::int64_t r, const float* x, const float* blockSums) const noexcept {
    const auto K = static_cast<std::size_t>(cols);
    const std::int64_t base = r * cols;
    if (plain() && map == Map::none && codec == Codec::f16) return accel::dotHalf(static_cast<const std::uint16_t*>(data) + base, x, K);
    if (plain() && map == Map::none && codec == Codec::f32) return accel::dotFloat(static_cast<const float*>(data) + base, x, K);
    if (plain() && map != Map::lut && (codec == Codec::i8 || codec == Codec::u8)) {
        // Per column group: scale * (sum q x - zero * sum x).
        const std::int64_t g0 = (r / rowBlock) * colGroups;
        float acc = 0;
        for (std::int64_t cg = 0; cg < colGroups; ++cg) {
            const std::int64_t c = cg * colBlock;
            const auto n = static_cast<std::size_t>(colBlock);
            const float d = codec == Codec::i8 ? accel::dotInt8(static_cast<const std::int8_t*>(data) + base + c, x + c, n)
                                               : accel::dotUint8(static_cast<const std::uint8_t*>(data) + base + c, x + c, n);
            if (map == Map::none) {
                acc += d;
                continue;
            }
            const auto g = static_cast<std::size_t>(g0 + cg);
            // The zero point is taken out of the integer sum: with zero = 3, sum q x = 50 and sum
            // x = 10, the group adds scale * (50 - 30). The integers therefore need not be
            // expanded to floats first.
            acc += scale[g] * (zero.empty() ? d : d - zero[g] * blockSums[cg]);
        }
        return acc;
    }
    // Masks, tables, vectors and packed widths are expanded into the thread's buffer, one row at a
    // time.
    float* buf = threadBuffer(K);
    decodeRow(r, 0, cols, buf);
    return accel::dotFloat(buf, x, K);
}

// Bytes of the stored values, rounded up: five 4-bit values take 3. A vector index stands for
// `vector` dense elements, so there are that many times fewer of them. Mask bytes are added except
// for a value list.
std::size_t StoredWeight::dataBytes() const noexcept {
    const std::int64_t values = mask || valueList ? valueCount : rows * cols / std::max<std::int64_t>(vector, 1);
    const std::size_t bytes = (static_cast<std::size_t>(values) * static_cast<std::size_t>(bits) + 7) / 8;
    return bytes + (mask && !valueList ? maskBytes : 0);
}

std::size_t StoredWeight::residentBytes() const noexcept {
    return dataBytes() + (scale.size() + zero.size() + lut.size() + maskRank.size()) * sizeof(float);
}

// Lays a grid of scales or tables over the weight, with `groups` giving the number of groups in
// each dim. Grouping is accepted along the first two dims, and each count must divide its dim.
// False means the grid does not fit; fields may have changed by then, so the weight should not be
// used with that grid.
bool StoredWeight::setGrid(const Shape& shape, const Shape& groups) {
    std::int64_t n = 1;
    for (int d = 0; d < groups.rank; ++d) n *= groups[d];
    const std::int64_t shapeRows = shape.rank == 0 ? 1 : shape[0];
    const std::int64_t shapeCols = shapeRows == 0 ? 0 : shape.count() / shapeRows;
    rowGroups = colGroups = 1;
    rowBlock = std::max<std::int64_t>(shapeRows, 1);
    colBlock = std::max<std::int64_t>(shapeCols, 1);
    // A single group covers the whole weight whatever the rank of `groups`, and the blocks set
    // above already say so.
    if (n == 1) return true;
    if (groups.rank != shape.rank || shape.rank == 0) return false;
    for (int d = 2; d < shape.rank; ++d)
        if (groups[d] != 1) return false;
    if (groups[0] <= 0 || shape[0] % groups[0] != 0) return false;
    rowGroups = groups[0];
    rowBlock = shape[0] / groups[0];
    if (shape.rank >= 2) {
        if (groups[1] <= 0 || shape[1] % groups[1] != 0) return false;
        colGroups = groups[1];
        // Columns are flat, with the trailing dims folded in. Shape {8, 6, 2} with groups {2, 3,
        // 1} gives rowBlock = 4 and colBlock = 12 / 3 = 4.
        colBlock = shapeCols / groups[1];
    }
    return rowBlock > 0 && colBlock > 0;
}

// Takes a mask of `count` bits and builds the counts that rankOf and positionOf start from. The
// bits are not copied, so they must outlive this weight. Returns true when the set bits number
// exactly valueCount; otherwise ranks would not match the stored values.
bool StoredWeight::setMask(const std::uint8_t* bits, std::size_t bytes, std::int64_t count) {
    if (count < 0 || bytes < static_cast<std::size_t>((count + 7) / 8)) return false;
    mask = bits;
    maskBytes = static_cast<std::size_t>((count + 7) / 8);
    positions = count;
    // One entry for each block start, plus a closing one when count is a multiple of 512: 700
    // positions give two entries, 1024 give three.
    maskRank.assign(static_cast<std::size_t>(count / 512 + 1), 0);
    std::uint64_t set = 0;
    for (std::int64_t p = 0; p < count; p += 64) {
        if (p % 512 == 0) maskRank[static_cast<std::size_t>(p / 512)] = static_cast<std::uint32_t>(set);
        std::uint64_t w = maskBits64(p);
        // Padding bits after the last position are dropped, as they would be counted as values.
        if (count - p < 64) w &= (std::uint64_t{1} << (count - p)) - 1;
        set += static_cast<std::uint64_t>(__builtin_popcountll(w));
    }
    // The loop stops before p = count, so the closing entry is filled here; rankOf(count) reads
    // it.
    if (count % 512 == 0) maskRank.back() = static_cast<std::uint32_t>(set);
    return static_cast<std::int64_t>(set) == valueCount;
}

// Describes palette entries that each hold v neighbouring elements along `axis`. The length of
// that axis must be a multiple of v, which is not checked here. For dense {8, 6} and v = 2, axis 0
// gives indexCols = 6 (a 4 by 6 index grid) and axis 1 gives 3 (8 by 3).
void StoredWeight::setVector(const Shape& dense, int axis, std::int64_t v) {
    vector = v;
    vectorAxisLen = dense[axis];
    vectorInner = 1;
    for (int d = axis + 1; d < dense.rank; ++d) vectorInner *= dense[d];
    rows = dense.rank == 0 ? 1 : dense[0];
    cols = rows == 0 ? 0 : dense.count() / rows;
    const std::int64_t indexRows = axis == 0 ? rows / v : rows;
    indexCols = indexRows == 0 ? 0 : dense.count() / v / indexRows;
}

// Wraps a blob without copying it, except for misaligned fp16; keepAlive holds the memory for as
// long as the weight lives. Types with no compact form here give null, as does a negative element
// count. The new weight has one group over everything, which setGrid may refine.
std::shared_ptr<StoredWeight> storedBlob(DType dtype, const Shape& shape, const void* data, std::shared_ptr<void> keepAlive) {
    auto w = std::make_shared<StoredWeight>();
    switch (dtype) {
        case DType::fp16: w->codec = StoredWeight::Codec::f16; w->bits = 16; break;
        case DType::int8: w->codec = StoredWeight::Codec::i8; w->bits = 8; break;
        case DType::uint8: w->codec = StoredWeight::Codec::u8; w->bits = 8; break;
        case DType::int4: w->codec = StoredWeight::Codec::bits; w->bits = 4; w->isSigned = true; break;
        case DType::uint1: w->codec = StoredWeight::Codec::bits; w->bits = 1; break;
        case DType::uint2: w->codec = StoredWeight::Codec::bits; w->bits = 2; break;
        case DType::uint3: w->codec = StoredWeight::Codec::bits; w->bits = 3; break;
        case DType::uint4: w->codec = StoredWeight::Codec::bits; w->bits = 4; break;
        case DType::uint6: w->codec = StoredWeight::Codec::bits; w->bits = 6; break;
        default: return nullptr;
    }
    const std::int64_t n = shape.count();
    if (n < 0) return nullptr;
    w->rows = shape.rank == 0 ? 1 : shape[0];
    w->cols = w->rows == 0 ? 0 : n / w->rows;
    w->rowBlock = std::max<std::int64_t>(w->rows, 1);
    w->colBlock = std::max<std::int64_t>(w->cols, 1);
    // raw and the half kernels read the data through uint16_t pointers, which need an even
    // address.
    if (w->codec == StoredWeight::Codec::f16 && reinterpret_cast<std::uintptr_t>(data) % 2 != 0) {
        // Packed once into aligned memory.
        const std::size_t bytes = static_cast<std::size_t>(n) * 2;
        auto copy = allocateAligned(bytes, false);
        std::memcpy(copy.get(), data, bytes);
        // The pointer is taken before the move, which leaves `copy` empty. The weight now owns its
        // data, so the caller's keepAlive is not held.
        w->data = copy.get();
        w->keepAlive = std::move(copy);
        return w;
    }
    w->data = data;
    w->keepAlive = std::move(keepAlive);
    return w;
}

// Expands a stored tensor into new memory that the returned pointer owns: int32 for integer
// storage, float otherwise. `t.stored` must be set. An empty tensor still gets room for one
// element.
std::shared_ptr<void> materialise(const Tensor& t) {
    const StoredWeight& w = *t.stored;
    const std::int64_t n = t.count();
    auto mem = allocateAligned(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)) * 4, false);
    if (w.integerStorage()) {
        auto* out = static_cast<std::int32_t*>(mem.get());
        for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<std::int32_t>(w.plain() ? w.raw(k) : w.element(k));
        return mem;
    }
    auto* out = static_cast<float*>(mem.get());
    // Each chunk writes only its own part of `out`, so the threads need no locking.
    accel::parallelFor(static_cast<std::size_t>(n), std::size_t{1} << 20, [&](std::size_t b, std::size_t e) {
        w.decodeRange(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e - b), out + b);
    });
    return mem;
}

// The weight as plain floats: its own memory when it is already dense, otherwise an expansion in
// the context's scratch space, which the caller does not own. The extra float keeps the request
// above zero for an empty weight.
const float* denseWeight(ExecContext& ctx, const Tensor& w) {
    if (!w.stored) return w.f();
    const std::int64_t n = w.count();
    float* out = ctx.scratchFloats(static_cast<std::size_t>(n) + 1);
    accel::parallelFor(static_cast<std::size_t>(n), std::size_t{1} << 18, [&](std::size_t b, std::size_t e) {
        w.stored->decodeRange(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e - b), out + b);
    });
    return out;
}

namespace {

// dst[i * len, (i + 1) * len) = stored elements [first + i * stride, + len)
// for i < runs. Runs are short and far apart, which the hardware prefetcher
// does not follow, so the runs kAhead on (of `present` runs in all) are
// fetched while one expands.
void expandRuns(const StoredWeight& w, std::int64_t first, std::size_t stride, std::size_t runs, std::size_t present,
                std::size_t len, float* dst) {
    const auto at = [&](std::size_t i) { return first + static_cast<std::int64_t>(i * stride); };
    const auto n = static_cast<std::int64_t>(len);
    for (std::size_t i = 0; i < runs; ++i) {
        // `present` may be larger than `runs` when the caller will expand the following runs next.
        // With 16 runs here and 64 present, i = 10 already fetches run 18 of the next call.
        if (i + kAhead < present) w.prefetch(at(i + kAhead), n);
        w.decodeRange(at(i), n, dst + i * len);
    }
}

}  // namespace

namespace {

// out = x W[row0 .. row0 + N)^T + beta * out on the row kernels, when the
// weight is one they read (rowWeightsOf). False (nothing done) otherwise.
bool rowKernelProduct(const float* x, std::size_t M, std::size_t K, const StoredWeight& s, std::int64_t row0, std::size_t N,
                      float beta, float* out, std::size_t ldo) {
    // Not thread-local: this thread may run other products while it waits on the split.
    std::vector<float> scales, zeros;
    // rw may point into `scales` and `zeros`, so both have to live until the product below
    // returns.
    accel::RowWeights rw;
    if (!rowWeightsOf(s, K, row0, N, rw, scales, zeros)) return false;
    accel::smallProductsParallel(rw, x, K, M, N, K, beta, out, ldo);
    return true;
}

}  // namespace

// Describes rows [row0, row0 + N) of a weight for the row kernels, or returns false when they
// cannot read it. rw points into the weight, or into `scales` and `zeros` when entries had to be
// repeated, so all three must outlive its use.
bool rowWeightsOf(const StoredWeight& s, std::size_t K, std::int64_t row0, std::size_t N, accel::RowWeights& rw,
                  std::vector<float>& scales, std::vector<float>& zeros) {
    using Codec = accel::RowWeights::Codec;
    if (!accel::smallProductsActive() || !s.plain() || s.map == StoredWeight::Map::lut || s.cols != static_cast<std::int64_t>(K))
        return false;
    // rw carries one scale for each row, which cannot express scales that change along the
    // columns.
    if (s.map == StoredWeight::Map::affine && s.colGroups != 1) return false;
    switch (s.codec) {
        case StoredWeight::Codec::f32: rw.codec = Codec::f32; break;
        case StoredWeight::Codec::f16: rw.codec = Codec::f16; break;
        case StoredWeight::Codec::i8: rw.codec = Codec::i8; break;
        case StoredWeight::Codec::u8: rw.codec = Codec::u8; break;
        default: return false;
    }
    rw.ld = K;
    // Only whole-byte codecs get past the switch, so bits / 8 is the element size: row 3 of an
    // fp16 weight with K = 100 starts at byte 600.
    rw.data = static_cast<const char*>(s.data) + static_cast<std::size_t>(row0) * K * static_cast<std::size_t>(s.bits / 8);
    rw.scale = rw.zero = nullptr;
    if (s.map == StoredWeight::Map::affine) {
        // One entry per row of W: the grid's rows when they are rows, else spread.
        const auto perRow = [&](const std::vector<float>& grid, std::vector<float>& spread) -> const float* {
            if (s.rowBlock == 1) return grid.data() + row0;
            spread.resize(N);
            // With rowBlock = 4, row0 = 6 and N = 3, rows 6, 7 and 8 take grid entries 1, 1 and 2.
            for (std::size_t n = 0; n < N; ++n) spread[n] = grid[static_cast<std::size_t>((row0 + static_cast<std::int64_t>(n)) / s.rowBlock)];
            return spread.data();
        };
        rw.scale = perRow(s.scale, scales);
        if (!s.zero.empty()) rw.zero = perRow(s.zero, zeros);
    }
    return true;
}

// A view of the rows from row0 on. For a dense tensor the pointer is already moved to that row,
// while a stored one keeps row0 for the product to add, so row0 must not be added to `dense`
// again.
WeightRows WeightRows::of(const Tensor& t, std::int64_t row0) {
    WeightRows w;
    w.row0 = row0;
    if (t.stored) {
        w.stored = t.stored;
        return w;
    }
    const std::int64_t rows = t.rank() == 0 ? 1 : t.shape[0];
    const std::int64_t cols = rows == 0 ? 0 : t.count() / rows;
    w.ld = static_cast<std::size_t>(cols);
    w.dense = t.f() + row0 * cols;
    return w;
}

// out = x W^T + beta * out for M rows of x, stored K floats apart, and N rows of W. K must equal
// the weight's column count. Few rows try the row kernels first, a single row then falls back to
// dot products, and everything else goes through expanded panels.
void multiplyTransposed(const float* x, std::size_t M, std::size_t K, const WeightRows& w, std::size_t N, float beta,
                        float* out, std::size_t ldo) {
    if (M == 0 || N == 0) return;
    if (!w.stored) {
        if (M == 1) accel::sgemv(accel::Transpose::no, N, K, 1.0f, w.dense, w.ld, x, beta, out);
        else accel::sgemm(accel::Transpose::no, accel::Transpose::yes, M, N, K, 1.0f, x, K, w.dense, w.ld, beta, out, ldo);
        return;
    }
    const StoredWeight& s = *w.stored;
    const auto row0 = w.row0;
    if (M < kSmallProductRows && rowKernelProduct(x, M, K, s, row0, N, beta, out, ldo)) return;
    if (M == 1) {
        // Sums of x per column group, for the zero points.
        std::vector<float> sums;
        if (s.map == StoredWeight::Map::affine && !s.zero.empty()) {
            sums.assign(static_cast<std::size_t>(s.colGroups), 0.0f);
            for (std::int64_t g = 0; g < s.colGroups; ++g)
                for (std::int64_t c = g * s.colBlock; c < (g + 1) * s.colBlock; ++c) sums[static_cast<std::size_t>(g)] += x[c];
        }
        // Bytes read for each row of W, which set the size of a chunk: K = 4096 at 8 bits gives
        // 4096 bytes, so a chunk is 131072 / 4096 = 32 rows.
        const std::size_t rowBytes = std::max<std::size_t>(1, K * static_cast<std::size_t>(s.bits) / 8);
        // Each chunk reads at least 128 KB: smaller ones spend more on waking a
        // thread than they save.
        const std::size_t grain = std::max<std::size_t>(16, kRowSplitBytes / 2 / rowBytes);
        auto rowsFn = [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) {
                const float v = s.dotRow(row0 + static_cast<std::int64_t>(r), x, sums.data());
                // With beta = 0 the old output is not read, so it may be uninitialised or hold
                // NaN.
                out[r] = beta == 0.0f ? v : v + beta * out[r];
            }
        };
        if (N * rowBytes < kRowSplitBytes) rowsFn(0, N);
        // Through a pointer: the chunk function then needs no heap memory (a decode step runs hundreds).
        else accel::parallelFor(N, grain, [f = &rowsFn](std::size_t b, std::size_t e) { (*f)(b, e); });
        return;
    }
    // Panels of rows expanded into a per-thread buffer, then one sgemm each.
    multiplyProducts(
        1, [&](std::size_t) { return Product{MatrixOperand::of(x, K), MatrixOperand::of(s, row0 * s.cols, static_cast<std::size_t>(s.cols), true), out}; },
        M, N, K, beta, ldo);
}

// out = x W with the weight as it lies: its rows are the shared dimension K and its columns become
// the output's. The output is packed, N floats to a row, and its old contents are ignored.
void multiplyStored(const float* x, std::size_t ldx, std::size_t M, const StoredWeight& w, float* out) {
    const auto K = static_cast<std::size_t>(w.rows), N = static_cast<std::size_t>(w.cols);
    multiplyProducts(
        1, [&](std::size_t) { return Product{MatrixOperand::of(x, ldx), MatrixOperand::of(w, 0, N), out}; }, M, N, K, 0.0f, N);
}

MatrixOperand MatrixOperand::of(const float* p, std::size_t ld, bool transposed) {
    MatrixOperand m;
    m.dense = p;
    m.ld = ld;
    m.transposed = transposed;
    return m;
}

// A view into a stored weight, with offset and ld counted in dense elements, not bytes or stored
// values. It keeps the address of `w`, which must outlive the operand.
MatrixOperand MatrixOperand::of(const StoredWeight& w, std::int64_t offset, std::size_t ld, bool transposed) {
    MatrixOperand m;
    m.stored = &w;
    m.offset = offset;
    m.ld = ld;
    m.transposed = transposed;
    return m;
}

// Runs `count` products of one shape, each out = op(a) op(b) + beta * out. The path is chosen from
// product 0 alone, so all products must have their stored operand on the same side and a dense one
// on the other. `product` is called more than once for an index and from several threads, so its
// answers must not change, and the outputs must not overlap.
void multiplyProducts(std::size_t count, const std::function<Product(std::size_t)>& product, std::size_t M, std::size_t N,
                      std::size_t K, float beta, std::size_t ldo) {
    using accel::Transpose;
    if (count == 0 || M == 0 || N == 0) return;
    const auto trans = [](bool t) { return t ? Transpose::yes : Transpose::no; };
    const Product first = product(0);
    // With no shared dimension the sum is empty and just beta acts on the output. Returning here
    // also keeps K = 0 out of the division that sizes the panels.
    if (K == 0) {
        for (std::size_t i = 0; i < count; ++i) {
            float* out = product(i).out;
            for (std::size_t r = 0; r < M; ++r)
                for (std::size_t c = 0; c < N; ++c) out[r * ldo + c] = beta == 0.0f ? 0.0f : beta * out[r * ldo + c];
        }
        return;
    }
    if (!first.a.stored && !first.b.stored) {
        for (std::size_t i = 0; i < count; ++i) {
            const Product p = product(i);
            accel::sgemm(trans(p.a.transposed), trans(p.b.transposed), M, N, K, 1.0f, p.a.dense, p.a.ld, p.b.dense, p.b.ld,
                         beta, p.out, ldo);
        }
        return;
    }
    const bool left = first.a.stored != nullptr;
    if (!left && accel::packedGemmServes(M, N, K)) {
        // The packed kernel expands the weights strip by strip straight into
        // its own packed panels: no per-thread expanded panel to write and
        // read back through the caches, and panels as wide as a dense
        // product's share of the columns.
        const std::size_t perProduct = std::max<std::size_t>(1, (accel::poolThreads() + count - 1) / count);
        // Panel widths are multiples of 32 unless N is smaller. With 8 threads, one product and N
        // = 100, a share of 13 columns rounds up to 32, giving four panels, the last 4 wide.
        const std::size_t pb = std::min(N, std::max<std::size_t>(32, ((N + perProduct - 1) / perProduct + 31) / 32 * 32));
        const std::size_t panels = (N + pb - 1) / pb;
        accel::parallelFor(panels * count, 1, [&](std::size_t tb, std::size_t te) {
            for (std::size_t t = tb; t < te; ++t) {
                const std::size_t panel = t / count;
                const Product p = product(t % count);
                const MatrixOperand& s = p.b;
                const std::size_t p0 = panel * pb, pw = std::min(N, p0 + pb) - p0;
                accel::PanelSource src;
                src.transposed = s.transposed;
                // k0 and n0 are relative to this panel, so p0 is added to reach the weight's own
                // columns. A transposed view gives nc runs of kc values and a plain one kc runs of
                // nc, matching src.transposed. The counts of runs still present let expandRuns
                // fetch into the next strip.
                src.expand = [&](std::size_t k0, std::size_t kc, std::size_t n0, std::size_t nc, float* dst) {
                    if (s.transposed)
                        expandRuns(*s.stored, s.offset + static_cast<std::int64_t>((p0 + n0) * s.ld + k0), s.ld, nc, pw - n0, kc, dst);
                    else
                        expandRuns(*s.stored, s.offset + static_cast<std::int64_t>(k0 * s.ld + p0 + n0), s.ld, kc, K - k0, nc, dst);
                };
                accel::packedSgemm(trans(p.a.transposed), M, pw, K, 1.0f, p.a.dense, p.a.ld, src, beta, p.out + p0, ldo);
            }
        });
        return;
    }
    // The stored operand is cut into panels along the dimension it shares
    // with the output (rows of op(a), or columns of op(b)), each expanded
    // whole when it fits, else in chunks along K.
    const std::size_t P = left ? M : N;
    // Rows or columns that fit the panel size at full depth: K = 1024 gives 262144 / 1024 = 256.
    // For P = 1024, one product and K = 256 the start is 512, and the halving below stops at 64,
    // where there are 16 panels.
    std::size_t pb = std::clamp<std::size_t>(kPanelFloats / K, 16, 512);
    // Panels enough for a pool of 16, whatever this pool's width: the bands
    // (and, past the panel size, the depth chunks) of each product are then
    // set by its shape alone, and so are the bits, which the kernel serving a
    // band decides. Narrower panels only repack the other operand more often.
    constexpr std::size_t wanted = 16;
    while (pb > 16 && count * ((P + pb - 1) / pb) < wanted) pb /= 2;
    pb = std::min(P, std::max<std::size_t>(16, pb / 16 * 16));
    // Depth is cut when a whole panel would pass twice the panel size. With pb = 16 and K = 65536
    // the panel is 1048576 floats, so it is taken in four chunks of 16384.
    const std::size_t kb = pb * K <= 2 * kPanelFloats ? K : std::max<std::size_t>(64, kPanelFloats / pb);
    const std::size_t panels = (P + pb - 1) / pb;
    accel::parallelFor(panels * count, 1, [&](std::size_t tb, std::size_t te) {
        float* buf = threadBuffer(pb * std::min(kb, K) + 1);
        const StoredWeight* lastWeight = nullptr;
        std::int64_t lastOffset = -1;
        // `panels` is one past the last index, so the first task cannot match and has to expand.
        std::size_t lastPanel = panels;
        for (std::size_t t = tb; t < te; ++t) {
            // Tasks run through all products of one panel before the next panel, so products that
            // share a weight come one after another and can reuse the expanded buffer.
            const std::size_t panel = t / count, i = t % count;
            const Product p = product(i);
            const MatrixOperand& s = left ? p.a : p.b;
            const MatrixOperand& d = left ? p.b : p.a;
            const std::size_t p0 = panel * pb, pw = std::min(P, p0 + pb) - p0;
            // Whether the panel is a run of the stored view's rows.
            const bool panelRows = left != s.transposed;
            for (std::size_t k0 = 0; k0 < K; k0 += kb) {
                const std::size_t kw = std::min(K, k0 + kb) - k0;
                // Reuse needs full depth: with several chunks the buffer would hold the last chunk
                // of the previous product, not the first of this one.
                const bool reuse = kb == K && s.stored == lastWeight && s.offset == lastOffset && panel == lastPanel;
                if (!reuse) {
                    if (panelRows)
                        expandRuns(*s.stored, s.offset + static_cast<std::int64_t>(p0 * s.ld + k0), s.ld, pw, pw, kw, buf);
                    else
                        expandRuns(*s.stored, s.offset + static_cast<std::int64_t>(k0 * s.ld + p0), s.ld, kw, kw, pw, buf);
                    lastWeight = s.stored;
                    lastOffset = s.offset;
                    lastPanel = panel;
                }
                // The buffer is packed tight, so its row length is the length of the runs just
                // expanded: kw when the panel follows the stored rows, pw otherwise.
                const std::size_t ldp = panelRows ? kw : pw;
                // beta applies to the first depth chunk only; later chunks add to what it wrote,
                // and using beta again would scale those partial sums.
                const float b = k0 == 0 ? beta : 1.0f;
                if (left) {
                    const float* B = d.dense + (d.transposed ? k0 : k0 * d.ld);
                    accel::sgemmSerial(trans(!panelRows), trans(d.transposed), pw, N, kw, 1.0f, buf, ldp, B, d.ld, b,
                                       p.out + p0 * ldo, ldo);
                } else {
                    const float* A = d.dense + (d.transposed ? k0 * d.ld : k0);
                    accel::sgemmSerial(trans(d.transposed), trans(panelRows), M, pw, kw, 1.0f, A, d.ld, buf, ldp, b,
                                       p.out + p0, ldo);
                }
            }
        }
    });
}

}  // namespace ml::ops
