/*
 * Exercises the helpers that keep array data from being reallocated or copied: a cache that hands
 * arrays out and takes them back, stride-aware fill and copy functions, and feature providers that
 * pass arrays on by reference. An array leaves the cache on getArray and becomes available again
 * on returnArray, keyed by shape and element type and with its contents kept. Storage identity is
 * checked with sameArray, and raw pointers are read where the padding between rows matters.
 * Default model configuration and the models directory are checked as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/system/Paths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "zuruduve/Shared/ANEMemoryUtils.hpp"
#include "zuruduve/Shared/MLArrayCache.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"
#include "zuruduve/Shared/ZeroCopyDiarizerFeatureProvider.hpp"
#include "zuruduve/Shared/ZeroCopyFeatureProvider.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

namespace {

constexpr auto kF32 = MLMultiArrayDataType::Float32;
constexpr auto kF16 = MLMultiArrayDataType::Float16;

TEST(MLArrayCache, ReusesTheLastReturnedArrayWithItsContents) {
    MLArrayCache cache(100);
    auto a = cache.getArray({2, 3}, kF32);
    for (std::int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a[i], 0);
    EXPECT_EQ(a.strides(), (Shape{16, 1}));  // the aligned layout
    // Leaves a mark that shows later whether the array was cleared on its way through the cache.
    a.setValue(1, 4);
    cache.returnArray(a);
    auto b = cache.getArray({2, 3}, kF32);
    EXPECT_TRUE(b.sameArray(a));
    EXPECT_EQ(b[1], 4);  // not cleared

    // The only cached array is held as b at this point, so c has to be a new one.
    auto c = cache.getArray({2, 3}, kF32);
    cache.returnArray(b);
    cache.returnArray(c);
    // Arrays fetched in these checks are not returned, so each call reaches one further down:
    // first c, then b.
    EXPECT_TRUE(cache.getArray({2, 3}, kF32).sameArray(c));  // last in, first out
    EXPECT_TRUE(cache.getArray({2, 3}, kF32).sameArray(b));
    EXPECT_FALSE(cache.getArray({2, 3}, kF16).sameArray(b));  // another type is another key
}

TEST(MLArrayCache, PerKeyLimitSharesTheBudget) {
    MLArrayCache cache(100);
    std::vector<MLMultiArray> arrays;
    for (int i = 0; i < 101; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray({4}, kF32, true));
    // The 101 arrays are distinct, and the one over the limit of 100 is dropped without an error.
    for (const auto& a : arrays) cache.returnArray(a);
    EXPECT_EQ(cache.cachedCount({4}, kF32), 100u);

    MLArrayCache two(100);
    // Returns alternate between the two keys so that both grow together. Of the 120 arrays
    // offered, 50 per key are kept, which together make up the 100 allowed.
    for (int i = 0; i < 60; ++i) {
        two.returnArray(ANEMemoryUtils::createAlignedArray({4}, kF32, true));
        two.returnArray(ANEMemoryUtils::createAlignedArray({5}, kF32, true));
    }
    EXPECT_EQ(two.cachedCount({4}, kF32), 50u);
    EXPECT_EQ(two.cachedCount({5}, kF32), 50u);

    // The same array offered twice is taken once.
    MLArrayCache once(100);
    auto a = ANEMemoryUtils::createAlignedArray({4}, kF32, true);
    once.returnArray(a);
    // Storing it twice would let two later callers receive the same memory.
    once.returnArray(a);
    EXPECT_EQ(once.cachedCount({4}, kF32), 1u);
}

// Emptied lists leave the pool, so many distinct shapes passing through do
// not starve the pool of reuse.
TEST(MLArrayCache, ManyDistinctShapesDoNotStopReuse) {
    MLArrayCache cache(100);
    // 300 shapes are three times the limit. Each array is taken out again within its own round, so
    // an emptied key must stop counting towards the budget or reuse would end part way through.
    for (std::int64_t n = 1; n <= 300; ++n) {
        auto a = cache.getArray({n}, kF32);
        cache.returnArray(a);
        EXPECT_TRUE(cache.getArray({n}, kF32).sameArray(a)) << n;
    }
    EXPECT_EQ(cache.keyCount(), 0u);
    auto a = cache.getArray({7}, kF32);
    cache.returnArray(a);
    EXPECT_TRUE(cache.getArray({7}, kF32).sameArray(a));
}

TEST(MLArrayCache, Prewarm) {
    MLArrayCache cache(100);
    // An empty request must not divide the budget by zero entries.
    cache.prewarm({});
    EXPECT_EQ(cache.keyCount(), 0u);
    cache.prewarm({{{2, 2}, kF32}});
    // The budget of 100 would allow far more for a single entry, but prewarming stops at 5 arrays
    // per key.
    EXPECT_EQ(cache.cachedCount({2, 2}, kF32), 5u);

    std::vector<MLArrayCache::ShapeAndType> entries;
    for (std::int64_t n = 1; n <= 25; ++n) entries.push_back({{n}, kF32});
    // With 25 entries the share is 100 / 25 = 4, which is below the cap of 5.
    MLArrayCache c25(100);
    c25.prewarm(entries);
    for (std::int64_t n = 1; n <= 25; ++n) EXPECT_EQ(c25.cachedCount({n}, kF32), 4u);

    entries.clear();
    for (std::int64_t n = 1; n <= 150; ++n) entries.push_back({{n}, kF32});
    MLArrayCache c150(100);
    // Placed in the cache beforehand to show that prewarming with a share of zero also drops what
    // the key held: 100 / 150 is 0 in integer division, and {3} ends up empty like the rest.
    c150.returnArray(ANEMemoryUtils::createAlignedArray({3}, kF32, true));
    c150.prewarm(entries);
    for (std::int64_t n = 1; n <= 150; ++n) EXPECT_EQ(c150.cachedCount({n}, kF32), 0u);

    // Replaces what a key held; an entry that cannot be made is skipped.
    auto held = cache.getArray({2, 2}, kF32);
    cache.returnArray(held);
    cache.prewarm({{{2, 2}, kF32}, {{1 << 30, 1 << 30, 1 << 30}, kF32}});
    EXPECT_EQ(cache.cachedCount({2, 2}, kF32), 5u);
    // The fetched arrays are not returned, so five calls go through the whole list for this key.
    // Since held is still alive, its storage cannot have been reused for one of them.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(cache.getArray({2, 2}, kF32).sameArray(held));
    EXPECT_EQ(cache.cachedCount({1 << 30, 1 << 30, 1 << 30}, kF32), 0u);
    // What prewarming skips, a direct request reports to the caller.
    EXPECT_THROW(cache.getArray({1 << 30, 1 << 30, 1 << 30}, kF32), ANEMemoryUtils::ANEMemoryError);

    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
}

// Arrays handed out concurrently are never handed to two holders at once.
TEST(MLArrayCache, ConcurrentUseNeverSharesAnArray) {
    MLArrayCache& cache = sharedMLArrayCache();
    EXPECT_EQ(&cache, &sharedMLArrayCache());
    EXPECT_EQ(cache.maxCacheSize(), 100);
    // This instance is shared by the whole process, so the test starts from an empty cache and
    // empties it again at the end.
    cache.clear();
    std::mutex mutex;
    std::set<const void*> inUse;
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // The sum of i and t cycles through three shapes, {1, 8} to {1, 10}, so the
                // threads keep meeting on the same keys.
                const Shape shape{1, 8 + (i + t) % 3};
                auto a = cache.getArray(shape, kF32);
                {
                    std::lock_guard lock(mutex);
                    // The insert fails only if another thread still has this block registered,
                    // which means the cache gave it out twice.
                    if (!inUse.insert(a.dataPointer()).second) ++conflicts;
                }
                a.setValue(0, t);
                {
                    std::lock_guard lock(mutex);
                    // The registration has to go before the array is returned. In the other order
                    // another thread could fetch the array while it is still listed, and a correct
                    // cache would be reported as a conflict.
                    inUse.erase(a.dataPointer());
                }
                cache.returnArray(a);
            }
        });
    // The threads refer to the mutex, the set and the counter by reference, so they must finish
    // before those go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(conflicts.load(), 0);
    EXPECT_LE(cache.keyCount(), 3u);
    cache.clear();
}

TEST(MLModelConfigurationUtils, DefaultsAndFolders) {
    auto c = MLModelConfigurationUtils::defaultConfiguration(ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(c.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);

    testsupport::ScopedEnvironment env;
    env.set("XDG_DATA_HOME", "/nonexistent/data");
    const auto root = MLModelConfigurationUtils::defaultModelsDirectory();
    EXPECT_EQ(root, std::filesystem::path("/nonexistent/data/Zuruduve/Models"));
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::vad), root / Repo(Repo::vad).folderName());
    // Asking for the directory only builds a path; nothing is created on disk.
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/data"));
}

TEST(MLMultiArrayExtensions, ResetData) {
    MLMultiArray h({4}, kF16);
    h.setValue(2, 3);
    resetData(h, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(h[i], 0);
    resetData(h, 1.5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(h[i], 1.5);

    MLMultiArray ints({3}, MLMultiArrayDataType::Int32);
    // Integer arrays take the value truncated towards zero: 7.9 becomes 7, not 8.
    resetData(ints, 7.9);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ints[i], 7);
    MLMultiArray doubles({3}, MLMultiArrayDataType::Float64);
    // Compared as a double, so the value must not pass through float on the way, which would
    // change 0.1.
    resetData(doubles, 0.1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(doubles[i], 0.1);

    // Widened rows: every element set, the row tails left alone.
    auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, kF32, true);
    resetData(padded, 2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(padded[i], 2);
    const float* raw = static_cast<const float*>(padded.dataPointer());
    // Rows are 16 floats apart: slot 3 is the first tail slot of row 0, and slot 16 is the first
    // element of row 1.
    EXPECT_EQ(raw[3], 0.0f);
    EXPECT_EQ(raw[16], 2.0f);
}

TEST(MLMultiArrayExtensions, CopyDataHonoursStridesAndCounts) {
    MLMultiArray dense({2, 3}, kF32);
    for (int i = 0; i < 6; ++i) dense.setValue(i, i + 1);
    auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, kF32, true);
    copyData(padded, dense);  // equal shapes, different strides
    for (int i = 0; i < 6; ++i) EXPECT_EQ(padded[i], i + 1);
    // A block move would have put 4 here, the first value of the second dense row.
    EXPECT_EQ(static_cast<const float*>(padded.dataPointer())[3], 0.0f);

    MLMultiArray back({2, 3}, kF32);
    copyData(back, padded);
    EXPECT_EQ(back.toFloats(), dense.toFloats());

    MLMultiArray same({2, 3}, kF32);
    copyData(same, dense);  // one block move
    EXPECT_EQ(same.toFloats(), dense.toFloats());

    MLMultiArray half({2, 3}, kF16);
    copyData(half, dense);  // converted element by element
    for (int i = 0; i < 6; ++i) EXPECT_EQ(half[i], i + 1);

    // Counts differ: the first min(count) elements, nothing beyond either array.
    MLMultiArray shorter({4}, kF32);
    // min(4, 6) = 4 elements are taken in logical order, running over the end of the first source
    // row.
    copyData(shorter, dense);
    EXPECT_EQ(shorter.toFloats(), (std::vector<float>{1, 2, 3, 4}));
    MLMultiArray longer({8}, kF32);
    resetData(longer, -1);
    // The source ends after 6 elements, so the last two slots keep their -1.
    copyData(longer, dense);
    EXPECT_EQ(longer.toFloats(), (std::vector<float>{1, 2, 3, 4, 5, 6, -1, -1}));

    // A larger source block (aligned rounding) never overruns a tight destination.
    auto big = ANEMemoryUtils::createAlignedArray({5}, kF32, true);
    std::vector<float> tight(5, 0.0f);
    MLMultiArray over(tight.data(), tight.size() * 4, {5}, kF32, {1});
    resetData(big, 3);
    copyData(over, big);
    EXPECT_EQ(tight, (std::vector<float>(5, 3.0f)));
}

TEST(FeatureProviders, ZeroCopyAndChaining) {
    MLMultiArray x({2}, kF32);
    ZeroCopyFeatureProvider p({{"x", x}, {"n", ml::MLFeatureValue::withInt64(3)}});
    EXPECT_EQ(p.featureNames(), (std::set<std::string>{"n", "x"}));
    EXPECT_TRUE(p.featureValue("x")->multiArrayValue()->sameArray(x));  // not copied
    // An unknown name gives an empty result rather than an error.
    EXPECT_FALSE(p.featureValue("y"));

    // Chaining looks up an output of one model and offers the same array under the input name of
    // the next.
    auto chained = ZeroCopyFeatureProvider::chain(p, "x", "input");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"input"}));
    EXPECT_TRUE(chained->featureValue("input")->multiArrayValue()->sameArray(x));
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(p, "missing", "input"));

    MLMultiArray other({2}, kF32);
    // "input" is supplied twice on purpose, once by the chain and once among the extra features.
    auto d = ZeroCopyDiarizerFeatureProvider::chain(p, "x", "input", {{"input", other}, {"extra", other}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->featureNames(), (std::set<std::string>{"extra", "input"}));
    EXPECT_TRUE(d->featureValue("input")->multiArrayValue()->sameArray(x));  // the chained value wins
    // Without the chained value no provider is made, even though the extra features are there.
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(p, "missing", "input", {{"extra", other}}));
}

TEST(FeatureProviders, BatchPairsWaveformsWithMasks) {
    std::vector<MLMultiArray> waves{MLMultiArray({4}, kF32), MLMultiArray({4}, kF32), MLMultiArray({4}, kF32)};
    std::vector<MLMultiArray> masks{MLMultiArray({2}, kF32), MLMultiArray({2}, kF32)};
    // Three waveforms and two masks make two pairs: pairing goes by index and ends with the
    // shorter list, so the third waveform is left out.
    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
    ASSERT_EQ(batch.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(batch[i].featureNames(), (std::set<std::string>{"mask", "waveform"}));
        EXPECT_TRUE(batch[i].featureValue("waveform")->multiArrayValue()->sameArray(waves[i]));
        EXPECT_TRUE(batch[i].featureValue("mask")->multiArrayValue()->sameArray(masks[i]));
    }
    EXPECT_TRUE(ZeroCopyDiarizerFeatureProvider::batchProvider({}, masks).empty());
}

}  // namespace
