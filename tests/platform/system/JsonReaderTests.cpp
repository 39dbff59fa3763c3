/*
 * Holds JsonReader to nlohmann's own parsers: the same text goes to both, and the values, error
 * types and messages must agree. readWith turns either outcome into a Reading, so a failure can be
 * compared like a value. Nesting is limited separately, and texts from arrays and objects probe
 * the depth on both sides of JsonReader::maxDepth. parseObjectMembers is measured against
 * ordered_json, which keeps members in file order. The last test compares reading keys that
 * collide in the standard hash with reading ordinary ones.
 */
#include "platform/system/JsonReader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <typeinfo>
#include <vector>

#include "tests/support/CollidingKeys.hpp"

namespace {

using platform::system::JsonReader;

// Depth 3 gives "[[[]]]". Depth 0 gives an empty text, which is not a JSON document.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// objects(2) gives {"a":{"a":1}}. The innermost value is a scalar, so the nesting is exactly
// `depth` levels.
std::string objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    return s + std::string(depth, '}');
}

TEST(JsonReaderTest, ReadsWhatTheLibraryParserReads) {
    // The string member holds an escaped quote and a bracket, which must not end the string or
    // open an array. The last number is the largest unsigned 64-bit integer and would not fit a
    // signed one.
    const std::string text = R"({"b":[1,-2,3.5,"x\"[",null,true],"a":{"c":{}},"e":18446744073709551615})";
    EXPECT_EQ(JsonReader::parse(text), nlohmann::json::parse(text));
    EXPECT_EQ(JsonReader::parse("7"), nlohmann::json(7));
    EXPECT_EQ(JsonReader::parse(R"("s")"), nlohmann::json("s"));
    EXPECT_EQ(JsonReader::parse(R"({"k":1,"k":2})"), nlohmann::json::parse(R"({"k":1,"k":2})"));
}

// What nlohmann's own parser makes of `text`: the value, or the error's type
// and message.
struct Reading {
    // Null after a failure as well as for the text "null", so only `error` tells the two apart.
    nlohmann::json value;
    std::string error;
};
template <class Parse>
Reading readWith(Parse parse) {
    try {
        return {parse(), ""};
    } catch (const nlohmann::json::exception& e) {
        // The type name's spelling depends on the compiler, but both readings are made in the same
        // program, so equal types give equal text.
        return {nullptr, std::string(typeid(e).name()) + ": " + e.what()};
    }
}

TEST(JsonReaderTest, EveryShapeReadsAsTheLibraryParserReadsIt) {
    // Scalars at the top, empty and nested containers, repeated keys at every
    // level (a container replaced by a scalar and the other way round), and
    // broken documents of each kind.
    const std::vector<std::string> texts = {
        "null", " true ", "false", "0", "-1", "1.5e3", "18446744073709551615", "-9223372036854775808",
        R"("s\u00e9\ud83d\ude00")", "[]", "{}", "[[]]", "[{}]", "[[],{},[[]],{\"a\":{}}]", R"({"":[]})",
        R"({"a":{},"b":[],"c":[{}],"d":{"e":[]}})", R"([1,[2,[3]],{"k":[{}],"l":{"m":null}}])",
        R"({"a":{"b":1,"b":{"c":2}},"x":[{"y":1,"y":[3]}]})", R"({"a":{"b":{"c":[1]},"b":2}})",
        R"({"a":[1],"a":{"z":[]},"a":{"z":{"w":1},"z":"last"}})", R"([{"k":1,"k":{}},{"k":[],"k":[[]]}])",
        "", " ", "[", "{", "]", "{\"a\"}", "{\"a\":}", "[1,]", "{\"a\":1,}", "nul", "[1] [2]", "{} x", "\"\\x\"",
        "{\"a\":1}}", "[\"a\":1]", "{1:2}", "\"\xff\"", "1e999", "[1e999]", "{\"a\":{\"b\":-1e400}}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const Reading expected = readWith([&] { return nlohmann::json::parse(text); });
        const Reading read = readWith([&] { return JsonReader::parse(text); });
        EXPECT_EQ(read.error, expected.error);
        EXPECT_EQ(read.value, expected.value);
        const nlohmann::json quiet = JsonReader::parse(text, false);
        // The quiet mode must discard exactly the texts that throw otherwise, numbers out of range
        // included.
        EXPECT_EQ(quiet.is_discarded(), !expected.error.empty());
        if (!quiet.is_discarded()) {
            EXPECT_EQ(quiet, expected.value);
        }

        // The members in the order (and with the values) of nlohmann's ordered object.
        try {
            const auto members = JsonReader::parseObjectMembers(text);
            // Without this check, a text that only the library refuses would pass:
            // ordered_json::parse below would throw the expected error and the handler would
            // accept it.
            EXPECT_EQ("", expected.error);
            const auto document = nlohmann::ordered_json::parse(text);
            // A valid document that is no object yields an empty optional, not an error.
            ASSERT_EQ(members.has_value(), document.is_object());
            if (!members) continue;
            ASSERT_EQ(members->size(), document.size());
            std::size_t i = 0;
            for (const auto& [key, value] : document.items()) {
                EXPECT_EQ((*members)[i].first, key);
                // `value` is an ordered_json, so it is written out and read again as plain json to
                // compare like with like. Member order inside nested objects is therefore not
                // checked here.
                EXPECT_EQ((*members)[i].second, nlohmann::json::parse(value.dump())) << key;
                ++i;
            }
        } catch (const nlohmann::json::exception& e) {
            EXPECT_EQ(std::string(typeid(e).name()) + ": " + e.what(), expected.error);
        }
    }
}

