// Text preparation: normalisation, budgets, estimates, splitters, chunking
// and the token-embedding lookup.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/PocketTtsModels.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

using namespace zuruduve;
using S = PocketTtsSynthesizer;
using testsupport::caught;

namespace {

// Checks the path from raw text to model input: normalising, working out how much cache a voice
// leaves, estimating frames, splitting and chunking, then looking up token embeddings. The
// functions under test are static members of the synthesizer, so the tests share no state beyond
// one small tokenizer. Fixed tables pin the individual rules, and a randomised test checks that
// chunking loses no text. The eight blanks are the padding expected in front of short texts.
const std::string kEight(8, ' ');

// Built on first use and kept until the program ends, so the returned reference stays valid for
// every test.
const SentencePieceTokenizer& smallTokenizer() {
    static const SentencePieceTokenizer t(testsupport::PocketTtsModels::tokenizer().bytes());
    return t;
}

// Removes just blank, tab and newline, the characters that the random texts use as gaps. Chunking
// may change or swallow those, so both sides are stripped before they are compared.
std::string withoutWhitespace(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n') out += c;
    return out;
}

}  // namespace

// A text of fewer than five words that starts a sentence gets eight blanks in front and 3 frames
// after the end. Five words, or a mid-sentence piece, get no padding and 1 frame.
TEST(PocketTtsText, NormalizeTable) {
    struct Row {
        const char* in;
        bool mid;
        PocketTtsLanguage language;
        std::string text;
        int frames;
    };
    const auto en = PocketTtsLanguage::english;
    const auto fr = PocketTtsLanguage::french24L;
    // Some literals are split because a hex escape takes in every hex digit that follows it:
    // without the split, the "b" after \xA0 would become part of the escape. The guillemet pair
    // appears twice, as it turns into plain quotes in French but stays in English.
    const Row rows[] = {
        {"hello world", false, en, kEight + "Hello world.", 3},
        {"one two three four five", false, en, "One two three four five.", 1},
        {"hello world,", true, en, "hello world,", 1},
        {"  wait,;:  ", false, en, kEight + "Wait.", 3},
        {"why not?", false, en, kEight + "Why not?", 3},
        {"", false, en, kEight, 3},
        {"", true, en, "", 1},
        {"\xE2\x80\x98hi\xE2\x80\x99 \xE2\x80\x9Cyo\xE2\x80\x9D", false, en, kEight + "'hi' \"yo\".", 3},
        {"\xC2\xAB" "oui" "\xC2\xBB", false, fr, kEight + "\"oui\".", 3},
        {"\xC2\xAB" "oui" "\xC2\xBB", false, en, kEight + "\xC2\xAB" "oui" "\xC2\xBB.", 3},
        {"a\xC2\xA0" "b\t\n c", false, en, kEight + "A b c.", 3},
        {"\xC3\xA9t\xC3\xA9 \xC3\x9F", false, en, kEight + "\xC3\x89t\xC3\xA9 \xC3\x9F.", 3},
        {"\xC3\x9F" "a", false, en, kEight + "SSa.", 3},
        {"1 2 3", false, en, kEight + "1 2 3.", 3},
    };
    for (const auto& r : rows) {
        const auto out = S::normalizeText(r.in, r.mid, r.language);
        EXPECT_EQ(out.text, r.text) << r.in;
        EXPECT_EQ(out.framesAfterEos, r.frames) << r.in;
    }
}

