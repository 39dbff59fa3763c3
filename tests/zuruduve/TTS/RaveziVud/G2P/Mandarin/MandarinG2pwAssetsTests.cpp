// The g2pW model's assets: the BERT character tokenizer over vocab.txt and
// the polyphone catalogue of POLYPHONIC_CHARS.txt.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/CollidingKeys.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

using namespace zuruduve;
using testsupport::caught;
using Tokenizer = MandarinBertTokenizer;
using Catalog = MandarinPolyphoneCatalog;

namespace {

// The folder lasts only as long as this call, so the returned tokenizer has to hold the whole
// vocabulary itself and not go back to the file.
Tokenizer tokenizerFrom(const std::string& text) {
    testsupport::TempDirectory dir;
    testsupport::writeFile(dir / "vocab.txt", text);
    return Tokenizer::load(dir / "vocab.txt");
}

// A token's id is its zero-based line, so 中 is 4 and 国 is 5. The tests below spell these ids out
// as numbers, so reordering or inserting a line here changes what they must expect.
const char* const kVocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n中\n国\n";

}  // namespace

TEST(MandarinBertTokenizer, LoadsIdsByLine) {
    const auto t = tokenizerFrom(kVocab);
    EXPECT_EQ(t.padId(), 0);
    EXPECT_EQ(t.unkId(), 1);
    EXPECT_EQ(t.clsId(), 2);
    EXPECT_EQ(t.sepId(), 3);
    EXPECT_EQ(t.vocab().at("国"), 5);
    EXPECT_EQ(t.vocab().size(), 6u);  // the empty piece after the final LF is no token
    // CR LF gives the same ids; a token listed twice takes its later line; an inner empty line is a token.
    const auto crlf = tokenizerFrom("[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n中\r\n国\r\n");
    EXPECT_EQ(crlf.vocab(), t.vocab());
    // The lines count from 0 to 6: 中 is first 0 and then 6, the empty line takes 4 and so pushes
    // [SEP] to 5. The last line counts although no LF ends it.
    const auto twice = tokenizerFrom("中\n[PAD]\n[UNK]\n[CLS]\n\n[SEP]\n中");
    EXPECT_EQ(twice.vocab().at("中"), 6);
    EXPECT_EQ(twice.vocab().at(""), 4);
    EXPECT_EQ(twice.sepId(), 5);
}

TEST(MandarinBertTokenizer, MissingSpecialTokens) {
    // The empty text lacks all four tokens and reports [CLS], which shows that [CLS] is looked for
    // first. The other rows each lack just one token.
    for (const auto& [text, token] : std::vector<std::pair<std::string, std::string>>{
             {"", "[CLS]"}, {"[PAD]\n[UNK]\n[SEP]\n", "[CLS]"}, {"[CLS]\n[PAD]\n[UNK]\n", "[SEP]"},
             {"[CLS]\n[SEP]\n[UNK]\n", "[PAD]"}, {"[CLS]\n[SEP]\n[PAD]\n", "[UNK]"}}) {
        const auto e = caught<Tokenizer::LoadError>([&] { tokenizerFrom(text); });
        EXPECT_EQ(e.kind(), Tokenizer::LoadError::Kind::missingSpecialToken);
        EXPECT_EQ(std::string(e.what()), "BERT vocab is missing required special token '" + token + "'");
    }
    // Built directly, because an empty vocab.txt is reported as a missing [CLS], as the first row
    // above shows.
    EXPECT_STREQ(Tokenizer::LoadError::emptyVocab("/x/vocab.txt").what(), "BERT vocab at /x/vocab.txt is empty");
    testsupport::TempDirectory dir;
    EXPECT_THROW(Tokenizer::load(dir / "missing.txt"), std::filesystem::filesystem_error);
    // The byte 0xFF never occurs in UTF-8, so this file exists and can be read but its text cannot
    // be decoded.
    testsupport::writeFile(dir / "bad.txt", "\xFF\n");
    EXPECT_THROW(Tokenizer::load(dir / "bad.txt"), std::runtime_error);
}

