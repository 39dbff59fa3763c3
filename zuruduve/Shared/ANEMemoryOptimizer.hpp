#pragma once
// For components that call models again and again with inputs of the same
// shapes: a keyed pool of aligned arrays, zero-filled allocation, a fast copy
// of float values into an array and zero-copy views. Failures are
// DiarizerError cases.
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

class ANEMemoryOptimizer {
public:
    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    ANEMemoryOptimizer() = default;
    ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
    ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

    // A zero-filled aligned array; any failure is DiarizerError::memoryAllocationFailed.
    ml::MLMultiArray createAlignedArray(const std::vector<std::int64_t>& shape, ml::MLMultiArrayDataType dataType);

    // Writes min(count - offset, values.size()) values to storage positions
    // offset... of a Float32 array (storage order, strides not consulted) and,
    // with `pad`, zeroes the positions after them. Positions before `offset`
    // are never touched. Another type, or an offset outside the array,
    // writes nothing.
    void optimizedCopy(std::span<const float> values, const ml::MLMultiArray& to, std::int64_t offset = 0,
                       bool pad = false);

    // A view with the aligned strides of `shape`, `offset` elements into the
    // source; it keeps the source's storage alive. DiarizerError::
    // invalidArrayBounds when it would reach beyond the source.
    ml::MLMultiArray createZeroCopyView(const ml::MLMultiArray& source, const std::vector<std::int64_t>& shape,
                                        std::int64_t offset);

    // The pooled array for `key`: the same array for every call with this
    // shape and type (its contents as its last user left them: it is not
    // cleared), a new zero-filled one otherwise, which replaces the entry.
    // Every caller of a key shares the array, so use a key for one
    // computation at a time.
    ml::MLMultiArray getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                     ml::MLMultiArrayDataType dataType);
    // A fresh zero-filled array under `key`, whatever was there.
    void initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                ml::MLMultiArrayDataType dataType);
    // Empties the pool; arrays callers still hold stay valid.
    void clearBufferPool();

    std::size_t pooledBufferCount() const;

private:
    std::map<std::string, ml::MLMultiArray> bufferPool_;
    mutable std::mutex bufferLock_;
};

}  // namespace zuruduve
