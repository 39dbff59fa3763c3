/*
 * Covers the pronunciation assets that variants share: the English models, the multilingual
 * encoder and decoder, and the lexicon caches. They are stored in one folder named kokoro below
 * the models folder, apart from the variant folders. Each test sets up the hub and that folder,
 * calls the downloader, and checks which files were requested, kept or replaced. Most assets are
 * required and raise an error when they cannot be fetched, while the English lexicon is optional
 * and leaves a warning.
 */
#include <gtest/gtest.h>

#include "RaveziVudHubFixture.hpp"
#include "platform/system/PathConfinement.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"

using namespace zuruduve;
using kokorotest::KokoroHubTest;
using kokorotest::kRepo;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Downloader = RaveziVudResourceDownloader;

namespace {

const char* kDownloaderCategory = "RaveziVudResourceDownloader";

struct G2PTest : KokoroHubTest {
    fs::path shared() const { return models / "kokoro"; }
    void serveEnglishG2P() {
        // The shared bundles are served from the top of the repository, so their path has no
        // variant folder in front.
        serveBundle("G2PEncoder.mlmodelc", true);
        serveBundle("G2PDecoder.mlmodelc", true);
        hub.addFile(kRepo, "g2p_vocab.json", "{\"a\": 1}");
    }
};

}  // namespace

TEST_F(G2PTest, EnglishG2PIsFetchedOnlyWhenSomethingIsMissing) {
    serveEnglishG2P();
    kokorotest::writeBundle(shared() / "G2PEncoder.mlmodelc", true);
    kokorotest::writeBundle(shared() / "G2PDecoder.mlmodelc", true);
    // Its content differs from what the hub serves and still counts as present, because the check
    // looks for the file and does not compare it.
    writeFile(shared() / "g2p_vocab.json", "{}");
    Downloader::ensureG2PAssets(models);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(messages(kDownloaderCategory).empty());

    fs::remove(shared() / "g2p_vocab.json");
    Downloader::ensureG2PAssets(models);
    EXPECT_EQ(readFile(shared() / "g2p_vocab.json"), "{\"a\": 1}");
    EXPECT_TRUE(logs.contains("Downloading shared kokoro G2P assets from HuggingFace...", kDownloaderCategory));
    const auto paths = resolvedPaths();
    // Just the vocabulary was removed, so one fetched file shows that the two bundles already on
    // disk were left alone.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], "/" + kRepo + "/resolve/main/g2p_vocab.json");

    fs::remove_all(shared());
    Downloader::ensureG2PAssets(models);
    EXPECT_TRUE(fs::exists(shared() / "G2PEncoder.mlmodelc/weights/weight.bin"));
}

TEST_F(G2PTest, OfflineRefusesTheHubDownload) {
    // The folder is empty, so both calls need a download, and offline mode has to turn that into
    // an error.
    HFClient::setOfflineMode(true);
    EXPECT_THROW(Downloader::ensureG2PAssets(models), DownloadError);
    EXPECT_THROW(Downloader::ensureMultilingualG2PAssets(models), DownloadError);
}

TEST_F(G2PTest, MultilingualBundlesAreCompletedOneAfterTheOther) {
    // The tags dec and enc mark the hub's copies and mine marks those on disk, so the content of a
    // file tells where it came from.
    serveBundle("MultilingualG2PDecoder.mlmodelc", true, "dec");
    serveBundle("MultilingualG2PEncoder.mlmodelc", true, "enc");
    // The encoder holds its five items (one of them empty) and is left alone;
    // the decoder lacks its analytics and is fetched.
    kokorotest::writeBundle(shared() / "MultilingualG2PEncoder.mlmodelc", true, "mine");
    writeFile(shared() / "MultilingualG2PEncoder.mlmodelc/metadata.json", "");
    kokorotest::writeBundle(shared() / "MultilingualG2PDecoder.mlmodelc", true, "mine");
    fs::remove_all(shared() / "MultilingualG2PDecoder.mlmodelc/analytics");
    Downloader::ensureMultilingualG2PAssets(models);
    EXPECT_TRUE(fs::exists(shared() / "MultilingualG2PDecoder.mlmodelc/analytics/coremldata.bin"));
    // Still the local text; a fetched copy would read coreml enc. An empty metadata.json is
    // therefore no reason to fetch the bundle again.
    EXPECT_EQ(readFile(shared() / "MultilingualG2PEncoder.mlmodelc/coremldata.bin"), "coreml mine");
    // The check on the analytics file above proves that something was fetched, so this loop has
    // paths to look at.
    for (const auto& p : resolvedPaths()) EXPECT_NE(p.find("MultilingualG2PDecoder.mlmodelc/"), std::string::npos) << p;
    EXPECT_TRUE(logs.contains("Downloading MultilingualG2PDecoder.mlmodelc from HuggingFace...", kDownloaderCategory));
    EXPECT_FALSE(logs.contains("Downloading MultilingualG2PEncoder.mlmodelc", kDownloaderCategory));
}

