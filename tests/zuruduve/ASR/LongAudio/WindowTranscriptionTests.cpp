// One window of a sliding-window stream: word pieces, the seam to the
// committed transcript, and a stream transcribed window by window.
#include <gtest/gtest.h>

#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/LongAudio/LongAudioSets.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

using namespace zuruduve;
using longaudiotest::speakingSet;
using testsupport::PlantedSpeech;
using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;
using Pieces = std::vector<std::string>;
using Seam = AsrManager::SeamReconciliation;

namespace {

// U+2581 is the mark SentencePiece puts at the start of a word; a piece without it continues the
// word before or is punctuation.
const std::string M = "\u2581";

// The arguments come in committed and window halves: p, pt and pp are the committed tokens, frames
// and pieces, c, ct and cp the window's, and t the index where the committed trailing word begins.
// sp and st are what the window heard but withheld. In the result the first number counts
// committed tokens to take back, the second window tokens to drop from the front.
Seam reconcile(const std::vector<std::int64_t>& p, const std::vector<std::int64_t>& pt, std::int64_t t,
               const std::vector<std::int64_t>& c, const std::vector<std::int64_t>& ct, const Pieces& cp,
               const Pieces& pp, const Pieces& sp = {}, const std::vector<std::int64_t>& st = {}) {
    // The two bounds are in frames. With a word committed at frame 20, the same word at 26 is 6
    // away and still counts as heard again under the 10, while at 31 it is 11 away and is new
    // speech.
    return AsrManager::reconcileFinalWindowSeam(p, pt, t, c, ct, cp, pp, sp, st, 5, 10);
}

}  // namespace

TEST(WindowSeamPieces, WordStartsExtentsAndCores) {
    // A marked apostrophe opens a word when the next piece continues it, as in 's. If the next
    // piece carries its own mark, or nothing follows, it is mere punctuation.
    EXPECT_TRUE(AsrManager::startsWordPiece({M + "'", "s"}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({M + "'", M + "s"}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({M + ","}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({"ing"}, 0));
    EXPECT_TRUE(AsrManager::startsWordPiece({" x"}, 0));
    EXPECT_THROW(AsrManager::startsWordPiece({M + "a"}, 1), std::out_of_range);
    // The apostrophe and the t belong to the word, the comma ends it, so three of the four pieces
    // count. An empty piece inside a word is counted too and does not end it.
    EXPECT_EQ(AsrManager::wordExtent({M + "don", "'", "t", ","}, 0), 3u);
    EXPECT_EQ(AsrManager::wordExtent({M + "a", "", "b", M + "c"}, 0), 3u);
    EXPECT_EQ(AsrManager::wordExtent({M + "a", "-", M + "b"}, 0), 1u);
    const Pieces dont{M + "Don", "\u2019", "t", "!"};
    // The core is what two hearings are compared by: lower case, the curly apostrophe turned into
    // a straight one, outer punctuation gone. A word of punctuation alone has an empty core.
    EXPECT_EQ(AsrManager::wordCore(dont), "don't");
    EXPECT_EQ(AsrManager::wordCore(Pieces{M + "..."}), "");

    for (const char* p : {",", "\u2581,", "\u2581 .", "\u2026", "'"}) EXPECT_TRUE(AsrManager::isPunctuationPiece(p)) << p;
    // Once the word mark and spaces are set aside something must remain, and it must be
    // punctuation throughout; a bare mark or a space therefore fails.
    for (const char* p : {"", "\u2581", "\u2581a", "a,", " "}) EXPECT_FALSE(AsrManager::isPunctuationPiece(p)) << p;

    // Gives a start only if another word precedes it. With a single word the start would be index
    // 0, which the seam code refuses as well.
    EXPECT_EQ(AsrManager::trailingWordStartIndex({M + "hello", M + "wor"}), 1u);
    EXPECT_EQ(AsrManager::trailingWordStartIndex({M + "hello", M + "wor", "ld", ","}), 1u);
    EXPECT_FALSE(AsrManager::trailingWordStartIndex({M + "hello"}));
    EXPECT_FALSE(AsrManager::trailingWordStartIndex({M + "a", "b"}));
    EXPECT_FALSE(AsrManager::trailingWordStartIndex({"a", "b"}));

    const std::vector<std::int64_t> ts{1, 2, 3, 4, 5};
    // A word takes the frame of its first piece, so world is at 2 although its pieces run on to 3.
    // The limit of 10 lies past the five pieces and cuts nothing.
    EXPECT_EQ(AsrManager::words({M + "hello", M + "wor", "ld", ",", M + "Again"}, ts, 10),
              (std::vector<AsrManager::SeamWord>{{"hello", 1}, {"world", 2}, {"again", 5}}));
    // A word cut by the limit keeps the pieces before it.
    EXPECT_EQ(AsrManager::words({M + "hello", M + "wor", "ld"}, ts, 2),
              (std::vector<AsrManager::SeamWord>{{"hello", 1}, {"wor", 2}}));
    // Leading pieces without a mark are the tail of a word begun earlier, so they are skipped
    // rather than taken as the first word.
    EXPECT_EQ(AsrManager::firstWordPieces({"ing", M + "the", "re", M + "x"}), (Pieces{M + "the", "re"}));
    EXPECT_TRUE(AsrManager::firstWordPieces({"ing", ","}).empty());
}

TEST(WindowSeamReconciliation, ACutWordIsTakenBackWhenTheWindowHearsItWhole) {
    // ... hello wor | world is
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 1, {3, 4}, {21, 30}, {M + "world", M + "is"}, {M + "hello", M + "wor"}),
              (Seam{1, 0}));
    // Every window token within 5 frames of the last committed one: nothing taken back.
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 1, {3}, {22}, {M + "world"}, {M + "hello", M + "wor"}), (Seam{0, 0}));
}

