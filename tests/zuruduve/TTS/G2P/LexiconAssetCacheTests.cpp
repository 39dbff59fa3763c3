// The English lexicon cache: reading, token filtering, reload rules and
// failures.
#include <gtest/gtest.h>

#include "tests/support/CollidingKeys.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"
#include "zuruduve/TTS/Shared/TTSError.hpp"

using namespace zuruduve;
using LexTokens = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Loads small lexicon files and checks what the cache keeps, when it reads again and what a
// failure leaves behind. The file holds two maps from words to tokens, and loading drops each
// token outside the caller's allowed set. A loaded cache with case-sensitive entries answers
// without touching the disk; otherwise every ensureLoaded reads the file anew. A missing file
// leaves the old maps in place, while one that cannot be decoded empties them. The maps are handed
// out as snapshots that later loads do not alter.
const std::set<std::string> kAllowed{"h", "i", "ˈ", "ɛ", "s", "j", "u"};

void writeLexicon(const fs::path& folder, const std::string& json) {
    testsupport::writeFile(folder / "us_lexicon_cache.json", json);
}

// Returns the message of the expected TTSError, so that callers can compare the text and then
// inspect the cache. Without an error it marks the test as failed and returns an empty string;
// exceptions of other types pass through.
std::string failureText(LexiconAssetCache& cache, const fs::path& folder,
                        const std::set<std::string>& allowed = kAllowed) {
    try {
        cache.ensureLoaded(folder, allowed);
    } catch (const TTSError& e) {
        EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
        return e.what();
    }
    ADD_FAILURE() << "no TTSError";
    return {};
}

}  // namespace

// The snapshot can be used before any load: both pointers lead to empty maps and are not null.
TEST(LexiconAssetCache, EmptyUntilLoaded) {
    LexiconAssetCache cache;
    EXPECT_FALSE(cache.isLoaded());
    EXPECT_TRUE(cache.lexicons().word->empty());
    EXPECT_TRUE(cache.lexicons().caseSensitive->empty());
}

TEST(LexiconAssetCache, TokensOutsideTheAllowedSetAreFilteredOut) {
    testsupport::TempDirectory dir;
    // Order and repeats survive the filter: "US" loses only its Q and keeps both stress marks. The
    // extra top-level key is ignored, although its value is not a map.
    writeLexicon(dir.path(), R"({"lower": {"hi": ["h", "X", "i"], "zz": ["X", "Y"], "yes": ["j", "ˈ", "ɛ", "s"]},
                                "caseSensitive": {"US": ["j", "ˈ", "u", "Q", "ˈ", "ɛ", "s"]}, "other": 1})");
    testsupport::LogCapture log;
    LexiconAssetCache cache;
    cache.ensureLoaded(dir.path(), kAllowed);
    EXPECT_TRUE(cache.isLoaded());
    const auto lex = cache.lexicons();
    EXPECT_EQ(lex.word->size(), 3u);
    EXPECT_EQ(lex.word->at("hi"), (LexTokens{"h", "i"}));
    EXPECT_EQ(lex.word->at("zz"), LexTokens{});  // kept, with nothing left
    EXPECT_EQ(lex.word->at("yes"), (LexTokens{"j", "ˈ", "ɛ", "s"}));
    EXPECT_EQ(lex.caseSensitive->at("US"), (LexTokens{"j", "ˈ", "u", "ˈ", "ɛ", "s"}));
    // The count covers the lower-case map alone, including the emptied "zz"; "US" does not add to
    // it.
    EXPECT_TRUE(log.contains("Loaded lexicon cache: 3 entries", "LexiconAssetCache"));
}

