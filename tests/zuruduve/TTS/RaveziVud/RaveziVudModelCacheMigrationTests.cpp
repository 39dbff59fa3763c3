/*
 * Checks the repair that replaces stale model bundles in a cached variant folder. A repair takes
 * the folder's lock, recovers backups left by an interrupted run, moves stale bundles aside,
 * downloads replacements and checks them, then deletes the backups, or puts the old bundles back
 * if a step fails. The tests arrange a folder on disk, often swap the download or the file
 * operations for lambdas to force a given path, and then look at bundles, backups, download counts
 * and log lines. The text at the end of a weight file tells which writer the bundle came from.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "RaveziVudHubFixture.hpp"
#include "platform/system/CancellationToken.hpp"
#include "tests/support/CallbackReentry.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelCacheMigrationCoordinator.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelCompatibility.hpp"

using namespace zuruduve;
using kokorotest::KokoroHubTest;
using kokorotest::writeBundle;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Coordinator = RaveziVudModelCacheMigrationCoordinator;

namespace {

const std::string kNoise = "KokoroNoise_v2.mlmodelc";
const std::string kTail = "KokoroTail_v2.mlmodelc";
const std::string kAlbert = "KokoroAlbert.mlmodelc";
const std::string kMigrationCategory = "RaveziVudModelCacheMigration";

struct MigrationTest : KokoroHubTest {
    fs::path folder() const { return variantFolder("ANE"); }
    fs::path bundle(const std::string& name) const { return folder() / name; }
    fs::path backup(const std::string& name) const { return Coordinator::backupPath(folder(), name); }
    bool current(const std::string& name) const {
        return RaveziVudModelCompatibility::hasFlexibleShapeInformation(bundle(name));
    }
    // Every bundle current except the named stale ones.
    void writeFolder(const std::vector<std::string>& stale) {
        // This writes complete, current bundles. A stale one is removed before it is written
        // again, so that no file of the current version is left in it. Both kinds end their
        // weights with "old", so the content shows later whether a bundle was replaced.
        writeVariantFolder(folder(), "ANE");
        for (const auto& name : stale) {
            fs::remove_all(bundle(name));
            writeBundle(bundle(name), false, "old");
        }
    }
    bool noBackups() const {
        // Matches the suffix anywhere in a listed path, not only at its end, so files inside a
        // backup count as well.
        for (const auto& e : tree(folder()))
            if (e.find(Coordinator::backupSuffix) != std::string::npos) return false;
        return true;
    }
    // A download stand-in that writes replacements (current unless listed)
    // for every missing bundle, and counts its calls.
    Coordinator::Download writingDownload(std::vector<std::string> stillLegacy = {}) {
        // The list is captured by value because the lambda outlives this call, while the fixture
        // is captured as a pointer and must outlive the coordinator's use of it. Bundles that
        // exist are skipped, so a stale bundle is replaced only if the coordinator has moved it
        // aside first.
        return [this, stillLegacy](Repo repo, const fs::path& dir, const DownloadProgressHandler&) {
            ++downloads;
            EXPECT_EQ(repo, Repo::raveziVud);
            // The download gets the models root, not the variant folder that the repair works on.
            EXPECT_EQ(dir, models);
            for (const auto& name : ModelNames::RaveziVud::requiredCoreMLModels())
                if (!fs::exists(bundle(name)))
                    writeBundle(bundle(name),
                                std::find(stillLegacy.begin(), stillLegacy.end(), name) == stillLegacy.end(), "new");
        };
    }
    void repair(Coordinator& c) { c.repairIfNeeded(Repo::raveziVud, models, folder()); }

    // Atomic because some tests run a repair, and with it the download, on a second thread.
    std::atomic<int> downloads{0};
};

// Throws before anything is written, so the state of the folder afterwards is the work of the
// rollback alone.
Coordinator::Download failingDownload() {
    return [](Repo, const fs::path&, const DownloadProgressHandler&) {
        throw DownloadError::networkDisabled("download(kokoro-82m-coreml/ANE)");
    };
}

}  // namespace

TEST_F(MigrationTest, CurrentBundlesAreLeftAloneWithoutALine) {
    writeFolder({});
    const auto before = tree(folder());
    Coordinator c(writingDownload());
    repair(c);
    EXPECT_EQ(downloads, 0);
    auto after = tree(folder());
    // A repair may leave its lock file in the folder, so it is taken out of the listing before the
    // comparison.
    after.erase(std::remove(after.begin(), after.end(), RepositoryLock::fileName), after.end());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(messages(kMigrationCategory).empty());
}

// Stale means present without the metadata. With no folder, the repair must neither create one nor
// download, and a folder that holds no bundles is treated the same way.
TEST_F(MigrationTest, AbsentBundlesAreNotStale) {
    Coordinator c(writingDownload());
    repair(c);  // no folder at all
    EXPECT_FALSE(fs::exists(folder()));
    fs::create_directories(folder());
    writeFile(folder() / "vocab.json", "{}");
    repair(c);
    EXPECT_EQ(downloads, 0);
    EXPECT_TRUE(messages(kMigrationCategory).empty());
}

TEST_F(MigrationTest, StaleNoiseAndTailAreReplacedFromTheHub) {
    // Tail is named first here, yet the log line below lists noise first: the order comes from the
    // coordinator, not from the way the folder was built.
    writeFolder({kTail, kNoise});
    serveVariant("ANE");
    Coordinator::shared().repairIfNeeded(Repo::raveziVud, models, folder());
    EXPECT_TRUE(current(kNoise));
    EXPECT_TRUE(current(kTail));
    EXPECT_EQ(readFile(bundle(kTail) / "weights/weight.bin"), std::string(4096, 'w') + "new");
    EXPECT_EQ(readFile(bundle(kAlbert) / "weights/weight.bin"), std::string(4096, 'w') + "old");  // untouched
    EXPECT_TRUE(noBackups());
    const auto lines = messages(kMigrationCategory);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: KokoroNoise_v2.mlmodelc, "
              "KokoroTail_v2.mlmodelc");
    EXPECT_EQ(lines[1], "Kokoro ANE flexible-shape cache migration completed");
    // Only the two bundles were fetched.
    for (const auto& p : resolvedPaths())
        EXPECT_TRUE(p.find(kNoise) != std::string::npos || p.find(kTail) != std::string::npos) << p;
}

TEST_F(MigrationTest, AMissingProgramCountsAsStale) {
    writeFolder({});
    // Without model.mil there is no metadata to find, so an otherwise current bundle is replaced
    // as a whole.
    fs::remove(bundle(kAlbert) / "model.mil");
    Coordinator c(writingDownload());
    repair(c);
    EXPECT_EQ(downloads, 1);
    EXPECT_TRUE(current(kAlbert));
    EXPECT_TRUE(noBackups());
}

TEST_F(MigrationTest, AFailedDownloadRestoresTheFolder) {
    writeFolder({kTail, kNoise});
    const auto before = tree(folder());
    Coordinator c(failingDownload());
    // The download's own exception reaches the caller, but only after the rollback has put the old
    // bundles back, still stale and with their old weights.
    EXPECT_THROW(repair(c), DownloadError);
    auto after = tree(folder());
    after.erase(std::remove(after.begin(), after.end(), RepositoryLock::fileName), after.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(readFile(bundle(kTail) / "weights/weight.bin"), std::string(4096, 'w') + "old");
    EXPECT_FALSE(current(kTail));

    // The same against the hub, answering with server errors.
    serveVariant("ANE");
    // Only the weights fail, so other files of a replacement may already be on disk by then. They
    // have to go before the old bundle can return under its name.
    hub.addFault("weight.bin", testsupport::FakeHub::Fault::reply(404, "gone"), -1);
    EXPECT_ANY_THROW(Coordinator::shared().repairIfNeeded(Repo::raveziVud, models, folder()));
    EXPECT_FALSE(current(kTail));
    EXPECT_FALSE(current(kNoise));
    EXPECT_EQ(readFile(bundle(kNoise) / "weights/weight.bin"), std::string(4096, 'w') + "old");
    EXPECT_TRUE(noBackups());
}

TEST_F(MigrationTest, ReplacementsStillStaleAreRolledBack) {
    writeFolder({kTail, kNoise});
    // Noise gets a good replacement and tail a stale one. The repair is all or nothing, so the
    // good noise copy is dropped as well.
    Coordinator c(writingDownload({kTail}));
    try {
        repair(c);
        FAIL() << "no error";
    } catch (const RaveziVudError& e) {
        EXPECT_EQ(e.kind(), RaveziVudError::Kind::downloadFailed);
        EXPECT_EQ(e.reason(), "Replacement bundles still lack FlexibleShapeInformation: KokoroTail_v2.mlmodelc");
    }
    // Both old bundles are back, the new copies gone.
    for (const auto& name : {kNoise, kTail}) {
        EXPECT_FALSE(current(name)) << name;
        EXPECT_EQ(readFile(bundle(name) / "weights/weight.bin"), std::string(4096, 'w') + "old");
    }
    EXPECT_TRUE(noBackups());
}

TEST_F(MigrationTest, RollbackRestoresInReverseOrderAndKeepsGoingPastFailures) {
    writeFolder({kAlbert, kNoise, kTail});
    std::vector<std::string> restored;
    Coordinator::FileOperations ops;
    ops.move = [&](const fs::path& from, const fs::path& to) {
        // A suffix in the source name marks a restore. Moves aside have it in the target name and
        // go straight to the rename.
        if (from.filename().string().find(Coordinator::backupSuffix) != std::string::npos) {
            restored.push_back(to.filename().string());
            // Fails in the middle of the three restores, which leaves one after it to show that
            // the rollback goes on.
            if (to.filename() == kNoise) throw fs::filesystem_error("Cannot move", from, to, std::make_error_code(std::errc::io_error));
        }
        fs::rename(from, to);
    };
    Coordinator c(failingDownload(), ops);
    EXPECT_THROW(repair(c), DownloadError);  // the cause, not the rollback's failure
    // The bundles were moved aside as albert, noise, tail, so undoing starts with tail. Noise is
    // in the list because it is recorded before its move throws.
    EXPECT_EQ(restored, (std::vector<std::string>{kTail, kNoise, kAlbert}));
    EXPECT_TRUE(fs::exists(backup(kNoise)));
    EXPECT_TRUE(fs::exists(bundle(kTail)));
    EXPECT_TRUE(fs::exists(bundle(kAlbert)));
    bool logged = false;
    for (const auto& e : logs.entries())
        if (e.category == kMigrationCategory && e.level == AppLogger::Level::error &&
            e.message.rfind("Failed to roll back Kokoro ANE cache migration for KokoroNoise_v2.mlmodelc: ", 0) == 0)
            logged = true;
    EXPECT_TRUE(logged);
    // The next call recovers the left-over backup and tries again.
    Coordinator again(writingDownload());
    repair(again);
    EXPECT_TRUE(current(kNoise));
    EXPECT_TRUE(noBackups());
}

TEST_F(MigrationTest, AFailedMoveAsideRestoresWhatWasMoved) {
    writeFolder({kAlbert, kNoise, kTail});
    Coordinator::FileOperations ops;
    ops.move = [&](const fs::path& from, const fs::path& to) {
        // Tail is the last of the three to be moved aside, so albert and noise are already backups
        // when this throws. Their restores pass, because the source name is then not kTail.
        if (from.filename() == kTail) throw fs::filesystem_error("Cannot move", from, to, std::make_error_code(std::errc::permission_denied));
        fs::rename(from, to);
    };
    Coordinator c(writingDownload(), ops);
    EXPECT_THROW(repair(c), fs::filesystem_error);
    EXPECT_EQ(downloads, 0);
    for (const auto& name : {kAlbert, kNoise, kTail}) EXPECT_TRUE(fs::exists(bundle(name) / "model.mil")) << name;
    EXPECT_TRUE(noBackups());
}

TEST_F(MigrationTest, ABackupThatCannotBeDeletedOnlyWarns) {
    writeFolder({kNoise});
    Coordinator::FileOperations ops;
    // Refuses to delete backups only; other removals work as usual.
    ops.remove = [](const fs::path& p) {
        if (p.filename().string().find(Coordinator::backupSuffix) != std::string::npos)
            throw fs::filesystem_error("Cannot remove", p, std::make_error_code(std::errc::device_or_resource_busy));
        fs::remove_all(p);
    };
    Coordinator c(writingDownload(), ops);
    // The new bundle is in place and checked before the backup is deleted, so a failed deletion is
    // no reason to undo the repair or to throw.
    repair(c);
    EXPECT_TRUE(current(kNoise));
    EXPECT_TRUE(fs::exists(backup(kNoise)));
    const auto lines = messages(kMigrationCategory);
    EXPECT_EQ(lines.back(), "Kokoro ANE flexible-shape cache migration completed");
    EXPECT_TRUE(logs.contains("Could not remove Kokoro ANE migration backup at " + backup(kNoise).string() + ": ",
                              kMigrationCategory));
    // At the next start the backup beside a good bundle is deleted.
    Coordinator next(writingDownload());
    repair(next);
    EXPECT_FALSE(fs::exists(backup(kNoise)));
    // Still 1 from the first repair: the leftover is cleared without another download.
    EXPECT_EQ(downloads, 1);
}

// A repair cut short leaves one of these states per bundle; each is
// finished or undone at the next call.
TEST_F(MigrationTest, ARepairCutShortAtEachStepRecovers) {
    // One interrupted state, built on disk by arrange. The count is 1 if recovery has to bring
    // back a stale bundle, which is then replaced, and 0 if the new copy is complete and only the
    // backup needs deleting.
    struct Case {
        const char* name;
        std::function<void(MigrationTest&)> arrange;
        int downloads;  // the repair that follows the recovery
    };
    // A new copy counts as complete only with its weights/weight.bin as well as its program. If
    // the weights are missing, or exist just as weight.bin.partial, the old bundle is restored
    // even though the new program already has the metadata.
    const Case cases[] = {
        {"killed after moving some bundles aside",
         [](MigrationTest& t) {
             // Noise is missing but has a backup, while tail is still in place and stale.
             // Restoring noise first lets one download replace both.
             t.writeFolder({kNoise, kTail});
             fs::rename(t.bundle(kNoise), t.backup(kNoise));
         },
         1},
        {"killed after moving every stale bundle aside",
         [](MigrationTest& t) {
             t.writeFolder({kNoise, kTail});
             fs::rename(t.bundle(kNoise), t.backup(kNoise));
             fs::rename(t.bundle(kTail), t.backup(kTail));
         },
         1},
        {"killed in the download, after the program but before the weights",
         [](MigrationTest& t) {
             t.writeFolder({kNoise});
             fs::rename(t.bundle(kNoise), t.backup(kNoise));
             writeBundle(t.bundle(kNoise), true, "new");
             fs::remove(t.bundle(kNoise) / "weights/weight.bin");
         },
         1},
        {"killed in the download of a weight file",
         [](MigrationTest& t) {
             t.writeFolder({kNoise});
             fs::rename(t.bundle(kNoise), t.backup(kNoise));
             writeBundle(t.bundle(kNoise), true, "new");
             fs::rename(t.bundle(kNoise) / "weights/weight.bin", t.bundle(kNoise) / "weights/weight.bin.partial");
         },
         1},
        {"killed before the backups were deleted",
         [](MigrationTest& t) {
             t.writeFolder({kNoise});
             fs::rename(t.bundle(kNoise), t.backup(kNoise));
             writeBundle(t.bundle(kNoise), true, "new");
         },
         0},
        {"killed while deleting a backup",
         [](MigrationTest& t) {
             t.writeFolder({kNoise});
             fs::rename(t.bundle(kNoise), t.backup(kNoise));
             writeBundle(t.bundle(kNoise), true, "new");
             // The backup has lost its program, so restoring it would swap a good bundle for a
             // broken one. The complete new copy decides, not the presence of a backup.
             fs::remove(t.backup(kNoise) / "model.mil");
         },
         0},
        {"killed during a rollback, the new copy half deleted",
         [](MigrationTest& t) {
             t.writeFolder({kNoise});
             fs::rename(t.bundle(kNoise), t.backup(kNoise));
             writeBundle(t.bundle(kNoise), true, "new");
             fs::remove_all(t.bundle(kNoise) / "weights");
         },
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The cases share one fixture, so folder, log and counter start afresh for each; otherwise
        // a recovery line from one case could satisfy the check of the next.
        fs::remove_all(models);
        logs.clear();
        downloads = 0;
        k.arrange(*this);
        Coordinator c(writingDownload());
        repair(c);
        EXPECT_EQ(downloads, k.downloads);
        for (const auto& name : ModelNames::RaveziVud::requiredCoreMLModels()) {
            EXPECT_TRUE(current(name)) << name;
            EXPECT_TRUE(fs::exists(bundle(name) / "weights/weight.bin")) << name;
        }
        EXPECT_TRUE(noBackups());
        // The line is expected where noise was put back from its backup. In the other cases the
        // backup was merely deleted.
        if (k.downloads == 1) {
            EXPECT_TRUE(logs.contains("Recovered interrupted Kokoro ANE cache migration for KokoroNoise_v2.mlmodelc",
                                      kMigrationCategory));
        }
    }
}

TEST_F(MigrationTest, ARecoveryThatCannotRestoreEndsTheCall) {
    writeFolder({kNoise});
    fs::rename(bundle(kNoise), backup(kNoise));
    Coordinator::FileOperations ops;
    // With moves failing, recovery cannot put the backup back. The call ends there instead of
    // downloading, and the backup, the last copy of the bundle, stays on disk.
    ops.move = [](const fs::path& from, const fs::path& to) {
        throw fs::filesystem_error("Cannot move", from, to, std::make_error_code(std::errc::io_error));
    };
    Coordinator c(writingDownload(), ops);
    EXPECT_THROW(repair(c), fs::filesystem_error);
    EXPECT_EQ(downloads, 0);
    EXPECT_TRUE(fs::exists(backup(kNoise)));
}

TEST_F(MigrationTest, CancellationRollsBackAndSurfacesAsCancellation) {
    writeFolder({kTail});
    platform::system::CancellationToken token;
    Coordinator c([&](Repo, const fs::path&, const DownloadProgressHandler&) {
        // The token stays cancelled while the rollback runs, so putting the bundle back must not
        // itself stop at a cancellation check.
        token.cancel();
        platform::system::checkCancellation();
    });
    // checkCancellation() takes no token, so it finds this one through the scope, which has to be
    // alive while repair() runs.
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(repair(c), CancellationError);
    EXPECT_FALSE(current(kTail));
    EXPECT_TRUE(fs::exists(bundle(kTail) / "weights/weight.bin"));
    EXPECT_TRUE(noBackups());
}

TEST_F(MigrationTest, OfflineKeepsLegacyBundlesWithAWarning) {
    writeFolder({kTail, kNoise});
    // With no replacement to be had, nothing is moved aside: the stale bundles stay usable and a
    // single line is logged in place of the two of a normal repair.
    HFClient::setOfflineMode(true);
    Coordinator::shared().repairIfNeeded(Repo::raveziVud, models, folder());
    EXPECT_FALSE(current(kTail));
    EXPECT_TRUE(noBackups());
    EXPECT_TRUE(hub.requests().empty());
    const auto lines = messages(kMigrationCategory);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Offline mode: keeping legacy Kokoro ANE bundles without OS 27 flexible-shape metadata until a download "
              "is possible: KokoroNoise_v2.mlmodelc, KokoroTail_v2.mlmodelc");
    // A repair cut short is still undone offline: that needs no network.
    fs::rename(bundle(kTail), backup(kTail));
    Coordinator::shared().repairIfNeeded(Repo::raveziVud, models, folder());
    EXPECT_TRUE(fs::exists(bundle(kTail) / "model.mil"));
    EXPECT_TRUE(noBackups());
}

TEST_F(MigrationTest, AnotherProcessRepairingTheFolderIsWaitedFor) {
    writeFolder({kNoise});
    // Another process holds the folder's lock (a separate open file
    // description locks like a separate process).
    const fs::path lockFile = folder() / RepositoryLock::fileName;
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // These assertions may return early without harm to a thread, because the repairer has not
    // been started yet.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    Coordinator c(writingDownload());
    std::thread repairer([&] { repair(c); });
    bool waiting = false;
    // Polls for at most 6000 times 5 ms, about 30 seconds. The log line is the sign that the
    // repair has reached the lock and is blocked on it.
    for (int i = 0; i < 6000 && !waiting; ++i) {
        waiting = logs.contains("Waiting for another process to finish with " + folder().string());
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
    // terminates the whole process.
    EXPECT_TRUE(waiting);
    // The other process finishes its own repair while this one waits.
    EXPECT_TRUE(noBackups());
    // The bundle is swapped while the lock is still held; closing fd then releases it. The waiting
    // repair has to judge the bundles after it gets the lock, since a list of stale ones made
    // earlier would cause a needless download and lose the "theirs" copy.
    fs::remove_all(bundle(kNoise));
    writeBundle(bundle(kNoise), true, "theirs");
    ::close(fd);
    repairer.join();
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(readFile(bundle(kNoise) / "weights/weight.bin"), std::string(4096, 'w') + "theirs");
}

// A progress handler may repair the same folder itself, or wait for another
// thread that does: the repair in progress keeps the folder's lock on a
// thread of its own while the handler runs without it, so the second repair
// waits its turn, finds the bundles current and both finish.
TEST_F(MigrationTest, AProgressHandlerMayRepairTheSameFolder) {
    serveVariant("ANE");
    // The callbacks are the setup of a stale folder, the repair with the handler attached, the
    // repair without one, and the check of the end state. The setup clears the models folder, so
    // it gives the same start however often it runs.
    testsupport::expectLoadsWithReentrantProgress<Coordinator>(
        "RaveziVudModelCacheMigrationCoordinator::repairIfNeeded with a handler repairing the same folder",
        [this] {
            fs::remove_all(models);
            writeFolder({kTail, kNoise});
            return std::make_unique<Coordinator>();
        },
        [this](Coordinator& c, const DownloadProgressHandler& handler) {
            c.repairIfNeeded(Repo::raveziVud, models, folder(), handler);
        },
        [this](Coordinator& c) { repair(c); },
        [this](Coordinator&) { return current(kNoise) && current(kTail) && noBackups(); });
}

TEST_F(MigrationTest, TwoRepairsOfOneFolderInThisProcessTakeTurns) {
    writeFolder({kNoise, kTail});
    std::atomic<int> secondDownloads{0};
    // Writes nothing and only counts, so a call to it would show that the second repair still
    // found something stale.
    Coordinator second([&](Repo, const fs::path&, const DownloadProgressHandler&) { ++secondDownloads; });
    std::thread other;
    // When this runs, the first repair has moved its bundles aside, so the folder looks just like
    // an interrupted one: backups without bundles. A second repair that did not wait would restore
    // the old bundles in the middle of the first.
    Coordinator first([&](Repo repo, const fs::path& dir, const DownloadProgressHandler& h) {
        // While this repair waits for its download, another one starts on
        // the same folder; it must not take the backups for a repair cut short.
        other = std::thread([&] { repair(second); });
        // Gives the other thread time to reach the lock while the backups exist. The end state is
        // the same if it arrives later, but then the overlap is not exercised.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writingDownload()(repo, dir, h);
    });
    repair(first);
    // The first repair has returned by now, so the second can get its turn, find current bundles
    // and end.
    other.join();
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(secondDownloads, 0);
    EXPECT_TRUE(current(kNoise));
    EXPECT_TRUE(current(kTail));
    EXPECT_TRUE(noBackups());
}
