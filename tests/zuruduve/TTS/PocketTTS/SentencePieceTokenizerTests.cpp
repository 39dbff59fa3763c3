// The SentencePiece reader and the unigram tokenizer on written model files.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/PocketTtsModels.hpp"
#include "tests/support/SentencePieceModelWriter.hpp"
#include "zuruduve/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::protoBytesField;
using testsupport::protoFloatField;
using testsupport::protoKey;
using testsupport::protoVarint;
using testsupport::SentencePieceModelWriter;
using Kind = SentencePieceProto::ParseError::Kind;

namespace {

// Word-start marker. The tokenizer puts one before a non-empty text and one in place of each
// space, so the tests join it to the front of pieces that begin a word.
const std::string M = testsupport::PocketTtsModels::marker();

SentencePieceTokenizer tokenizer(const SentencePieceModelWriter& w) { return SentencePieceTokenizer(w.bytes()); }

// Runs the parser for its error alone: the result is dropped, and the kind tells a malformed file
// from a truncated one or from bad text.
Kind parseFailure(const std::string& bytes) {
    return caught<SentencePieceProto::ParseError>([&] { SentencePieceProto::parse(bytes); }).kind();
}

}  // namespace

TEST(SentencePieceProto, TakesPiecesAndSkipsEverythingElse) {
    SentencePieceModelWriter w;
    w.trainerSpec().piece("a", -1.5f).normalizerSpec().piece(M + "b", 2.0f, 4);
    // An unknown field can be skipped only if its wire type gives its length. A skip of the wrong
    // size would leave the reader inside the filler bytes, and the second piece check or the final
    // count would suffer.
    w.raw(protoKey(9, 1) + std::string(8, 'x'));       // a fixed64 field
    w.raw(protoKey(10, 5) + std::string(4, 'y'));      // a fixed32 field
    w.raw(protoKey(11, 0) + protoVarint(1234567890));  // a varint field
    // The field number alone does not make a piece: field 1 as a varint has to be skipped, not
    // read as a length.
    w.raw(protoKey(1, 0) + protoVarint(7));            // field 1 with another wire type
    const auto pieces = SentencePieceProto::parse(w.bytes());
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"a", -1.5f}));
    // The third value is the piece's type, here 4, which must survive parsing because it later
    // decides whether text may match the piece.
    EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{M + "b", 2.0f, 4}));
    EXPECT_EQ(pieces[0].type, 1);  // no type field: normal
    EXPECT_TRUE(SentencePieceProto::parse("").empty());
}

TEST(SentencePieceProto, PieceFieldsDefaultAndRepeat) {
    // No score: 0; no text: empty; a repeated field: the last one.
    const std::string noScore = protoBytesField(1, protoBytesField(1, "x"));
    const std::string noText = protoBytesField(1, protoFloatField(2, -4.0f));
    // Text and score each appear twice, so the later pair, "second" with -2, has to replace the
    // earlier one. Field 7 inside the piece is unknown and is passed over just as unknown fields
    // of the file are.
    const std::string repeated =
        protoBytesField(1, protoBytesField(1, "first") + protoFloatField(2, 1.0f) + protoBytesField(1, "second") +
                               protoFloatField(2, -2.0f) + protoBytesField(7, "skipped"));
    const auto pieces = SentencePieceProto::parse(noScore + noText + repeated);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"x", 0.0f}));
    EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{"", -4.0f}));
    EXPECT_EQ(pieces[2], (SentencePieceProto::Piece{"second", -2.0f}));
}

