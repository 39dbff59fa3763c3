// Zero caches of the cache-aware encoders.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

using namespace zuruduve;

TEST(EncoderCacheManager, InitialCachesAreZeroWithTheirElementTypes) {
    const auto c = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    EXPECT_EQ(c.channel.dataType(), ml::MLMultiArrayDataType::Float32);
    EXPECT_EQ(c.time.dataType(), ml::MLMultiArrayDataType::Float32);
    EXPECT_EQ(c.len.dataType(), ml::MLMultiArrayDataType::Int32);
    EXPECT_EQ(c.channel.shape(), (std::vector<std::int64_t>{17, 1, 70, 512}));
    EXPECT_EQ(c.time.shape(), (std::vector<std::int64_t>{17, 1, 512, 8}));
    // The integer length is read as floats too, so one check covers the three caches.
    for (const auto* a : {&c.channel, &c.time, &c.len}) {
        const auto v = a->toFloats();
        EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; }));
    }
    for (auto type : {ml::MLMultiArrayDataType::Float16, ml::MLMultiArrayDataType::Float64, ml::MLMultiArrayDataType::Int32}) {
        const auto a = EncoderCacheManager::createZeroArray({3, 5}, type);
        EXPECT_EQ(a.dataType(), type);
        // 3 x 5 gives 15 elements, and the flat index below visits each of them whatever the
        // element type.
        EXPECT_EQ(a.count(), 15);
        for (std::int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a[i], 0.0);
    }
}

TEST(EncoderCacheManager, ARefusedArrayThrowsAndReturnsNothing) {
    // The first two shapes are valid; the negative size in the third makes the whole call throw,
    // so no partly built set is returned.
    EXPECT_THROW(EncoderCacheManager::createInitialCaches({{2, 2}, {2, 2}, {-1}}), std::invalid_argument);
    EXPECT_THROW(EncoderCacheManager::createZeroArray({-3}, ml::MLMultiArrayDataType::Float32), std::invalid_argument);
}

TEST(EncoderCacheManager, ExtractsTheNamedOutputs) {
    ml::MLMultiArray channel({2}, ml::MLMultiArrayDataType::Float32), len({1}, ml::MLMultiArrayDataType::Int32);
    // One provider covers both outcomes: two arrays and, under "time", a value of another kind,
    // which has to come back empty and not as an error.
    ml::MLDictionaryFeatureProvider out({{"ch", channel}, {"len", len}, {"time", ml::MLFeatureValue::withInt64(3)}});
    const auto e = EncoderCacheManager::extractCachesFromOutput(out, "ch", "time", "len");
    ASSERT_TRUE(e.channel && e.len);
    // Asks for the very array that was put in; comparing contents would also accept a copy.
    EXPECT_TRUE(e.channel->sameArray(channel));
    EXPECT_TRUE(e.len->sameArray(len));
    EXPECT_FALSE(e.time.has_value());  // not an array
    // A name the outputs lack gives an empty optional as well, not an exception.
    EXPECT_FALSE(EncoderCacheManager::extractCachesFromOutput(out, "x", "time", "len").channel.has_value());
}