TEST(WindowSeamReconciliation, TheTrailingWordHeardAgainIsDroppedWithItsComma) {
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 1, {2, 5}, {22, 40}, {M + "world", M + "again"}, {M + "hello", M + "world"}),
              (Seam{0, 1}));
    // The comma was committed at frame 24 and comes again at 25. Dropping world alone would leave
    // a second comma in front of again.
    EXPECT_EQ(reconcile({1, 2, 6}, {10, 20, 24}, 1, {2, 6, 5}, {22, 25, 40}, {M + "world", ",", M + "again"},
                        {M + "hello", M + "world", ","}),
              (Seam{0, 2}));
    // Too far from the committed word: kept.
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 1, {2, 5}, {31, 40}, {M + "world", M + "again"}, {M + "hello", M + "world"}),
              (Seam{0, 0}));
}

TEST(WindowSeamReconciliation, ATrailingWordAlreadyHeardBeforeTheEmissionStartStays) {
    const Pieces pp{M + "hello", M + "world"};
    // The window says world again 6 frames after it was committed...
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 1, {2, 5}, {26, 40}, {M + "world", M + "again"}, pp), (Seam{0, 1}));
    // ...but it had heard world already, among its withheld tokens: a second one.
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 1, {2, 5}, {26, 40}, {M + "world", M + "again"}, pp, {M + "world"}, {21}),
              (Seam{0, 0}));
}

TEST(WindowSeamReconciliation, GuardsGiveNothing) {
    const Pieces pp{M + "hello", M + "wor"};
    // The trailing word needs a word before it, so index 0 is refused; index 2 is past the two
    // committed tokens.
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 0, {3}, {30}, {M + "world"}, pp), (Seam{0, 0}));
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 2, {3}, {30}, {M + "world"}, pp), (Seam{0, 0}));
    // Tokens, frames and pieces are parallel lists. A length that disagrees on either side gives
    // no edit instead of a read past an end.
    EXPECT_EQ(reconcile({1, 2}, {10}, 1, {3}, {30}, {M + "world"}, pp), (Seam{0, 0}));
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 1, {3}, {30, 31}, {M + "world"}, pp), (Seam{0, 0}));
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 1, {}, {}, {}, pp), (Seam{0, 0}));
    EXPECT_EQ(reconcile({1, 2}, {10, 20}, 1, {3}, {30}, {M + "world"}, {M + "hello"}), (Seam{0, 0}));
}

TEST(WindowSeamReconciliation, EveryTokenOfARepeatedUnitNeedsSomeKeptPairNotTheNextOne) {
    // The window repeats "bc" (ids 11, 12); the committed tokens hold both
    // ids near those frames, but not side by side. Each token finding some
    // kept pair of its id within the tolerance is enough.
    const Pieces pp{M + "hello", "c", M + "b", M + "wor"};
    // Id 11 at frame 31 and id 12 at 33 both find their equals among the committed tokens, though
    // those stand in the opposite order, so both window tokens go.
    EXPECT_EQ(reconcile({1, 12, 11, 2}, {10, 33, 31, 40}, 3, {11, 12}, {31, 33}, {M + "b", "c"}, pp), (Seam{0, 2}));
    // One token without such a pair keeps the whole unit.
    EXPECT_EQ(reconcile({1, 12, 11, 2}, {10, 33, 31, 40}, 3, {11, 13}, {31, 33}, {M + "b", "c"}, pp), (Seam{0, 0}));
    // The committed 12 now sits at frame 50, 17 frames from the window's 33 and beyond the
    // tolerance of 10.
    EXPECT_EQ(reconcile({1, 12, 11, 2}, {10, 50, 31, 40}, 3, {11, 12}, {31, 33}, {M + "b", "c"}, pp), (Seam{0, 0}));
}

