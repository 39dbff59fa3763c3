/*
 * Fills and copies multi-arrays by the fastest route their memory layout allows, falling back to
 * element access by linear index. The block routes run only after type, layout and byte count have
 * been checked, since they bypass the array's own indexing. A separate range check turns a
 * floating-point output into an integer.
 */
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"

#include <algorithm>
#include <cstring>

#include "zuruduve/Shared/ANEMemoryUtils.hpp"

namespace zuruduve {

void resetData(const ml::MLMultiArray& array, double value) {
    const std::int64_t count = array.count();
    if (count <= 0) return;
    const std::size_t e = ml::elementSize(array.dataType());
    // The byte count is checked as well, so that the block fill cannot run past the storage.
    if (array.isContiguous() && static_cast<std::size_t>(count) * e <= array.byteCount()) {
        auto* p = static_cast<std::byte*>(array.dataPointer());
        if (value == 0) {
            std::memset(p, 0, static_cast<std::size_t>(count) * e);
            return;
        }
        // One element converted by the array itself, then replicated.
        array.setValue(0, value);
        // The filled part doubles each round: ten 4-byte elements grow from 4 to 8, 16, 32 and
        // then 40 bytes. The min stops at the end and also keeps the memcpy ranges from
        // overlapping.
        std::size_t filled = e;
        const std::size_t total = static_cast<std::size_t>(count) * e;
        while (filled < total) {
            const std::size_t n = std::min(filled, total - filled);
            std::memcpy(p + filled, p, n);
            filled += n;
        }
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) array.setValue(i, value);
}

void copyData(const ml::MLMultiArray& destination, const ml::MLMultiArray& source) {
    if (destination.sameArray(source)) return;
    const std::size_t e = ml::elementSize(destination.dataType());
    const bool sameType = destination.dataType() == source.dataType();
    const bool sameShape = destination.shape() == source.shape();
    if (sameType && sameShape && destination.strides() == source.strides() && destination.isContiguous()) {
        const std::size_t bytes = static_cast<std::size_t>(destination.count()) * e;
        if (bytes <= destination.byteCount() && bytes <= source.byteCount()) {
            // Two distinct array objects may still view overlapping memory, so memmove is needed
            // rather than memcpy.
            if (bytes) std::memmove(destination.dataPointer(), source.dataPointer(), bytes);
            return;
        }
    }
    // A last stride of 1 on both sides means the elements within a row are adjacent, even if the
    // padding between rows differs.
    if (sameType && sameShape && !destination.shape().empty() && destination.strides().back() == 1 &&
        source.strides().back() == 1) {
        ANEMemoryUtils::strideAwareCopy(source, destination);
        return;
    }
    // Through a copy: source and destination may overlap.
    const std::int64_t c = std::min(destination.count(), source.count());
    std::vector<double> values(static_cast<std::size_t>(std::max<std::int64_t>(c, 0)));
    for (std::int64_t i = 0; i < c; ++i) values[static_cast<std::size_t>(i)] = source[i];
    for (std::int64_t i = 0; i < c; ++i) destination.setValue(i, values[static_cast<std::size_t>(i)]);
}

std::optional<std::int32_t> checkedInt32Output(double value, std::int32_t lowest, std::int32_t highest) {
    // Written so that NaN fails too.
    if (!(value >= static_cast<double>(lowest) && value <= static_cast<double>(highest))) return std::nullopt;
    // Must come after the range check, because converting an out-of-range double is undefined.
    // With lowest 0, 3.9 gives 3 but -0.5 is refused, as the bounds apply before truncation.
    return static_cast<std::int32_t>(value);
}

}  // namespace zuruduve
