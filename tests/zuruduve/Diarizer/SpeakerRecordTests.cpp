/*
 * Exercises the speaker record through its fields and methods: the bounded list of raw embeddings,
 * the main embedding derived from it, merging, and the sendable and JSON forms. Inputs are mostly
 * unit vectors along one axis, so an expected mean or blend can be worked out by hand from one or
 * two components. Times are small fixed numbers of seconds, which shows which entries were kept
 * and in what order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/zuruduve/Diarizer/DiarizerTestVectors.hpp"
#include "zuruduve/Diarizer/Clustering/SendableSpeaker.hpp"
#include "zuruduve/Diarizer/Clustering/Speaker.hpp"

using namespace zuruduve;
using diarizertest::axis;

namespace {
Date at(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}
std::vector<float> scaled(std::vector<float> v, float s) {
    for (auto& x : v) x *= s;
    return v;
}
}  // namespace

TEST(Speaker, ConstructionNormalisesAndFillsDefaults) {
    // The input has length 5, so its first component is stored as 3/5 = 0.6. With no id a UUID is
    // made, 32 hex digits plus 4 hyphens, and with no name the id stands in for it.
    Speaker s(std::nullopt, std::nullopt, {3, 4}, 2.5f);
    EXPECT_EQ(s.id().size(), 36u);
    EXPECT_TRUE(UUID::fromString(s.id()).has_value());
    EXPECT_EQ(s.name, s.id());
    EXPECT_FLOAT_EQ(s.currentEmbedding[0], 0.6f);
    EXPECT_EQ(s.createdAt, s.updatedAt);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_FALSE(s.isPermanent);

    // Identity is the id alone: a and b differ in name and embedding yet are equal, and so must
    // hash alike for hashed containers to work.
    Speaker a("7", "A", axis(0));
    Speaker b("7", "B", axis(1));
    EXPECT_EQ(a, b);
    EXPECT_EQ(SpeakerHash{}(a), SpeakerHash{}(b));
    EXPECT_NE(a, Speaker("8", "A", axis(0)));
}

TEST(Speaker, RawEmbeddingsKeepTheNewestFifty) {
    Speaker s("1", "one", axis(0));
    // The entries carry times 0 to 50; the 51st add pushes out the one at time 0, leaving the
    // oldest survivor in front.
    for (int i = 0; i < 51; ++i) s.addRawEmbedding(RawEmbedding(UUID::random(), axis(i % 200), at(i)));
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    EXPECT_EQ(s.rawEmbeddings.front().timestamp(), at(1));
    EXPECT_EQ(s.rawEmbeddings.back().timestamp(), at(50));

    // Squared norm 0.005 is ignored, 0.02 is added (and stored normalised).
    Speaker t("2", "two", axis(0));
    t.addRawEmbedding(RawEmbedding(UUID::random(), axis(1), at(0)));
    auto weak = t;
    std::vector<float> small(256, 0.0f);
    small[0] = std::sqrt(0.005f);
    // The constructor normalises, so build the stored form by decoding.
    nlohmann::json j = RawEmbedding(UUID::random(), axis(0), at(0));
    j["embedding"] = small;
    // This entry has length about 0.07 and is turned away without a throw; the next one, at about
    // 0.14, gets in.
    t.addRawEmbedding(j.get<RawEmbedding>());
    EXPECT_EQ(t.rawEmbeddings.size(), 1u);
    small[0] = std::sqrt(0.02f);
    j["embedding"] = small;
    t.addRawEmbedding(j.get<RawEmbedding>());
    EXPECT_EQ(t.rawEmbeddings.size(), 2u);
}

TEST(Speaker, RecalculationAveragesOnlyTheFirstLength) {
    Speaker s("1", "one", axis(5));
    nlohmann::json j = RawEmbedding(UUID::random(), axis(0), at(0));
    std::vector<RawEmbedding> raws = {RawEmbedding(UUID::random(), axis(0), at(0)),
                                      RawEmbedding(UUID::random(), axis(1, 128), at(1)),
                                      RawEmbedding(UUID::random(), axis(2), at(2))};
    // Written straight to the field, so the main embedding is still axis 5 until the call below.
    // That call takes its width from the first entry, 256, and skips the 128 wide one: (e0 + e2) /
    // 2 has components 0.5 and 0.5, which normalise to h.
    s.rawEmbeddings = raws;
    s.recalculateMainEmbedding();
    ASSERT_EQ(s.currentEmbedding.size(), 256u);
    const float h = 1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(s.currentEmbedding[0], h, 1e-6);
    EXPECT_NEAR(s.currentEmbedding[2], h, 1e-6);
    EXPECT_FLOAT_EQ(s.currentEmbedding[1], 0.0f);
}

TEST(Speaker, ZeroEmbeddingUpdateChangesNothing) {
    // Fixed times make any touch of the clock visible, and the duration of 3 would become 5 if the
    // update went through. The raw list must stay empty too, so the zero vector has to be refused
    // before the main embedding is copied into that list, as happens on a first update.
    Speaker s("1", "one", axis(0), 3.0f, at(10), at(20));
    Speaker before = s;
    s.updateMainEmbedding(2.0f, std::vector<float>(256, 0.0f), UUID::random(), 0.9f);
    EXPECT_EQ(s.rawEmbeddings.size(), 0u);
    EXPECT_EQ(s.duration, before.duration);
    EXPECT_EQ(s.updatedAt, before.updatedAt);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_EQ(s.currentEmbedding, before.currentEmbedding);
}

TEST(Speaker, UpdateBlendsTheMeanWithTheNewEmbedding) {
    Speaker s("1", "one", axis(0));
    s.addRawEmbedding(RawEmbedding(UUID::random(), axis(0), at(0)));
    UUID seg = UUID::random();
    s.updateMainEmbedding(2.0f, scaled(axis(1), 3.0f), seg, 0.9f);
    ASSERT_EQ(s.rawEmbeddings.size(), 2u);
    EXPECT_EQ(s.rawEmbeddings.back().segmentId(), seg);
    EXPECT_FLOAT_EQ(s.rawEmbeddings.back().embedding()[1], 1.0f);
    // mean = (e0 + e1) / 2 normalised = (h, h); blend 0.9 (h, h) + 0.1 (0, 1).
    const float h = 1.0f / std::sqrt(2.0f);
    // With h about 0.7071 this gives x = 0.636, y = 0.736 and n = 0.973, so the result is about
    // (0.654, 0.757). The blend has a length below 1 and must be normalised again.
    float x = 0.9f * h, y = 0.9f * h + 0.1f, n = std::sqrt(x * x + y * y);
    EXPECT_NEAR(s.currentEmbedding[0], x / n, 1e-6);
    EXPECT_NEAR(s.currentEmbedding[1], y / n, 1e-6);
    EXPECT_FLOAT_EQ(s.duration, 2.0f);
    EXPECT_EQ(s.updateCount, 2);
}

TEST(Speaker, EnrolledVoicePrintSurvivesTheFirstUpdate) {
    // A record with a main embedding and no raw ones keeps that embedding as
    // a raw one before the first update, so the blend still leans on it.
    Speaker enrolled("alice", "Alice", axis(0), 10.0f, at(100), at(200));
    // The copied entry is stamped with the record's updatedAt, 200, not createdAt, 100, so it has
    // to be made before the update changes that time.
    enrolled.updateMainEmbedding(1.0f, axis(1), UUID::random(), 0.9f);
    ASSERT_EQ(enrolled.rawEmbeddings.size(), 2u);
    EXPECT_EQ(enrolled.rawEmbeddings.front().timestamp(), at(200));
    // Mean (h, h) blended with (0, 1): without the enrolled print it would be (0, 1).
    const float h = 1.0f / std::sqrt(2.0f);
    float x = 0.9f * h, y = 0.9f * h + 0.1f, n = std::sqrt(x * x + y * y);
    EXPECT_NEAR(enrolled.currentEmbedding[0], x / n, 1e-6);
}

TEST(Speaker, RemovingARawEmbedding) {
    Speaker s("1", "one", axis(0));
    UUID a = UUID::random(), b = UUID::random();
    s.addRawEmbedding(RawEmbedding(a, axis(0), at(0)));
    s.addRawEmbedding(RawEmbedding(b, axis(1), at(1)));
    auto main = s.currentEmbedding;
    auto updated = s.updatedAt;
    EXPECT_FALSE(s.removeRawEmbedding(UUID::random()).has_value());
    EXPECT_EQ(s.currentEmbedding, main);
    EXPECT_EQ(s.updatedAt, updated);

    auto removed = s.removeRawEmbedding(a);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->segmentId(), a);
    EXPECT_FLOAT_EQ(s.currentEmbedding[1], 1.0f);
    // The last one gone leaves the main embedding as it was.
    s.removeRawEmbedding(b);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_FLOAT_EQ(s.currentEmbedding[1], 1.0f);
}

TEST(Speaker, MergeKeepsTheNewestFiftyOrAllInOrder) {
    auto make = [](const std::string& id, int count, double t0) {
        Speaker s(id, id, axis(0), 1.0f);
        for (int i = 0; i < count; ++i)
            s.rawEmbeddings.push_back(RawEmbedding(UUID::random(), axis(i % 100), at(t0 + i)));
        return s;
    };
    // 30 (times 0..29) + 30 (times 100..129): the 50 newest, newest first.
    Speaker a = make("a", 30, 0), b = make("b", 30, 100);
    a.updateCount = 3;
    b.updateCount = 4;
    // Sixty entries exceed the limit by ten, so times 0 to 9 drop out. The rest are sorted by
    // falling time: 129 down to 100, then 29 down to 10. Durations and update counts add up, while
    // id and name stay the receiver's.
    a.mergeWith(b);
    ASSERT_EQ(a.rawEmbeddings.size(), 50u);
    EXPECT_EQ(a.rawEmbeddings.front().timestamp(), at(129));
    EXPECT_EQ(a.rawEmbeddings.back().timestamp(), at(10));
    EXPECT_EQ(a.id(), "a");
    EXPECT_EQ(a.name, "a");
    EXPECT_FLOAT_EQ(a.duration, 2.0f);
    EXPECT_EQ(a.updateCount, 7);

    // 20 + 30 fit: receiver's first, then the other's, as concatenated.
    Speaker c = make("c", 20, 500), d = make("d", 30, 0);
    // Exactly 50 entries is within the limit, so nothing is sorted: d's first entry, at time 0,
    // sits at index 20 behind c's, which start at 500.
    c.mergeWith(d, std::string("Carol"));
    ASSERT_EQ(c.rawEmbeddings.size(), 50u);
    EXPECT_EQ(c.rawEmbeddings.front().timestamp(), at(500));
    EXPECT_EQ(c.rawEmbeddings[20].timestamp(), at(0));
    EXPECT_EQ(c.name, "Carol");
}

TEST(SendableSpeaker, IdsAndLabels) {
    struct Case {
        const char* id;
        std::int64_t expected;
    };
    // An id that is a decimal integer with at most one sign maps to its own value, so a negative
    // result is possible here.
    for (const Case& c : {Case{"7", 7}, Case{"+7", 7}, Case{"-3", -3}, Case{"-9223372036854775808", INT64_MIN}}) {
        Speaker s(std::string(c.id), std::string("n"), axis(0));
        EXPECT_EQ(s.toSendable().id(), c.expected) << c.id;
    }
    // Anything else hashes: stable, never negative, distinct for distinct texts.
    for (const char* text : {"alice", "", "+", "-", "1a", "+-1", "99999999999999999999", " 1"}) {
        // These fail as integers for different reasons: no digits, stray characters, two signs, a
        // leading space, or twenty digits that overflow 64 bits.
        Speaker s(std::string(text), std::string("n"), axis(0));
        auto id = s.toSendable().id();
        EXPECT_GE(id, 0) << text;
        EXPECT_EQ(id, SendableSpeaker(s).id());
    }
    EXPECT_NE(Speaker(std::string("alice")).toSendable().id(), Speaker(std::string("bob")).toSendable().id());
    // FNV-1a of the empty text, kept to 63 bits.
    EXPECT_EQ(Speaker(std::string("")).toSendable().id(), static_cast<std::int64_t>(0xCBF29CE484222325ull & 0x7FFFFFFFFFFFFFFFull));

    Speaker unnamed(std::string("12"), std::string(""), axis(0));
    EXPECT_EQ(unnamed.toSendable().label(), "Speaker #12");
    EXPECT_EQ(Speaker(std::string("12"), std::string("Bo"), axis(0)).toSendable().label(), "Bo");

    // Equality here looks at id and name: y differs from x in duration, embedding and times and is
    // still equal. Speaker itself compares the id alone.
    SendableSpeaker x(1, "a", 0, {}, at(0), at(0)), y(1, "a", 5, {1}, at(9), at(9)), z(1, "b", 0, {}, at(0), at(0));
    EXPECT_EQ(x, y);
    EXPECT_NE(x, z);
}

TEST(Speaker, JsonRoundTripKeepsStoredValues) {
    Speaker s("5", "Eve", axis(3), 12.5f, at(1700000000.25), at(1700000100.5), true);
    s.updateCount = 9;
    s.rawEmbeddings.push_back(RawEmbedding(UUID::random(), axis(4), at(1700000050.125)));
    s.currentEmbedding[3] = 4.0f;  // not normalised: decoding must keep it
    // ordered_json keeps keys in the order they were written, which lets that order be checked;
    // plain json sorts them.
    nlohmann::ordered_json j = s;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                              "updateCount", "rawEmbeddings", "isPermanent"}));
    EXPECT_DOUBLE_EQ(j["createdAt"].get<double>(), 1700000000.25);
    EXPECT_EQ(j["rawEmbeddings"][0]["segmentId"], s.rawEmbeddings[0].segmentId().uuidString());

    Speaker back = j.get<Speaker>();
    EXPECT_EQ(back.id(), "5");
    EXPECT_EQ(back.name, "Eve");
    EXPECT_EQ(back.currentEmbedding, s.currentEmbedding);
    EXPECT_FLOAT_EQ(back.duration, 12.5f);
    EXPECT_EQ(back.createdAt, s.createdAt);
    EXPECT_EQ(back.updatedAt, s.updatedAt);
    EXPECT_EQ(back.updateCount, 9);
    EXPECT_EQ(back.rawEmbeddings, s.rawEmbeddings);
    EXPECT_TRUE(back.isPermanent);

    // Plain json (sorted keys) reads the same.
    nlohmann::json plain = nlohmann::json::parse(j.dump());
    EXPECT_EQ(plain.get<Speaker>().rawEmbeddings, s.rawEmbeddings);

    for (const char* key : {"isPermanent", "id", "rawEmbeddings", "createdAt"}) {
        nlohmann::json missing = plain;
        missing.erase(key);
        EXPECT_THROW(missing.get<Speaker>(), nlohmann::json::exception) << key;
    }
    nlohmann::json badRaw = plain;
    badRaw["rawEmbeddings"][0].erase("timestamp");
    EXPECT_THROW(badRaw.get<Speaker>(), nlohmann::json::exception);
    nlohmann::json badUuid = plain;
    // A proper string with unusable content raises std::invalid_argument, which is unrelated to
    // json::exception, so a caller of the decoder must handle both kinds.
    badUuid["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
    EXPECT_THROW(badUuid.get<Speaker>(), std::invalid_argument);
    nlohmann::json badDate = plain;
    badDate["updatedAt"] = 1e300;
    EXPECT_THROW(badDate.get<Speaker>(), std::invalid_argument);
}
