// The keyed hash of tables that hold downloaded keys: SipHash as published,
// a key per process, and no use to a file built against std::hash.
#include "platform/system/KeyedHash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tests/support/CollidingKeys.hpp"

using platform::system::KeyedHash;

TEST(KeyedHash, SipHash24MatchesItsAuthorsVectors) {
    // The reference vectors: key 00 01 .. 0f, message 00 01 .. (n-1).
    const KeyedHash::Key key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    unsigned char message[15];
    for (unsigned i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } cases[] = {{0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {15, 0xa129ca6149be45e5ull}};
    for (const auto& c : cases)
        EXPECT_EQ((KeyedHash::sipHash<2, 4>(key, message, c.length)), c.hash) << c.length << " bytes";
}

TEST(KeyedHash, OneKeyPerProcessAndEveryKeyTypeAgrees) {
    const KeyedHash a, b;
    const std::string word = "zuruduve";
    EXPECT_EQ(a(word), b(word));
    EXPECT_EQ(a(word), a(std::string_view(word)));
    EXPECT_EQ(a(word), a(word.c_str()));
    EXPECT_EQ(a(std::u32string(U"zu")), a(std::u32string_view(U"zu")));
    EXPECT_EQ(a(std::int64_t{-7}), a(std::int64_t{-7}));
    // Another key gives other hashes, and the key was drawn, not left zero.
    const KeyedHash fixed(KeyedHash::Key{1, 2});
    EXPECT_NE(a(word), fixed(word));
    EXPECT_NE(KeyedHash::processKey(), (KeyedHash::Key{0, 0}));
}

TEST(KeyedHash, KeysBuiltToCollideInTheStandardHashSpreadOut) {
    const auto keys = testsupport::stdHashCollidingKeys(4096);
    std::set<std::size_t> standard, keyed;
    for (const auto& k : keys) {
        standard.insert(std::hash<std::string>{}(k));
        keyed.insert(KeyedHash{}(k));
    }
    EXPECT_EQ(standard.size(), 1u);  // the keys are what a hostile file would hold
    EXPECT_EQ(keyed.size(), keys.size());
}

TEST(KeyedHash, IdsThatShareABucketOfTheStandardHashSpreadOut) {
    constexpr std::size_t count = 4096;
    const auto ids = testsupport::bucketCollidingIds(count);
    std::unordered_set<std::int64_t> standard;
    std::unordered_set<std::int64_t, KeyedHash> keyed;
    standard.reserve(count);
    keyed.reserve(count);
    standard.insert(ids.begin(), ids.end());
    keyed.insert(ids.begin(), ids.end());
    std::size_t standardLongest = 0, keyedLongest = 0;
    for (std::size_t b = 0; b < standard.bucket_count(); ++b) standardLongest = std::max(standardLongest, standard.bucket_size(b));
    for (std::size_t b = 0; b < keyed.bucket_count(); ++b) keyedLongest = std::max(keyedLongest, keyed.bucket_size(b));
    EXPECT_EQ(standardLongest, count);
    EXPECT_LT(keyedLongest, 16u);  // a uniform spread of 4096 keys over as many buckets stays below 10
}

TEST(KeyedHash, StringTablesFindViews) {
    platform::system::KeyedStringMap<int> map{{"one", 1}, {"two", 2}};
    const std::string_view two = "two";
    ASSERT_NE(map.find(two), map.end());
    EXPECT_EQ(map.find(two)->second, 2);
    const platform::system::KeyedStringSet set{"a", "b"};
    EXPECT_EQ(set.count(std::string_view("b")), 1u);
    EXPECT_EQ(set.count(std::string_view("c")), 0u);
}
