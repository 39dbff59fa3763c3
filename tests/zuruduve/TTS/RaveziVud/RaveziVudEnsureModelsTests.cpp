/*
 * Runs ensureModels against a fake hub and a temporary models folder. Each test arranges what the
 * hub offers and what the disk already holds, then judges the call by the files left behind, the
 * requests the hub recorded and the captured log messages. The cases cover a full download, a
 * cache hit, offline use, partly filled folders and the repair of legacy bundles. The repair comes
 * before the cache check, so its failure ends the call before a cached set is reported or a
 * download is announced.
 */
#include <gtest/gtest.h>

#include "RaveziVudHubFixture.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelCompatibility.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"

using namespace zuruduve;
using kokorotest::KokoroHubTest;
using kokorotest::writeBundle;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Downloader = RaveziVudResourceDownloader;

namespace {

const char* kCategory = "RaveziVudResourceDownloader";

struct EnsureModelsTest : KokoroHubTest {
    // Spanish and French fall through to the English folder name, because they share its
    // repository.
    static std::string sub(RaveziVudVariant v) {
        if (v == RaveziVudVariant::mandarin) return "ANE-zh";
        if (v == RaveziVudVariant::japanese) return "ANE-ja";
        return "ANE";
    }
};

}  // namespace

TEST_F(EnsureModelsTest, EveryVariantDownloadsItsSetIntoItsFolder) {
    for (const char* s : {"ANE", "ANE-zh", "ANE-ja"}) serveVariant(s);
    hub.addFile(kokorotest::kRepo, "ANE/notes.txt", "not wanted");
    for (RaveziVudVariant variant : RaveziVudVariant::allCases()) {
        SCOPED_TRACE(variant.rawValue());
        // English, Spanish and French use the same folder. Without this removal the second of them
        // would find the first one's files and never log a download.
        fs::remove_all(models);
        // Drops the messages of the previous variant, so that they cannot satisfy the log checks
        // of this one.
        logs.clear();
        const fs::path folder = Downloader::ensureModels(variant, models);
        EXPECT_EQ(folder, models / "kokoro-82m-coreml" / sub(variant));
        EXPECT_EQ(folder, Downloader::repositoryDirectory(variant, models));
        for (const auto& name : ModelNames::getRequiredModelNames(variant.repo(), std::nullopt))
            EXPECT_TRUE(fs::exists(folder / name)) << name;
        if (variant == RaveziVudVariant::mandarin) {
            EXPECT_TRUE(fs::exists(folder / "voices/zf_001.bin"));
            EXPECT_TRUE(fs::exists(folder / "g2pw/g2pw.mlmodelc/model.mil"));
        }
        if (variant == RaveziVudVariant::japanese) {
            EXPECT_TRUE(fs::exists(folder / "voices/jf_alpha.bin"));
        }
        for (const auto& bundle : ModelNames::RaveziVud::requiredCoreMLModels()) {
            // Looks into the downloaded bundles for the marker that tells a current bundle from a
            // legacy one, as existence alone would not show the difference.
            EXPECT_TRUE(RaveziVudModelCompatibility::hasFlexibleShapeInformation(folder / bundle));
            EXPECT_TRUE(fs::exists(folder / bundle / "weights/weight.bin"));
        }
        EXPECT_TRUE(logs.contains("Downloading brenwick Kokoro models (" + variant.rawValue() + ") from HuggingFace...",
                                  kCategory));
        // Called again, everything is found.
        hub.clearRequests();
        // The recorded requests were just cleared, so an empty list afterwards means that the
        // second call did not contact the hub at all, not even to list files.
        EXPECT_EQ(Downloader::ensureModels(variant, models), folder);
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_TRUE(logs.contains("brenwick Kokoro models (" + variant.rawValue() + ") found in cache at " +
                                      folder.string(),
                                  kCategory));
    }
    EXPECT_FALSE(fs::exists(tmp / "cache"));  // a given directory never touches the synthesis cache
}

TEST_F(EnsureModelsTest, WithoutADirectoryTheSynthesisCacheIsUsed) {
    serveVariant("ANE");
    // The fixture points XDG_CACHE_HOME at the temporary folder, which is why the default location
    // can be checked without touching the user's own cache.
    const fs::path folder = Downloader::ensureModels(RaveziVudVariant::english, std::nullopt);
    EXPECT_EQ(folder, tmp / "cache" / "zuruduve" / "Models" / "kokoro-82m-coreml" / "ANE");
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    // No Japanese files are served in this test; the path follows from the variant alone.
    EXPECT_EQ(Downloader::repositoryDirectory(RaveziVudVariant::japanese, std::nullopt),
              tmp / "cache" / "zuruduve" / "Models" / "kokoro-82m-coreml" / "ANE-ja");
}

