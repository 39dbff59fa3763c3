/*
 * Pins the exact JSON bytes written for each message and the rules for ending the output. The
 * serializer turns ordered key and value pairs into one line, or into nothing when the text is not
 * valid UTF-8. SpeechOutput is given a line writer and an exit callback, which here append to
 * vectors, so a test can see what was written and which exit codes were requested without the
 * process ending.
 */
#include <gtest/gtest.h>

#include "programs/lumenhall-speech/JsonLine.hpp"
#include "programs/lumenhall-speech/SpeechOutput.hpp"

using lumenhall::serializeJsonLine;

TEST(SpeechJsonLine, PinsTheBytesOfEachKindOfLine) {
    // Keys appear in the order given, so "type" stays first. The comparison is on whole strings,
    // so added spacing or reordering would fail.
    EXPECT_EQ(serializeJsonLine({{"type", "ready"}}), R"({"type":"ready"})");
    EXPECT_EQ(serializeJsonLine({{"type", "partial"}, {"text", "hello"}}), R"({"type":"partial","text":"hello"})");
    EXPECT_EQ(serializeJsonLine({{"type", "final"}, {"text", ""}}), R"({"type":"final","text":""})");
    EXPECT_EQ(serializeJsonLine({{"type", "error"}, {"message", "No microphone found."}}),
              R"({"type":"error","message":"No microphone found."})");
}

TEST(SpeechJsonLine, EscapesTheSolidusQuotesAndControlsAndKeepsUtf8) {
    struct Case {
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"a/b", R"("a\/b")"},
        {"//", R"("\/\/")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f\b\f", R"("\u0001\u001f\b\f")"},
        {"caf\u00e9 \u2014 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u2014 \u65e5\u672c \U0001F600\""},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(serializeJsonLine({{"text", c.text}}), "{\"text\":" + c.json + "}");
    }
}

TEST(SpeechJsonLine, InvalidUtf8IsNotWritten) {
    // The three cases are a byte that never occurs in UTF-8, a lead byte in a key with nothing
    // after it, and a three-byte sequence cut after two.
    EXPECT_EQ(serializeJsonLine({{"text", "bad \xff byte"}}), std::nullopt);
    EXPECT_EQ(serializeJsonLine({{"te\xc3", "x"}}), std::nullopt);
    EXPECT_EQ(serializeJsonLine({{"text", "cut \xe2\x82"}}), std::nullopt);
}

TEST(SpeechOutput, EndsOnceAndWritesNothingAfterwards) {
    std::vector<std::string> lines;
    std::vector<int> exits;
    lumenhall::SpeechOutput out([&](const std::string& l) { lines.push_back(l); }, [&](int c) { exits.push_back(c); });
    EXPECT_TRUE(out.emit({{"type", "partial"}, {"text", "a"}}));
    // This writes the final line and exits with 0. The calls after it must add neither a line nor
    // a second exit code.
    out.finish("a b");
    EXPECT_FALSE(out.emit({{"type", "partial"}, {"text", "late"}}));
    out.fail("too late", 1);
    out.finish("again");
    out.end(0);
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"type":"partial","text":"a"})", R"({"type":"final","text":"a b"})"}));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(out.ending());
}

TEST(SpeechOutput, FailExitsWithItsCodeEvenWhenTheLineCannotBeWritten) {
    std::vector<std::string> lines;
    std::vector<int> exits;
    lumenhall::SpeechOutput out([&](const std::string& l) { lines.push_back(l); }, [&](int c) { exits.push_back(c); });
    // The \xff makes the message unserializable, so no line appears, but the exit code must still
    // be delivered.
    out.fail("Speech recognition isn't available for \xff right now.", 3);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(exits, std::vector<int>{3});

    lumenhall::SpeechOutput quiet([&](const std::string& l) { lines.push_back(l); }, [&](int c) { exits.push_back(c); });
    quiet.end(0);
    EXPECT_TRUE(lines.empty());
    // Both outputs append to the same vector, so the 3 is from the first one and the 0 from the
    // quiet one.
    EXPECT_EQ(exits, (std::vector<int>{3, 0}));
}

TEST(SpeechOutput, FailWithoutACodeIsExitOne) {
    std::vector<int> exits;
    lumenhall::SpeechOutput out([](const std::string&) {}, [&](int c) { exits.push_back(c); });
    out.fail("No microphone found.");
    EXPECT_EQ(exits, std::vector<int>{1});
}
