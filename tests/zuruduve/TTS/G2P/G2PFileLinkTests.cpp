// The G2P loaders' existence tests on files that cannot be looked at.
#include <gtest/gtest.h>

#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"
#include "zuruduve/TTS/G2P/MultilingualG2PError.hpp"
#include "zuruduve/TTS/G2P/MultilingualG2PModel.hpp"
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

// Each model file in turn is a link to itself (the files before it are
// fine): loading fails with the loader's own "not found" error.
TEST(G2PModelLinkTest, AFileLinkedToItselfIsAMissingFile) {
    // One loader run: the file to replace with a link, the model class to load, and the start of
    // the message it must give.
    struct Case {
        const char* file;
        bool multilingual;
        const char* message;
        const char* before = nullptr;  // a model folder the loader checks first
    };
    const Case cases[] = {
        {"g2p_vocab.json", false, "g2p_vocab.json not found at "},
        {"G2PEncoder.mlmodelc", false, "G2PEncoder.mlmodelc not found at "},
        {"G2PDecoder.mlmodelc", false, "G2PDecoder.mlmodelc not found at ", "G2PEncoder.mlmodelc"},
        {"MultilingualG2PEncoder.mlmodelc", true, "MultilingualG2PEncoder.mlmodelc not found at "},
        {"MultilingualG2PDecoder.mlmodelc", true, "MultilingualG2PDecoder.mlmodelc not found at ", "MultilingualG2PEncoder.mlmodelc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testsupport::TempDirectory folder;
        // The vocabulary is checked before the model folders, so the English model folder cases
        // need a readable one to get past it. Two empty maps are enough.
        if (std::string(c.file) != "g2p_vocab.json")
            testsupport::writeFile(folder / "g2p_vocab.json", R"({"grapheme_to_id":{},"id_to_phoneme":{}})");
        // An empty folder will do, because both bundles are checked for existence before either is
        // opened.
        if (c.before) fs::create_directory(folder / c.before);
        // The relative target is resolved from the link's own folder, so using one name for both
        // closes the loop.
        fs::create_symlink(c.file, folder / c.file);
        try {
            if (c.multilingual) {
                MultilingualG2PModel(folder.path()).ensureModelsAvailable();
                FAIL() << "loaded";
            } else {
                G2PModel(folder.path()).ensureModelsAvailable();
                FAIL() << "loaded";
            }
        } catch (const G2PModel::G2PModelError& e) {
            ASSERT_FALSE(c.multilingual);
            EXPECT_EQ(e.kind(), std::string(c.file) == "g2p_vocab.json" ? G2PModel::G2PModelError::Kind::vocabLoadFailed
                                                                         : G2PModel::G2PModelError::Kind::modelLoadFailed);
            // The English error's detail is compared whole, path included, whereas the
            // multilingual one is only searched for the message.
            EXPECT_EQ(e.detail(), c.message + (folder / c.file).string());
        } catch (const MultilingualG2PError& e) {
            ASSERT_TRUE(c.multilingual);
            EXPECT_EQ(e.kind(), MultilingualG2PError::Kind::modelLoadFailed);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
