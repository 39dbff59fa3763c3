/*
 * Checks the two file readers, one returning a whole file and one returning its first bytes
 * together with the full size. Generated contents reveal a block that is lost or out of place, and
 * failures are compared by their system error code.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuruduve;

// Larger than one read buffer, with no repeating period that would hide a lost block.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    // The term i * 31 alone repeats every 256 bytes; i / 977 shifts the pattern as it goes on.
    // Byte 0 is 0, for example, while byte 65536 is 67.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + i / 977) & 0xFF);
    return s;
}

// Other exception types pass through and fail the test. If nothing is thrown, the failure is
// recorded and 0 is returned, which matches no expected code.
int errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const fs::filesystem_error& e) {
        return e.code().value();
    }
    ADD_FAILURE() << "no filesystem_error";
    return 0;
}

TEST(RaveziVudFilesTest, ReadWholeFileReadsEveryBlock) {
    testsupport::TempDirectory dir;
    // Covers an empty file, a single byte, an exact power of two and an odd size, which leaves a
    // partial last block for any even buffer size.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200003}}) {
        const std::string bytes = patterned(size);
        testsupport::writeFile(dir / "f.bin", bytes);
        EXPECT_EQ(RaveziVudFiles::readWholeFile(dir / "f.bin"), bytes) << size;
    }
}

TEST(RaveziVudFilesTest, ReadHeadStopsAtTheLimitAndReportsTheWholeSize) {
    testsupport::TempDirectory dir;
    const std::string bytes = patterned(100000);
    testsupport::writeFile(dir / "f.bin", bytes);
    struct Case {
        std::size_t maxBytes;
        std::size_t expected;
    };
    // A limit of 0 returns no bytes but still reports the size, and a limit of 500000 yields the
    // 100000 bytes that exist.
    for (const Case c : {Case{0, 0}, Case{16, 16}, Case{70000, 70000}, Case{100000, 100000}, Case{500000, 100000}}) {
        // Starts from 0 in each round, so a size left over from the round before cannot pass.
        std::uint64_t size = 0;
        EXPECT_EQ(RaveziVudFiles::readHead(dir / "f.bin", c.maxBytes, size), bytes.substr(0, c.expected)) << c.maxBytes;
        EXPECT_EQ(size, 100000u);
    }
}

TEST(RaveziVudFilesTest, MissingFilesAndFoldersFailWithTheirCause) {
    testsupport::TempDirectory dir;
    std::uint64_t size = 0;
    EXPECT_EQ(errorOf([&] { RaveziVudFiles::readWholeFile(dir / "missing"); }), ENOENT);
    EXPECT_EQ(errorOf([&] { RaveziVudFiles::readHead(dir / "missing", 4, size); }), ENOENT);
    // On Linux a folder can be opened for reading and fails at the read itself, so this cause can
    // arise at a later step than ENOENT.
    EXPECT_EQ(errorOf([&] { RaveziVudFiles::readWholeFile(dir.path()); }), EISDIR);
    EXPECT_EQ(errorOf([&] { RaveziVudFiles::readHead(dir.path(), 4, size); }), EISDIR);
}

}  // namespace