TEST_F(G2PTest, AFailedDecoderStopsBeforeTheEncoder) {
    serveBundle("MultilingualG2PEncoder.mlmodelc", true);  // no decoder on the hub
    EXPECT_ANY_THROW(Downloader::ensureMultilingualG2PAssets(models));
    // The decoder is handled first and its failure ends the call, so the encoder is not even
    // requested although the hub could serve it.
    EXPECT_TRUE(hub.requestsMatching("MultilingualG2PEncoder").empty());
    EXPECT_FALSE(fs::exists(shared() / "MultilingualG2PEncoder.mlmodelc"));
}

TEST_F(G2PTest, LexiconCachesLiveInTheSharedFolder) {
    hub.addFile(kRepo, "es_lexicon_cache.json", "{\"lower\": {}}");
    const auto file = Downloader::ensureLexiconCache("es_lexicon_cache.json", models);
    EXPECT_EQ(file, models / "kokoro" / "es_lexicon_cache.json");
    EXPECT_EQ(readFile(file), "{\"lower\": {}}");
    EXPECT_TRUE(logs.contains("Cached es_lexicon_cache.json at " + file.string(), kDownloaderCategory));
    // An existing file is returned unread, without a request.
    writeFile(file, "not even JSON");
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureLexiconCache("es_lexicon_cache.json", models), file);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(readFile(file), "not even JSON");

    try {
        // The French cache was not added to the hub, so the request is answered with status 404,
        // and the error carries both the code and the file name.
        Downloader::ensureLexiconCache("fr_lexicon_cache.json", models);
        FAIL() << "no error";
    } catch (const AssetDownloader::Error& e) {
        EXPECT_EQ(e.statusCode(), 404);
        EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading fr_lexicon_cache.json");
    }
    // Joined to the shared folder, this name would lead to escape.json in the models folder one
    // level up. It is refused, and the next check confirms that nothing was written there.
    EXPECT_THROW(Downloader::ensureLexiconCache("../escape.json", models), platform::system::UnsafePathError);
    EXPECT_FALSE(fs::exists(models / "escape.json"));
}

TEST_F(G2PTest, TheEnglishLexiconDegradesToAWarning) {
    // The result is empty instead of an exception, so speech can go on without the lexicon.
    EXPECT_FALSE(Downloader::ensureEnglishLexicon(models));
    bool warned = false;
    // Goes through the entries by hand because level, category and text must match in the same
    // entry, and the contains helper is given no level.
    for (const auto& e : logs.entries())
        if (e.level == AppLogger::Level::warning && e.category == kDownloaderCategory &&
            e.message == "English lexicon cache unavailable (Unexpected response (status 404) while downloading "
                         "us_lexicon_cache.json) \u2014 falling back to BART G2P only")
            warned = true;
    EXPECT_TRUE(warned);

    // The earlier failure is not remembered: once the hub has the file, the next call fetches it
    // and returns the folder that holds it, not the file's own path.
    hub.addFile(kRepo, "us_lexicon_cache.json", "{}");
    EXPECT_EQ(Downloader::ensureEnglishLexicon(models), shared());
    EXPECT_TRUE(fs::exists(shared() / "us_lexicon_cache.json"));
    // Without a directory: the synthesis cache's models folder.
    EXPECT_EQ(Downloader::ensureEnglishLexicon(std::nullopt), tmp / "cache" / "zuruduve" / "Models" / "kokoro");
}