TEST(SentencePieceProto, RefusesBrokenFiles) {
    const std::string good = SentencePieceModelWriter().piece("abc", -1.0f).bytes();
    // The name is printed on failure, since the byte strings themselves say little.
    struct Row {
        const char* name;
        std::string bytes;
        Kind kind;
    };
    // Lengths are checked against the enclosing piece, not the file. In "text past its piece" the
    // piece has 4 bytes: a key, a length of 5 and "ab"; the text would need 3 more, which the file
    // has but the piece does not. The varint row ends after ten bytes that all ask for another, so
    // the refusal must come from the byte count and not from the end of input. In "huge length",
    // adding the length to the read position would wrap around.
    const Row rows[] = {
        {"group start", protoKey(2, 3), Kind::invalidData},
        {"group end", protoKey(5, 4), Kind::invalidData},
        {"wire type 6", protoKey(5, 6), Kind::invalidData},
        {"wire type 7 in a piece", protoBytesField(1, protoKey(3, 7)), Kind::invalidData},
        {"eleven-byte varint", protoKey(4, 0) + std::string(9, '\x80') + "\x81", Kind::invalidData},
        {"truncated file", good.substr(0, good.size() - 1), Kind::unexpectedEnd},
        {"truncated key", std::string("\x8A"), Kind::unexpectedEnd},
        {"length past the file", protoKey(1, 2) + protoVarint(100) + "abc", Kind::unexpectedEnd},
        {"huge length", protoKey(2, 2) + protoVarint(~0ull), Kind::unexpectedEnd},
        {"text past its piece",
         protoKey(1, 2) + protoVarint(4) + protoKey(1, 2) + protoVarint(5) + "ab" + "cdefgh", Kind::unexpectedEnd},
        {"score past its piece", protoKey(1, 2) + protoVarint(3) + protoKey(2, 5) + "ab" + "cd", Kind::unexpectedEnd},
        {"fixed64 past the end", protoKey(3, 1) + "1234567", Kind::unexpectedEnd},
        {"bad UTF-8", protoBytesField(1, protoBytesField(1, "a\xC3(")), Kind::invalidUtf8},
        {"surrogate", protoBytesField(1, protoBytesField(1, "\xED\xA0\x80")), Kind::invalidUtf8},
    };
    for (const auto& r : rows) EXPECT_EQ(parseFailure(r.bytes), r.kind) << r.name;
    // The tokenizer rethrows unchanged; the error names its case.
    auto e = caught<SentencePieceProto::ParseError>([] { SentencePieceTokenizer(protoKey(2, 3)); });
    EXPECT_STREQ(e.what(), "invalidData");
    EXPECT_STREQ(SentencePieceProto::ParseError(Kind::unexpectedEnd).what(), "unexpectedEnd");
    EXPECT_STREQ(SentencePieceProto::ParseError(Kind::invalidUtf8).what(), "invalidUtf8");
}

TEST(SentencePieceTokenizer, ConstructionFacts) {
    SentencePieceModelWriter w;
    // Ids are positions in the file: the two "x" pieces are 0 and 2, "<0x41>" is 3, and the two
    // spellings of é are 4 and 5.
    w.piece("x", -1.0f).piece(M + "hello", -3.0f).piece("x", -2.0f).piece("<0x41>", -1.0f);
    w.piece("\xC3\xA9", -1.0f).piece("e\xCC\x81", -1.0f);  // é precomposed, then decomposed
    const auto t = tokenizer(w);
    // Duplicates share a key in the lookup table but keep their own places in the list, so ids
    // still index it directly.
    EXPECT_EQ(t.pieces().size(), 6u);
    EXPECT_EQ(t.id("x"), 2);            // the later duplicate wins
    EXPECT_EQ(t.id("\xC3\xA9"), 5);     // canonical equivalents share one key
    EXPECT_EQ(t.id("e\xCC\x81"), 5);
    // This asks the table itself, without the normalising that id() does, and so shows which
    // spelling is stored.
    EXPECT_EQ(t.pieceToId().count("e\xCC\x81"), 0u);  // keys are NFC
    EXPECT_EQ(t.maxPieceLength(), 6u);  // "▁hello" in scalars, not bytes
    // The unknown score lies 10 below the lowest piece score: -3 - 10 = -13.
    EXPECT_FLOAT_EQ(t.unknownScore(), -13.0f);
    EXPECT_EQ(t.byteToId(), (std::map<std::uint8_t, int>{{0x41, 3}}));

    EXPECT_FLOAT_EQ(tokenizer(SentencePieceModelWriter().piece("a", -1).piece("b", -3).piece("c", -2)).unknownScore(),
                    -13.0f);
    // The lowest score is taken no higher than 0. With 2 and 5 the result is 0 - 10 = -10, the
    // same as for a model without pieces.
    EXPECT_FLOAT_EQ(tokenizer(SentencePieceModelWriter().piece("a", 2).piece("b", 5)).unknownScore(), -10.0f);
    const auto empty = SentencePieceTokenizer("");
    EXPECT_EQ(empty.maxPieceLength(), 0u);
    EXPECT_FLOAT_EQ(empty.unknownScore(), -10.0f);
}

