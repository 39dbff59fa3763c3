// Stored update counts at the ends of the 64-bit range: decoding refuses what
// does not fit, and sums hold at the range's end instead of overflowing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "tests/zuruduve/Diarizer/DiarizerTestVectors.hpp"
#include "zuruduve/Diarizer/Clustering/Speaker.hpp"
#include "zuruduve/Diarizer/Clustering/SpeakerManager.hpp"

namespace {

using namespace zuruduve;
using diarizertest::axis;
// Both ends of the range are needed because sums have to hold in either direction.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A stored record with "updateCount" written as `count` stands.
nlohmann::json storedWithCount(const std::string& count) {
    // Going through text lets the parser see the number exactly as written, such as 12.0 or a
    // value too large for an int64_t.
    nlohmann::json j = Speaker("1", "One", axis(0), 1.0f);
    std::string text = j.dump();
    // Relies on a new speaker being written with a count of 1 and on dump() adding no spaces. If
    // the field were not found, replace() would throw.
    const std::string field = "\"updateCount\":1";
    text.replace(text.find(field), field.size(), "\"updateCount\":" + count);
    return nlohmann::json::parse(text);
}

TEST(SpeakerCountRangeTest, DecodingTakesCountsThatFitAndRefusesTheRest) {
    // An empty count means that decoding must refuse the text. Integers beyond 64 bits are parsed
    // as doubles, and -9223372036854775809 rounds to exactly -2^63 there, so it has to be refused
    // although the rounded value equals kMin.
    const struct {
        const char* text;
        std::optional<std::int64_t> count;
    } cases[] = {
        {"9223372036854775807", kMax},      {"-9223372036854775808", kMin}, {"7", 7},   {"-3", -3},
        {"12.0", 12},                       {"9223372036854775808", {}},    {"18446744073709551615", {}},
        {"-9223372036854775809", {}},       {"1e19", {}},                   {"-1e19", {}},
        {"2.5", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const nlohmann::json j = storedWithCount(c.text);
        if (c.count) {
            EXPECT_EQ(j.get<Speaker>().updateCount, *c.count);
            // Decoding has to give the same result for the key-ordered JSON type, which is a
            // separate template instance.
            EXPECT_EQ(nlohmann::ordered_json::parse(j.dump()).get<Speaker>().updateCount, *c.count);
        } else {
            EXPECT_THROW(j.get<Speaker>(), nlohmann::json::out_of_range);
            EXPECT_THROW(nlohmann::ordered_json::parse(j.dump()).get<Speaker>(), nlohmann::json::out_of_range);
        }
    }
    nlohmann::json text = storedWithCount("1");
    text["updateCount"] = "1";
    // A number inside a string is the wrong type and not a range error, so the exception differs.
    EXPECT_THROW(text.get<Speaker>(), nlohmann::json::type_error);
}

TEST(SpeakerCountRangeTest, MergesAndUpdatesHoldAtTheEndsOfTheRange) {
    Speaker a("a", "a", axis(0), 1.0f), b("b", "b", axis(1), 1.0f);
    a.updateCount = kMax;
    b.updateCount = kMax;
    // kMax + kMax has to stop at kMax, and the update after it must not step past the end either.
    a.mergeWith(b);
    EXPECT_EQ(a.updateCount, kMax);
    a.updateMainEmbedding(1.0f, axis(0), UUID::random(), 0.9f);
    EXPECT_EQ(a.updateCount, kMax);

    Speaker low("c", "c", axis(2), 1.0f), lower("d", "d", axis(3), 1.0f);
    low.updateCount = kMin;
    lower.updateCount = -1;
    // The same at the lower end: kMin + -1 stays at kMin.
    low.mergeWith(lower);
    EXPECT_EQ(low.updateCount, kMin);
}

// Each record alone fits the range, but adding the two counts for the average does not.
TEST(SpeakerCountRangeTest, TheDatabasesUpdateSumHoldsAtTheEndOfTheRange) {
    SpeakerManager db(0.84f, 0.56f, 1.0f, 2.0f);
    for (const char* id : {"1", "2"}) {
        Speaker s(id, id, axis(id[0] == '1' ? 0 : 1), 5.0f);
        s.updateCount = kMax;
        db.upsertSpeaker(s);
    }
    const auto stats = db.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_FLOAT_EQ(stats.averageConfidence, 1.0f);  // a wrapped sum would make it negative
}

}  // namespace