TEST(JsonReaderTest, NestingUpToTheLimitIsReadAndOneLevelMoreFails) {
    // Both bracket kinds count towards the same limit, so each builder is tried at the limit and
    // one level past it, throwing and quiet.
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
        // The first "[[" is where the value of "y" starts, since the key has "[{" and the string a
        // single bracket.
        const std::size_t opening = text.find("[[");
        // Byte positions count from 1. The bracket at index `opening` is level 2 and byte opening
        // + 1, so with a limit of 256 the first one too deep, level 257, is byte opening + 256.
        EXPECT_EQ(e.byte, opening + JsonReader::maxDepth) << e.what();  // the top object is level 1
        // The id nlohmann gives to ordinary syntax errors, so callers see the depth error as one
        // of those.
        EXPECT_EQ(e.id, 101);
        EXPECT_NE(std::string(e.what()).find("nesting deeper than 256 levels"), std::string::npos) << e.what();
    }
}

TEST(JsonReaderTest, SyntaxErrorsAreTheParsersOwn) {
    for (const std::string text : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\""}) {
        EXPECT_THROW(JsonReader::parse(text), nlohmann::json::parse_error) << text;
        EXPECT_TRUE(JsonReader::parse(text, false).is_discarded()) << text;
    }
    // Well-formed, but too large for a double, so the error is out_of_range and not parse_error.
    // The quiet mode discards it all the same.
    EXPECT_THROW(JsonReader::parse("1e999"), nlohmann::json::out_of_range);
    EXPECT_TRUE(JsonReader::parse("[1e999]", false).is_discarded());
}

TEST(JsonReaderTest, ObjectMembersKeepFileOrderAndTheLaterValueOfARepeatedKey) {
    // A repeated key keeps its first place and takes its last value: "b" stays in front with 4,
    // and "a" stays second with 5 in place of its whole object.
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
        // The two values have different json types, so their texts are compared. The nested
        // objects have one key each, so key order cannot make the texts differ.
        EXPECT_EQ((*read)[i].second.dump(), value.dump());
        ++i;
    }
}

TEST(JsonReaderTest, ManyObjectMembersAgreeWithTheOrderedObject) {
    // Enough keys for the index to grow several times, repeats among them.
    std::string text = "{";
    // 7919 and 2000 share no factor, so the first 2000 rounds give each key once and the last 1000
    // repeat the first 1000 keys. For example "k1919" comes at i = 1 and again at i = 2001, and
    // must end second with the value 2001.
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
    // An empty object is a present but empty list, which callers can tell from the missing list of
    // a non-object.
    EXPECT_EQ(JsonReader::parseObjectMembers("{}"), std::optional<std::vector<JsonReader::Member>>(std::vector<JsonReader::Member>{}));
    EXPECT_FALSE(JsonReader::parseObjectMembers("[1,2]"));
    EXPECT_FALSE(JsonReader::parseObjectMembers("\"text\""));
    EXPECT_THROW(JsonReader::parseObjectMembers("{\"a\":1"), nlohmann::json::parse_error);
    // A broken array is an error too; only a complete document that is no object gives the empty
    // optional.
    EXPECT_THROW(JsonReader::parseObjectMembers("[1"), nlohmann::json::parse_error);
    // The object around the arrays is level 1, so maxDepth arrays inside it reach one level too
    // many, and maxDepth - 1 just fit.
    EXPECT_THROW(JsonReader::parseObjectMembers("{\"a\":" + arrays(JsonReader::maxDepth) + "}"),
                 nlohmann::json::parse_error);
    EXPECT_NO_THROW(JsonReader::parseObjectMembers("{\"a\":" + arrays(JsonReader::maxDepth - 1) + "}"));
}

}  // namespace

TEST(JsonReader, MembersWhoseKeysCollideInTheStandardHashLoadInLinearTime) {
    const auto objectOf = [](const std::vector<std::string>& keys) {
        nlohmann::json object = nlohmann::json::object();
        // nlohmann's plain object is a sorted map, so building the documents hashes no keys and is
        // not slowed by the collisions.
        for (std::size_t i = 0; i < keys.size(); ++i) object[keys[i]] = i;
        return object;
    };
    const auto keys = testsupport::stdHashCollidingKeys(testsupport::collidingKeyCount);
    const nlohmann::json object = objectOf(keys);
    const std::string text = object.dump();
    // As many members as the colliding document, so the two runs differ in their keys and not in
    // their number.
    const std::string ordinaryText = objectOf(testsupport::ordinaryKeys(keys.size())).dump();
    std::optional<std::vector<JsonReader::Member>> members, ordinary;
    // Both results are kept outside the lambdas, so the colliding document's members can be
    // checked after the timing.
    testsupport::requireNoSlowerThanOrdinary([&] { ordinary = JsonReader::parseObjectMembers(ordinaryText); },
                                             [&] { members = JsonReader::parseObjectMembers(text); });
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), keys.size());
    for (const auto& [key, value] : *members) EXPECT_EQ(object.at(key), value);
}
