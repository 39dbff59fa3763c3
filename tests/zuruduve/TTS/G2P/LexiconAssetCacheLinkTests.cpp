// The lexicon cache's existence test on a file that cannot be looked at.
#include <gtest/gtest.h>

#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"
#include "zuruduve/TTS/Shared/TTSError.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuruduve;

TEST(LexiconAssetCacheLinkTest, ALinkToItselfIsAMissingLexiconAndKeepsTheLoadedOne) {
    testsupport::TempDirectory good, looped;
    testsupport::writeFile(good / "us_lexicon_cache.json", R"({"lower":{"hi":["h","i"]},"caseSensitive":{"HI":["h"]}})");
    fs::create_symlink("us_lexicon_cache.json", looped / "us_lexicon_cache.json");

    LexiconAssetCache fresh;
    try {
        fresh.ensureLoaded(looped.path(), {"h", "i"});
        FAIL() << "loaded through a link to itself";
    } catch (const TTSError& e) {
        EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
        EXPECT_STREQ(e.what(), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    }
    EXPECT_FALSE(fresh.isLoaded());

    // A loaded cache whose case-sensitive map is empty reads again, and the
    // failed look leaves what it had.
    LexiconAssetCache loaded;
    testsupport::writeFile(good / "us_lexicon_cache.json", R"({"lower":{"hi":["h","i"]},"caseSensitive":{}})");
    loaded.ensureLoaded(good.path(), {"h", "i"});
    EXPECT_THROW(loaded.ensureLoaded(looped.path(), {"h", "i"}), TTSError);
    EXPECT_TRUE(loaded.isLoaded());
    EXPECT_EQ(loaded.lexicons().word->size(), 1u);
}

}  // namespace
