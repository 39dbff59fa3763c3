#include "platform/system/JsonReader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using platform::system::JsonReader;

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    return s + std::string(depth, '}');
}

TEST(JsonReaderTest, ReadsWhatTheLibraryParserReads) {
    const std::string text = R"({"b":[1,-2,3.5,"x\"[",null,true],"a":{"c":{}},"e":18446744073709551615})";
    EXPECT_EQ(JsonReader::parse(text), nlohmann::json::parse(text));
    EXPECT_EQ(JsonReader::parse("7"), nlohmann::json(7));
    EXPECT_EQ(JsonReader::parse(R"("s")"), nlohmann::json("s"));
    EXPECT_EQ(JsonReader::parse(R"({"k":1,"k":2})"), nlohmann::json::parse(R"({"k":1,"k":2})"));
}

TEST(JsonReaderTest, NestingUpToTheLimitIsReadAndOneLevelMoreFails) {
    for (const auto& make : {arrays, objects}) {
        EXPECT_NO_THROW(JsonReader::parse(make(JsonReader::maxDepth)));
        EXPECT_THROW(JsonReader::parse(make(JsonReader::maxDepth + 1)), nlohmann::json::parse_error);
        EXPECT_TRUE(JsonReader::parse(make(JsonReader::maxDepth + 1), false).is_discarded());
        EXPECT_FALSE(JsonReader::parse(make(JsonReader::maxDepth), false).is_discarded());
    }
}

TEST(JsonReaderTest, TheNestingErrorNamesTheBracketOneLevelTooDeep) {
    // Brackets inside strings do not count.
    const std::string text = R"({"x[{":")" + std::string("\\\"[") + R"(","y":)" + arrays(JsonReader::maxDepth + 5) + "}";
    try {
        JsonReader::parse(text);
        FAIL() << "no error";
    } catch (const nlohmann::json::parse_error& e) {
        const std::size_t opening = text.find("[[");
        EXPECT_EQ(e.byte, opening + JsonReader::maxDepth) << e.what();  // the top object is level 1
        EXPECT_EQ(e.id, 101);
        EXPECT_NE(std::string(e.what()).find("nesting deeper than 256 levels"), std::string::npos) << e.what();
    }
}

TEST(JsonReaderTest, SyntaxErrorsAreTheParsersOwn) {
    for (const std::string text : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\""}) {
        EXPECT_THROW(JsonReader::parse(text), nlohmann::json::parse_error) << text;
        EXPECT_TRUE(JsonReader::parse(text, false).is_discarded()) << text;
    }
    EXPECT_THROW(JsonReader::parse("1e999"), nlohmann::json::out_of_range);
    EXPECT_TRUE(JsonReader::parse("[1e999]", false).is_discarded());
}

TEST(JsonReaderTest, ObjectMembersKeepFileOrderAndTheLaterValueOfARepeatedKey) {
    const auto members = JsonReader::parseObjectMembers(R"({"b":1,"a":{"x":[2]},"c":3,"b":4,"a":5})");
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].first, "b");
    EXPECT_EQ((*members)[0].second, 4);
    EXPECT_EQ((*members)[1].first, "a");
    EXPECT_EQ((*members)[1].second, 5);
    EXPECT_EQ((*members)[2].first, "c");
    EXPECT_EQ((*members)[2].second, 3);

    // The same order and values as nlohmann's ordered object.
    const std::string text = R"({"z":[{"q":1}],"y":{"p":{"o":null}},"z":"again"})";
    const auto ordered = nlohmann::ordered_json::parse(text);
    const auto read = JsonReader::parseObjectMembers(text);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), ordered.size());
    std::size_t i = 0;
    for (const auto& [key, value] : ordered.items()) {
        EXPECT_EQ((*read)[i].first, key);
        EXPECT_EQ((*read)[i].second.dump(), value.dump());
        ++i;
    }
}

TEST(JsonReaderTest, ManyObjectMembersAgreeWithTheOrderedObject) {
    // Enough keys for the index to grow several times, repeats among them.
    std::string text = "{";
    for (int i = 0; i < 3000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string((i * 7919) % 2000) + "\":" + std::to_string(i);
    text += "}";
    const auto ordered = nlohmann::ordered_json::parse(text);
    const auto read = JsonReader::parseObjectMembers(text);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2000u);
    std::size_t i = 0;
    for (const auto& [key, value] : ordered.items()) {
        ASSERT_EQ((*read)[i].first, key);
        ASSERT_EQ((*read)[i].second, value.get<int>()) << key;
        ++i;
    }
}

TEST(JsonReaderTest, ObjectMembersOfOtherDocuments) {
    EXPECT_EQ(JsonReader::parseObjectMembers("{}"), std::optional<std::vector<JsonReader::Member>>(std::vector<JsonReader::Member>{}));
    EXPECT_FALSE(JsonReader::parseObjectMembers("[1,2]"));
    EXPECT_FALSE(JsonReader::parseObjectMembers("\"text\""));
    EXPECT_THROW(JsonReader::parseObjectMembers("{\"a\":1"), nlohmann::json::parse_error);
    EXPECT_THROW(JsonReader::parseObjectMembers("[1"), nlohmann::json::parse_error);
    EXPECT_THROW(JsonReader::parseObjectMembers("{\"a\":" + arrays(JsonReader::maxDepth) + "}"),
                 nlohmann::json::parse_error);
    EXPECT_NO_THROW(JsonReader::parseObjectMembers("{\"a\":" + arrays(JsonReader::maxDepth - 1) + "}"));
}

}  // namespace
