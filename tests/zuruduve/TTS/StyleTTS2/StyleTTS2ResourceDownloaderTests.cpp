/*
 * Checks which files the downloader considers present, what it fetches when some are not, and
 * where the results go. Each function first looks at the local folder and goes to the hub only for
 * what is missing, so the tests watch the hub's request list as much as the files. Failed
 * downloads surface as one error kind whose text begins with the asset concerned. Compiled bundles
 * here are plain text files, since nothing loads them.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

using namespace zuruduve;
using Downloader = StyleTTS2ResourceDownloader;
namespace fs = std::filesystem;

namespace {

const std::string kKokoro = "Vuzudarad/kokoro-82m-coreml";
const std::string kDownloaderRepo = "Vuzudarad/StyleTTS-2-coreml";
const char* kDownloaderCategory = "StyleTTS2ResourceDownloader";

struct StyleTTS2DownloadTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_CACHE_HOME", (tmp / "cache").string()).unset("CI");
    }
    // Writes a bundle that passes as complete; the check turns on the files inside it,
    // coremldata.bin among them, and not on the folder alone.
    static void writeCompiled(const fs::path& bundle) {
        testsupport::writeFile(bundle / "coremldata.bin", "coreml");
        testsupport::writeFile(bundle / "model.mil", "program");
        testsupport::writeFile(bundle / "weights/weight.bin", std::string(64, 'w'));
    }
    void serveG2P() {
        addCompiledModel(kKokoro, "G2PEncoder.mlmodelc");
        addCompiledModel(kKokoro, "G2PDecoder.mlmodelc");
        // The content differs from the "{}" that writeG2P() puts on disk, so reading the file back
        // tells a fetched copy from a local one.
        hub.addFile(kKokoro, "g2p_vocab.json", "{\"a\": 1}");
    }
    void writeG2P(const fs::path& folder) {
        writeCompiled(folder / "G2PEncoder.mlmodelc");
        writeCompiled(folder / "G2PDecoder.mlmodelc");
        testsupport::writeFile(folder / "g2p_vocab.json", "{}");
    }
    // This is where files land when no models directory is given; SetUp moves the cache root into
    // the temporary directory through XDG_CACHE_HOME.
    fs::path defaultRoot() const { return tmp / "cache" / "zuruduve" / "Models"; }
};

}  // namespace

TEST_F(StyleTTS2DownloadTest, G2PPresentNeedsNoNetworkEvenOffline) {
    writeG2P(models / "kokoro");
    // Offline mode turns any download into an error, so a normal return shows that the files on
    // disk were enough.
    HFClient::setOfflineMode(true);
    Downloader::ensureG2PAssets(models);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(logs.contains("", kDownloaderCategory));
}

TEST_F(StyleTTS2DownloadTest, OneMissingG2PFileIsFetchedWithTheG2POnlyVariant) {
    serveG2P();
    writeG2P(models / "kokoro");
    // Both model bundles stay complete, so a single absent file is enough to start the download.
    fs::remove(models / "kokoro" / "g2p_vocab.json");
    Downloader::ensureG2PAssets(models);
    EXPECT_EQ(testsupport::readFile(models / "kokoro" / "g2p_vocab.json"), "{\"a\": 1}");
    EXPECT_TRUE(logs.contains("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026", kDownloaderCategory));
}

TEST_F(StyleTTS2DownloadTest, AnInterruptedBundleIsCompleted) {
    serveG2P();
    writeG2P(models / "kokoro");
    // The bundle folder still exists with its other files, as after a download that stopped
    // halfway. Checking only for the folder would take it as finished.
    fs::remove_all(models / "kokoro" / "G2PEncoder.mlmodelc" / "coremldata.bin");
    Downloader::ensureG2PAssets(models);
    EXPECT_TRUE(fs::exists(models / "kokoro" / "G2PEncoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(StyleTTS2DownloadTest, OfflineDownloadsFailAsDownloadFailed) {
    HFClient::setOfflineMode(true);
    const auto g2p = testsupport::caught<StyleTTS2Error>([&] { Downloader::ensureG2PAssets(models); });
    EXPECT_EQ(g2p.kind(), StyleTTS2Error::Kind::downloadFailed);
    // rfind with position 0 is a starts-with test. Only the prefix is fixed; the rest of the text
    // comes from the underlying failure.
    EXPECT_EQ(g2p.text().rfind("kokoro G2P assets: ", 0), 0u) << g2p.text();
    const auto lexicon = testsupport::caught<StyleTTS2Error>([] { Downloader::ensureLexiconCache(); });
    EXPECT_EQ(lexicon.kind(), StyleTTS2Error::Kind::downloadFailed);
    EXPECT_EQ(lexicon.text().rfind("us_lexicon_cache.json: ", 0), 0u) << lexicon.text();
}

TEST_F(StyleTTS2DownloadTest, LexiconLivesUnderTheDefaultRoot) {
    hub.addFile(kKokoro, "us_lexicon_cache.json", "{\"lower\": {}}");
    // This call takes no directory, so the lexicon goes to the default root even when the models
    // live elsewhere, as they do in this fixture.
    const fs::path folder = Downloader::ensureLexiconCache();
    EXPECT_EQ(folder, defaultRoot() / "kokoro");
    EXPECT_EQ(testsupport::readFile(folder / "us_lexicon_cache.json"), "{\"lower\": {}}");
    const auto before = hub.requests().size();
    EXPECT_EQ(Downloader::ensureLexiconCache(), folder);
    // The file from the first call is reused; an equal request count shows that the second call
    // did not even ask the hub.
    EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(StyleTTS2DownloadTest, DefaultModelsFoundOrFetched) {
    for (const auto& name : ModelNames::StyleTTS2::requiredModels())
        addCompiledModel(kDownloaderRepo, "iteration_3/compiled/" + name);
    const fs::path folder = Downloader::ensureDefaultModels(models);
    // The hub keeps the bundles under iteration_3/compiled/, but locally they sit directly in the
    // model folder, where the store looks for them.
    EXPECT_EQ(folder, models / "styletts2");
    EXPECT_TRUE(logs.contains("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026", kDownloaderCategory));
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) EXPECT_TRUE(fs::exists(folder / name)) << name;
    const auto before = hub.requests().size();
    Downloader::ensureDefaultModels(models);
    // Once the whole set is on disk the second call takes the cache branch, which logs a different
    // message and makes no request.
    EXPECT_EQ(hub.requests().size(), before);
    EXPECT_TRUE(logs.contains("StyleTTS2 default models found in cache at " + folder.string(), kDownloaderCategory));
}

TEST_F(StyleTTS2DownloadTest, BucketsAreCheckedThenFetchedIntoTheParent) {
    const fs::path folder = models / "styletts2";
    // 32 is not one of the bucket sizes 64, 128 and 256. It is refused before the folder, which
    // does not exist, or the hub is touched.
    const auto bad = testsupport::caught<StyleTTS2Error>([&] { Downloader::ensureBucket(32, tmp / "nowhere"); });
    EXPECT_EQ(bad.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(bad.tokenCount(), 32);
    EXPECT_TRUE(hub.requests().empty());

    for (const auto& name : ModelNames::StyleTTS2::bucketModels(128))
        addCompiledModel(kDownloaderRepo, "iteration_3/compiled/" + name);
    // One of the two T=128 bundles is already local, so the log must speak of one bundle and only
    // the sampler is fetched.
    writeCompiled(folder / ModelNames::StyleTTS2::bertT128File);
    Downloader::ensureBucket(128, folder);
    EXPECT_TRUE(logs.contains("Fetching StyleTTS2 bucket T=128 (1 bundles)", kDownloaderCategory));
    EXPECT_TRUE(fs::exists(folder / ModelNames::StyleTTS2::fusedDiffusionSamplerT128File / "coremldata.bin"));
    // No path outside the bucket may be asked for; fetching one bucket must not pull in the
    // default models.
    for (const auto& p : resolvedPaths()) EXPECT_NE(p.find("_t128.mlmodelc/"), std::string::npos) << p;

    // The hub has no T=64 files. The size itself is valid, so this is a failed download and not a
    // missing bucket size.
    const auto missing = testsupport::caught<StyleTTS2Error>([&] { Downloader::ensureBucket(64, folder); });
    EXPECT_EQ(missing.kind(), StyleTTS2Error::Kind::downloadFailed);
    EXPECT_EQ(missing.text().rfind("bucket T=64 \u2014 ", 0), 0u) << missing.text();
}