// Matching is by bytes, with no folding of case or accents, unlike the G2P vocabulary, which
// treats both spellings of "é" as equal. Of the four tokens only "h" and the precomposed "é"
// remain.
TEST(LexiconAssetCache, TokensAreComparedExactly) {
    testsupport::TempDirectory dir;
    // "e\u0301" is not the allowed "é"; "H" is not "h".
    writeLexicon(dir.path(), R"({"lower": {"he": ["h", "e\u0301", "H", "é"]}, "caseSensitive": {}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(dir.path(), {"h", "é"});
    EXPECT_EQ(cache.lexicons().word->at("he"), (LexTokens{"h", "é"}));
}

// Only the lower-case map decides whether there is anything to load, so a usable "US" entry does
// not save the file.
TEST(LexiconAssetCache, NoAllowedEntriesFailsEvenWithCaseSensitiveOnes) {
    testsupport::TempDirectory dir;
    writeLexicon(dir.path(), R"({"lower": {}, "caseSensitive": {"US": ["j", "u"]}})");
    LexiconAssetCache cache;
    EXPECT_EQ(failureText(cache, dir.path()),
              "Processing failed: us_lexicon_cache.json had no entries within the allowed token set");
    EXPECT_FALSE(cache.isLoaded());
}

// Each broken text meets a cache that is already loaded, to show that both maps are cleared and
// not left at their former content. That is the opposite of what a missing file does.
TEST(LexiconAssetCache, UndecodableFilesFailAndEmptyTheCache) {
    testsupport::TempDirectory good, bad;
    writeLexicon(good.path(), R"({"lower": {"hi": ["h", "i"]}, "caseSensitive": {}})");
    const char* broken[] = {
        R"({"lower": {"hi": ["h", "i"]}})",                          // no "caseSensitive"
        R"({"caseSensitive": {}})",                                  // no "lower"
        R"({"lower": {"hi": "hi"}, "caseSensitive": {}})",           // not an array
        R"({"lower": {"hi": ["h", 1]}, "caseSensitive": {}})",       // not strings
        R"({"lower": [], "caseSensitive": {}})",                     // not an object
        R"(["lower"])",                                              // not an object at the top
        R"({"lower": {"hi": ["h", "i"]}, "caseSensitive": {})",      // truncated
    };
    for (const char* text : broken) {
        LexiconAssetCache cache;
        // A loaded cache with an empty case-sensitive map reads again.
        cache.ensureLoaded(good.path(), kAllowed);
        ASSERT_TRUE(cache.isLoaded());
        writeLexicon(bad.path(), text);
        const std::string message = failureText(cache, bad.path());
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // next check asks for some reason after the prefix without fixing its wording.
        EXPECT_EQ(message.rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u) << message;
        EXPECT_GT(message.size(), std::string("Processing failed: Failed to load lexicon cache: ").size()) << text;
        EXPECT_FALSE(cache.isLoaded()) << text;
        EXPECT_TRUE(cache.lexicons().word->empty()) << text;
        EXPECT_TRUE(cache.lexicons().caseSensitive->empty()) << text;
    }
}

TEST(LexiconAssetCache, LoadedWithCaseSensitiveEntriesItIsNotReadAgain) {
    testsupport::TempDirectory first, second;
    writeLexicon(first.path(), R"({"lower": {"hi": ["h", "i"]}, "caseSensitive": {"US": ["j", "u"]}})");
    writeLexicon(second.path(), R"({"lower": {"yes": ["j", "ɛ", "s"]}, "caseSensitive": {"S": ["ɛ", "s"]}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(first.path(), kAllowed);
    // A second read would now fail, so the quiet return of the next call proves that the file was
    // not opened.
    testsupport::writeFile(first / "us_lexicon_cache.json", "garbage");
    cache.ensureLoaded(first.path(), kAllowed);
    // Neither the folder nor the allowed set is compared with the first load. Even a set that
    // would filter out everything changes nothing.
    cache.ensureLoaded(second.path(), {"x"});
    const auto lex = cache.lexicons();
    EXPECT_EQ(lex.word->size(), 1u);
    EXPECT_EQ(lex.word->at("hi"), (LexTokens{"h", "i"}));
}

// A reload replaces the maps and does not merge into them: "yes" arrives and "hi" is gone.
TEST(LexiconAssetCache, EmptyCaseSensitiveMapMeansTheFileIsReadAgain) {
    testsupport::TempDirectory first, second;
    writeLexicon(first.path(), R"({"lower": {"hi": ["h", "i"]}, "caseSensitive": {}})");
    writeLexicon(second.path(), R"({"lower": {"yes": ["j", "ɛ", "s"]}, "caseSensitive": {}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(first.path(), kAllowed);
    // Taken before the reload, this snapshot keeps the first maps alive, so a reader that is still
    // using them sees no change.
    const auto before = cache.lexicons();
    cache.ensureLoaded(second.path(), kAllowed);
    EXPECT_EQ(cache.lexicons().word->count("yes"), 1u);
    EXPECT_EQ(cache.lexicons().word->count("hi"), 0u);
    // An earlier snapshot stays as it was.
    EXPECT_EQ(before.word->count("hi"), 1u);
}

// The same message comes from an unloaded and a loaded cache. The case-sensitive map is left empty
// so that the second look happens at all; with an entry in it, the call would return early.
TEST(LexiconAssetCache, MissingFileLeavesALoadedLexiconInPlace) {
    testsupport::TempDirectory first, empty;
    writeLexicon(first.path(), R"({"lower": {"hi": ["h", "i"]}, "caseSensitive": {}})");
    LexiconAssetCache cache;
    EXPECT_EQ(failureText(cache, empty.path()), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    cache.ensureLoaded(first.path(), kAllowed);
    EXPECT_EQ(failureText(cache, empty.path()), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(cache.lexicons().word->at("hi"), (LexTokens{"h", "i"}));
}

// The folder passes the existence check, so the error is the read failure and not the "Missing
// lexicon cache" one.
TEST(LexiconAssetCache, AFolderInPlaceOfTheFileIsAReadFailure) {
    testsupport::TempDirectory dir;
    fs::create_directories(dir / "us_lexicon_cache.json");
    LexiconAssetCache cache;
    const std::string message = failureText(cache, dir.path());
    EXPECT_EQ(message.rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u) << message;
}

// In a table built on the standard hash these words would all share a bucket, and inserting them
// would take quadratic time. Loading is therefore timed against the same number of ordinary words,
// not against a fixed limit that would depend on the machine.
TEST(LexiconAssetCache, WordsThatCollideInTheStandardHashLoadInLinearTime) {
    testsupport::TempDirectory dir, ordinaryDir;
    const auto write = [](const std::vector<std::string>& keys, const std::filesystem::path& at) {
        // Pairs that begin with a string make this a JSON object, while the plain lists of strings
        // assigned below become arrays.
        nlohmann::json root = {{"lower", nlohmann::json::object()}, {"caseSensitive", nlohmann::json::object()}};
        for (const auto& k : keys) {
            root["lower"][k] = {"h", "i"};
            // The words go into both maps, since each of them has to withstand the collisions.
            root["caseSensitive"][k] = {"s"};
        }
        writeLexicon(at, root.dump());
    };
    const auto keys = testsupport::stdHashCollidingKeys(testsupport::collidingKeyCount);
    write(keys, dir.path());
    write(testsupport::ordinaryKeys(keys.size()), ordinaryDir.path());
    LexiconAssetCache cache, ordinary;
    testsupport::requireNoSlowerThanOrdinary([&] { ordinary.ensureLoaded(ordinaryDir.path(), kAllowed); },
                                             [&] { cache.ensureLoaded(dir.path(), kAllowed); });
    const auto lexicons = cache.lexicons();
    EXPECT_EQ(lexicons.word->size(), keys.size());
    EXPECT_EQ(lexicons.caseSensitive->at(keys.back()), LexTokens{"s"});
}
