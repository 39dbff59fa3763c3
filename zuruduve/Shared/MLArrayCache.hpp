#pragma once
// A reuse pool of multi-arrays keyed by shape and data type, so that
// recurring model inputs are allocated outside the inference loop. Its
// operations run one at a time; any thread may call them.
//
// Arrays handed out are NOT cleared: a reused array holds whatever its last
// user wrote. Callers that need zeros reset it themselves. An array belongs
// to the caller from getArray until returnArray; after that the caller no
// longer uses it.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        ml::MLMultiArrayDataType dataType = ml::MLMultiArrayDataType::Float32;
        bool operator==(const CacheKey&) const = default;
    };
    // Feeds the number of dimensions, each dimension in order, then the type.
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };
    using ShapeAndType = std::pair<std::vector<std::int64_t>, ml::MLMultiArrayDataType>;

    explicit MLArrayCache(int maxCacheSize = 100);
    MLArrayCache(const MLArrayCache&) = delete;
    MLArrayCache& operator=(const MLArrayCache&) = delete;

    // The most recently returned array of this shape and type (contents as
    // left), else a new zero-filled aligned one. Throws the allocation's
    // ANEMemoryUtils::ANEMemoryError; the pool is then unchanged.
    ml::MLMultiArray getArray(const std::vector<std::int64_t>& shape, ml::MLMultiArrayDataType dataType);

    // Takes the array back while its key's list is below maxCacheSize divided
    // by the number of keys held (a new key is not counted); otherwise it is
    // dropped. An array already in the pool is not taken twice.
    void returnArray(const ml::MLMultiArray& array);

    // Stores min(5, maxCacheSize / entries) new zero-filled arrays per entry,
    // replacing what the key held; an entry whose arrays cannot all be made
    // is skipped. Never throws.
    void prewarm(const std::vector<ShapeAndType>& shapes);

    void clear();

    int maxCacheSize() const noexcept { return maxCacheSize_; }
    // Arrays held under a key, and keys held (keys never hold empty lists).
    std::size_t cachedCount(const std::vector<std::int64_t>& shape, ml::MLMultiArrayDataType dataType) const;
    std::size_t keyCount() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<ml::MLMultiArray>, CacheKeyHash> cache_;
    int maxCacheSize_;
};

// The process-wide pool (budget 100), made on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace zuruduve
