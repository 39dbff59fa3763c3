/*
 * Keeps idle arrays in one list per shape and type, moving them out in getArray and back in
 * returnArray. The budget is shared evenly among the keys held, so the room for one key shrinks as
 * others appear. The mutex guards the map; allocation happens before or after it is held, so a
 * slow or failing allocation neither blocks other threads nor leaves the map half changed.
 */
#include "zuruduve/Shared/MLArrayCache.hpp"

#include <algorithm>
#include <functional>

#include "zuruduve/Shared/ANEMemoryUtils.hpp"

namespace zuruduve {

namespace {

// The result depends on the order of the values because the seed is shifted into itself, so {1,
// 80} and {80, 1} normally hash apart.
void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    std::size_t seed = 0;
    combine(seed, std::hash<std::size_t>()(key.shape.size()));
    for (auto d : key.shape) combine(seed, std::hash<std::int64_t>()(d));
    combine(seed, std::hash<std::int32_t>()(ml::rawValue(key.dataType)));
    return seed;
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

ml::MLMultiArray MLArrayCache::getArray(const std::vector<std::int64_t>& shape, ml::MLMultiArrayDataType dataType) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(CacheKey{shape, dataType});
        if (it != cache_.end() && !it->second.empty()) {
            // Taken from the back, so removal moves no other element and the array returned last
            // is reused first.
            ml::MLMultiArray array = std::move(it->second.back());
            it->second.pop_back();
            // An empty list would still count as a key and shrink every
            // other key's share of the budget.
            if (it->second.empty()) cache_.erase(it);
            return array;
        }
    }
    // Allocated outside the lock: the pool is not touched by a new array.
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const ml::MLMultiArray& array) {
    std::lock_guard lock(mutex_);
    CacheKey key{array.shape(), array.dataType()};
    // Counted before insertion, and at least 1 so that an empty pool does not divide by zero. With
    // budget 100 and three keys held the limit is 33, also for a fourth key; afterwards it is 25,
    // but longer lists are not trimmed, they only stop growing.
    const std::size_t keys = std::max<std::size_t>(1, cache_.size());
    // A budget of zero or less gives limit 0, so nothing is kept.
    const std::size_t limit = maxCacheSize_ > 0 ? static_cast<std::size_t>(maxCacheSize_) / keys : 0;
    auto it = cache_.find(key);
    const std::size_t held = it == cache_.end() ? 0 : it->second.size();
    if (held >= limit) return;
    if (it == cache_.end()) {
        cache_.emplace(std::move(key), std::vector<ml::MLMultiArray>{array});
        return;
    }
    for (const auto& a : it->second)
        if (a.sameArray(array)) return;  // handing one array out twice would let two callers share it
    it->second.push_back(array);
}

void MLArrayCache::prewarm(const std::vector<ShapeAndType>& shapes) {
    if (shapes.empty()) return;
    // With budget 100, 8 entries get min(5, 12) = 5 arrays each and 30 entries get 3; beyond 100
    // entries the share is 0.
    const std::size_t perEntry =
        std::min<std::size_t>(5, maxCacheSize_ > 0 ? static_cast<std::size_t>(maxCacheSize_) / shapes.size() : 0);
    for (const auto& [shape, dataType] : shapes) {
        std::vector<ml::MLMultiArray> arrays;
        try {
            arrays.reserve(perEntry);
            for (std::size_t i = 0; i < perEntry; ++i)
                arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (const std::exception&) {
            continue;  // this entry is left as it was
        }
        std::lock_guard lock(mutex_);
        CacheKey key{shape, dataType};
        // A share of 0 removes the key instead of storing an empty list, which would count in the
        // budget division.
        if (arrays.empty())
            cache_.erase(key);
        else
            cache_.insert_or_assign(std::move(key), std::move(arrays));
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const std::vector<std::int64_t>& shape,
                                      ml::MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    // Never deleted, so code that runs during static destruction can still use the pool.
    static MLArrayCache* cache = new MLArrayCache(100);  // lives for the rest of the process
    return *cache;
}

}  // namespace zuruduve