TEST(MandarinBertTokenizer, EncodesCharactersBetweenClsAndSep) {
    const auto t = tokenizerFrom(kVocab);
    // Without characters the sequence is still [CLS] [SEP], followed by 510 pads. The mask is 1
    // for those two only.
    const auto none = t.encode({}, 512);
    ASSERT_EQ(none.inputIds.size(), 512u);
    EXPECT_EQ(none.inputIds[0], 2);
    EXPECT_EQ(none.inputIds[1], 3);
    EXPECT_EQ(none.inputIds[511], 0);
    EXPECT_EQ(none.attentionMask[1], 1);
    EXPECT_EQ(none.attentionMask[2], 0);
    EXPECT_TRUE(none.tokenPositionForChar.empty());
    EXPECT_EQ(none.tokenTypeIds, std::vector<std::int32_t>(512, 0));

    // x is not in the vocabulary and becomes [UNK], id 1, yet keeps its own position. Character i
    // sits at token i + 1 because [CLS] holds position 0, and the one place left after [SEP] is
    // padding with mask 0.
    const auto some = t.encode({"中", "x", "国"}, 6);
    EXPECT_EQ(some.inputIds, (std::vector<std::int32_t>{2, 4, 1, 5, 3, 0}));
    EXPECT_EQ(some.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(some.tokenPositionForChar, (std::vector<std::size_t>{1, 2, 3}));

    // Two of the 512 places go to [CLS] and [SEP], so 510 of the 600 characters fit, at positions
    // 1 to 510, with [SEP] at 511. The dropped characters get no entry in tokenPositionForChar, so
    // its size must be checked before indexing it by character.
    const std::vector<std::string> many(600, "中");
    const auto cut = t.encode(many, 512);
    EXPECT_EQ(cut.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(cut.tokenPositionForChar.back(), 510u);
    EXPECT_EQ(cut.inputIds.back(), 3);
    EXPECT_EQ(cut.attentionMask, std::vector<std::int32_t>(512, 1));
    // A length of 1 cannot hold both [CLS] and [SEP] and is refused; 2 is the smallest that works,
    // with no room for a character.
    EXPECT_THROW(t.encode({"中"}, 1), std::invalid_argument);
    EXPECT_EQ(t.encode({}, 2).inputIds, (std::vector<std::int32_t>{2, 3}));
}

TEST(MandarinPolyphoneCatalog, ParsesCharactersLabelsAndCandidates) {
    // The text mixes the accepted forms: comment, blank and space-only lines are skipped, a space,
    // a tab or two tabs separate the columns, a CR before the LF is dropped, and 长 with ㄔㄤˊ is
    // listed twice.
    const Catalog c("# comment\n\n长\tㄔㄤˊ\n长\tㄓㄤˇ\r\n行 ㄒㄧㄥˊ\n长\tㄔㄤˊ\n行\t\tㄏㄤˊ\n  \n");
    EXPECT_EQ(c.chars(), (std::vector<std::string>{"长", "行"}));
    EXPECT_EQ(c.labels(), (std::vector<std::string>{"ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄤˇ", "ㄔㄤˊ"}));  // code-point order
    ASSERT_NE(c.candidates("长"), nullptr);
    // Candidates are indices into the sorted labels but keep the order of the file: 长 has ㄔㄤˊ (3)
    // before ㄓㄤˇ (2). The repeated line adds no second 3.
    EXPECT_EQ(*c.candidates("长"), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(*c.candidates("行"), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(c.candidates("中"), nullptr);
    EXPECT_EQ(c.charIndex().at("行"), 1u);
    EXPECT_EQ(c.bopomofo(2), std::optional<std::string>("ㄓㄤˇ"));
    EXPECT_EQ(c.bopomofoDigitForm(2), std::optional<std::string>("ㄓㄤ3"));
    // With four labels the valid indices are 0 to 3, so both ends are tried just outside the
    // range; the result is empty and nothing is thrown.
    EXPECT_EQ(c.bopomofo(-1), std::nullopt);
    EXPECT_EQ(c.bopomofo(4), std::nullopt);
    const Catalog empty("# nothing\n\n");
    EXPECT_TRUE(empty.chars().empty());
    EXPECT_TRUE(empty.labels().empty());
}

TEST(MandarinPolyphoneCatalog, MalformedLinesAndToneDigits) {
    // The first line has no separator and the second has two characters in its first column. The
    // detail carries only the cause, and what() puts the file name in front.
    for (const auto& [text, detail] : std::vector<std::pair<std::string, std::string>>{
             {"长\n", "expected '<hanzi><sep><bopomofo>', got '长'"},
             {"长长\tㄔㄤˊ\n", "expected single hanzi in column 1, got '长长'"}}) {
        const auto e = caught<Catalog::LoadError>([&] { Catalog{text}; });
        EXPECT_EQ(e.detail(), detail);
        EXPECT_EQ(std::string(e.what()), "POLYPHONIC_CHARS.txt parse error: " + detail);
    }
    // Only a mark at the end becomes a digit. A label without one counts as tone 1, so ˙ at the
    // front stays in place and the label still gets a 1, while an empty label gets no digit.
    for (const auto& [label, digits] : std::vector<std::pair<std::string, std::string>>{
             {"ㄓㄤˇ", "ㄓㄤ3"}, {"ㄔㄤˊ", "ㄔㄤ2"}, {"ㄌㄜ˙", "ㄌㄜ5"}, {"ㄓㄨㄥ", "ㄓㄨㄥ1"}, {"ㄓㄨㄥˋ", "ㄓㄨㄥ4"},
             {"˙ㄌㄜ", "˙ㄌㄜ1"}, {"", ""}})
        EXPECT_EQ(Catalog::toneDigitForm(label), digits) << label;
    testsupport::TempDirectory dir;
    testsupport::writeFile(dir / "POLYPHONIC_CHARS.txt", "长\tㄔㄤˊ\n");
    EXPECT_EQ(Catalog::load(dir / "POLYPHONIC_CHARS.txt").labels().size(), 1u);
}

TEST(MandarinPolyphoneCatalog, OneCharacterWithVeryManyLabelsLoadsInLinearTime) {
    // A linear search of the character's list per label made this quadratic:
    // about 45 s here against about 1.5 s for the same labels spread over 600
    // characters (which the search took in its stride), and the lines'
    // Unicode checks keep the linear load from being much faster. Against
    // that spread load, measured beside it, a busy machine slows both alike.
    constexpr std::size_t labels = 600'000;
    std::string text, spread;
    // Both texts carry the same labels L0 to L599999. The first puts them all on one character,
    // the second deals them out in turn, 1000 to each of 600 characters, so the main difference is
    // the length of a character's list.
    for (std::size_t i = 0; i < labels; ++i) {
        text += "\u4e2d L" + std::to_string(i) + "\n";
        spread += platform::system::unicode::fromScalar(static_cast<char32_t>(0x4e00 + i % 600)) + " L" +
                  std::to_string(i) + "\n";
    }
    text += "\u4e2d L7\n";  // listed once however often it is read
    // Optionals let each catalogue be built inside its timed call and still be there for the
    // checks that follow.
    std::optional<MandarinPolyphoneCatalog> catalog, spreadCatalog;
    testsupport::requireNoSlowerThanOrdinary([&] { spreadCatalog.emplace(spread); }, [&] { catalog.emplace(text); });
    EXPECT_EQ(spreadCatalog->labels().size(), labels);
    const auto* candidates = catalog->candidates("\u4e2d");
    ASSERT_NE(candidates, nullptr);
    // The extra L7 line would make this 600001 if repeats were kept.
    ASSERT_EQ(candidates->size(), labels);
    EXPECT_EQ(catalog->labels().size(), labels);
    // Candidates in first-seen order, each naming its own label.
    for (std::size_t i : {std::size_t{0}, std::size_t{7}, labels - 1})
        EXPECT_EQ(catalog->labels()[(*candidates)[i]], "L" + std::to_string(i));
}
