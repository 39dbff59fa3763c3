/*
 * Checks how a local model folder is kept, wiped, judged complete and purged, using real files in
 * temporary folders and no network. Most of the rules turn on two things: the revision marker,
 * which decides whether existing files may stay, and links, which must not lead a removal or a
 * measurement out of the folder. Results are read back from the disk, from the captured logs or
 * from the exception's fields. Tests share no folder, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/system/PathConfinement.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"

using namespace zuruduve;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDirectory;
using testsupport::writeFile;

namespace {

// A 40-digit revision, the counterpart of "main" in these tests: a folder held at it needs a
// marker, a folder at "main" has none.
constexpr const char* pinned = "df2625ac79a7ac6b65ad868fee6d80f320da4232";

// The smallest layout these tests accept as a whole compiled model. The weights folder is made
// first together with its parents.
void makeCompiledModel(const fs::path& p) {
    fs::create_directories(p / "weights");
    writeFile(p / "coremldata.bin", "x");
    writeFile(p / "model.mil", "program");
    writeFile(p / "weights" / "weight.bin", "w");
}

// Looks at one level only and sorts, because directory iteration has no fixed order.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A folder without a marker counts as being at "main" already, so asking for "main" leaves its
// files alone.
TEST(ModelCache, MainWithoutMarkerKeepsFilesAndWritesNoMarker) {
    TempDirectory tmp;
    const auto folder = tmp / "repo";
    writeFile(folder / "vocab.json", "{}");
    ModelCache::prepareForDownload(folder, "main");
    EXPECT_EQ(readFile(folder / "vocab.json"), "{}");
    EXPECT_FALSE(fs::exists(folder / ModelCache::revisionMarkerName));
}

// Files of unknown origin cannot be trusted to belong to a pinned revision, so a missing marker
// has the same effect as a wrong one: everything goes, nested folders included, and the new marker
// is written with a closing line feed.
TEST(ModelCache, PinnedWithoutMarkerWipesAndWritesMarker) {
    TempDirectory tmp;
    const auto folder = tmp / "repo";
    writeFile(folder / "old.bin", "old");
    writeFile(folder / "sub" / "deep.bin", "old");
    ModelCache::prepareForDownload(folder, pinned);
    EXPECT_FALSE(fs::exists(folder / "old.bin"));
    EXPECT_FALSE(fs::exists(folder / "sub"));
    EXPECT_EQ(readFile(folder / ModelCache::revisionMarkerName), std::string(pinned) + "\n");
    EXPECT_TRUE(ModelCache::revisionMatches(folder, pinned));
}

// Blanks and line ends around the revision are ignored in the comparison. The marker must keep its
// exact bytes, which shows that a match does not rewrite it.
TEST(ModelCache, MatchingMarkerWithBlanksAndLineFeedsKeepsTheFolder) {
    for (std::string marker : {std::string(pinned) + "\n", "  " + std::string(pinned) + " \r\n\n", std::string(pinned)}) {
        TempDirectory tmp;
        const auto folder = tmp / "repo";
        writeFile(folder / ModelCache::revisionMarkerName, marker);
        writeFile(folder / "keep.bin", "k");
        ModelCache::prepareForDownload(folder, pinned);
        EXPECT_TRUE(fs::exists(folder / "keep.bin")) << marker;
        EXPECT_EQ(readFile(folder / ModelCache::revisionMarkerName), marker);  // left as it was
    }
}

TEST(ModelCache, InvalidUtf8MarkerWipes) {
    TempDirectory tmp;
    const auto folder = tmp / "repo";
    // The length is given explicitly: four letters and two bytes that cannot occur in UTF-8. The
    // text begins with "main", so a reader that dropped the bad bytes would wrongly find a match.
    writeFile(folder / ModelCache::revisionMarkerName, std::string("main\xff\xfe", 6));
    writeFile(folder / "x.bin", "x");
    // A marker that is present but unreadable is a mismatch even for "main", unlike a marker that
    // is absent.
    EXPECT_FALSE(ModelCache::revisionMatches(folder, "main"));
    ModelCache::prepareForDownload(folder, "main");
    EXPECT_FALSE(fs::exists(folder / "x.bin"));
    EXPECT_FALSE(fs::exists(folder / ModelCache::revisionMarkerName));  // "main" never gets a marker
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(ModelCache, AMarkerThatIsNoPlainFileOfItsOwnIsNoMarker) {
    // Not followed, never read whole and never waited on: a link to the right
    // revision does not match it, and a pipe or a folder at the name counts as
    // no marker (which "main" matches).
    struct Case {
        const char* name;
        // Builds the obstacle at `marker`; `outside` is a second temporary folder where a link can
        // have its target.
        void (*make)(const fs::path& marker, const fs::path& outside);
    } cases[] = {
        {"link to a marker of the revision",
         [](const fs::path& m, const fs::path& o) {
             writeFile(o / "marker", std::string(pinned) + "\n");
             fs::create_symlink(o / "marker", m);
         }},
        {"link to a pipe",
         [](const fs::path& m, const fs::path& o) {
             // A fatal assertion needs a function returning void, and on failure it leaves this
             // lambda, not the test.
             ASSERT_EQ(::mkfifo((o / "pipe").c_str(), 0600), 0);
             fs::create_symlink(o / "pipe", m);
         }},
        {"pipe", [](const fs::path& m, const fs::path&) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }},
        {"link to itself", [](const fs::path& m, const fs::path&) { fs::create_symlink(m.filename(), m); }},
        {"folder", [](const fs::path& m, const fs::path&) { fs::create_directory(m); }},
        {"marker longer than any revision",
         [](const fs::path& m, const fs::path&) { writeFile(m, std::string(pinned) + std::string(1 << 17, ' ')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory tmp, outside;
        const auto folder = tmp / "repo";
        // The folder has to exist before the obstacle can be placed in it.
        fs::create_directories(folder);
        c.make(folder / ModelCache::revisionMarkerName, outside.path());
        // The pair of checks tells "no marker" from "wrong marker": a wrong one would fail for
        // "main" too. The overlong marker has 40 + 131072 bytes and would equal the revision after
        // trimming, yet it must count as none.
        EXPECT_FALSE(ModelCache::revisionMatches(folder, pinned));
        EXPECT_TRUE(ModelCache::revisionMatches(folder, "main"));
        writeFile(folder / "x.bin", "x");
        ModelCache::prepareForDownload(folder, pinned);
        EXPECT_FALSE(fs::exists(folder / "x.bin"));
        // The status is taken without following links, so a link left at the name would fail here
        // even if its target were a plain file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / ModelCache::revisionMarkerName)));
        EXPECT_TRUE(ModelCache::revisionMatches(folder, pinned));
        // True just for the case that links to a real marker; the other cases put no file of that
        // name outside.
        if (fs::exists(outside / "marker")) {
            EXPECT_EQ(readFile(outside / "marker"), std::string(pinned) + "\n");  // a link's target is untouched
        }
    }
}

// The first call for "main" finds the pinned marker, wipes the folder and drops the marker. The
// second finds no marker, which counts as "main", so b.bin stays. Without the removal of the
// marker, each later call would wipe again.
TEST(ModelCache, PinnedToMainWipesOnceAndLeavesNoMarker) {
    TempDirectory tmp;
    const auto folder = tmp / "repo";
    ModelCache::prepareForDownload(folder, pinned);
    writeFile(folder / "a.bin", "a");
    ModelCache::prepareForDownload(folder, "main");
    EXPECT_FALSE(fs::exists(folder / "a.bin"));
    EXPECT_FALSE(fs::exists(folder / ModelCache::revisionMarkerName));
    writeFile(folder / "b.bin", "b");
    ModelCache::prepareForDownload(folder, "main");
    EXPECT_TRUE(fs::exists(folder / "b.bin"));
}

TEST(ModelCache, WipeDoesNotFollowALinkOutOfTheFolder) {
    TempDirectory tmp;
    const auto outside = tmp / "outside";
    writeFile(outside / "precious.txt", "keep me");
    const auto folder = tmp / "models" / "repo";
    fs::create_directories(folder);
    // The link sits in a folder about to be wiped, and its target holds a file. Removing entries
    // through the link would delete precious.txt.
    fs::create_directory_symlink(outside, folder / "link");
    ModelCache::prepareForDownload(folder, pinned);
    // Asks about the link itself; a plain existence check would follow it and could not tell a
    // removed link from a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
    EXPECT_EQ(readFile(outside / "precious.txt"), "keep me");
}

TEST(ModelCache, MissingModelsTestsBareExistence) {
    TempDirectory tmp;
    const auto folder = tmp.path();
    fs::create_directories(folder / "Encoder.mlmodelc");  // empty, still exists
    writeFile(folder / "vocab.json", "{}");
    // Existence is the whole test here, so the empty Encoder.mlmodelc passes, although a layout
    // check would refuse it. Missing names come back as they were given.
    auto missing = ModelCache::missingModels(folder, {"vocab.json", "Encoder.mlmodelc", "Decoder.mlmodelc", "a.txt"});
    EXPECT_EQ(missing, (std::vector<std::string>{"Decoder.mlmodelc", "a.txt"}));
}

TEST(ModelCache, IncompleteFilesJudgesCompiledModels) {
    TempDirectory tmp;
    testsupport::LogCapture log;
    const auto folder = tmp.path();
    makeCompiledModel(folder / "Whole.mlmodelc");
    makeCompiledModel(folder / "Partial.mlmodelc");
    // The model has its three regular files, yet a leftover partial file two levels down still
    // makes it incomplete. The search therefore has to go through the whole tree.
    writeFile(folder / "Partial.mlmodelc" / "weights" / "deeper" / "weight.bin.partial", "half");
    fs::create_directories(folder / "NoData.mlmodelc" / "weights");
    // A compiled model is a folder, so a plain file under such a name is incomplete, while
    // vocab.json needs nothing but to exist.
    writeFile(folder / "Flat.mlmodelc", "a file, not a folder");
    writeFile(folder / "vocab.json", "{}");
    auto incomplete = ModelCache::incompleteFiles(
        folder, {"Whole.mlmodelc", "Partial.mlmodelc", "NoData.mlmodelc", "Flat.mlmodelc", "Gone.mlmodelc",
                 "vocab.json", "merges.txt"});
    // The result is in byte order, capitals before small letters, and not in the order of the
    // request: Partial was asked for before Flat, and merges.txt comes last.
    EXPECT_EQ(incomplete, (std::vector<std::string>{"Flat.mlmodelc", "Gone.mlmodelc", "NoData.mlmodelc",
                                                    "Partial.mlmodelc", "merges.txt"}));
    // The entries are walked by hand because the level has to be checked along with the text.
    bool named = false;
    for (const auto& e : log.entries())
        if (e.level == AppLogger::Level::error && e.message == "Missing coremldata.bin in NoData.mlmodelc") named = true;
    EXPECT_TRUE(named);
}

TEST(ModelCache, ValidateCompiledModelLayoutErrors) {
    TempDirectory tmp;
    const auto folder = tmp.path();
    writeFile(folder / "Flat.mlmodelc", "x");
    fs::create_directories(folder / "Empty.mlmodelc");
    makeCompiledModel(folder / "Good.mlmodelc");
    // One row for each way a layout can fail. In the last row the reported path is the missing
    // coremldata.bin, not the model folder, so the error points at the exact file.
    struct Case {
        const char* name;
        ModelCache::FileError::Kind kind;
        std::string text;
        fs::path path;
    } cases[] = {
        {"Gone.mlmodelc", ModelCache::FileError::Kind::fileNoSuchFile, "Model file not found: Gone.mlmodelc",
         folder / "Gone.mlmodelc"},
        {"Flat.mlmodelc", ModelCache::FileError::Kind::fileReadCorruptFile,
         "Model path is not a directory: Flat.mlmodelc", folder / "Flat.mlmodelc"},
        {"Empty.mlmodelc", ModelCache::FileError::Kind::fileReadCorruptFile,
         "Missing coremldata.bin in model: Empty.mlmodelc", folder / "Empty.mlmodelc" / "coremldata.bin"},
    };
    for (const auto& c : cases) {
        try {
            ModelCache::validateCompiledModelLayout(folder / c.name, c.name);
            // Reached when nothing was thrown. It records a failure and lets the remaining cases
            // run; an exception of another type leaves the loop and fails the test.
            ADD_FAILURE() << c.name;
        } catch (const ModelCache::FileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            // Compares contents, not pointers, because one side is a std::string.
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.path(), c.path);
        }
    }
    EXPECT_NO_THROW(ModelCache::validateCompiledModelLayout(folder / "Good.mlmodelc", "Good.mlmodelc"));
}

TEST(ModelCache, VerifyModelsPresentNamesTheFirstMissing) {
    TempDirectory tmp;
    writeFile(tmp / "b.json", "{}");
    try {
        // d.json is missing as well and is named earlier in the list, but c.mlmodelc comes first
        // in sorted order and is the one reported.
        ModelCache::verifyModelsPresent(tmp.path(), {"b.json", "d.json", "c.mlmodelc"});
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), "c.mlmodelc");
        EXPECT_STREQ(e.what(), "Model file not found: c.mlmodelc");
    }
    EXPECT_NO_THROW(ModelCache::verifyModelsPresent(tmp.path(), {"b.json"}));
}

TEST(ModelCache, CreateDirectoryRobustlyReplacesABlockingFileInsideTheRoot) {
    TempDirectory tmp;
    testsupport::LogCapture log;
    const auto root = tmp / "models";
    writeFile(root / "repo" / "sub", "I am in the way");
    // The blocking file is two levels above the target. It is replaced by a folder and the rest of
    // the path is built below it.
    ModelCache::createDirectoryRobustly(root / "repo" / "sub" / "deeper" / "x", root);
    EXPECT_TRUE(fs::is_directory(root / "repo" / "sub" / "deeper" / "x"));
    EXPECT_TRUE(log.contains("Removing file blocking directory creation: " + (root / "repo" / "sub").string()));
}

TEST(ModelCache, CreateDirectoryRobustlyNeverRemovesAtOrAboveTheRoot) {
    TempDirectory tmp;
    writeFile(tmp / "models", "a file where the root should be");
    // Here the root itself is a file. It must survive, since removal is allowed just for entries
    // strictly below the root.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(tmp / "models" / "repo", tmp / "models"), fs::filesystem_error);
    EXPECT_EQ(readFile(tmp / "models"), "a file where the root should be");

    // A target outside the root is created, but nothing in its way is removed.
    writeFile(tmp / "elsewhere", "keep");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(tmp / "elsewhere" / "x", tmp / "root2"), fs::filesystem_error);
    EXPECT_EQ(readFile(tmp / "elsewhere"), "keep");
    // Spelled out, this path starts with the root, but the ".." leads out of it to the file
    // "elsewhere". A plain comparison of prefixes would take it for an inner path and delete the
    // file.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(tmp / "root2" / ".." / "elsewhere" / "y", tmp / "root2"),
                 fs::filesystem_error);
    EXPECT_EQ(readFile(tmp / "elsewhere"), "keep");
}

TEST(ModelCache, CreateDirectoryRobustlyDoesNotRemoveThroughALinkOutOfTheRoot) {
    TempDirectory tmp;
    const auto root = tmp / "models";
    writeFile(tmp / "outside" / "victim", "keep");
    fs::create_directories(root);
    fs::create_directory_symlink(tmp / "outside", root / "link");
    // By its spelling victim lies inside the root; through the link it is outside. The call must
    // refuse with its own error type before it removes anything.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(root / "link" / "victim" / "x", root),
                 platform::system::UnsafePathError);
    EXPECT_EQ(readFile(tmp / "outside" / "victim"), "keep");

    // A link inside the root that points at a file is itself replaced; its target stays.
    writeFile(tmp / "outside" / "target.txt", "keep too");
    // Unlike the folder link above, a link to a file blocks the creation of a folder at its name.
    // Removing the link is enough and does not touch the file it points at.
    fs::create_symlink(tmp / "outside" / "target.txt", root / "filelink");
    ModelCache::createDirectoryRobustly(root / "filelink" / "x", root);
    EXPECT_TRUE(fs::is_directory(root / "filelink" / "x"));
    EXPECT_EQ(readFile(tmp / "outside" / "target.txt"), "keep too");
}

TEST(ModelCache, PurgeRemovesTheFolderAndLogs) {
    TempDirectory tmp;
    testsupport::LogCapture log;
    const auto folder = tmp / "repo";
    makeCompiledModel(folder / "A.mlmodelc");
    // No lock is held by the caller here, so the folder goes completely, with nothing left behind
    // for a lock.
    ModelCache::purgeCorruptedCache(folder);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(log.contains("Successfully deleted corrupted cache at " + folder.string()));
}

TEST(ModelCache, PurgeOfAMissingFolderSaysNothing) {
    TempDirectory tmp;
    testsupport::LogCapture log;
    // The lock file has its place inside the repository folder, so a purge must find out that the
    // folder is missing before it takes the lock, or it would create the folder it was asked to
    // remove.
    EXPECT_NO_THROW(ModelCache::purgeCorruptedCache(tmp / "never"));
    EXPECT_TRUE(log.entries().empty());
    EXPECT_FALSE(fs::exists(tmp / "never"));
}

TEST(ModelCache, PurgeFailureIsLoggedNotThrown) {
    // A folder in the lock file's place cannot be opened as the lock, by
    // root neither, so the purge cannot start.
    TempDirectory tmp;
    testsupport::LogCapture log;
    const auto folder = tmp / "repo";
    // Writing a file below the lock's name makes a folder of that name.
    writeFile(folder / RepositoryLock::fileName / "file.bin", "x");
    writeFile(folder / "model.bin", "x");
    EXPECT_NO_THROW(ModelCache::purgeCorruptedCache(folder));
    // Only the fixed start of the message is compared, as the rest may carry the system's own
    // error text.
    EXPECT_TRUE(log.contains("Failed to delete cache: "));
    EXPECT_TRUE(log.contains("Will attempt to overwrite during re-download"));
    EXPECT_FALSE(log.contains("Successfully deleted corrupted cache"));
    EXPECT_TRUE(fs::exists(folder / "model.bin"));
}

TEST(ModelCache, PurgeInsideAHeldLockKeepsTheLockFile) {
    TempDirectory tmp;
    const auto folder = tmp / "repo";
    writeFile(folder / "a.bin", "a");
    {
        RepositoryLock lock(folder);
        // The purge runs while this thread already holds the lock, so it must neither block on it
        // nor delete its file. If the file went, another process could create a new one and lock
        // that while this lock is still held.
        ModelCache::purgeCorruptedCache(folder);
        EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{RepositoryLock::fileName}));
    }
}

TEST(ModelCache, PurgeOfALinkRemovesOnlyTheLink) {
    TempDirectory tmp;
    writeFile(tmp / "real" / "model.bin", "keep");
    fs::create_directory_symlink(tmp / "real", tmp / "repo");
    // The repository path is itself a link. Purging it takes away the link and leaves the real
    // folder with its model.
    ModelCache::purgeCorruptedCache(tmp / "repo");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "repo")));
    EXPECT_EQ(readFile(tmp / "real" / "model.bin"), "keep");
}

TEST(ModelCache, UndersizedFiles) {
    TempDirectory tmp;
    const auto folder = tmp.path();
    // The local files lie without the "160ms/" prefix that the remote list below carries; the
    // third argument names the prefix to strip.
    writeFile(folder / "Model.mlmodelc" / "weights" / "weight.bin", std::string(40, 'w'));
    writeFile(folder / "big.bin", std::string(200, 'b'));
    writeFile(folder / "exact.json", std::string(10, 'e'));
    std::vector<RemoteFile> remote = {
        {"160ms/Model.mlmodelc/weights/weight.bin", 100, {}},
        {"160ms/big.bin", 100, {}},          // larger locally: fine
        {"160ms/exact.json", 10, {}},
        {"vocab.json", 7, {}},               // outside the subfolder, missing
        {"160ms/unsized.bin", -1, {}},       // no published size
        {"160ms/zero.bin", 0, {}},
    };
    // The weight file has 40 of 100 bytes and is reported under its local path. vocab.json has no
    // prefix to strip and is missing, so it counts as 0 of 7. A size of -1 gives nothing to
    // compare, and no file can be shorter than 0, so unsized.bin and zero.bin pass although
    // neither exists.
    auto under = ModelCache::undersizedFiles(remote, folder, std::string("160ms"));
    EXPECT_EQ(under, (std::vector<std::string>{"Model.mlmodelc/weights/weight.bin (40/100 bytes)",
                                               "vocab.json (0/7 bytes)"}));
    // Without a subfolder the path is taken as it stands. There is no 160ms folder locally, so
    // big.bin with its 200 bytes is not found and counts as 0.
    auto whole = ModelCache::undersizedFiles({{"160ms/big.bin", 500, {}}}, folder, std::nullopt);
    EXPECT_EQ(whole, (std::vector<std::string>{"160ms/big.bin (0/500 bytes)"}));
}

TEST(ModelCache, UndersizedFilesDoNotMeasureOutsideTheFolder) {
    TempDirectory tmp;
    writeFile(tmp / "secret.bin", std::string(1000, 's'));
    fs::create_directories(tmp / "repo");
    // The file exists with 1000 bytes, so measuring it would give 1000/2000. The expected 0 shows
    // that a path leading out of the folder is treated as missing.
    auto under = ModelCache::undersizedFiles({{"../secret.bin", 2000, {}}}, tmp / "repo", std::nullopt);
    EXPECT_EQ(under, (std::vector<std::string>{"../secret.bin (0/2000 bytes)"}));
}
