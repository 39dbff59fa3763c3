/*
 * Builds dense tensors in aligned, padded memory and turns tensors of other layouts and types into
 * dense floats or halves. Shapes are checked for sign, overflow and value count before memory is
 * requested, and the zeroed buffer is then filled. Copies take the cheapest route that fits: one
 * bulk copy or conversion for contiguous data, row by row for strided halves and floats, element
 * by element for the rest. The contiguity test picks the route, so it has to agree with the memory
 * order the bulk routes assume. No state is shared between calls.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudArrays.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/accel/Half.hpp"

namespace zuruduve {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

constexpr std::size_t alignment = 64;
constexpr std::size_t slackBytes = 16384;

// The product starts at 1, so an empty shape counts one element, while a zero dimension brings the
// count to 0.
std::size_t elementCountOf(const RaveziVudArrays::Shape& shape) {
    std::size_t count = 1;
    for (std::int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("negative dimension in multi-array shape");
        const auto u = static_cast<std::size_t>(d);
        // Tested before multiplying, because an unsigned product would wrap silently and lead to a
        // buffer that is too small. The zero test keeps the division defined.
        if (u != 0 && count > std::numeric_limits<std::size_t>::max() / u) throw std::bad_alloc();
        count *= u;
    }
    return count;
}

void requireCount(const RaveziVudArrays::Shape& shape, std::size_t have) {
    if (elementCountOf(shape) != have)
        throw std::invalid_argument("value count " + std::to_string(have) +
                                    " does not match the product of the shape " +
                                    std::to_string(elementCountOf(shape)));
}

// A double as the nearest float; out-of-range values become infinities.
float narrowed(double d) {
    // Casting a double beyond float's range is undefined in C++, so both ends are cut off first. A
    // NaN fails both comparisons and passes through the cast as a NaN.
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// The slow route, for types the bulk conversions do not cover. Values pass through float whatever
// the source type, so an integer 16777217 arrives as 16777216.
void copyElementwise(const MLMultiArray& source, const MLMultiArray& destination, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i)
        destination.setValue(i, static_cast<double>(narrowed(source[i])));
}

// Reads a strided Float16 or Float32 array into dense floats row by row
// (a row is the last dimension), converting each row in one call. False
// when the layout or the type does not allow it.
bool readStridedRows(const MLMultiArray& source, float* out) {
    // The refusals below come before the first write, so a caller that gets false can still fill
    // the same buffer another way.
    const auto& shape = source.shape();
    const auto& strides = source.strides();
    const MLMultiArrayDataType type = source.dataType();
    if (shape.empty() || shape.size() != strides.size()) return false;
    if (type != MLMultiArrayDataType::Float16 && type != MLMultiArrayDataType::Float32) return false;
    for (std::int64_t st : strides)
        if (st < 0) return false;
    const std::size_t rank = shape.size();
    const std::int64_t rowLength = shape[rank - 1];
    const std::int64_t step = strides[rank - 1];
    // The loop reads a row before it tests an index, so a shape such as {0, 3} has to leave here.
    if (source.count() == 0) return true;
    std::vector<std::int64_t> index(rank - 1, 0);
    const auto* base = static_cast<const unsigned char*>(source.dataPointer());
    const std::size_t size = ml::elementSize(type);
    // Shape {2, 3} with strides {4, 1} reads elements 0 to 2, then 4 to 6, and skips the padding
    // element 3. For Float16 the second row starts 8 bytes in.
    for (;;) {
        std::int64_t offset = 0;
        for (std::size_t k = 0; k + 1 < rank; ++k) offset += index[k] * strides[k];
        const unsigned char* row = base + static_cast<std::size_t>(offset) * size;
        const auto n = static_cast<std::size_t>(rowLength);
        if (step == 1) {
            if (type == MLMultiArrayDataType::Float32)
                std::memcpy(out, row, n * sizeof(float));
            else
                platform::accel::halfToFloat(reinterpret_cast<const std::uint16_t*>(row), out, n);
        } else if (type == MLMultiArrayDataType::Float32) {
            const auto* f = reinterpret_cast<const float*>(row);
            for (std::size_t j = 0; j < n; ++j) out[j] = f[j * static_cast<std::size_t>(step)];
        } else {
            const auto* h = reinterpret_cast<const std::uint16_t*>(row);
            for (std::size_t j = 0; j < n; ++j) out[j] = platform::accel::halfToFloat(h[j * static_cast<std::size_t>(step)]);
        }
        out += n;
        // Advances the outer indexes like an odometer, the last one fastest. An index that reaches
        // its dimension returns to 0 and carries to the one before it; a carry out of index 0
        // means the last row is done.
        std::size_t k = rank - 1;
        while (k > 0) {
            --k;
            if (++index[k] < shape[k]) break;
            index[k] = 0;
            if (k == 0) return true;
        }
        // With one dimension there is no outer index to carry, so the single row completes the
        // copy.
        if (rank == 1) return true;
    }
}

// Copies `source` into a fresh array of `target` type at `shape`.
MLMultiArray convertedCopy(const RaveziVudArrays::Shape& shape, const MLMultiArray& source, MLMultiArrayDataType target) {
    // Only the counts have to agree, so a {2, 3} source may fill a {3, 2} result.
    requireCount(shape, static_cast<std::size_t>(source.count()));
    MLMultiArray out = RaveziVudArrays::makeArray(shape, target);
    const std::int64_t count = source.count();
    if (count == 0) return out;
    if (!RaveziVudArrays::isContiguous(source)) {
        // Padded or strided layouts: row by row when the types allow it.
        if (target == MLMultiArrayDataType::Float32 &&
            readStridedRows(source, static_cast<float*>(out.dataPointer())))
            return out;
        if (target == MLMultiArrayDataType::Float16 && (source.dataType() == MLMultiArrayDataType::Float16 ||
                                                        source.dataType() == MLMultiArrayDataType::Float32)) {
            // The row reader produces floats only, so a half target needs this dense intermediate.
            // The source type is tested first so that the buffer is not allocated for a type the
            // reader refuses. Float holds every half value exactly, so the detour costs a half
            // source no precision.
            std::vector<float> dense(static_cast<std::size_t>(count));
            if (readStridedRows(source, dense.data())) {
                platform::accel::floatToHalf(dense.data(), static_cast<std::uint16_t*>(out.dataPointer()), dense.size());
                return out;
            }
        }
        copyElementwise(source, out, count);
        return out;
    }
    const auto n = static_cast<std::size_t>(count);
    const MLMultiArrayDataType from = source.dataType();
    // From here both sides are dense in the same order, so equal types only need their bytes
    // moved.
    if (from == target) {
        std::memcpy(out.dataPointer(), source.dataPointer(), n * ml::elementSize(target));
    } else if (from == MLMultiArrayDataType::Float16 && target == MLMultiArrayDataType::Float32) {
        platform::accel::halfToFloat(static_cast<const std::uint16_t*>(source.dataPointer()),
                                     static_cast<float*>(out.dataPointer()), n);
    } else if (from == MLMultiArrayDataType::Float32 && target == MLMultiArrayDataType::Float16) {
        platform::accel::floatToHalf(static_cast<const float*>(source.dataPointer()),
                                     static_cast<std::uint16_t*>(out.dataPointer()), n);
    } else {
        copyElementwise(source, out, count);
    }
    return out;
}

}  // namespace

MLMultiArray RaveziVudArrays::makeArray(const Shape& shape, MLMultiArrayDataType dataType) {
    const std::size_t count = elementCountOf(shape);
    std::size_t size = 0;
    switch (dataType) {
        case MLMultiArrayDataType::Float16: size = 2; break;
        case MLMultiArrayDataType::Float32: size = 4; break;
        case MLMultiArrayDataType::Float64: size = 8; break;
        case MLMultiArrayDataType::Int32: size = 4; break;
        // Other types get the array class's own allocation, without the slack and alignment set up
        // below.
        default: return MLMultiArray(shape, dataType);
    }
    // Leaves room for the slack and the rounding too, so neither the product nor the sums below
    // can wrap.
    if (count > (std::numeric_limits<std::size_t>::max() - slackBytes - alignment) / size) throw std::bad_alloc();
    const std::size_t bytes = count * size + slackBytes;
    // aligned_alloc wants a size that is a multiple of the alignment. Three floats need 12 + 16384
    // = 16396 bytes, rounded up to 16448.
    const std::size_t allocated = (bytes + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, allocated);
    if (!memory) throw std::bad_alloc();
    std::memset(memory, 0, allocated);
    // The array takes over the memory; its deleter must be free to match aligned_alloc.
    return MLMultiArray(memory, allocated, shape, dataType, MLMultiArray::denseStrides(shape),
                        [](void* p) { std::free(p); });
}

MLMultiArray RaveziVudArrays::int32Array(const Shape& shape, const std::vector<std::int32_t>& values) {
    requireCount(shape, values.size());
    MLMultiArray out = makeArray(shape, MLMultiArrayDataType::Int32);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(out.dataPointer(), values.data(), values.size() * sizeof(std::int32_t));
    return out;
}

MLMultiArray RaveziVudArrays::float32Array(const Shape& shape, const std::vector<float>& values) {
    requireCount(shape, values.size());
    MLMultiArray out = makeArray(shape, MLMultiArrayDataType::Float32);
    if (!values.empty()) std::memcpy(out.dataPointer(), values.data(), values.size() * sizeof(float));
    return out;
}

MLMultiArray RaveziVudArrays::float16Array(const Shape& shape, const std::vector<float>& values) {
    requireCount(shape, values.size());
    MLMultiArray out = makeArray(shape, MLMultiArrayDataType::Float16);
    if (!values.empty())
        platform::accel::floatToHalf(values.data(), static_cast<std::uint16_t*>(out.dataPointer()), values.size());
    return out;
}

MLMultiArray RaveziVudArrays::float32Array(const Shape& shape, const MLMultiArray& source) {
    return convertedCopy(shape, source, MLMultiArrayDataType::Float32);
}

MLMultiArray RaveziVudArrays::float16Array(const Shape& shape, const MLMultiArray& source) {
    return convertedCopy(shape, source, MLMultiArrayDataType::Float16);
}

std::vector<float> RaveziVudArrays::readFloats(const MLMultiArray& array) {
    const std::int64_t count = array.count();
    std::vector<float> out(static_cast<std::size_t>(count));
    if (count == 0) return out;
    if (isContiguous(array)) {
        if (array.dataType() == MLMultiArrayDataType::Float32) {
            std::memcpy(out.data(), array.dataPointer(), out.size() * sizeof(float));
            return out;
        }
        if (array.dataType() == MLMultiArrayDataType::Float16) {
            platform::accel::halfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()), out.data(), out.size());
            return out;
        }
    }
    // Strided halves and floats are finished here. Other types are refused, contiguous or not, and
    // fall to the loop below.
    if (readStridedRows(array, out.data())) return out;
    for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = narrowed(array[i]);
    return out;
}

bool RaveziVudArrays::isContiguous(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (shape.size() != strides.size()) return false;
    // Holds the stride a dense layout would have at dimension k. Shape {2, 1, 3} with strides {3,
    // 99, 1} passes: 1 matches, the size-1 dimension is skipped, and 3 matches. A first stride of
    // 4 would mean padding and fail.
    std::int64_t expected = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        const std::int64_t d = shape[k];
        if (d > 1) {
            if (strides[k] != expected) return false;
            expected *= d;
        }
    }
    return true;
}

}  // namespace zuruduve