// The result is the smaller of the request and 511 minus the voice's position: position 510 leaves
// 1, while position 100 leaves 411 and the request of 50 stands.
TEST(PocketTtsText, EffectiveBudget) {
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(512, 0), 511);
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(512, 510), 1);
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(50, 100), 50);
    struct Row {
        int requested;
        std::int64_t position;
        // A null detail means that just the error kind is checked.
        const char* detail;
    };
    // Position 511 leaves nothing to generate into. The second row breaks two rules at once and so
    // fixes their order: the request is checked before the position. INT64_MAX must end in the
    // same kind of error.
    const Row rows[] = {
        {512, 511, "PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room for generation"},
        {0, -1, "PocketTTS maxTokensPerChunk must be greater than zero"},
        {1, -1, "PocketTTS voice cache position cannot be negative"},
        {5, INT64_MAX, nullptr},
    };
    for (const auto& r : rows) {
        auto e = caught<PocketTTSError>([&] { S::effectiveMaxTokensPerChunk(r.requested, r.position); });
        EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
        if (r.detail) {
            EXPECT_EQ(e.detail(), r.detail);
        }
    }
}

TEST(PocketTtsText, VoiceCachePosition) {
    PocketTtsVoiceData cloned;
    EXPECT_EQ(S::voiceCachePosition(cloned), 0);
    cloned.promptLength = 125;
    // A cloned voice takes one position more than its prompt, but an empty prompt takes none.
    EXPECT_EQ(S::voiceCachePosition(cloned), 126);
    PocketTtsVoiceData shipped;
    // The largest offset is in the middle, so taking the first or the last layer's offset would
    // fail. Without layers, the sequence length is the fallback.
    shipped.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{{{}, 3}, {{}, 9}, {{}, 4}}, 125};
    EXPECT_EQ(S::voiceCachePosition(shipped), 9);
    shipped.cacheSnapshot->layers.clear();
    EXPECT_EQ(S::voiceCachePosition(shipped), 125);
}

// The rows fit 25 + 6.25 frames per word rounded up for the required room, and 25 + 12.5 rounded
// down for the maximum. One word gives 31.25, so 32, and 37.5, so 37. The two count words
// differently: a tab or an ideographic space separates words for the first but not for the second.
TEST(PocketTtsText, FrameEstimates) {
    struct Row {
        const char* text;
        int required;
        int max;
    };
    const Row rows[] = {
        {"", 25, 25},
        {"one", 32, 37},
        {"one two", 38, 50},
        {"a b c d e f g h i j", 88, 150},
        {"a\tb", 38, 37},          // white space vs blanks only
        {"  a   b  ", 38, 50},      // empty pieces do not count
        {"a\xE3\x80\x80" "b", 38, 37},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(S::estimateRequiredCacheFrames(r.text), r.required) << r.text;
        EXPECT_EQ(S::estimateMaxFrames(r.text), r.max) << r.text;
    }
}

TEST(PocketTtsText, SentenceAndClauseSplits) {
    using V = std::vector<std::string>;
    const auto en = PocketTtsLanguage::english;
    // A full stop does not end a sentence after a known abbreviation, inside a number or after a
    // single capital initial.
    EXPECT_EQ(S::splitSentences("Dr. Smith arrived. He sat.", en), (V{"Dr. Smith arrived.", "He sat."}));
    EXPECT_EQ(S::splitSentences("It cost 3.5 dollars.", en), (V{"It cost 3.5 dollars."}));
    EXPECT_EQ(S::splitSentences("J. Smith came.", en), (V{"J. Smith came."}));
    EXPECT_EQ(S::splitSentences("Wow! Really? Yes", en), (V{"Wow!", "Really?", "Yes"}));
    EXPECT_EQ(S::splitSentences("  ", en), V{});
    // "M." is an abbreviation only in French.
    EXPECT_EQ(S::splitSentences("Voici m. Dupont.", PocketTtsLanguage::french24L), (V{"Voici m. Dupont."}));
    // The letter is lower case because a capital one could pass as an initial in English, as "J."
    // does above.
    EXPECT_EQ(S::splitSentences("Voici m. Dupont.", en), (V{"Voici m.", "Dupont."}));
    // A comma between digits belongs to the number. Elsewhere it splits even with no blank after
    // it, as in "c,d".
    EXPECT_EQ(S::splitAtClauseBoundaries("1,000 apples, 2 pears"), (V{"1,000 apples,", "2 pears"}));
    EXPECT_EQ(S::splitAtClauseBoundaries("a; b: c,d"), (V{"a;", "b:", "c,", "d"}));
    EXPECT_EQ(S::abbreviations().size(), 35u);
    EXPECT_EQ(S::frenchAbbreviations().size(), 37u);
}

