#pragma once
// Multi-arrays laid out for the accelerator: storage that begins on a 64-byte
// boundary and rows widened to whole multiples of 16 elements. Allocation,
// the widened strides, zero-copy views, a stride-respecting copy and the
// Float32-to-Float16 conversion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "platform/system/Error.hpp"

namespace zuruduve {

class ANEMemoryUtils {
public:
    static constexpr int aneAlignment = 64;  // bytes
    static constexpr int aneTileSize = 16;   // elements per row unit

    class ANEMemoryError : public Error {
    public:
        enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Kind kind);
        static ANEMemoryError allocationFailed() { return ANEMemoryError(Kind::allocationFailed); }
        static ANEMemoryError invalidShape() { return ANEMemoryError(Kind::invalidShape); }
        static ANEMemoryError unsupportedDataType() { return ANEMemoryError(Kind::unsupportedDataType); }
        Kind kind() const noexcept { return kind_; }
        bool operator==(const ANEMemoryError& other) const noexcept { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    // A new array with the aligned layout; it owns its block. Without
    // `zeroClear` the contents (row tails included) are indeterminate.
    // Throws allocationFailed when no block can be had (a size that does not
    // fit in memory included) and invalidShape for a negative dimension.
    static ml::MLMultiArray createAlignedArray(const std::vector<std::int64_t>& shape,
                                               ml::MLMultiArrayDataType dataType, bool zeroClear);

    // Innermost stride 1; the row stride is the last dimension raised to a
    // multiple of 16 (rank >= 2); outer strides follow without gaps.
    static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);

    // Float16 2, Float64 8, Int8 1, every other type 4.
    static std::size_t getElementSize(ml::MLMultiArrayDataType dataType);

    // A view `offset` elements into `source`'s storage, with the given strides
    // (default: the aligned strides of `shape`). Writes through the view reach
    // the source. The view keeps the source's storage alive. Throws
    // invalidShape when the view would reach beyond the source's first
    // dimension span or its block, or for a negative offset.
    static ml::MLMultiArray createZeroCopyView(const ml::MLMultiArray& source, std::int64_t offset,
                                               const std::vector<std::int64_t>& shape,
                                               const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

    // Copies every element of `from` into `to` (equal shapes). Same type and
    // innermost stride 1 on both: one block move when the layouts match,
    // else one per row. Other layouts or types are copied element by
    // element; arrays of different shapes are left alone.
    static void strideAwareCopy(const ml::MLMultiArray& from, const ml::MLMultiArray& to);

    // A new aligned Float16 array of the source's shape holding its values,
    // element for element whatever either layout. Throws unsupportedDataType
    // unless the source is Float32.
    static ml::MLMultiArray convertToFloat16(const ml::MLMultiArray& source);
};

// Reads the first and the last element ahead of handing the array to a model;
// an empty array is left alone.
void prefetchToNeuralEngine(const ml::MLMultiArray& array);

}  // namespace zuruduve