namespace {

class WindowTranscription : public ::testing::Test {
protected:
    // Held as a member so that the override covers the whole test body, including the construction
    // of the manager.
    testsupport::ScopedEnvironment delay_{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
};

}  // namespace

TEST_F(WindowTranscription, TheFirstWindowIsPaddedToWholeFramesAndContinuesTheState) {
    AsrManager manager(ASRConfig::defaultConfig(), speakingSet());
    // 7000 samples are about 5.5 frames of 1280, so the last frame is incomplete.
    const PlantedSpeech speech =
        PlantedSpeech::fromTokens({{300, 1, 1, 18}, {301, 3, 1, 18}}, 7000, AsrModelVersion::ultra);
    TdtDecoderState state(2);
    const auto r = manager.transcribeChunk(speech.samples, state, {}, std::nullopt, 0, false, std::nullopt);
    EXPECT_EQ(r.tokens, (std::vector<std::int64_t>{300, 301}));
    EXPECT_EQ(r.timestamps, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(r.droppedPreviousTokens, 0);
    EXPECT_EQ(r.confidences.size(), 2u);
    // The call writes the carry-over into the state passed in: the last token emitted and a time
    // jump for the window that follows.
    EXPECT_EQ(state.lastToken, 301);
    EXPECT_TRUE(state.timeJump.has_value());
}

TEST_F(WindowTranscription, AStreamTranscribedWindowByWindowLosesAndRepeatsNothing) {
    const PlantedSpeech speech = PlantedSpeech::make(16000 * 90, 17);
    AsrManager manager(ASRConfig::defaultConfig(), speakingSet());
    // 15-s windows every 10 s, as a sliding-window streamer sends them.
    constexpr std::int64_t window = 240000, step = 160000;
    const auto total = static_cast<std::int64_t>(speech.samples.size());
    // Parallel lists of what is committed so far. The frames here count from the start of the
    // stream, while those a window returns count from its own start.
    std::vector<std::int64_t> tokens, timestamps;
    TdtDecoderState state(2);
    testsupport::LogCapture log;
    for (std::int64_t start = 0; start < total; start += step) {
        // For a stream of 1,440,000 samples the ninth window starts at 1,280,000 and is cut to
        // 160,000 samples, which makes it the last.
        const std::int64_t end = std::min(start + window, total);
        const bool last = end == total;
        const std::span<const float> samples(speech.samples.data() + start, static_cast<std::size_t>(end - start));
        TdtDecoderState copy = TdtDecoderState::from(state);
        // The step is 125 whole frames of 1280 samples, so start / 1280 is exact: 0, 125, 250. A
        // step that was no multiple of 1280 would shift the frames.
        const auto r = manager.transcribeChunk(samples, copy, tokens, std::span<const std::int64_t>(timestamps),
                                               start / 1280, last, std::nullopt);
        state = copy;
        ASSERT_EQ(r.tokens.size(), r.timestamps.size());
        ASSERT_EQ(r.tokens.size(), r.confidences.size());
        const auto drop = static_cast<std::size_t>(r.droppedPreviousTokens);
        // The sizes are unsigned: a drop larger than the list would wrap in the resize below.
        ASSERT_LE(drop, tokens.size());
        // The taken-back tokens must go before the new ones are appended, since the count refers
        // to the end of the old list.
        tokens.resize(tokens.size() - drop);
        timestamps.resize(timestamps.size() - drop);
        for (std::size_t i = 0; i < r.tokens.size(); ++i) {
            tokens.push_back(r.tokens[i]);
            timestamps.push_back(r.timestamps[i] + start / 1280);
        }
        // Without this a stream of 1,350,000 samples, finished by the window at 1,120,000, would
        // have its tail sent once more from 1,280,000.
        if (last) break;
    }
    EXPECT_EQ(manager.convertTokensToText(tokens), speech.text);
    ASSERT_EQ(tokens.size(), speech.tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i], speech.tokens[i].tokenId) << i;
        // The frames must match exactly, so a token kept from the wrong window, or one with a
        // wrong offset, shows even when the text is right.
        EXPECT_EQ(timestamps[i], speech.tokens[i].frame) << i;
    }
}
