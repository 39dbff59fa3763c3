/*
 * Feeds the CTC decoders small hand-made frames of log probabilities whose right text can be
 * worked out on paper. Helpers build a frame with one clear winner or pack frames into an array,
 * so that one input can go through both the vector and the array overloads. Greedy decoding serves
 * as the yardstick for the beam search: they must agree where each frame leaves one choice, and
 * part where several alignments add up. The last tests bring in a language model and a word bonus,
 * which act on whole words.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

using namespace zuruduve;

namespace {

// The log of probability zero, so a path through such an entry is impossible.
const float negInf = -std::numeric_limits<float>::infinity();

// A frame whose best token is `best` (probability about 0.9).
std::vector<float> frame(int V, int best, float other = -6.0f) {
    // The other entries are about 0.0025 each (e to the -6), so the row need not sum to one. The
    // index of the best token has to lie below V.
    std::vector<float> f(static_cast<std::size_t>(V), other);
    f[static_cast<std::size_t>(best)] = std::log(0.9f);
    return f;
}

ml::MLMultiArray toArray(const std::vector<std::vector<float>>& frames) {
    const std::int64_t T = static_cast<std::int64_t>(frames.size());
    // Guards the access to the first frame when the list is empty. With frames present, each must
    // be at least as long as the first, because the loop reads V values from it.
    const std::int64_t V = T ? static_cast<std::int64_t>(frames[0].size()) : 0;
    ml::MLMultiArray a({1, T, V}, ml::MLMultiArrayDataType::Float32);
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t v = 0; v < V; ++v) a.setValue(t * V + v, frames[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)]);
    return a;
}

}  // namespace

TEST(CtcDecoding, LogAddExp) {
    // Adding zero probability has to return the other operand exactly. Two infinities need care,
    // since their difference is NaN.
    EXPECT_EQ(logAddExp(negInf, -2.0f), -2.0f);
    EXPECT_EQ(logAddExp(-3.0f, negInf), -3.0f);
    EXPECT_EQ(logAddExp(negInf, negInf), negInf);
    // Adds probabilities held as logs: 0.25 + 0.5 = 0.75. For two equal values the result is that
    // value plus log 2, which must be reached without computing exp(1000), a number no float can
    // hold.
    EXPECT_NEAR(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f), 1e-6);
    EXPECT_NEAR(logAddExp(1000.0f, 1000.0f), 1000.0f + std::log(2.0f), 1e-3);  // no overflow
}

TEST(CtcDecoding, TokenIdsToText) {
    // The three-byte mark at the front of a piece stands for the space before a word.
    const std::map<int, std::string> v{{0, "\xE2\x96\x81he"}, {1, "llo"}, {2, "\xE2\x96\x81world"},
                                       {3, "\xE2\x96\x81"}, {4, "\n"}, {5, "\xC2\xA0"}};
    EXPECT_EQ(decodeCtcTokenIds({0, 1, 2}, v), "hello world");
    // Id 42 has no piece and adds nothing.
    EXPECT_EQ(decodeCtcTokenIds({0, 42, 1}, v), "hello");
    EXPECT_EQ(decodeCtcTokenIds({}, v), "");
    EXPECT_EQ(decodeCtcTokenIds({3, 3, 0, 3, 3, 2, 3}, v), "he   world");  // inner runs stay
    EXPECT_EQ(decodeCtcTokenIds({5, 0, 5}, v), "he");                     // no-break spaces trimmed
    // The space before "he" stays too, since the line break in front of it stops the trimming.
    EXPECT_EQ(decodeCtcTokenIds({4, 0, 4}, v), "\n he\n");               // line breaks are not
}

TEST(CtcDecoding, GreedyCollapsesRepeatsBetweenBlanks) {
    const std::map<int, std::string> v{{0, "a"}, {1, "b"}};
    const int blank = 2;
    // The third frame is a blank, which keeps the a after it apart from the two before: a a blank
    // a b b gives a, a, b.
    const std::vector<std::vector<float>> frames{frame(3, 0), frame(3, 0), frame(3, blank), frame(3, 0),
                                                 frame(3, 1), frame(3, 1)};
    EXPECT_EQ(ctcGreedyDecode(frames, v, blank), "aab");
    EXPECT_EQ(ctcGreedyDecode(toArray(frames), v, blank), "aab");
    // Ties pick the lower index; empty frames change nothing.
    EXPECT_EQ(ctcGreedyDecode(std::vector<std::vector<float>>{{-1.0f, -1.0f, -3.0f}, {}, {-1.0f, -1.0f, -3.0f}}, v, blank), "a");
    EXPECT_EQ(ctcGreedyDecode(std::vector<std::vector<float>>{}, v, blank), "");
    // Arrays of another element type or rank are refused with an empty text.
    ml::MLMultiArray wrong({1, 2, 3}, ml::MLMultiArrayDataType::Float16);
    EXPECT_EQ(ctcGreedyDecode(wrong, v, blank), "");
    ml::MLMultiArray flat({6}, ml::MLMultiArrayDataType::Float32);
    EXPECT_EQ(ctcBeamSearch(flat, v, nullptr, 4, 0, 0, blank, 2), "");
    // So are empty arrays whose frame and token dims say otherwise.
    for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{0, 3, 4}, std::vector<std::int64_t>{1, 3, 4, 0},
                                                   std::vector<std::int64_t>{0, std::int64_t{1} << 20, std::int64_t{1} << 20}}) {
        // The second shape names 3 frames of 4 tokens yet holds no elements, and the third claims
        // 2^20 by 2^20 behind a first dimension of 0. Going by the frame and token dims alone
        // would read past the storage.
        ml::MLMultiArray empty(shape, ml::MLMultiArrayDataType::Float32);
        EXPECT_EQ(ctcGreedyDecode(empty, v, blank), "");
        EXPECT_EQ(ctcBeamSearch(empty, v, nullptr, 4, 0, 0, blank, 2), "");
    }
}

TEST(CtcDecoding, BeamSearchEdges) {
    const std::map<int, std::string> v{{0, "a"}, {1, "b"}};
    const std::vector<std::vector<float>> frames{frame(3, 0), frame(3, 2), frame(3, 1)};
    // After the model pointer come the beam width, the model weight, the word bonus, the blank id
    // and the number of tokens tried per frame. No frames, a frame without tokens and a width of 0
    // each give an empty text.
    EXPECT_EQ(ctcBeamSearch(std::vector<std::vector<float>>{}, v, nullptr, 4, 0, 0, 2, 2), "");
    EXPECT_EQ(ctcBeamSearch(std::vector<std::vector<float>>{{}}, v, nullptr, 4, 0, 0, 2, 2), "");
    EXPECT_EQ(ctcBeamSearch(frames, v, nullptr, 0, 0, 0, 2, 2), "");
    EXPECT_EQ(ctcBeamSearch(frames, v, nullptr, 4, 0, 0, 2, 0), "");  // only blanks extend
    EXPECT_EQ(ctcBeamSearch(frames, v, nullptr, 4, 0, 0, 2, 2), "ab");
    EXPECT_EQ(ctcBeamSearch(toArray(frames), v, nullptr, 4, 0, 0, 2, 2), "ab");
    // A blank outside the frame: every blank extension is impossible, no failure.
    // Id 2 is then an ordinary token without a piece.
    EXPECT_EQ(ctcBeamSearch(frames, v, nullptr, 4, 0, 0, 7, 3), "ab");
    // The middle frame now yields id 2 as a token, which is left out of the text for want of a
    // piece.
    EXPECT_EQ(ctcGreedyDecode(frames, v, 7), "ab");
    // A frame shorter than the first is refused.
    EXPECT_EQ(ctcBeamSearch(std::vector<std::vector<float>>{frame(3, 0), {0.0f}}, v, nullptr, 4, 0, 0, 2, 2), "");
}

TEST(CtcDecoding, BeamSearchSumsAlignmentsWhereGreedyCannot) {
    // Per frame "a" is the best single token, but "blank" + "b" alignments of
    // "b" together outweigh every alignment of "a".
    const std::map<int, std::string> v{{0, "a"}, {1, "b"}};
    // The columns are a, b and blank, and both frames are alike.
    const std::vector<std::vector<float>> frames{
        {std::log(0.4f), std::log(0.35f), std::log(0.25f)},
        {std::log(0.4f), std::log(0.35f), std::log(0.25f)},
    };
    EXPECT_EQ(ctcGreedyDecode(frames, v, 2), "a");
    // P(a) = 0.4*0.4 + 0.4*0.25 + 0.25*0.4 = 0.36; P(b) = 0.35*0.35 + 2*0.35*0.25 = 0.2975; P(ab)=0.14, P(ba)=0.14
    EXPECT_EQ(ctcBeamSearch(frames, v, nullptr, 8, 0, 0, 2, 2), "a");
    // The best single alignment of "a", 0.30 * 0.41 = 0.123, is below the 0.168 of two blanks;
    // only the sum over its three alignments puts it ahead. "b" comes to 0.0841 + 2 * 0.1189 =
    // 0.322, just behind.
    const std::vector<std::vector<float>> tilted{
        {std::log(0.30f), std::log(0.29f), std::log(0.41f)},
        {std::log(0.30f), std::log(0.29f), std::log(0.41f)},
    };
    // Greedy sees only blanks; the beam finds the likeliest non-empty...
    EXPECT_EQ(ctcGreedyDecode(tilted, v, 2), "");
    // ... but the empty prefix (0.41^2 = 0.168) loses to "a" (0.09 + 2*0.123 = 0.336).
    EXPECT_EQ(ctcBeamSearch(tilted, v, nullptr, 8, 0, 0, 2, 2), "a");
}

TEST(CtcDecoding, BeamWithoutModelMatchesGreedyOnCertainFrames) {
    // The fixed seed makes the trials repeatable, so a failing trial number can be run again.
    std::mt19937 rng(5);
    const int V = 6, blank = 5;
    std::map<int, std::string> v;
    // Ids 0 to 4 are the letters p to t. The odd ones start a word and the even ones continue it;
    // the blank has no piece.
    for (int i = 0; i < blank; ++i) v[i] = (i % 2 ? "\xE2\x96\x81" : "") + std::string(1, static_cast<char>('p' + i));
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<std::vector<float>> frames;
        const int T = 1 + static_cast<int>(rng() % 12);
        for (int t = 0; t < T; ++t) {
            // One token has probability 1 and the rest 0, so a single alignment survives. Whatever
            // the bonus adds, there is no rival text to overtake it.
            std::vector<float> f(V, negInf);
            f[rng() % V] = 0.0f;
            frames.push_back(f);
        }
        EXPECT_EQ(ctcBeamSearch(frames, v, nullptr, 4, 1.0f, 0.5f, blank, 3), ctcGreedyDecode(frames, v, blank)) << trial;
    }
}

namespace {

// Pieces of "i want two cats" with "two" and "too" acoustically close.
struct LmCase {
    // "two" and "too" share the piece for t and part at the next one, "wo" or "oo".
    std::map<int, std::string> v{{0, "\xE2\x96\x81i"}, {1, "\xE2\x96\x81want"}, {2, "\xE2\x96\x81t"},
                                 {3, "wo"}, {4, "oo"}, {5, "\xE2\x96\x81" "cats"}};
    // One past the last piece, which is why f() makes rows of seven.
    int blank = 6;
    // Takes probabilities and stores logs. Ids not listed get -12, about 0.000006.
    std::vector<float> f(std::map<int, float> values) const {
        std::vector<float> out(7, -12.0f);
        for (auto [id, p] : values) out[static_cast<std::size_t>(id)] = std::log(p);
        return out;
    }
    // After the word prev, the favoured word has probability 0.9 and its rival 0.001. All single
    // words score alike, so the preference comes from the bigrams alone. The favoured word has to
    // be "two" or "too".
    ARPALanguageModel lm(const std::string& favoured, const std::string& prev) const {
        ARPALanguageModel m;
        for (const char* w : {"i", "want", "two", "too", "cats"}) m.unigrams[w] = {std::log(0.2f), 0.0f};
        m.bigrams[prev][favoured] = {std::log(0.9f), 0.0f};
        m.bigrams[prev][favoured == "two" ? "too" : "two"] = {std::log(0.001f), 0.0f};
        return m;
    }
};

}  // namespace

TEST(CtcDecoding, LanguageModelDecidesAtWordBoundaries) {
    LmCase c;
    // "wo" is acoustically a little likelier than "oo".
    const std::vector<std::vector<float>> frames{
        c.f({{0, 0.9f}}), c.f({{c.blank, 0.9f}}), c.f({{1, 0.9f}}), c.f({{2, 0.9f}}),
        c.f({{3, 0.48f}, {4, 0.42f}}), c.f({{5, 0.9f}}),
    };
    EXPECT_EQ(ctcBeamSearch(frames, c.v, nullptr, 8, 1.0f, 0.0f, c.blank, 3), "i want two cats");
    // The model gives "too" a lead of log(0.9 / 0.001), about 6.8, against an acoustic lead of
    // log(0.48 / 0.42), about 0.13, for "two". The piece for cats opens a new word, so the word
    // before it is complete and can be scored.
    const auto tooModel = c.lm("too", "want");
    EXPECT_EQ(ctcBeamSearch(frames, c.v, &tooModel, 8, 1.0f, 0.0f, c.blank, 3), "i want too cats");
    const auto twoModel = c.lm("two", "want");
    EXPECT_EQ(ctcBeamSearch(frames, c.v, &twoModel, 8, 1.0f, 0.0f, c.blank, 3), "i want two cats");
    // Weight 0 leaves the acoustic choice.
    EXPECT_EQ(ctcBeamSearch(frames, c.v, &tooModel, 8, 0.0f, 0.0f, c.blank, 3), "i want two cats");
}

TEST(CtcDecoding, UnfinishedLastWordIsScoredAtTheEnd) {
    LmCase c;
    // No word start follows the last word, so nothing closes it inside the loop over frames. It
    // has to be scored after the last frame, or the acoustic favourite "two" would stand.
    const std::vector<std::vector<float>> frames{
        c.f({{0, 0.9f}}), c.f({{1, 0.9f}}), c.f({{2, 0.9f}}), c.f({{3, 0.48f}, {4, 0.42f}}),
    };
    EXPECT_EQ(ctcBeamSearch(frames, c.v, nullptr, 8, 1.0f, 0.0f, c.blank, 3), "i want two");
    const auto tooModel = c.lm("too", "want");
    EXPECT_EQ(ctcBeamSearch(frames, c.v, &tooModel, 8, 1.0f, 0.0f, c.blank, 3), "i want too");
    EXPECT_EQ(ctcBeamSearch(toArray(frames), c.v, &tooModel, 8, 1.0f, 0.0f, c.blank, 3), "i want too");
}

TEST(CtcDecoding, WordBonusRewardsCompletedWords) {
    // "▁a▁b" (two words) against "▁ab" pieces with equal acoustics.
    const std::map<int, std::string> v{{0, "\xE2\x96\x81" "a"}, {1, "\xE2\x96\x81" "b"}, {2, "b"}};
    // The columns are "▁a", "▁b", "b" and blank. The second frame gives both b pieces 0.45, so the
    // audio cannot decide.
    const std::vector<std::vector<float>> frames{{std::log(0.9f), -9, -9, -9},
                                                 {-9, std::log(0.45f), std::log(0.45f), -9}};
    ARPALanguageModel m;  // every word unknown: the same score for both
    // Without a bonus the two texts tie and either is accepted, so the test does not depend on how
    // ties are broken.
    const std::string plain = ctcBeamSearch(frames, v, &m, 8, 0.0f, 0.0f, 3, 3);
    EXPECT_TRUE(plain == "a b" || plain == "ab");
    // The bonus counts twice for "a b" and once for "ab", which breaks the tie.
    EXPECT_EQ(ctcBeamSearch(frames, v, &m, 8, 0.0f, 5.0f, 3, 3), "a b");
}