TEST(PocketTtsText, WordPackingKeepsTwoWordsAtTheEnd) {
    // With the small vocabulary a normalised run of k "the" costs k + 12
    // tokens below five words (eight leading blanks) and k + 4 from five on:
    // a budget of 16 packs twelve, and the thirteenth would stand alone.
    std::string text = "the";
    for (int i = 1; i < 13; ++i) text += " the";
    const auto pieces = S::splitAtWordBoundaries(text, smallTokenizer(), 16, std::nullopt, PocketTtsLanguage::english);
    std::string eleven = "the";
    for (int i = 1; i < 11; ++i) eleven += " the";
    // Twelve words cost 12 + 4 = 16 and would just fit, but one moves over so that the last piece
    // has two. That piece costs 2 + 12 = 14, still within the budget.
    EXPECT_EQ(pieces, (std::vector<std::string>{eleven, "the the"}));
    // A single word has no boundary to split at, so it comes back whole even when the budget is 1.
    EXPECT_EQ(S::splitAtWordBoundaries("single", smallTokenizer(), 1, std::nullopt, PocketTtsLanguage::english),
              std::vector<std::string>{"single"});
}

TEST(PocketTtsText, VoicePositionTightensTheFit) {
    // No position: only tokens decide; position 480 leaves too little cache
    // for any two words together.
    const std::string text = "hello world and the world";
    const auto free = S::chunkTextWithMetadata(text, smallTokenizer(), 511, 50, std::nullopt, PocketTtsLanguage::english);
    EXPECT_EQ(free, (std::vector<S::TextChunk>{{text, false}}));
    // Position 480 leaves 32 of 512 positions, and two words are already estimated at 38 frames.
    // The budget of 31 is what effectiveMaxTokensPerChunk would allow there.
    const auto tight = S::chunkTextWithMetadata(text, smallTokenizer(), 31, 31, 480, PocketTtsLanguage::english);
    EXPECT_GT(tight.size(), 1u);
    EXPECT_FALSE(tight.front().isMidSentence);
    // Pieces after the first continue the same sentence, and normalizeText neither pads nor
    // capitalises a piece marked this way.
    for (std::size_t i = 1; i < tight.size(); ++i) EXPECT_TRUE(tight[i].isMidSentence);
}

TEST(PocketTtsText, ChunkerNeverReturnsNothing) {
    for (const char* text : {"", "   \n\t ", "...", "!"}) {
        const auto chunks = S::chunkTextWithMetadata(text, smallTokenizer(), 511, 50, 0, PocketTtsLanguage::english);
        // Stops the test on a wrong count, because the next check reads the first element.
        ASSERT_EQ(chunks.size(), 1u) << text;
        EXPECT_FALSE(chunks[0].isMidSentence);
    }
    EXPECT_EQ(S::chunkTextWithMetadata(" \t", smallTokenizer(), 511, 50, 0, PocketTtsLanguage::english)[0].text, "");
}

TEST(PocketTtsText, ChunkerSplitsSentencesAndMerges) {
    const std::string text = "Hello world. The smith sat. He came and sat.";
    // A budget too small for all three sentences, enough for two.
    const auto chunks = S::chunkTextWithMetadata(text, smallTokenizer(), 511, 6, std::nullopt, PocketTtsLanguage::english);
    ASSERT_GE(chunks.size(), 2u);
    std::string joined;
    for (const auto& c : chunks) {
        // The cuts fall at sentence ends, so no chunk counts as a continuation, and joining with
        // single blanks must restore the text.
        EXPECT_FALSE(c.isMidSentence);
        joined += (joined.empty() ? "" : " ") + c.text;
    }
    EXPECT_EQ(joined, text);
}

