/*
 * Checks how the lexicon is loaded from a JSON cache file and how words are looked up in it. The
 * tests write JSON into a temporary directory, construct the lexicon from that path, and inspect
 * its maps, its lookups or the reason of the error. The "lower" section is required, the other
 * sections may be null, and input of the wrong shape has to raise one kind of error that names the
 * file.
 */
#include <gtest/gtest.h>

#include "tests/support/TempDirectory.hpp"
#include "tests/support/CollidingKeys.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLexicon.hpp"

using namespace zuruduve;
using testsupport::TempDirectory;
using testsupport::writeFile;

namespace {

RaveziVudLexicon loadText(const TempDirectory& dir, const std::string& json, const std::string& name = "fr_lexicon_cache.json") {
    writeFile(dir / name, json);
    return RaveziVudLexicon(dir / name);
}

// Returns the reason of the expected load error. If the load succeeds, it records a failure and
// returns an empty string, so the caller carries on and its prefix check fails too.
std::string failureOf(const TempDirectory& dir, const std::string& json, const std::string& name = "fr_lexicon_cache.json") {
    try {
        loadText(dir, json, name);
    } catch (const RaveziVudError& e) {
        EXPECT_EQ(e.kind(), RaveziVudError::Kind::inputProcessingFailed);
        return e.reason();
    }
    ADD_FAILURE() << "loaded";
    return {};
}

}  // namespace

TEST(RaveziVudLexiconTests, EmptyLowerAloneEqualsTheEmptyLexicon) {
    TempDirectory dir;
    EXPECT_EQ(loadText(dir, R"({"lower": {}})"), RaveziVudLexicon::empty());
    // Null counts as absent for the optional sections, and the unknown key is ignored.
    EXPECT_EQ(loadText(dir, R"({"lower": {}, "caseSensitive": null, "hAspire": null, "other": 3})"),
              RaveziVudLexicon::empty());
}

TEST(RaveziVudLexiconTests, PiecesAreJoinedInOrderAndKeysKeptAsWritten) {
    TempDirectory dir;
    // The pieces of "bonjour" are joined without separators, an empty list gives an empty
    // pronunciation, and the repeated "haricot" leaves two distinct words out of three entries.
    const auto lex = loadText(dir, R"({"lower": {"bonjour": ["b", "ɔ̃", "ʒuʁ"], "Paris": ["paʁi"], "x": []},
                                       "caseSensitive": {"NASA": ["nɑza"]},
                                       "hAspire": ["haricot", "héros", "haricot"]})");
    EXPECT_EQ(lex.lower().at("bonjour"), "bɔ̃ʒuʁ");
    EXPECT_EQ(lex.lower().at("x"), "");
    EXPECT_EQ(lex.lower().count("Paris"), 1u);
    EXPECT_EQ(lex.lower().count("paris"), 0u);
    EXPECT_EQ(lex.hAspireWords().size(), 2u);
    // The lookup contract: exact spelling in caseSensitive, then lower-cased in lower.
    EXPECT_EQ(lex.pronunciation("NASA"), "nɑza");
    EXPECT_EQ(lex.pronunciation("Bonjour"), "bɔ̃ʒuʁ");
    EXPECT_FALSE(lex.pronunciation("Paris"));  // a capitalised key in "lower" is never found
    EXPECT_TRUE(lex.isHAspire("Haricot"));
    // Canonically equivalent spellings find each other.
    EXPECT_TRUE(lex.isHAspire("he\u0301ros"));
}

TEST(RaveziVudLexiconTests, FailuresNameTheFile) {
    TempDirectory dir;
    const std::string prefix = "Failed to load lexicon cache es_lexicon_cache.json: ";
    for (const char* json : {R"({"hAspire": ["h"]})", R"({"lower": {"mot": "mo"}})", R"({"lower": {"mot": ["m", 1]}})",
                             R"({"lower": []})", R"({"lower": {}, "caseSensitive": 4})", R"([1])", "{"}) {
        const std::string reason = failureOf(dir, json, "es_lexicon_cache.json");
        // rfind with position 0 can match only at the start, so this is a starts-with test; the
        // size check after it demands that a cause follows the prefix.
        EXPECT_EQ(reason.rfind(prefix, 0), 0u) << json << " -> " << reason;
        EXPECT_GT(reason.size(), prefix.size()) << json;
    }
    try {
        RaveziVudLexicon(dir / "fr_lexicon_cache.json");
        ADD_FAILURE() << "a missing file loaded";
    } catch (const RaveziVudError& e) {
        EXPECT_EQ(e.reason().rfind("Failed to load lexicon cache fr_lexicon_cache.json: ", 0), 0u);
    }
}

// Keys that share one std::hash value would make a table built on that hash compare each new word
// with the earlier ones, which is quadratic. Timing the load against as many ordinary keys avoids
// a fixed limit that depends on the machine.
TEST(RaveziVudLexicon, WordsThatCollideInTheStandardHashLoadInLinearTime) {
    TempDirectory dir, ordinaryDir;
    const auto write = [](const std::vector<std::string>& keys, const std::filesystem::path& at) {
        // A list of pairs that start with a string becomes a JSON object, while {"a", "b"} below
        // becomes an array of two pieces, which the lexicon joins to "ab".
        nlohmann::json root = {{"lower", nlohmann::json::object()}, {"hAspire", nlohmann::json::array()}};
        for (const auto& k : keys) {
            root["lower"][k] = {"a", "b"};
            root["hAspire"].push_back(k);
        }
        writeFile(at / "fr_lexicon_cache.json", root.dump());
    };
    const auto keys = testsupport::stdHashCollidingKeys(testsupport::collidingKeyCount);
    write(keys, dir.path());
    write(testsupport::ordinaryKeys(keys.size()), ordinaryDir.path());
    std::unique_ptr<RaveziVudLexicon> lexicon, ordinary;
    testsupport::requireNoSlowerThanOrdinary(
        [&] { ordinary = std::make_unique<RaveziVudLexicon>(ordinaryDir / "fr_lexicon_cache.json"); },
        [&] { lexicon = std::make_unique<RaveziVudLexicon>(dir / "fr_lexicon_cache.json"); });
    EXPECT_EQ(lexicon->lower().size(), keys.size());
    EXPECT_EQ(lexicon->hAspireWords().size(), keys.size());
    EXPECT_EQ(lexicon->lower().at(keys.back()), "ab");
}