TEST_F(EnsureModelsTest, ACachedEnglishFolderServesSpanishAndFrenchOfflineToo) {
    const fs::path folder = variantFolder("ANE");
    writeVariantFolder(folder, "ANE");
    HFClient::setOfflineMode(true);
    // The folder holds af_heart.bin but neither ef_dora.bin nor ff_siwis.bin. Spanish and French
    // are therefore complete without their own default voices, which matters offline, where
    // nothing could be fetched.
    for (RaveziVudVariant v : {RaveziVudVariant::english, RaveziVudVariant::spanish, RaveziVudVariant::french})
        EXPECT_EQ(Downloader::ensureModels(v, models), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("brenwick Kokoro models (spanish) found in cache at " + folder.string(), kCategory));
}

TEST_F(EnsureModelsTest, OfflineWithAMissingFileIsRefused) {
    const fs::path folder = variantFolder("ANE");
    writeVariantFolder(folder, "ANE");
    // One absent voice file is enough to make the set incomplete, and offline mode turns the
    // download that would follow into an error.
    fs::remove(folder / "af_heart.bin");
    HFClient::setOfflineMode(true);
    try {
        Downloader::ensureModels(RaveziVudVariant::english, models);
        FAIL() << "no error";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
        EXPECT_EQ(e.operation(), "download(kokoro-82m-coreml/ANE)");
    }
}

TEST_F(EnsureModelsTest, AMissingDefaultVoiceFetchesOnlyWhatIsIncomplete) {
    serveVariant("ANE");
    const fs::path folder = variantFolder("ANE");
    writeVariantFolder(folder, "ANE");
    fs::remove(folder / "af_heart.bin");
    Downloader::ensureModels(RaveziVudVariant::english, models);
    EXPECT_EQ(readFile(folder / "af_heart.bin"), kokorotest::voicePackBytes());
    const auto fetched = resolvedPaths();
    // The hub's bundles carry the tag new and those on disk the tag old, yet just the voice file
    // is fetched: files already present are not compared with the hub. Asserting the size also
    // protects the index below.
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0], "/" + kokorotest::kRepo + "/resolve/main/ANE/af_heart.bin");
}

TEST_F(EnsureModelsTest, MandarinNeedsItsPolyphoneModel) {
    serveVariant("ANE-zh");
    const fs::path folder = variantFolder("ANE-zh");
    writeVariantFolder(folder, "ANE-zh");
    // All else in the folder is complete, so whatever is requested afterwards was caused by this
    // removal.
    fs::remove_all(folder / "g2pw");
    Downloader::ensureModels(RaveziVudVariant::mandarin, models);
    EXPECT_TRUE(fs::exists(folder / "g2pw/g2pw.mlmodelc/coremldata.bin"));
    // The loop below would pass without checking anything if no file had been fetched.
    EXPECT_FALSE(resolvedPaths().empty());
    for (const auto& p : resolvedPaths()) EXPECT_NE(p.find("g2pw.mlmodelc"), std::string::npos) << p;
}

TEST_F(EnsureModelsTest, TheRepairRunsFirstAndAFailedRepairEndsTheCall) {
    const fs::path folder = variantFolder("ANE");
    writeVariantFolder(folder, "ANE");
    fs::remove_all(folder / "KokoroTail_v2.mlmodelc");
    // This bundle has all five files and lacks just the FlexibleShapeInformation text in
    // model.mil. A check for existing files would accept it; the compatibility check does not.
    writeBundle(folder / "KokoroTail_v2.mlmodelc", false, "old");
    // The hub still publishes a legacy tail: the repair fails.
    serveVariant("ANE", false);
    try {
        Downloader::ensureModels(RaveziVudVariant::english, models);
        FAIL() << "no error";
    } catch (const RaveziVudError& e) {
        EXPECT_EQ(e.kind(), RaveziVudError::Kind::downloadFailed);
    }
    // Neither message may appear, which shows that the call ended in the repair and reached
    // neither the cache check nor the download.
    EXPECT_FALSE(logs.contains("found in cache", kCategory));
    EXPECT_FALSE(logs.contains("Downloading brenwick", kCategory));
    // The old weights are still in place after the failed repair. A copy from the hub would end in
    // new instead of old.
    EXPECT_EQ(readFile(folder / "KokoroTail_v2.mlmodelc/weights/weight.bin"), std::string(4096, 'w') + "old");

    // Once the hub has current bundles, the next call repairs and then finds the set.
    hub.clearRequests();
    // Only the tail is published again as current. The other bundles on the hub remain legacy,
    // which does not matter because their copies on disk are current and need no repair.
    kokorotest::KokoroHubTest::serveBundle("ANE/KokoroTail_v2.mlmodelc", true);
    Downloader::ensureModels(RaveziVudVariant::english, models);
    EXPECT_TRUE(RaveziVudModelCompatibility::hasFlexibleShapeInformation(folder / "KokoroTail_v2.mlmodelc"));
    EXPECT_TRUE(logs.contains("found in cache", kCategory));
}
