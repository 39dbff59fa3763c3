/*
 * Checks the SHA-256 helpers against known digests, then uses the one-shot sha256Hex as the
 * reference for incremental and file hashing.
 */
#include <gtest/gtest.h>

#include "platform/net/Sha256.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace platform::net;

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, IncrementalEqualsOneShotAndRestartsAfterFinish) {
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    Sha256 h;
    // 333 is no multiple of SHA-256's 64-byte block, so updates straddle block borders; after 300
    // full pieces a last one of 100 bytes remains.
    for (std::size_t i = 0; i < data.size(); i += 333) h.update(data.substr(i, 333));
    EXPECT_EQ(Sha256::hex(h.finish()), sha256Hex(data));
    // finish() must leave the object ready for a new message, with nothing of the old one left.
    h.update("abc");
    EXPECT_EQ(Sha256::hex(h.finish()), sha256Hex("abc"));
}

TEST(Sha256, HashesFilesAndReportsUnreadableOnes) {
    testsupport::TempDirectory dir;
    std::string data(3 << 20, 'x');
    data[12345] = 'y';
    testsupport::writeFile(dir / "f.bin", data);
    EXPECT_EQ(sha256FileHex(dir / "f.bin"), sha256Hex(data));
    EXPECT_THROW(sha256FileHex(dir / "missing"), std::filesystem::filesystem_error);
}
