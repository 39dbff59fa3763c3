/*
 * Checks the language list with its codes and scripts, then the filter that uses a script to
 * choose among a decoder's top candidates. The filter tests build on each other: first which text
 * pieces fit a script, then how filterTopK looks up each id's piece, keeps those that fit, takes
 * the highest logit and reports its softmax share among all the candidates. The last tests cover
 * lists of unequal length, no match and logits that aren't finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "zuruduve/Shared/Language.hpp"
#include "zuruduve/Shared/TokenLanguageFilter.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

using zuruduve::Language;
using zuruduve::Script;
namespace F = zuruduve::TokenLanguageFilter;

TEST(Language, AllCasesInOrderWithCodesAndScripts) {
    struct Row {
        Language language;
        const char* code;
        Script script;
    } rows[] = {
        {Language::english, "en", Script::latin},      {Language::spanish, "es", Script::latin},
        {Language::french, "fr", Script::latin},       {Language::german, "de", Script::latin},
        {Language::italian, "it", Script::latin},      {Language::portuguese, "pt", Script::latin},
        {Language::romanian, "ro", Script::latin},     {Language::dutch, "nl", Script::latin},
        {Language::danish, "da", Script::latin},       {Language::swedish, "sv", Script::latin},
        {Language::finnish, "fi", Script::latin},      {Language::hungarian, "hu", Script::latin},
        {Language::estonian, "et", Script::latin},     {Language::latvian, "lv", Script::latin},
        {Language::lithuanian, "lt", Script::latin},   {Language::maltese, "mt", Script::latin},
        {Language::polish, "pl", Script::latin},       {Language::czech, "cs", Script::latin},
        {Language::slovak, "sk", Script::latin},       {Language::slovenian, "sl", Script::latin},
        {Language::croatian, "hr", Script::latin},     {Language::bosnian, "bs", Script::latin},
        {Language::russian, "ru", Script::cyrillic},   {Language::ukrainian, "uk", Script::cyrillic},
        {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
        {Language::serbian, "sr", Script::cyrillic},   {Language::greek, "el", Script::greek},
    };
    const auto& all = Language::allCases();
    // Stops the test on a mismatch, since the loop indexes `rows` by positions of `all`. A
    // language added to the library needs a row at the same position here.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(all[i], r.language) << i;
        EXPECT_EQ(r.language.rawValue(), r.code);
        EXPECT_EQ(r.language.script(), r.script) << r.code;
        EXPECT_EQ(Language::fromRawValue(r.code), r.language) << r.code;
    }
    // Relies on the hash and equality of Language agreeing; 28 distinct entries mean that no
    // language is listed twice.
    std::unordered_set<Language> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 28u);
}

TEST(Language, FromRawValueIsExact) {
    // No trimming, case folding or prefix matching takes place: "EN", " en" and "eng" all fail
    // although "en" is known. "zh" is a well-formed code that just isn't in the list.
    for (const char* bad : {"EN", "En", "eng", "e", "", " en", "en ", "zh", "uk\n"})
        EXPECT_EQ(Language::fromRawValue(bad), std::nullopt) << bad;
    auto uk = Language::fromRawValue("uk");
    ASSERT_TRUE(uk);
    EXPECT_EQ(*uk, Language::ukrainian);
    EXPECT_EQ(uk->script(), Script::cyrillic);
}

namespace {
// U+2581 in UTF-8, the character SentencePiece vocabularies use to mark a word boundary. Spelling
// out the bytes keeps the tests independent of the source file's encoding.
const std::string kMarker = "\xE2\x96\x81";
}

TEST(TokenLanguageFilter, ScriptMatching) {
    // Every character of a piece must fit the script once the markers are dropped, so an empty or
    // marker-only piece fits all three. Digits and punctuation are neutral, while an ASCII letter
    // fits Latin alone. That is why "e" with a combining acute fails for Greek although the accent
    // by itself passes.
    struct Row {
        std::string piece;
        bool latin, cyrillic, greek;
    } rows[] = {
        {kMarker + "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", false, true, false},  // ▁привет
        {kMarker + "hello", true, false, false},
        {kMarker, true, true, true},
        {kMarker + kMarker, true, true, true},
        {"", true, true, true},
        {"42,", true, true, true},
        {"\xC3\xA9", true, false, false},                            // é
        {"e\xCC\x81", true, false, false},                           // e + combining acute: the letter is ASCII
        {"\xCC\x81", true, false, true},                             // a lone combining acute
        {"\xCE\xB1\xCE\xB2", false, false, true},                    // αβ
        {"\xE1\xBC\x80", false, false, true},                        // ἀ, Greek Extended
        {"\xE1\xB8\x80", true, false, false},                        // Ḁ, Latin Extended Additional
        {"a\tb", false, false, false},                               // tab fits no script
        {"\xC2\x85", false, false, false},                           // U+0085
        {"\x7F", true, true, true},                                  // DEL is in the ASCII range
        {"\xE4\xBD\xA0", false, false, false},                       // 你
        {"\xD0\x90" + kMarker + "\xD0\x91", false, true, false},     // markers anywhere are ignored
        {"\xC9\x8F", true, false, false},                            // U+024F, the last Latin Extended-B
        {"\xC9\x90", false, false, false},                           // U+0250, IPA: outside
        {"\xFF", false, false, false},                               // malformed byte
    };
    for (const auto& r : rows) {
        EXPECT_EQ(F::matches(r.piece, Script::latin), r.latin) << r.piece;
        EXPECT_EQ(F::matches(r.piece, Script::cyrillic), r.cyrillic) << r.piece;
        EXPECT_EQ(F::matches(r.piece, Script::greek), r.greek) << r.piece;
    }
}

TEST(TokenLanguageFilter, PicksTheBestCandidateInTheScriptWithItsShareOfAllK) {
    zuruduve::TokenVocabulary vocab{{5, kMarker + "the"}, {9, kMarker + "\xD1\x82\xD0\xBE"}};
    // Ids and logits are parallel lists, paired by position.
    std::vector<int> ids{5, 9};
    std::vector<float> logits{2.0f, 1.0f};
    auto c = F::filterTopK(ids, logits, vocab, Script::cyrillic);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tokenId, 9);
    // The softmax runs over both candidates, including the one in the wrong script. After
    // subtracting the maximum of 2 the terms are 1 and e^-1 = 0.368, giving 0.368 / 1.368 = 0.269.
    // Normalising over the Cyrillic piece alone would give 1.
    float expected = std::exp(-1.0f) / (1.0f + std::exp(-1.0f));
    EXPECT_NEAR(c->probability, expected, 1e-6);
    EXPECT_NEAR(c->probability, 0.269f, 5e-4);

    // The same input with the other script picks the other id, and its share is the remaining
    // 0.731.
    auto latin = F::filterTopK(ids, logits, vocab, Script::latin);
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->tokenId, 5);
    EXPECT_NEAR(latin->probability, 1.0f / (1.0f + std::exp(-1.0f)), 1e-6);
}

TEST(TokenLanguageFilter, EqualLogitsKeepTheEarliest) {
    zuruduve::TokenVocabulary vocab{{1, "a"}, {2, "b"}};
    std::vector<int> ids{1, 2};
    // On a tie a later candidate must be strictly greater to win, so list order decides. Each
    // share is 1 / (1 + 1).
    std::vector<float> logits{1.0f, 1.0f};
    auto c = F::filterTopK(ids, logits, vocab, Script::latin);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tokenId, 1);
    EXPECT_FLOAT_EQ(c->probability, 0.5f);
}

TEST(TokenLanguageFilter, OnlyTheShorterListCounts) {
    zuruduve::TokenVocabulary vocab{{1, "a"}, {2, "b"}, {3, "c"}};
    std::vector<int> ids{1, 2, 3};
    // Id 3 has no partner and takes no part in the sum; counting it would lower the share from 1/2
    // to 1/3.
    std::vector<float> logits{0.0f, 0.0f};
    auto c = F::filterTopK(ids, logits, vocab, Script::latin);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tokenId, 1);
    EXPECT_FLOAT_EQ(c->probability, 0.5f);  // two candidates, not three
    // Id 3 would win with a large logit, but it has none.
    std::vector<int> two{3, 1};
    // Only id 3 is paired, with 5.0, and id 1 is left over. The single term is e^0 = 1, so the
    // share is 1 / 1.
    std::vector<float> one{5.0f};
    auto d = F::filterTopK(two, one, vocab, Script::latin);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tokenId, 3);
    EXPECT_FLOAT_EQ(d->probability, 1.0f);
}

TEST(TokenLanguageFilter, NothingWhenNoCandidateQualifies) {
    zuruduve::TokenVocabulary vocab{{1, "abc"}};
    // Id 2 has the higher logit but no vocabulary entry, so it can't be chosen; id 1 is known but
    // written in Latin letters.
    std::vector<int> ids{1, 2};
    std::vector<float> logits{1.0f, 2.0f};
    EXPECT_EQ(F::filterTopK(ids, logits, {}, Script::latin), std::nullopt);
    EXPECT_EQ(F::filterTopK(ids, logits, vocab, Script::greek), std::nullopt);
    std::vector<int> missing{7, 8};
    EXPECT_EQ(F::filterTopK(missing, logits, vocab, Script::latin), std::nullopt);
    EXPECT_EQ(F::filterTopK({}, {}, vocab, Script::latin), std::nullopt);
    std::vector<int> some{1};
    // A known id without a logit forms no pair, so the result is the same as for two empty lists.
    EXPECT_EQ(F::filterTopK(some, {}, vocab, Script::latin), std::nullopt);
}

TEST(TokenLanguageFilter, NonFiniteLogitsGiveZeroProbability) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    zuruduve::TokenVocabulary vocab{{1, "a"}, {2, "\xD0\xB1"}};
    std::vector<int> ids{1, 2};
    {
        // The maximum is infinite, so the first term becomes inf - inf, which is NaN, and spoils
        // the sum. The candidate is still returned, but with probability 0 instead of NaN.
        std::vector<float> logits{inf, 1.0f};
        auto c = F::filterTopK(ids, logits, vocab, Script::cyrillic);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->tokenId, 2);
        EXPECT_EQ(c->probability, 0.0f);
    }
    {
        // Comparisons with NaN are false, so 1.0 can't replace it as the maximum and every term
        // turns into NaN.
        std::vector<float> logits{nan, 1.0f};  // the first logit starts the maximum
        auto c = F::filterTopK(ids, logits, vocab, Script::cyrillic);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->probability, 0.0f);
    }
    {
        // -inf minus -inf is NaN as well. Id 1 must still be found, so the search can't depend on
        // a logit being greater than -inf.
        std::vector<float> logits{-inf, -inf};
        auto c = F::filterTopK(ids, logits, vocab, Script::latin);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->tokenId, 1);
        EXPECT_EQ(c->probability, 0.0f);
    }
    {
        // A later NaN is ignored by the maximum but poisons the sum.
        std::vector<float> logits{1.0f, nan};
        auto c = F::filterTopK(ids, logits, vocab, Script::latin);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->tokenId, 1);
        // NaN equals nothing, not even itself, so this comparison passes only for a real zero.
        EXPECT_EQ(c->probability, 0.0f);
    }
}
