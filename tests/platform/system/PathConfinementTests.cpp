/*
 * Checks the rules that keep a relative path inside a folder. relativePathViolation,
 * isSafeRelativePath and requireSafeRelativePath judge the path's text, without a root. isInside
 * and confinedPath take the root as well and see through symbolic links, which a harmless text can
 * hide. The two require functions throw an UnsafePathError where their counterparts return a
 * result. The link tests build real folders in temporary directories.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/system/PathConfinement.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace platform::system;
namespace fs = std::filesystem;

TEST(PathConfinement, AcceptsPlainRelativePaths) {
    // Dots matter only when they are a whole component. "a..b", "..." and a name ending in ".."
    // are ordinary names.
    for (const char* p : {"Encoder.mlmodelc", "v3/fp16/Sortformer_v2.1.mlmodelc", "100ms/ls_eend_ami_100ms.mlmodelc",
                          ".zuruduve-revision", "a..b", "...", "x/..y/z.", "VectorEstimator_L128_../x.mlmodelc",
                          "with space/ü.json"}) {
        EXPECT_EQ(relativePathViolation(p), std::nullopt) << p;
        EXPECT_TRUE(isSafeRelativePath(p)) << p;
    }
}

TEST(PathConfinement, RefusesEachKindOfUnsafePath) {
    // Some paths break two rules, and the expected value fixes which is reported: "/abs" with a
    // NUL is `nul` before `absolute`, and "/" is `absolute` rather than an empty component.
    // "..\..\x" has no slash, so it counts for its backslashes. The paths with a NUL are given
    // their length, since a plain literal would end at it.
    struct Case {
        std::string path;
        PathViolation violation;
    } cases[] = {
        {"", PathViolation::empty},
        {"/etc/passwd", PathViolation::absolute},
        {"/", PathViolation::absolute},
        {"..", PathViolation::parentComponent},
        {"../x", PathViolation::parentComponent},
        {"a/../../x", PathViolation::parentComponent},
        {"a/..", PathViolation::parentComponent},
        {".", PathViolation::currentComponent},
        {"./a", PathViolation::currentComponent},
        {"a/./b", PathViolation::currentComponent},
        {"a//b", PathViolation::emptyComponent},
        {"a/", PathViolation::emptyComponent},
        {"a\\b", PathViolation::backslash},
        {"..\\..\\x", PathViolation::backslash},
        {std::string("a\0b", 3), PathViolation::nul},
        {std::string("/abs\0", 5), PathViolation::nul},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relativePathViolation(c.path), c.violation) << c.path;
        EXPECT_FALSE(isSafeRelativePath(c.path)) << c.path;
    }
}

TEST(PathConfinement, RequireThrowsWithPathAndReason) {
    EXPECT_EQ(requireSafeRelativePath("a/b.json"), "a/b.json");
    try {
        requireSafeRelativePath("../secret");
        FAIL() << "no error";
    } catch (const UnsafePathError& e) {
        EXPECT_EQ(e.violation(), PathViolation::parentComponent);
        EXPECT_EQ(e.path(), "../secret");
        EXPECT_STREQ(e.what(), "Refusing unsafe relative path \"../secret\": the path has a '..' component");
    }
    try {
        // The length of 4 keeps the NUL and what follows it. In the message, control bytes appear
        // as \x and two hex digits, here \x00 and \x0a, so the text is neither cut short nor
        // broken over lines.
        requireSafeRelativePath(std::string("a\0b\n", 4));
        FAIL() << "no error";
    } catch (const UnsafePathError& e) {
        EXPECT_STREQ(e.what(), "Refusing unsafe relative path \"a\\x00b\\x0a\": the path contains a NUL byte");
    }
}

TEST(PathConfinement, InsideIsStrictlyBelowTheRoot) {
    // The test creates none of these folders, so isInside must answer for paths that need not
    // exist.
    fs::path root = "/models/parakeet";
    EXPECT_TRUE(isInside(root, "/models/parakeet/Encoder.mlmodelc"));
    EXPECT_TRUE(isInside(root, "/models/parakeet/a/b/c"));
    EXPECT_TRUE(isInside("/models/parakeet/", "/models/parakeet/x"));
    EXPECT_FALSE(isInside(root, "/models/parakeet"));
    // A trailing slash still names the root itself, which is not below it.
    EXPECT_FALSE(isInside(root, "/models/parakeet/"));
    EXPECT_FALSE(isInside(root, "/models/parakeet-v2/x"));  // a sibling sharing the prefix
    // Starts with the root's text but resolves to /models/other.
    EXPECT_FALSE(isInside(root, "/models/parakeet/../other"));
    EXPECT_FALSE(isInside(root, "/models"));
    // This root already ends in a slash, so comparing against the root plus another slash would
    // fail here.
    EXPECT_TRUE(isInside("/", "/x"));
}

TEST(PathConfinement, ConfinedPathJoinsOnlySafePaths) {
    testsupport::TempDirectory dir;
    // Neither "sub" nor the file exists; a path may be confined before anything is written there.
    auto joined = confinedPath(dir.path(), "sub/file.bin");
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, dir.path() / "sub/file.bin");
    EXPECT_EQ(requireConfinedPath(dir.path(), "x.json"), dir.path() / "x.json");
    EXPECT_FALSE(confinedPath(dir.path(), "../escape"));
    EXPECT_FALSE(confinedPath(dir.path(), "/etc/passwd"));
    EXPECT_FALSE(confinedPath(dir.path(), ""));
    EXPECT_THROW(requireConfinedPath(dir.path(), "a/../../b"), UnsafePathError);
}

TEST(PathConfinement, SymbolicLinkOutOfTheFolderIsNotInside) {
    testsupport::TempDirectory root;
    testsupport::TempDirectory outside;
    fs::create_directory_symlink(outside.path(), root.path() / "link");
    // The text "link/file" breaks no rule, so only following the link shows that it leads to the
    // other folder.
    EXPECT_FALSE(isInside(root.path(), root.path() / "link" / "file"));
    EXPECT_FALSE(confinedPath(root.path(), "link/file"));
    try {
        requireConfinedPath(root.path(), "link/file");
        FAIL() << "no error";
    } catch (const UnsafePathError& e) {
        // A reason of its own, as none of the text rules applies.
        EXPECT_EQ(e.violation(), PathViolation::escapesFolder);
    }
    // A link that stays inside is fine.
    fs::create_directory(root.path() / "real");
    fs::create_directory_symlink(root.path() / "real", root.path() / "inner");
    // "inner" leads to "real" under the same root, so links are judged by where they end and not
    // refused as such.
    EXPECT_TRUE(confinedPath(root.path(), "inner/file"));
}
