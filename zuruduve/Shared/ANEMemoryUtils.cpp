/*
 * Allocates, views, copies and converts multi-arrays whose rows are widened to multiples of 16
 * elements. The first stride times the first dimension gives the elements a layout spans, row
 * tails included; that figure sizes an allocation, bounds a view and sizes a whole-block copy.
 * Copy and conversion take the quickest path both layouts allow: one block, one row at a time or
 * single elements.
 */
#include "zuruduve/Shared/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/accel/Half.hpp"

namespace zuruduve {

namespace {

constexpr std::int64_t kTile = ANEMemoryUtils::aneTileSize;
constexpr std::size_t kAlignment = ANEMemoryUtils::aneAlignment;

// The number ends up in the error's message, so reordering the Kind enumerators changes that text.
int kindIndex(ANEMemoryUtils::ANEMemoryError::Kind kind) { return static_cast<int>(kind); }

// strides[0] * shape[0] (0 for an empty shape): the span of the first dimension.
std::int64_t firstDimensionSpan(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
    // Shape {2, 10} with strides {16, 1} spans 32 elements, although only 20 hold values.
    if (shape.empty() || strides.empty()) return 0;
    std::int64_t span = 0;
    if (__builtin_mul_overflow(strides[0], shape[0], &span)) throw ANEMemoryUtils::ANEMemoryError::invalidShape();
    return span;
}

// Calls row(sourceOffset, destinationOffset) in elements for every row (the
// last dimension) of `shape`, outer indices in row-major order.
template <class Row>
void forEachRow(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& a,
                const std::vector<std::int64_t>& b, Row&& row) {
    // Needs at least one dimension, since size() - 1 would wrap on an empty shape; both callers
    // deal with rank 0 first.
    const std::size_t outer = shape.size() - 1;
    // The loop below calls row before it tests an index, so a shape with a zero dimension has to
    // leave here.
    for (std::size_t k = 0; k < shape.size(); ++k)
        if (shape[k] == 0) return;
    std::vector<std::int64_t> index(outer, 0);
    std::int64_t offA = 0, offB = 0;
    for (;;) {
        row(offA, offB);
        std::size_t k = outer;
        for (;;) {
            if (k == 0) return;
            --k;
            // Counts like an odometer, moving the offsets along with the indices. For shape {2, 3,
            // 4} and strides {48, 16, 1}, the offsets are 0, 16, 32, 48, 64, 80.
            if (++index[k] < shape[k]) {
                offA += a[k];
                offB += b[k];
                break;
            }
            // This index is at its last value, so its whole contribution is taken back before the
            // next outer index advances: at offset 32 in the example, 2 * 16 goes and 48 is added.
            offA -= (shape[k] - 1) * a[k];
            offB -= (shape[k] - 1) * b[k];
            index[k] = 0;
        }
    }
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Kind kind)
    : Error(std::string("The operation couldn\u2019t be completed. (Zuruduve.ANEMemoryUtils.ANEMemoryError error ") +
            std::to_string(kindIndex(kind)) + ".)"),
      kind_(kind) {}

std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
    const std::size_t n = shape.size();
    std::vector<std::int64_t> strides(n, 1);
    if (n < 2) return strides;
    const std::int64_t last = shape[n - 1];
    // A last dimension of 10 gives 16, and 16 stays 16. Shape {2, 3, 10} thus gets strides {48,
    // 16, 1}; ranks 0 and 1 are not widened.
    strides[n - 2] = last % kTile == 0 ? last : (last / kTile + 1) * kTile;
    for (std::size_t k = n - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
    return strides;
}

std::size_t ANEMemoryUtils::getElementSize(ml::MLMultiArrayDataType dataType) {
    switch (dataType) {
        case ml::MLMultiArrayDataType::Float16: return 2;
        case ml::MLMultiArrayDataType::Float64: return 8;
        case ml::MLMultiArrayDataType::Int8: return 1;  // never wider than its storage
        default: return 4;
    }
}

ml::MLMultiArray ANEMemoryUtils::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                    ml::MLMultiArrayDataType dataType, bool zeroClear) {
    for (auto d : shape)
        if (d < 0) throw ANEMemoryError::invalidShape();
    // Strides computed with overflow checks: a shape too large for memory is
    // an allocation failure, not a wrapped-around small block.
    const std::size_t n = shape.size();
    // The same layout rule as calculateOptimalStrides. Change both together, or a default view
    // would no longer line up with the rows of an array made here.
    std::vector<std::int64_t> strides(n, 1);
    if (n >= 2) {
        const std::int64_t last = shape[n - 1];
        strides[n - 2] = last % kTile == 0 ? last : (last / kTile + 1) * kTile;
        for (std::size_t k = n - 2; k-- > 0;)
            if (__builtin_mul_overflow(strides[k + 1], shape[k + 1], &strides[k])) throw ANEMemoryError::allocationFailed();
    }
    std::int64_t elements = 0;
    if (n > 0 && __builtin_mul_overflow(strides[0], shape[0], &elements)) throw ANEMemoryError::allocationFailed();
    std::size_t bytes = 0;
    // The cap of 2^46 bytes also keeps the rounding up below from overflowing.
    if (__builtin_mul_overflow(static_cast<std::size_t>(elements), getElementSize(dataType), &bytes) ||
        bytes > (std::size_t{1} << 46))
        throw ANEMemoryError::allocationFailed();
    // Ten Float32 values in one dimension take 40 bytes and get 64; shape {2, 10} spans 32
    // elements and gets exactly 128.
    std::size_t size = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    // Empty and rank 0 shapes come out as 0 bytes and still get one real 64-byte block.
    if (size == 0) size = kAlignment;

    void* block = nullptr;
    if (::posix_memalign(&block, kAlignment, size) != 0 || block == nullptr) throw ANEMemoryError::allocationFailed();
    // Clears the rounded size, so row tails and the end of the block are zero too.
    if (zeroClear) std::memset(block, 0, size);
    // The array owns the block from here on; a refusal releases it once.
    return ml::MLMultiArray(block, size, shape, dataType, std::move(strides), [](void* p) { std::free(p); });
}

ml::MLMultiArray ANEMemoryUtils::createZeroCopyView(const ml::MLMultiArray& source, std::int64_t offset,
                                                    const std::vector<std::int64_t>& shape,
                                                    const std::optional<std::vector<std::int64_t>>& strides) {
    for (auto d : shape)
        if (d < 0) throw ANEMemoryError::invalidShape();
    std::vector<std::int64_t> s = strides ? *strides : calculateOptimalStrides(shape);
    if (s.size() != shape.size() || offset < 0) throw ANEMemoryError::invalidShape();
    const std::int64_t needed = firstDimensionSpan(shape, s);
    const std::int64_t capacity = firstDimensionSpan(source.shape(), source.strides());
    std::int64_t end = 0;
    // A Float32 source of shape {4, 10} with aligned strides spans 64 elements and a {2, 10} view
    // needs 32: offset 32 ends at 64 and fits, 33 does not.
    if (__builtin_add_overflow(offset, needed, &end) || end > capacity) throw ANEMemoryError::invalidShape();
    try {
        // Also checks every element against the source's block.
        return ml::MLMultiArray::view(source, offset, shape, std::move(s));
    } catch (const std::out_of_range&) {
        // Both refusals by the array class become invalidShape, so that callers meet one error
        // type for a view that does not fit.
        throw ANEMemoryError::invalidShape();
    } catch (const std::invalid_argument&) {
        throw ANEMemoryError::invalidShape();
    }
}

void ANEMemoryUtils::strideAwareCopy(const ml::MLMultiArray& from, const ml::MLMultiArray& to) {
    const auto& shape = from.shape();
    if (shape != to.shape()) return;
    if (shape.empty() || from.count() == 0) return;
    const auto& fs = from.strides();
    const auto& ts = to.strides();
    // The byte moves below need equal types and neighbouring row elements. Otherwise each element
    // is read and written by its logical index, which leaves strides and type conversion to the
    // array class.
    if (from.dataType() != to.dataType() || fs.back() != 1 || ts.back() != 1) {
        for (std::int64_t i = 0; i < from.count(); ++i) to.setValue(i, from[i]);
        return;
    }
    const std::size_t e = elementSize(from.dataType());
    auto* src = static_cast<const std::byte*>(from.dataPointer());
    auto* dst = static_cast<std::byte*>(to.dataPointer());
    if (fs == ts) {
        // Row tails come along, as far as both blocks reach.
        std::size_t bytes = static_cast<std::size_t>(firstDimensionSpan(shape, fs)) * e;
        // A block may end right after its last element, short of the full span, so the move stops
        // at the shorter of the two.
        bytes = std::min({bytes, from.byteCount(), to.byteCount()});
        std::memmove(dst, src, bytes);
        return;
    }
    // Only the values of a row move, so destination tails keep their contents. For Float32 {2, 10}
    // from strides {10, 1} to {16, 1}, 40 bytes go from element 0 to 0 and from 10 to 16.
    const std::size_t rowBytes = static_cast<std::size_t>(shape.back()) * e;
    forEachRow(shape, fs, ts, [&](std::int64_t a, std::int64_t b) {
        std::memmove(dst + static_cast<std::size_t>(b) * e, src + static_cast<std::size_t>(a) * e, rowBytes);
    });
}

ml::MLMultiArray ANEMemoryUtils::convertToFloat16(const ml::MLMultiArray& source) {
    if (source.dataType() != ml::MLMultiArrayDataType::Float32) throw ANEMemoryError::unsupportedDataType();
    // Left uncleared because every element is written below; row tails of the result stay
    // indeterminate.
    ml::MLMultiArray out = createAlignedArray(source.shape(), ml::MLMultiArrayDataType::Float16, false);
    const auto& shape = source.shape();
    if (source.count() == 0) return out;
    auto* src = static_cast<const float*>(source.dataPointer());
    auto* dst = static_cast<std::uint16_t*>(out.dataPointer());
    // Rank 0 has no last stride or last dimension, so it must be handled before the back() calls
    // below.
    if (shape.empty()) {
        dst[0] = platform::accel::floatToHalf(src[0]);
        return out;
    }
    if (source.strides().back() != 1) {
        for (std::int64_t i = 0; i < source.count(); ++i)
            out.setValue(i, source[i]);
        return out;
    }
    // One call serves the whole array only if neither side has gaps between rows. A gapless source
    // of shape {2, 10} still goes row by row, because the result's rows start at 0 and 16.
    if (source.isContiguous() && out.isContiguous()) {
        platform::accel::floatToHalf(src, dst, static_cast<std::size_t>(source.count()));
        return out;
    }
    const std::size_t row = static_cast<std::size_t>(shape.back());
    forEachRow(shape, source.strides(), out.strides(), [&](std::int64_t a, std::int64_t b) {
        platform::accel::floatToHalf(src + a, dst + b, row);
    });
    return out;
}

void prefetchToNeuralEngine(const ml::MLMultiArray& array) {
    const std::int64_t n = array.count();
    if (n < 1) return;
    // volatile keeps the compiler from dropping reads whose values are not used.
    volatile double first = array[0];
    volatile double last = array[n - 1];
    (void)first;
    (void)last;
}

}  // namespace zuruduve
