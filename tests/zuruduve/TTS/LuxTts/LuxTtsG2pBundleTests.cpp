/*
 * Loads the pronunciation data built into the program and checks it against the source tree and a
 * few known answers. One instance, made on first use, serves the first three tests; its row count
 * must equal the number written in the SOURCE record. The last test builds its own resource
 * bundles from the small fixture data to see what happens when a resource is absent.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/LuxTts/LuxTtsG2pFixture.hpp"
#include "zuruduve/Shared/ResourceBundle.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsG2p.hpp"

using namespace zuruduve;

namespace {

const LuxTtsG2p& bundledG2p() {
    static const LuxTtsG2p g;
    return g;
}

// The row count the data's SOURCE record states.
std::size_t bundleRecordedRows() {
    std::ifstream in(std::string(ZURUDUVE_SOURCE_DIR) + "/zuruduve/TTS/LuxTts/Resources/luxtts_en_us_lexicon.SOURCE");
    std::string line;
    // A file that does not open, or a record without a "rows: " line, ends in 0. The prefix is six
    // characters long, so "rows: 120" yields 120.
    while (std::getline(in, line))
        if (line.rfind("rows: ", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

}  // namespace

TEST(LuxTtsG2pBundle, LoadsTheEmbeddedData) {
    const auto& g = bundledG2p();
    const std::size_t rows = bundleRecordedRows();
    // 0 means that no count was read; stopping here keeps an empty lexicon from matching it.
    ASSERT_GT(rows, 0u);
    EXPECT_EQ(g.entryCount(), rows);
    for (char c = 'a'; c <= 'z'; ++c) {
        const auto it = g.letters().find(std::string(1, c));
        ASSERT_NE(it, g.letters().end()) << c;
        EXPECT_NE(it->second.find("\u02C8"), std::string::npos) << c;  // letter names are stressed
    }
    EXPECT_EQ(g.letters().at("a"), "ˈeɪ");
    EXPECT_GE(g.maxPhraseLength(), 2);
    EXPECT_EQ(g.lookup("the")->mid, "ðə");
    EXPECT_EQ(g.homographs().at("present").at("noun"), "pɹˈɛzənt");
    EXPECT_EQ(g.homographs().at("present").at("verb"), "pɹiːzˈɛnt");
}

TEST(LuxTtsG2pBundle, PhonemisesEnglish) {
    const auto& g = bundledG2p();
    // The last two rows differ by context: "the" selects the noun form of "present", "to" the verb
    // form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abandon", "əbˈændən"},
        {"aardvark", "ˈɑːɹdvˌɑːɹk"},
        {"Aardvark.", "ˈɑːɹdvˌɑːɹk."},
        {"the present", "ðə pɹˈɛzənt"},
        {"to present", "tə pɹiːzˈɛnt"},
    };
    for (const auto& [text, phonemes] : cases) EXPECT_EQ(g.phonemize(text), phonemes) << text;
}

TEST(LuxTtsG2pBundle, CopiesShareTheLoadedData) {
    const LuxTtsG2p copy = bundledG2p();
    // Compares addresses, not text: equal pointers show that a copy refers to the same storage.
    EXPECT_EQ(copy.lookup("aardvark")->mid.data(), bundledG2p().lookup("aardvark")->mid.data());
}

TEST(LuxTtsG2pBundle, MissingResources) {
    // The spans made below own nothing, so this string must outlive the bundles.
    const std::string lexicon = luxg2ptest::rawDeflate(luxg2ptest::kLexicon);
    const auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const ResourceBundle complete({{"luxtts_en_us_lexicon.tsv", "zz", bytes(lexicon)},
                                   {"luxtts_en_us_g2p_aux", "json", bytes(luxg2ptest::kAux)}});
    EXPECT_EQ(LuxTtsG2p(complete).lookup("cat")->mid, "k\u02C8\u00E6t");
    for (const auto& bundle : {ResourceBundle({}), ResourceBundle({{"luxtts_en_us_lexicon.tsv", "zz", bytes(lexicon)}}),
                               ResourceBundle({{"luxtts_en_us_g2p_aux", "json", bytes(luxg2ptest::kAux)}})}) {
        // Braces are needed: with parentheses this statement would declare a default-constructed
        // variable named bundle, which loads the embedded data and does not throw.
        const auto e = testsupport::caught<LuxTtsError>([&] { LuxTtsG2p{bundle}; });
        EXPECT_EQ(e.kind(), LuxTtsError::Kind::tokenizerFailed);
        EXPECT_EQ(e.text(), "bundled G2P resources missing");
    }
}