TEST(PocketTtsText, ChunksCoverTheCleanedTextProperty) {
    // A fixed seed makes a failing round repeatable with the same standard library. The
    // distributions may draw other values under another one.
    std::mt19937 rng(52);
    // The words mix abbreviations, decimals, grouped digits, clause marks and sentence ends, so
    // random neighbours exercise the splitters' exceptions.
    const std::vector<std::string> words{"the", "hello", "world", "Dr.", "3.5", "1,000", "sat,", "came;", "and:",
                                         "x",   "arrived.", "J.", "pears!", "why?", "smith", "\xC3\xA9t\xC3\xA9"};
    const std::vector<std::string> gaps{" ", " ", " ", "  ", "\t", "\n "};
    for (int round = 0; round < 60; ++round) {
        std::string text;
        // Zero words is a valid draw and covers the empty text.
        const int n = std::uniform_int_distribution<int>(0, 120)(rng);
        for (int i = 0; i < n; ++i) {
            if (i) text += gaps[rng() % gaps.size()];
            text += words[rng() % words.size()];
        }
        std::optional<std::int64_t> position;
        if (rng() % 3) position = std::uniform_int_distribution<int>(0, 470)(rng);
        // Drawn independently of the position, so the token limit may be larger than the cache
        // room that is left.
        const int maxTokens = std::uniform_int_distribution<int>(1, 511)(rng);
        std::optional<int> preferred;
        if (rng() % 2) preferred = std::uniform_int_distribution<int>(1, 60)(rng);
        const auto chunks =
            S::chunkTextWithMetadata(text, smallTokenizer(), maxTokens, preferred, position, PocketTtsLanguage::english);
        ASSERT_FALSE(chunks.empty()) << text;
        std::string joined;
        for (const auto& c : chunks) joined += withoutWhitespace(c.text);
        // A word that is lost, doubled or moved at any cut changes the joined string.
        EXPECT_EQ(joined, withoutWhitespace(text)) << text;
    }
}

TEST(PocketTtsText, EmbedTokensClampsWithWarnings) {
    PocketTtsConstantsBundle bundle{std::vector<float>(32), std::vector<float>(4001 * 1024),
                                    SentencePieceTokenizer(""), std::nullopt};
    // The first column of each row holds the row's own number, so the first value of a result
    // tells which row was copied.
    for (std::size_t r = 0; r < 4001; ++r) bundle.textEmbedTable[r * 1024] = static_cast<float>(r);
    testsupport::LogCapture log;
    const auto rows = S::embedTokens({-3, 5000, 7}, bundle);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], 0.0f);
    EXPECT_EQ(rows[1][0], 4000.0f);
    EXPECT_EQ(rows[2][0], 7.0f);
    EXPECT_EQ(rows[2].size(), 1024u);
    EXPECT_TRUE(log.contains("Token ID -3 out of range [0, 4001), clamping", "PocketTtsSynthesizer"));
    EXPECT_TRUE(log.contains("Token ID 5000 out of range [0, 4001), clamping", "PocketTtsSynthesizer"));
    // Two entries in total prove that the valid ID 7 logged nothing.
    EXPECT_EQ(log.entries().size(), 2u);
    EXPECT_TRUE(S::embedTokens({}, bundle).empty());
}

TEST(PocketTtsText, BosEmbeddingArray) {
    std::vector<float> bos(40);
    for (std::size_t i = 0; i < bos.size(); ++i) bos[i] = static_cast<float>(i) * 0.5f;
    const auto array = S::createBosEmbedding(bos);
    // Forty values go in and the first 32 are kept. One value too few is an error, as checked
    // below.
    EXPECT_EQ(array.shape(), std::vector<std::int64_t>{32});
    EXPECT_EQ(array.dataType(), ml::MLMultiArrayDataType::Float32);
    EXPECT_EQ(array[31], 15.5);
    auto e = caught<PocketTTSError>([] { S::createBosEmbedding(std::vector<float>(31)); });
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
}
