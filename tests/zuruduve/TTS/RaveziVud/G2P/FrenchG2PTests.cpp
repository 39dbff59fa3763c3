// The French front end's two passes and its fallback cache, with a counting
// fallback in place of the multilingual model.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchG2P.hpp"

using zuruduve::FrenchG2P;
using zuruduve::RaveziVudLexicon;

namespace {

// Answers a word with itself (plain IPA), except the words in `silent`;
// throws once for `throwOn`.
struct CountingFallback {
    std::vector<std::string> calls;
    std::vector<std::string> silent;
    std::string throwOn;
    FrenchG2P::Fallback function() {
        return [this](const std::string& word) -> std::optional<std::string> {
            calls.push_back(word);
            if (word == throwOn) {
                throwOn.clear();
                throw std::runtime_error("model failed");
            }
            if (std::find(silent.begin(), silent.end(), word) != silent.end()) return std::nullopt;
            return word;
        };
    }
};

const RaveziVudLexicon& lexicon() {
    static const RaveziVudLexicon l({{"le", "lə"}, {"chat", "ʃa"}, {"aujourd", "oʒuʁd"}}, {}, {});
    return l;
}

}  // namespace

TEST(FrenchG2P, OneFallbackCallPerUnknownWordAcrossTexts) {
    CountingFallback fb;
    FrenchG2P g2p(lexicon(), fb.function());
    EXPECT_EQ(g2p.phonemize("Le chat, zut zut ZUT... Zut!"), "lə ʃˈa, zˈut zˈut zˈut... zˈut!");
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"zut"}));
    EXPECT_EQ(g2p.phonemize("zut"), "zˈut");
    EXPECT_EQ(fb.calls.size(), 1u);
    // Citation forms and lexicon words never reach the fallback.
    g2p.phonemize("est le chat");
    EXPECT_EQ(fb.calls.size(), 1u);
}

TEST(FrenchG2P, AnUnansweredWordIsLeftOutAndNotAskedAgain) {
    CountingFallback fb;
    fb.silent = {"brr"};
    FrenchG2P g2p(lexicon(), fb.function());
    EXPECT_EQ(g2p.phonemize("le brr chat"), "lə ʃˈa");
    EXPECT_EQ(g2p.phonemize("brr"), "");
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"brr"}));
}

TEST(FrenchG2P, ElidedAndHyphenatedWordsAreSentAsPieces) {
    CountingFallback fb;
    FrenchG2P g2p(lexicon(), fb.function());
    EXPECT_EQ(g2p.phonemize("aujourd'hui"), "oʒuʁdhuˈi");  // "hui" answered as plain IPA
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"hui"}));
}

TEST(FrenchG2P, AFallbackErrorStopsTheTextAndARetryGoesOnFromIt) {
    CountingFallback fb;
    fb.throwOn = "bb";
    FrenchG2P g2p(lexicon(), fb.function());
    EXPECT_THROW(g2p.phonemize("aa bb cc"), std::runtime_error);
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"aa", "bb"}));
    EXPECT_EQ(g2p.phonemize("aa bb cc"), "aˈa bb cc");
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"aa", "bb", "bb", "cc"}));
}

TEST(FrenchG2P, EmptyTextAsksNothing) {
    CountingFallback fb;
    FrenchG2P g2p(lexicon(), fb.function());
    EXPECT_EQ(g2p.phonemize(""), "");
    EXPECT_EQ(g2p.phonemize(" 12 "), "");
    EXPECT_TRUE(fb.calls.empty());
}

TEST(FrenchG2P, TheCacheIsBoundedAndEvictsTheLeastRecentlyUsed) {
    CountingFallback fb;
    FrenchG2P g2p(lexicon(), fb.function(), 2);
    // Three misses in one text: all three are still spoken.
    EXPECT_EQ(g2p.phonemize("aa bb cc"), "aˈa bb cc");
    EXPECT_EQ(g2p.cachedWordCount(), 2u);
    g2p.phonemize("cc");  // cached
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"aa", "bb", "cc"}));
    g2p.phonemize("aa");  // evicted: asked again, and bb (least recent) goes
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"aa", "bb", "cc", "aa"}));
    g2p.phonemize("cc aa");
    EXPECT_EQ(fb.calls.size(), 4u);
    g2p.phonemize("bb");
    EXPECT_EQ(fb.calls.back(), "bb");
    EXPECT_EQ(g2p.cachedWordCount(), 2u);
}

TEST(FrenchG2P, CallsFromSeveralThreadsShareTheCache) {
    std::atomic<int> calls{0};
    FrenchG2P g2p(lexicon(), [&](const std::string& word) -> std::optional<std::string> {
        ++calls;
        return word;
    });
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (g2p.phonemize("le chat zut aa") != "lə ʃˈa zˈut aˈa") ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Concurrent misses may ask twice; the cache keeps one entry per word.
    EXPECT_GE(calls.load(), 2);
    EXPECT_LE(calls.load(), 8);
    EXPECT_EQ(g2p.cachedWordCount(), 2u);
}
