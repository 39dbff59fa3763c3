/*
 * Checks that a mapped file shows the file's exact bytes, even after the file is removed, and that
 * an empty file is valid while a missing one throws.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <system_error>

#include "platform/audio/MappedFile.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace platform::audio;

TEST(MappedFile, MapsTheBytesAndOutlivesTheFile) {
    testsupport::TempDirectory dir;
    auto path = dir / "data.raw";
    testsupport::writeFile(path, "abcdefgh");
    auto mapped = MappedFile::open(path);
    ASSERT_EQ(mapped->size(), 8u);
    // On POSIX systems the data lives on while a mapping refers to it.
    std::filesystem::remove(path);
    EXPECT_EQ(std::memcmp(mapped->bytes().data(), "abcdefgh", 8), 0);
}

TEST(MappedFile, EmptyFileMapsToNoBytesAndMissingFileThrows) {
    testsupport::TempDirectory dir;
    testsupport::writeFile(dir / "empty.raw", "");
    EXPECT_EQ(MappedFile::open(dir / "empty.raw")->size(), 0u);
    EXPECT_THROW(MappedFile::open(dir / "missing.raw"), std::system_error);
}