TEST(SentencePieceTokenizer, EncodesWithTheMarkerRules) {
    // 0 "▁", 1 "a", 2 "b", 3 "▁a" (worse than "▁" + "a").
    const auto t = tokenizer(SentencePieceModelWriter().piece(M, -1).piece("a", -1).piece("b", -1).piece(M + "a", -5));
    EXPECT_EQ(t.encode(""), std::vector<int>{});
    // The text becomes "▁a▁b". Taking "▁" and "a" separately costs -2 against -5 for "▁a", so the
    // best total wins over the longest match.
    EXPECT_EQ(t.encode("a b"), (std::vector<int>{0, 1, 0, 2}));
    // The leading space becomes a marker of its own besides the one put before the text. Spaces
    // are neither trimmed nor merged, as the two trailing ones in the next case show too.
    EXPECT_EQ(t.encode(" a"), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(t.encode("ab  "), (std::vector<int>{0, 1, 2, 0, 0}));
}

TEST(SentencePieceTokenizer, TiesGoToTheEarliestLastPiece) {
    // "▁ab": ▁a + b and ▁ + ab both score -2; the last piece starting earlier wins.
    const auto t = tokenizer(SentencePieceModelWriter().piece(M, -1).piece(M + "a", -1).piece("b", -1).piece("ab", -1));
    // "ab" starts at scalar 1 and "b" at scalar 2, so the path ending in "ab" is kept.
    EXPECT_EQ(t.encode("ab"), (std::vector<int>{0, 3}));
    // The whole word ties with two pieces and wins.
    const auto u = tokenizer(SentencePieceModelWriter().piece(M, -1).piece("ab", -1).piece(M + "ab", -2));
    // Both paths come to -2. The whole word starts at 0 and "ab" at 1, so the same tie rule picks
    // id 2.
    EXPECT_EQ(u.encode("ab"), (std::vector<int>{2}));
}

TEST(SentencePieceTokenizer, FallsBackToBytesOrDrops) {
    SentencePieceModelWriter all;
    all.piece(M, -1).piece("a", -1).bytePieces(-2);
    const auto t = tokenizer(all);
    // E2 82 AC is the UTF-8 form of the euro sign. The ids are looked up so that the test does not
    // depend on where the writer puts the byte pieces.
    const int e2 = t.byteToId().at(0xE2), x82 = t.byteToId().at(0x82), xac = t.byteToId().at(0xAC);
    EXPECT_EQ(t.encode("a\xE2\x82\xAC"), (std::vector<int>{0, 1, e2, x82, xac}));  // "a€"

    // Without the piece of 0xAC the euro sign contributes nothing at all.
    const auto partial = tokenizer(
        SentencePieceModelWriter().piece(M, -1).piece("a", -1).piece("<0xE2>", -2).piece("<0x82>", -2));
    // The literal is split because a hex escape takes in every hex digit after it, and the last
    // "a" would become part of \xAC. The sign's two known bytes are dropped as well: the fallback
    // is all or nothing per scalar.
    EXPECT_EQ(partial.encode("a\xE2\x82\xAC" "a"), (std::vector<int>{0, 1, 1}));

    // A scalar with a piece of its own never falls back.
    const auto own = tokenizer(SentencePieceModelWriter().piece(M, -1).piece("\xC3\xA9", -50).bytePieces(-1));
    // The piece costs -50 and two byte pieces would cost -2, yet the piece is used: byte fallback
    // does not compete on score.
    EXPECT_EQ(own.encode("\xC3\xA9"), (std::vector<int>{0, 1}));

    // A decomposed letter finds the precomposed piece.
    EXPECT_EQ(own.encode("e\xCC\x81"), (std::vector<int>{0, 1}));
}

TEST(SentencePieceTokenizer, ControlAndBytePiecesAreNeverMatchedFromText) {
    // Ids: 0 <unk>, 1 <s>, 2 </s>, 3 marker, 4 "<", 5 ">", 6 "s", 7 "/", 8 <user> (user-defined), 9 <pad> (unused),
    // then the byte pieces.
    SentencePieceModelWriter w;
    // The third argument is the piece type. Types 2, 3 and 5 must not match text, while 4 may;
    // pieces written without one are normal.
    w.piece("<unk>", 0, 2).piece("<s>", 0, 3).piece("</s>", 0, 3).piece(M, -1).piece("<", -1).piece(">", -1);
    w.piece("s", -1).piece("/", -1).piece("<user>", 0, 4).piece("<pad>", 0, 5).bytePieces(-2);
    const auto t = tokenizer(w);
    const auto byte = [&](std::uint8_t b) { return t.byteToId().at(b); };
    // Each expected list opens with 3, the marker put before the text. In "<unk>" the brackets
    // have pieces, but u, n and k do not and go to their bytes.
    const struct {
        const char* text;
        std::vector<int> ids;
    } cases[] = {
        {"<s>", {3, 4, 6, 5}},
        {"</s>", {3, 4, 7, 6, 5}},
        {"<unk>", {3, 4, byte('u'), byte('n'), byte('k'), 5}},
        {"<pad>", {3, 4, byte('p'), byte('a'), byte('d'), 5}},
        // A byte piece's text is read as its characters; only a scalar without a piece falls back to bytes.
        {"<0x41>", {3, 4, byte('0'), byte('x'), byte('4'), byte('1'), 5}},
        {"A", {3, byte('A')}},
        // User-defined pieces stand for their text.
        {"<user>", {3, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
    // The tables still hold every piece.
    EXPECT_EQ(t.pieceToId().at("<s>"), 1);
    EXPECT_EQ(t.id("</s>"), 2);
}

TEST(SentencePieceTokenizer, WithoutPiecesEveryScalarIsUnknown) {
    EXPECT_EQ(SentencePieceTokenizer("").encode("abc"), std::vector<int>{});
    const auto onlyEmpty = tokenizer(SentencePieceModelWriter().piece("", -1).bytePieces());
    EXPECT_EQ(onlyEmpty.maxPieceLength(), 6u);  // the byte pieces' texts
    const auto bytesOnly = tokenizer(SentencePieceModelWriter().piece("", -1));
    // A piece with empty text has length 0, so no span of the text can match it and the encoder
    // must still get past each scalar.
    EXPECT_EQ(bytesOnly.maxPieceLength(), 0u);
    EXPECT_EQ(bytesOnly.encode("hi"), std::vector<int>{});
}

// Comparisons with NaN are false and infinities swamp a sum, so a best path may not be found by
// score. The test therefore fixes no ids and only asks that encoding ends with ids that exist.
TEST(SentencePieceTokenizer, OddScoresAndTextsNeverBreakEncoding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto t = tokenizer(
        SentencePieceModelWriter().piece(M, nan).piece("a", -inf).piece("b", inf).piece("ab", nan).bytePieces());
    // The length is given for the last text because a plain literal would end at its NUL and lose
    // the "x".
    for (const std::string& text : std::vector<std::string>{"ab ba", "a", "\xFF\xFE broken", std::string("nul\0x", 5)}) {
        const auto ids = t.encode(text);
        // The cast turns a negative id into a huge number, so this one check covers both ends of
        // the range.
        for (int id : ids) EXPECT_LT(static_cast<std::size_t>(id), t.pieces().size());
    }
}

TEST(SentencePieceTokenizer, SmallVocabularySegmentsWords) {
    const auto t = SentencePieceTokenizer(testsupport::PocketTtsModels::tokenizer().bytes());
    const auto ids = t.encode("hello world");
    ASSERT_EQ(ids.size(), 2u);
    // Going from ids back to texts keeps the test independent of the order of pieces in the shared
    // model.
    EXPECT_EQ(t.pieces()[static_cast<std::size_t>(ids[0])].piece, M + "hello");
    EXPECT_EQ(t.pieces()[static_cast<std::size_t>(ids[1])].piece, M + "world");
}
