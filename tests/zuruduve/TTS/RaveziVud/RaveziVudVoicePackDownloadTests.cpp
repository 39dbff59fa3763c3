/*
 * Checks how a named voice pack gets from the hub into a variant's local folder. Each test puts
 * files on the fixture's fake hub or on disk, asks ensureVoicePack for a voice, then inspects the
 * returned path, the folder tree, the hub's request log and the log lines. The path under test
 * reduces the name, returns a file that already exists, otherwise tries the raw .bin and, for
 * voices stored in ANE, a JSON form converted to the same binary. Failure tests also check what is
 * left behind, since any file under the final name would be returned unread by the next call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RaveziVudHubFixture.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVoicePack.hpp"

using namespace zuruduve;
using kokorotest::KokoroHubTest;
using kokorotest::kRepo;
using testsupport::caught;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Downloader = RaveziVudResourceDownloader;

namespace {

const char* kVoiceCategory = "RaveziVudResourceDownloader";

// Builds a valid JSON pack: keys "1" to "510", each a row of 256 numbers. With base 0.25, row 3
// column 4 is 0.25 + 2 + 3 = 5.25. For that base the values are multiples of 0.25 below 638, so a
// float holds them exactly and packs can be compared with ==.
std::string jsonPack(float base) {
    nlohmann::json doc = nlohmann::json::object();
    for (int k = 1; k <= 510; ++k) {
        nlohmann::json row = nlohmann::json::array();
        for (int c = 0; c < 256; ++c) row.push_back(base + static_cast<float>(c) * 0.5f + static_cast<float>(k));
        doc[std::to_string(k)] = row;
    }
    return doc.dump();
}

struct VoicePackTest : KokoroHubTest {
    // Only names the path. Nothing creates the folder here, which is what lets a test assert that
    // it does not exist.
    fs::path english() const { return variantFolder("ANE"); }
    fs::path mandarin() const { return variantFolder("ANE-zh"); }
};

}  // namespace

TEST_F(VoicePackTest, RawPacksLandBesideTheModelsOrInVoices) {
    hub.addFile(kRepo, "ANE/af_bella.bin", kokorotest::voicePackBytes('\x02'));
    hub.addFile(kRepo, "ANE-zh/voices/zf_002.bin", kokorotest::voicePackBytes('\x03'));
    const auto bella = Downloader::ensureVoicePack("af_bella", english(), RaveziVudVariant::english);
    EXPECT_EQ(bella, english() / "af_bella.bin");
    EXPECT_EQ(readFile(bella), kokorotest::voicePackBytes('\x02'));
    const auto zf = Downloader::ensureVoicePack("zf_002", mandarin(), RaveziVudVariant::mandarin);
    EXPECT_EQ(zf, mandarin() / "voices" / "zf_002.bin");
    EXPECT_EQ(readFile(zf), kokorotest::voicePackBytes('\x03'));
    EXPECT_TRUE(logs.contains("Downloading voice pack 'af_bella' (english) from HuggingFace...", kVoiceCategory));
    // The logged size is in units of 1024 bytes: 510 rows * 256 floats * 4 bytes = 522240, and
    // 522240 / 1024 = 510.
    EXPECT_TRUE(logs.contains("Downloaded voice pack 'zf_002' (510 KB)", kVoiceCategory));
    // Nothing but the packs is left in the folders (no temporary files).
    EXPECT_EQ(tree(english()), std::vector<std::string>{"af_bella.bin"});
    EXPECT_EQ(tree(mandarin()), (std::vector<std::string>{"voices", "voices/zf_002.bin"}));
}

// Five bytes cannot be a pack, yet the path comes back without an error: the size is checked on
// download, not on a file already in place. A bad file therefore stays until someone removes it.
TEST_F(VoicePackTest, AnExistingFileIsReturnedUnreadAndWithoutARequest) {
    writeFile(english() / "af_heart.bin", "short");
    EXPECT_EQ(Downloader::ensureVoicePack("af_heart", english(), RaveziVudVariant::english), english() / "af_heart.bin");
    EXPECT_EQ(readFile(english() / "af_heart.bin"), "short");
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.entries().empty());
}

// Filtering works on whole user-perceived characters, not bytes or scalars, so a combining mark
// stays with its letter. Dots, slashes, spaces and dashes are dropped rather than replaced, so two
// different inputs can end up as the same file name.
TEST_F(VoicePackTest, NamesAreReducedToLettersNumbersAndUnderscores) {
    EXPECT_EQ(Downloader::safeVoiceName("af_heart"), "af_heart");
    EXPECT_EQ(Downloader::safeVoiceName("af heart!"), "afheart");
    EXPECT_EQ(Downloader::safeVoiceName("../../etc/passwd"), "etcpasswd");
    EXPECT_EQ(Downloader::safeVoiceName("zf_小北"), "zf_小北");
    EXPECT_EQ(Downloader::safeVoiceName("ff_siwi\u0301s"), "ff_siwi\u0301s");  // a letter with its mark is one character
    EXPECT_EQ(Downloader::safeVoiceName("..-/ \t"), "");

    hub.addFile(kRepo, "ANE/afheart.bin", kokorotest::voicePackBytes());
    EXPECT_EQ(Downloader::ensureVoicePack("af heart!", english(), RaveziVudVariant::english), english() / "afheart.bin");
    // The reduced name is used for the remote path as well as the local one, so "af heart!" asks
    // the hub for afheart.bin.
    EXPECT_EQ(hub.requestsMatching("/resolve/").back().path, "/" + kRepo + "/resolve/main/ANE/afheart.bin");
}

TEST_F(VoicePackTest, UnusableNamesFailBeforeAnyAccess) {
    // U+0D4E is a prepended letter: it takes the following "/" into its character.
    for (const std::string voice : {"...", "/", "", "\u0D4E/x"}) {
        // The reason quotes the name as the caller passed it, not its reduced form, which would be
        // empty for "..." or "/".
        const auto e = caught<RaveziVudError>([&] { Downloader::ensureVoicePack(voice, english(), RaveziVudVariant::english); });
        EXPECT_EQ(e.kind(), RaveziVudError::Kind::downloadFailed);
        EXPECT_EQ(e.reason(), "Invalid voice name: " + voice);
    }
    EXPECT_FALSE(fs::exists(english()));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(VoicePackTest, AWrongSizedRawPackFallsBackToTheJsonForm) {
    // 522236 bytes is one float short of the 522240 a pack needs, so the raw file is refused
    // although the download itself succeeds.
    hub.addFile(kRepo, "ANE/ef_dora.bin", std::string(522236, '\x01'));
    const std::string json = jsonPack(0.25f);
    hub.addFile(kRepo, "voices/ef_dora.json", json);
    const auto file = Downloader::ensureVoicePack("ef_dora", english(), RaveziVudVariant::spanish);
    EXPECT_EQ(file, english() / "ef_dora.bin");
    const auto pack = RaveziVudVoicePack::load(file);
    // Loading the stored .bin must give the same pack as parsing the JSON directly, which shows
    // that the conversion wrote the binary layout and not the JSON text.
    EXPECT_EQ(pack, RaveziVudVoicePack::loadFromJSON(json));
    EXPECT_TRUE(logs.contains("Converted voice pack 'ef_dora' from voices/ef_dora.json (" +
                                  std::to_string(json.size() / 1024) + " KB \u2192 510 KB)",
                              kVoiceCategory));
    const auto paths = resolvedPaths();
    // Two requests: the raw pack first, then the JSON. The fallback is tried only after the raw
    // form has failed.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1], "/" + kRepo + "/resolve/main/voices/ef_dora.json");  // top level, never inside ANE
}

TEST_F(VoicePackTest, MissingEverywhereListsTheVariantsVoices) {
    hub.addFile(kRepo, "voices/af_nope.json", "{\"1\": [1]}");  // not a valid pack
    // The local variable english hides the fixture's method of that name, even inside its own
    // initializer, so the call needs this->.
    const auto english = caught<RaveziVudError>([&] { Downloader::ensureVoicePack("af_nope", this->english(), RaveziVudVariant::french); });
    EXPECT_EQ(english.kind(), RaveziVudError::Kind::voiceNotFound);
    EXPECT_EQ(english.voice(), "af_nope");
    EXPECT_EQ(english.variant(), RaveziVudVariant::french);
    EXPECT_EQ(english.available(), std::vector<std::string>{"ff_siwis"});
    // The JSON was fetched but has one number in row 1 and no other rows. The failed conversion
    // surfaces as voiceNotFound and must leave no .bin, or the next call would return it.
    EXPECT_FALSE(fs::exists(this->english() / "af_nope.bin"));

    hub.clearRequests();
    const auto zh = caught<RaveziVudError>([&] { Downloader::ensureVoicePack("zf_999", mandarin(), RaveziVudVariant::mandarin); });
    EXPECT_EQ(zh.kind(), RaveziVudError::Kind::voiceNotFound);
    EXPECT_EQ(zh.available().size(), 103u);
    ASSERT_EQ(resolvedPaths().size(), 1u);  // no JSON attempt
    EXPECT_EQ(resolvedPaths()[0], "/" + kRepo + "/resolve/main/ANE-zh/voices/zf_999.bin");
}

TEST_F(VoicePackTest, ARawPackOfTheWrongSizeIsNeverStoredForMandarin) {
    hub.addFile(kRepo, "ANE-ja/voices/jf_nezumi.bin", std::string(1000, '\x01'));
    EXPECT_EQ(caught<RaveziVudError>([&] { Downloader::ensureVoicePack("jf_nezumi", mandarin(), RaveziVudVariant::japanese); }).kind(),
              RaveziVudError::Kind::voiceNotFound);
    EXPECT_FALSE(fs::exists(mandarin() / "voices" / "jf_nezumi.bin"));
    // The voices folder is made before the download, so it remains after the failure, but it must
    // be empty.
    EXPECT_EQ(tree(mandarin()), std::vector<std::string>{"voices"});
}

// A plain file occupies the name of the voices folder, so creating the directory fails. That
// happens before the hub is contacted, and the filesystem error reaches the caller unchanged
// instead of being turned into voiceNotFound.
TEST_F(VoicePackTest, AFolderThatCannotBeMadeIsAFileSystemError) {
    writeFile(mandarin() / "voices", "a file where the folder belongs");
    EXPECT_THROW(Downloader::ensureVoicePack("zf_003", mandarin(), RaveziVudVariant::mandarin), fs::filesystem_error);
    EXPECT_TRUE(hub.requests().empty());
}
