/*
 * Hands out aligned arrays through ANEMemoryUtils, turns its failures into DiarizerError cases and
 * keeps arrays by key for reuse. bufferLock_ guards the map in every pool method, not the contents
 * of the arrays handed out, so users of one key must take turns. Allocation, copying and views
 * touch no shared state and take no lock.
 */
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

#include "zuruduve/Diarizer/Core/DiarizerError.hpp"
#include "zuruduve/Shared/ANEMemoryUtils.hpp"

namespace zuruduve {

ml::MLMultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                        ml::MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> values, const ml::MLMultiArray& to,
                                       std::int64_t offset, bool pad) {
    if (to.dataType() != ml::MLMultiArrayDataType::Float32) return;
    // Storage positions, bounded by the elements and by the block itself.
    const std::int64_t count =
        std::min<std::int64_t>(to.count(), static_cast<std::int64_t>(to.byteCount() / sizeof(float)));
    // An offset equal to count passes: n is then 0 and neither step below writes anything.
    if (offset < 0 || offset > count) return;
    const std::int64_t n = std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(values.size()));
    float* dst = static_cast<float*>(to.dataPointer()) + offset;
    if (n > 0) std::memmove(dst, values.data(), static_cast<std::size_t>(n) * sizeof(float));
    // With 32 positions, offset 4 and 10 values, n is 10: positions 4 to 13 take the values and 14
    // to 31 become zero.
    if (pad && offset + n < count)
        std::memset(dst + n, 0, static_cast<std::size_t>(count - offset - n) * sizeof(float));
}

ml::MLMultiArray ANEMemoryOptimizer::createZeroCopyView(const ml::MLMultiArray& source,
                                                        const std::vector<std::int64_t>& shape, std::int64_t offset) {
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        // Other exception types pass through unchanged.
        throw DiarizerError::invalidArrayBounds();
    }
}

ml::MLMultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                     ml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
    // Allocating with bufferLock_ held cannot deadlock, as createAlignedArray takes no lock. It
    // runs before the map changes, so a failed allocation leaves the old entry in place.
    ml::MLMultiArray array = createAlignedArray(shape, dataType);
    bufferPool_.insert_or_assign(key, array);
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                ml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    ml::MLMultiArray array = createAlignedArray(shape, dataType);
    bufferPool_.insert_or_assign(key, std::move(array));
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

}  // namespace zuruduve
