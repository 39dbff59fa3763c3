// Files written into folders others may write to: a planted link is replaced,
// never written through, and counts as no file; a failed write leaves nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/system/SafeFile.hpp"
#include "tests/support/TempDirectory.hpp"

namespace fs = std::filesystem;
using platform::system::isPlainFile;
using platform::system::readPlainFile;
using platform::system::writeFileAtomically;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

struct Entry {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
};

// What may stand at a name before it is written; "outside" is another folder.
const Entry entries[] = {
    {"nothing", [](const fs::path&, const fs::path&) {}},
    {"a plain file", [](const fs::path& at, const fs::path&) { writeFile(at, "old"); }},
    {"a dangling link", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "made", at); }},
    {"a link to a file", [](const fs::path& at, const fs::path& o) {
         writeFile(o / "victim", "keep");
         fs::create_symlink(o / "victim", at);
     }},
    {"a link to itself", [](const fs::path& at, const fs::path&) { fs::create_symlink(at.filename(), at); }},
};

// Runs `check` once for every entry, planted at a name in a fresh folder.
void forEachEntry(const std::function<void(const Entry&, const fs::path& at, const fs::path& outside)>& check) {
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        testsupport::TempDirectory dir, outside;
        const fs::path at = dir / "marker";
        e.plant(at, outside.path());
        check(e, at, outside.path());
    }
}

}  // namespace

TEST(SafeFile, AWriteReplacesWhateverIsAtTheNameAndNeverFollowsIt) {
    forEachEntry([](const Entry&, const fs::path& at, const fs::path& outside) {
        writeFileAtomically(at, "new\n");
        EXPECT_TRUE(isPlainFile(at));
        EXPECT_EQ(readFile(at), "new\n");
        EXPECT_EQ((fs::status(at).permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        EXPECT_FALSE(fs::exists(outside / "made"));
        if (fs::exists(outside / "victim")) {
            EXPECT_EQ(readFile(outside / "victim"), "keep");
        }
        // Only the file itself is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(at.parent_path()), fs::directory_iterator()), 1);
    });
}

TEST(SafeFile, AFailedWriteThrowsAndLeavesNothing) {
    testsupport::TempDirectory dir;
    EXPECT_THROW(writeFileAtomically(dir / "missing/marker", "x"), fs::filesystem_error);
    fs::create_directory(dir / "folder");
    EXPECT_THROW(writeFileAtomically(dir / "folder", "x"), fs::filesystem_error);  // a folder is not replaced
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SafeFile, OnlyAPlainFileOfItsOwnIsReadOrCounted) {
    forEachEntry([](const Entry& e, const fs::path& at, const fs::path&) {
        const bool plain = std::string(e.name) == "a plain file";
        EXPECT_EQ(isPlainFile(at), plain);
        EXPECT_EQ(readPlainFile(at, 64), plain ? std::optional<std::string>("old") : std::nullopt);
    });
    testsupport::TempDirectory dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    writeFile(dir / "long", std::string(65, 'x'));
    for (const char* name : {"pipe", "folder", "long"}) {
        EXPECT_FALSE(readPlainFile(dir / name, 64).has_value()) << name;
        EXPECT_EQ(isPlainFile(dir / name), std::string(name) == "long") << name;
    }
    EXPECT_EQ(readPlainFile(dir / "long", 65), std::string(65, 'x'));
}
