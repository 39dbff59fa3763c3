/*
 * Checks how the language asset downloads fill the local caches for Mandarin and Japanese. A test
 * puts files on the fixture's fake hub or in a variant folder, calls the downloader's static
 * functions, and then looks at the returned folder, the files on disk, the requests the hub saw or
 * the log lines. Order matters inside a test: later calls run against the cache left by earlier
 * ones, and requests and logs pile up until they are cleared. Small helpers build dictionary files
 * that are just complete enough to be kept when found in the cache.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "RaveziVudHubFixture.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"

using namespace zuruduve;
using kokorotest::KokoroHubTest;
using kokorotest::kRepo;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Downloader = RaveziVudResourceDownloader;

namespace {

const char* kCategory = "RaveziVudResourceDownloader";

// Stores v in four bytes from at, lowest byte first, so 102 becomes 66 00 00 00 in hex. The string
// must already reach at + 4, because nothing here grows it or checks the range.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xff);
}

// Minimal files that pass the MeCab structure checks.
std::string dic(char tag) {
    // The total is 100 bytes, and the 8, 16 and 4 written at offsets 24, 28 and 32 repeat the
    // three parts added to 72 here, so change both places together. Bytes that are not overwritten
    // keep the tag, which makes dic('s') and dic('S') equal in structure but different in content.
    std::string s(72 + 8 + 16 + 4, tag);
    put32(s, 4, 102);
    put32(s, 12, 1);
    put32(s, 16, 1);
    put32(s, 20, 1);
    put32(s, 24, 8);
    put32(s, 28, 16);
    put32(s, 32, 4);
    return s;
}
std::string charBin() {
    std::string s(32 + 262144, '\0');
    put32(s, 0, 1);
    return s;
}
// The length has to be passed because the data holds zero bytes; from the literal alone the string
// would end after its first byte.
std::string matrixBin() { return std::string("\x01\x00\x01\x00\x05\x00", 6); }

struct LanguageAssetTest : KokoroHubTest {
    fs::path zh() const { return variantFolder("ANE-zh"); }
    fs::path ja() const { return variantFolder("ANE-ja"); }
    void serveJapanese() {
        hub.addFile(kRepo, "ANE-ja/assets/sys.dic", dic('s'));
        hub.addFile(kRepo, "ANE-ja/assets/unk.dic", dic('u'));
        hub.addFile(kRepo, "ANE-ja/assets/char.bin", charBin());
        hub.addFile(kRepo, "ANE-ja/assets/matrix.bin", matrixBin());
        hub.addFile(kRepo, "ANE-ja/assets/ja_words.txt", "東京\n");
    }
    // Keeps only warnings of the downloader's own category, so progress lines and output from
    // elsewhere do not change the counts.
    std::vector<testsupport::CapturedLog> warnings() const {
        std::vector<testsupport::CapturedLog> out;
        for (const auto& e : logs.entries())
            if (e.category == kCategory && e.level == AppLogger::Level::warning) out.push_back(e);
        return out;
    }
};

}  // namespace

TEST_F(LanguageAssetTest, PinyinTablesAreFetchedOnceIntoG2p) {
    hub.addFile(kRepo, "ANE-zh/assets/pinyin_phrases.bin", std::string(3000, 'p'));
    hub.addFile(kRepo, "ANE-zh/assets/pinyin_single.bin", std::string(5000, 's'));
    EXPECT_EQ(Downloader::ensureMandarinG2P(zh()), zh() / "g2p");
    EXPECT_EQ(readFile(zh() / "g2p/pinyin_single.bin"), std::string(5000, 's'));
    EXPECT_EQ(resolvedPaths(), (std::vector<std::string>{"/" + kRepo + "/resolve/main/ANE-zh/assets/pinyin_phrases.bin",
                                                          "/" + kRepo + "/resolve/main/ANE-zh/assets/pinyin_single.bin"}));
    EXPECT_TRUE(logs.contains(
        "Downloading Mandarin G2P asset 'pinyin_phrases.bin' from Vuzudarad/kokoro-82m-coreml/ANE-zh/assets/...", kCategory));
    // 5000 bytes are shown as 4 KB: 5000 / 1024 is about 4.88 and the fraction is dropped.
    EXPECT_TRUE(logs.contains("Cached pinyin_single.bin (4 KB)", kCategory));
    EXPECT_EQ(tree(zh() / "g2p"), (std::vector<std::string>{"pinyin_phrases.bin", "pinyin_single.bin"}));

    // Without clearing both records, the first call's requests and lines would make the emptiness
    // checks below fail.
    hub.clearRequests();
    logs.clear();
    EXPECT_EQ(Downloader::ensureMandarinG2P(zh()), zh() / "g2p");
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(messages(kCategory).empty());
}

// The tables are fetched one by one, so the 404 for the second leaves the finished first file in
// place. The test needs the error's description and status, hence the try block.
TEST_F(LanguageAssetTest, AMissingPinyinTableIsThrownAfterTheFirstIsKept) {
    hub.addFile(kRepo, "ANE-zh/assets/pinyin_phrases.bin", "phrases");
    try {
        Downloader::ensureMandarinG2P(zh());
        FAIL() << "no error";
    } catch (const AssetDownloader::Error& e) {
        EXPECT_EQ(e.description(), "Mandarin G2P asset pinyin_single.bin");
        EXPECT_EQ(e.statusCode(), 404);
    }
    EXPECT_EQ(readFile(zh() / "g2p/pinyin_phrases.bin"), "phrases");
    EXPECT_FALSE(fs::exists(zh() / "g2p/pinyin_single.bin"));
}

// Unlike a missing pinyin table, a table that cannot be fetched here gives an empty result and a
// warning, not an exception.
TEST_F(LanguageAssetTest, JiebaTablesAreOptional) {
    hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_start.bin", std::string(16, 'a'));
    hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_emit.bin", std::string(20, 'e'));
    EXPECT_FALSE(Downloader::ensureMandarinJiebaHmm(zh()));
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message,
              "Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response (status 404) while downloading "
              "jieba HMM asset jieba_hmm_trans.bin); HMM segmentation disabled.");
    // The order is start, trans, emit. The hub does have emit, so the lack of a request for it
    // shows that the call stops at the first failure.
    EXPECT_TRUE(hub.requestsMatching("jieba_hmm_emit.bin").empty());
    EXPECT_TRUE(fs::exists(zh() / "g2p/jieba_hmm_start.bin"));

    hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_trans.bin", std::string(64, 't'));
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(zh()), zh() / "g2p");
    EXPECT_EQ(hub.requestsMatching("jieba_hmm_start.bin").size(), 1u);  // kept from the first call
}

// The two text files are not enough on their own, and a missing bundle is not fetched by this
// call: the result is empty and no request goes out.
TEST_F(LanguageAssetTest, G2pwNeedsItsBundleFromTheStageModels) {
    writeFile(zh() / "g2pw/vocab.txt", "[PAD]\n");
    writeFile(zh() / "g2pw/POLYPHONIC_CHARS.txt", "行\tㄒㄧㄥˊ\n");
    EXPECT_FALSE(Downloader::ensureMandarinG2pw(zh()));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("g2pW CoreML bundle missing at " + (zh() / "g2pw/g2pw.mlmodelc").string() +
                                  " \u2014 Mandarin G2P will run dict-only",
                              kCategory));
    kokorotest::writeBundle(zh() / "g2pw/g2pw.mlmodelc", true);
    EXPECT_EQ(Downloader::ensureMandarinG2pw(zh()), zh() / "g2pw");

    // With the bundle in place, a missing text file is requested. The hub has no copy at first, so
    // the 404 becomes an empty result; once the file is added, the same call succeeds.
    fs::remove(zh() / "g2pw/POLYPHONIC_CHARS.txt");
    logs.clear();
    EXPECT_FALSE(Downloader::ensureMandarinG2pw(zh()));
    EXPECT_TRUE(logs.contains("g2pW asset 'POLYPHONIC_CHARS.txt' unavailable (Unexpected response (status 404) while "
                              "downloading Mandarin g2pW asset POLYPHONIC_CHARS.txt) \u2014 Mandarin G2P will run dict-only",
                              kCategory));
    hub.addFile(kRepo, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "行\tㄒㄧㄥˊ\n");
    EXPECT_EQ(Downloader::ensureMandarinG2pw(zh()), zh() / "g2pw");
}

TEST_F(LanguageAssetTest, JapaneseFilesAreFetchedAndCachedOnesChecked) {
    serveJapanese();
    EXPECT_EQ(Downloader::ensureJapaneseG2P(ja()), ja() / "g2p");
    EXPECT_EQ(tree(ja() / "g2p"),
              (std::vector<std::string>{"char.bin", "ja_words.txt", "matrix.bin", "sys.dic", "unk.dic"}));
    EXPECT_TRUE(logs.contains("Cached Japanese G2P asset sys.dic at " + (ja() / "g2p/sys.dic").string(), kCategory));

    // An empty word list is rejected, removed and fetched again in the same call.
    writeFile(ja() / "g2p/ja_words.txt", "");
    hub.clearRequests();
    logs.clear();
    Downloader::ensureJapaneseG2P(ja());
    EXPECT_EQ(readFile(ja() / "g2p/ja_words.txt"), "東京\n");
    // One request means that only the rejected list was fetched; the four other cached files
    // passed their checks.
    ASSERT_EQ(resolvedPaths().size(), 1u);
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message,
              "Cached Japanese G2P asset 'ja_words.txt' rejected (modelNotLoaded(\"Japanese G2P asset ja_words.txt is "
              "empty\")); re-downloading");

    // A bad matrix is replaced; the three files before it stay untouched.
    writeFile(ja() / "g2p/matrix.bin", std::string("\x02\x00\x02\x00", 4));
    writeFile(ja() / "g2p/sys.dic", dic('S'));  // a different, still valid dictionary
    hub.clearRequests();
    Downloader::ensureJapaneseG2P(ja());
    EXPECT_EQ(readFile(ja() / "g2p/matrix.bin"), matrixBin());
    // The hub still holds dic('s'), so finding dic('S') here proves that a cached file which
    // passes its check is not overwritten.
    EXPECT_EQ(readFile(ja() / "g2p/sys.dic"), dic('S'));
    EXPECT_EQ(resolvedPaths(), std::vector<std::string>{"/" + kRepo + "/resolve/main/ANE-ja/assets/matrix.bin"});
}

// The check covers files found in the cache. The bad local copy is replaced by the hub's equally
// bad one, which is accepted for this call, so a bad file on the hub cannot cause a loop of
// downloads.
TEST_F(LanguageAssetTest, AFetchedJapaneseFileIsNotCheckedAgainInTheSameCall) {
    serveJapanese();
    hub.addFile(kRepo, "ANE-ja/assets/matrix.bin", "bad");  // the hub's copy fails the check
    writeFile(ja() / "g2p/matrix.bin", "also bad");
    Downloader::ensureJapaneseG2P(ja());
    EXPECT_EQ(readFile(ja() / "g2p/matrix.bin"), "bad");
    EXPECT_EQ(hub.requestsMatching("matrix.bin").size(), 1u);
}

// Both folders are called g2p but sit under different variant folders, so files of one language
// must not turn up in the other's.
TEST_F(LanguageAssetTest, MandarinAndJapaneseKeepSeparateG2pFolders) {
    serveJapanese();
    hub.addFile(kRepo, "ANE-zh/assets/pinyin_phrases.bin", "p");
    hub.addFile(kRepo, "ANE-zh/assets/pinyin_single.bin", "s");
    const auto a = Downloader::ensureMandarinG2P(zh());
    const auto b = Downloader::ensureJapaneseG2P(ja());
    EXPECT_NE(a, b);
    EXPECT_FALSE(fs::exists(a / "sys.dic"));
    EXPECT_FALSE(fs::exists(b / "pinyin_single.bin"));
}

// The dictionaries are fetched in order: sys.dic arrives and stays on disk, then the missing
// unk.dic ends the call with its name in the error.
TEST_F(LanguageAssetTest, AMissingJapaneseFileIsThrown) {
    hub.addFile(kRepo, "ANE-ja/assets/sys.dic", dic('s'));
    try {
        Downloader::ensureJapaneseG2P(ja());
        FAIL() << "no error";
    } catch (const AssetDownloader::Error& e) {
        EXPECT_EQ(e.description(), "Japanese G2P asset unk.dic");
    }
    EXPECT_TRUE(fs::exists(ja() / "g2p/sys.dic"));
}
