/*
 * Pins down the exact bytes that EventWriter::serialize gives for an event and a time stamp.
 * bytes() makes the line, and the tests compare it with the expected text; the table tests also
 * parse it again to show that a JSON reader gets the same values back. The time is an argument
 * here, so no clock or descriptor is involved and whole lines can be compared. Together the tests
 * fix the order of keys, the escaping, the form of numbers and what happens to values JSON can't
 * hold.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/system/Unicode.hpp"
#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/EventWriter.hpp"

using lumenhall::Event;
using lumenhall::EventWriter;
namespace events = lumenhall::events;
using events::SayState;
using events::SpeechState;

namespace {

// An event that can't be written gives an empty optional, which fails the test here and is
// replaced by an empty string. The test that expects this outcome therefore calls serialize()
// directly.
std::string bytes(const Event& e, std::int64_t t) {
    auto line = EventWriter::serialize(e, t);
    EXPECT_TRUE(line.has_value());
    return line.value_or("");
}

struct EventCase {
    const char* name;
    Event event;
    std::int64_t t;
    std::string expected;
};

}  // namespace

TEST(EventBytes, EveryEventTypeOfTheProgram) {
    const EventCase cases[] = {
        {"ready", events::ready(1234, true), 5, R"({"type":"ready","t":5,"loadMs":1234,"voices":true})"},
        {"ready without voices", events::ready(0, false), 0, R"({"type":"ready","t":0,"loadMs":0,"voices":false})"},
        {"progress rounded", events::progress("words", events::roundedFraction(0.125)), 17,
         R"({"type":"progress","t":17,"what":"words","fraction":0.13})"},
        {"progress integer 0", events::progress("voices", 0), 1, R"({"type":"progress","t":1,"what":"voices","fraction":0})"},
        {"progress integer 1", events::progress("voices", 1), 2, R"({"type":"progress","t":2,"what":"voices","fraction":1})"},
        {"progress float quarter", events::progress("turns", 0.25), 3,
         R"({"type":"progress","t":3,"what":"turns","fraction":0.25})"},
        {"progress float whole", events::progress("turns", 1.0), 4,
         R"({"type":"progress","t":4,"what":"turns","fraction":1.0})"},
        {"speech start", events::speech(SpeechState::start), 10, R"({"type":"speech","t":10,"state":"start"})"},
        {"speech end", events::speech(SpeechState::end), 11, R"({"type":"speech","t":11,"state":"end"})"},
        {"partial", events::partial("so what/why"), 12, R"({"type":"partial","t":12,"text":"so what/why"})"},
        {"final", events::final("See you at 5.", 2048, 310), 13,
         R"({"type":"final","t":13,"text":"See you at 5.","endpointMs":2048,"asrMs":310})"},
        {"bargein", events::bargein(), 14, R"({"type":"bargein","t":14})"},
        {"say start", events::say("A1", SayState::start), 15, R"({"type":"say","t":15,"id":"A1","state":"start"})"},
        {"say end", events::say("A1", SayState::end), 16, R"({"type":"say","t":16,"id":"A1","state":"end"})"},
        {"say skipped", events::saySkipped("0F8C6C4E-3E1D-4B7A-9C7E-2C1D2E3F4A5B"), 17,
         R"({"type":"say","t":17,"id":"0F8C6C4E-3E1D-4B7A-9C7E-2C1D2E3F4A5B","state":"end","skipped":true})"},
        {"idle", events::idle(), 18, R"({"type":"idle","t":18})"},
        {"error fatal", events::error("this kind of recording can't be read on this Mac", true), 19,
         R"({"type":"error","t":19,"message":"this kind of recording can't be read on this Mac","fatal":true})"},
        {"error not fatal", events::error("Couldn't say that: \"x\"", false), 20,
         R"({"type":"error","t":20,"message":"Couldn't say that: \"x\"","fatal":false})"},
        {"transcript", events::transcript("Grüße aus Köln, 日本 🎉", 2, 15234), 21,
         "{\"type\":\"transcript\",\"t\":21,\"text\":\"Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, \xE6\x97\xA5\xE6\x9C\xAC "
         "\xF0\x9F\x8E\x89\",\"seconds\":2,\"ms\":15234}"},
        {"transcript empty", events::transcript("", 0, 7), 22, R"({"type":"transcript","t":22,"text":"","seconds":0,"ms":7})"},
        {"said", events::said(4200), 123456789, R"({"type":"said","t":123456789,"ms":4200})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes(c.event, c.t), c.expected) << c.name;
        // Every line is one valid JSON object that a reader can look keys up in.
        auto j = nlohmann::json::parse(bytes(c.event, c.t));
        // A missing key makes at() throw, which fails the test as well.
        EXPECT_EQ(j.at("type"), c.event.type) << c.name;
        EXPECT_TRUE(j.at("t").is_number_integer()) << c.name;
    }
}

TEST(EventBytes, StringEscapes) {
    struct Case {
        const char* name;
        // A std::string and not a char pointer, so that the nul case can carry its zero byte by
        // length.
        std::string text;
        std::string json;  // the string's JSON form, quotes included
    };
    // Broken UTF-8 is replaced by U+FFFD, the bytes EF BF BD, once for each part that can't be
    // continued. E2 82 is a proper beginning cut short and gives one. C0 can't begin a sequence,
    // so C0 AF gives two. A0 may not follow ED, nor 90 follow F4, so there each byte stands alone
    // and gives three and four.
    const Case cases[] = {
        {"solidus stays bare", "a/b//c", R"("a/b//c")"},
        {"quotation mark", "say \"hi\"", R"("say \"hi\"")"},
        {"reverse solidus", "C:\\path\\", R"("C:\\path\\")"},
        {"line feed", "one\ntwo", R"("one\ntwo")"},
        {"carriage return and tab", "a\r\tb", R"("a\r\tb")"},
        {"backspace and form feed", "\b\f", R"("\b\f")"},
        {"other controls", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
        {"delete is not a control in JSON", "\x7f", "\"\x7f\""},
        {"two-byte UTF-8", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"three-byte UTF-8", "\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},
        {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"line separator stays raw", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
        {"stray byte", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"truncated sequence at end", "a\xC3", "\"a\xEF\xBF\xBD\""},
        {"truncated three-byte before ASCII", "\xE2\x82x", "\"\xEF\xBF\xBDx\""},
        {"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        auto line = bytes(events::partial(c.text), 0);
        EXPECT_EQ(line, R"({"type":"partial","t":0,"text":)" + c.json + "}") << c.name;
        // Readers take one event per line, so a raw line feed inside a string would cut the event
        // in two.
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
        // Every line parses; well-formed text reads back unchanged.
        auto text = nlohmann::json::parse(line).at("text").get<std::string>();
        // Replacing bytes loses the original, so only valid text can be compared whole; for the
        // rest it is enough that a replacement character arrived.
        if (platform::system::unicode::isValidUtf8(c.text))
            EXPECT_EQ(text, c.text) << c.name;
        else
            EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << c.name;
    }
    // Keys and the type are escaped the same way.
    EXPECT_EQ(bytes(Event{"od\"d", {{"k/\n", 1}}}, 0), R"({"type":"od\"d","t":0,"k/\n":1})");
}

TEST(EventBytes, NumbersKeepTheirKind) {
    struct Case {
        const char* name;
        // The type of the literal decides which kind is stored: 0 becomes an integer and is
        // written as 0, 0.0 becomes a double and is written as 0.0.
        lumenhall::EventValue value;
        std::string json;
    };
    // The two 64-bit limits would lose digits on a detour through double, so they show that
    // integers are written as integers. Doubles get just the digits needed to read back the same,
    // with an exponent where that applies: 0.1 stays 0.1, and 0.00001 becomes 1e-05.
    const Case cases[] = {
        {"integer zero", 0, "0"},
        {"negative integer", -5, "-5"},
        {"largest integer", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {"smallest integer", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"float zero", 0.0, "0.0"},
        {"negative float zero", -0.0, "-0.0"},
        {"float whole", 16000.0, "16000.0"},
        {"float tenth", 0.1, "0.1"},
        {"float rounded fraction", events::roundedFraction(0.29), "0.29"},
        {"float small", 0.00001, "1e-05"},
        {"float many digits", 123456.789, "123456.789"},
        {"float from single precision", static_cast<double>(0.5f), "0.5"},
        {"true", true, "true"},
        {"false", false, "false"},
    };
    for (const auto& c : cases) {
        auto line = bytes(Event{"n", {{"v", c.value}}}, 0);
        EXPECT_EQ(line, R"({"type":"n","t":0,"v":)" + c.json + "}") << c.name;
        auto v = nlohmann::json::parse(line).at("v");
        // The parsed value is checked by the kind that was stored. Booleans match neither branch
        // and rest on the text comparison above.
        const auto& s = c.value.storage();
        if (auto* d = std::get_if<double>(&s)) {
            EXPECT_TRUE(v.is_number_float()) << c.name;
            // Since -0.0 equals 0.0, this can't tell the two apart; the sign is covered by the
            // text comparison.
            EXPECT_EQ(v.get<double>(), *d) << c.name;  // reads back unchanged
        } else if (auto* i = std::get_if<std::int64_t>(&s)) {
            EXPECT_TRUE(v.is_number_integer()) << c.name;
            EXPECT_EQ(v.get<std::int64_t>(), *i) << c.name;
        }
    }
}

// JSON has no form for NaN or infinity. The whole event is refused with an empty optional, so no
// null or half a line can reach a reader.
TEST(EventBytes, NonFiniteNumbersCannotBeWritten) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(EventWriter::serialize(events::progress("words", bad), 0).has_value());
}

TEST(EventBytes, CallerTypeAndTimestampAreReplaced) {
    Event e{"final", {{"type", "bogus"}, {"text", "hi"}, {"t", 99999}, {"asrMs", 3}}};
    // The fields "bogus" and 99999 vanish: type comes from the event and t from the argument, both
    // in their fixed places. The other fields keep their order.
    EXPECT_EQ(bytes(e, 42), R"({"type":"final","t":42,"text":"hi","asrMs":3})");
    // A repeated key is written once, with the later value.
    Event twice{"x", {{"a", 1}, {"b", 2}, {"a", "two"}}};
    // The later value moves into the place of the first, so a still comes before b, and it may be
    // of another type.
    EXPECT_EQ(bytes(twice, 0), R"({"type":"x","t":0,"a":"two","b":2})");
}

TEST(EventBytes, RoundedFractionsRoundHalfAwayFromZero) {
    // 0.125 is exact in binary, so this is a true half: 12.5 hundredths become 13, where rounding
    // to even would give 12.
    EXPECT_EQ(events::roundedFraction(0.125), 0.13);
    EXPECT_EQ(events::roundedFraction(0.375), 0.38);
    EXPECT_EQ(events::roundedFraction(0.333), 0.33);
    EXPECT_EQ(events::roundedFraction(0.0), 0.0);
    EXPECT_EQ(events::roundedFraction(1.0), 1.0);
    // 99.9 hundredths round up to 100, so a reported fraction can be 1.0 although the value passed
    // in was below it.
    EXPECT_EQ(events::roundedFraction(0.999), 1.0);
}
