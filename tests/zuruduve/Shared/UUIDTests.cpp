/*
 * Generates random UUIDs and converts them to and from text, checking the version digit, uppercase
 * output, strict parsing and hashing.
 */
#include <gtest/gtest.h>

#include <set>

#include "zuruduve/Shared/UUID.hpp"

using zuruduve::UUID;

TEST(UUID, RandomIdsAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        UUID id = UUID::random();
        std::string text = id.uuidString();
        ASSERT_EQ(text.size(), 36u);
        // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 holds the variant,
        // whose leading bits 10 allow only 8, 9, A or B.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
        for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, TextRoundTripAndRejections) {
    auto parsed = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::fromString(parsed->uuidString()), parsed);
    EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
    // The last entry has the right length and number of dashes, but the first dash is one place
    // early, so checking the length alone would not reject it.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F8-C36C-495A+93FC-0C247A3E6E5F", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    zuruduve::UUIDHash hash;
    // Parsing ignores case, so both spellings give equal ids, and equal ids must hash alike to
    // work as keys in unordered containers.
    EXPECT_EQ(hash(*parsed), hash(*UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")));
}
