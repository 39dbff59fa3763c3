/*
 * Checks the lock that guards a model folder on disk, between threads of one process and against
 * other processes. Another process is imitated by a second open of the lock file, which conflicts
 * with the first even inside one process. Tests that need a blocked waiter run it on its own
 * thread and take the logged waiting message as the sign that it is blocked, and only then cancel,
 * release or replace the lock file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"

using namespace zuruduve;
namespace fs = std::filesystem;
using testsupport::TempDirectory;
using testsupport::writeFile;

namespace {

// The lock as another process holds it: its own open file description.
class ForeignLock {
public:
    // LOCK_NB turns a lock that is already taken into a failed expectation instead of a test that
    // hangs.
    explicit ForeignLock(const fs::path& folder) {
        fs::create_directories(folder);
        fd_ = ::open((folder / RepositoryLock::fileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~ForeignLock() { release(); }
    // Closing the descriptor drops the lock, since no other descriptor shares its open file
    // description. Setting it to -1 lets a test release early without the destructor closing a
    // number that has since been reused.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Probes through a fresh descriptor, so it also sees a lock held by this process. Without O_CREAT
// a missing file reads as unlocked and the probe leaves nothing behind; a lock the probe does get
// ends with the close.
bool lockedByAnyone(const fs::path& folder) {
    int fd = ::open((folder / RepositoryLock::fileName).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

// Polls for at least 3000 * 5 ms = 15 s, then checks once more after the last sleep.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace

TEST(RepositoryLock, CreatesTheFolderAndIsReentrantOnOneThread) {
    TempDirectory tmp;
    const auto folder = tmp / "models" / "repo";
    {
        RepositoryLock outer(folder);
        EXPECT_TRUE(fs::exists(folder / RepositoryLock::fileName));
        EXPECT_TRUE(RepositoryLock::isHeldByCurrentThread(folder));
        {
            RepositoryLock inner(folder);
            EXPECT_TRUE(lockedByAnyone(folder));
        }
        EXPECT_TRUE(lockedByAnyone(folder));  // the inner release keeps the outer lock
    }
    EXPECT_FALSE(lockedByAnyone(folder));
    EXPECT_FALSE(RepositoryLock::isHeldByCurrentThread(folder));
}

// The order holds because locals are destroyed in reverse: the guard on m goes first, then held,
// and only then can the other thread enter and append. The started flag proves just that the
// thread runs, so the short sleep gives it time to reach the lock; a lock that did not exclude it
// would then show up as a wrong order.
TEST(RepositoryLock, ThreadsOfOneProcessTakeTurns) {
    TempDirectory tmp;
    const auto folder = tmp / "repo";
    std::mutex m;
    std::vector<std::string> order;
    std::atomic<bool> started{false};
    std::thread other;
    {
        RepositoryLock held(folder);
        other = std::thread([&] {
            started = true;
            RepositoryLock mine(folder);
            std::lock_guard lock(m);
            order.push_back("second");
        });
        ASSERT_TRUE(waitFor([&] { return started.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard lock(m);
        order.push_back("first");
    }
    other.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

// The purge takes the same lock as a download, so it must not delete a file while another holder
// may be writing it. Once the lock is free it removes the whole folder, lock file included.
TEST(RepositoryLock, PurgeWaitsForAnotherProcess) {
    TempDirectory tmp;
    testsupport::LogCapture log;
    const auto folder = tmp / "repo";
    writeFile(folder / "being-downloaded.bin", "data");
    ForeignLock foreign(folder);
    std::thread purger([&] { ModelCache::purgeCorruptedCache(folder); });
    ASSERT_TRUE(waitFor([&] { return log.contains("Waiting for another process to finish with " + folder.string()); }));
    EXPECT_TRUE(fs::exists(folder / "being-downloaded.bin"));  // nothing removed while the other holds the lock
    foreign.release();
    purger.join();
    EXPECT_FALSE(fs::exists(folder));
}

TEST(RepositoryLock, WaitingEndsWithCancellation) {
    TempDirectory tmp;
    testsupport::LogCapture log;
    const auto folder = tmp / "repo";
    ForeignLock foreign(folder);
    platform::system::CancellationToken token;
    std::atomic<bool> cancelled{false};
    std::thread waiter([&] {
        // The scope is opened on the waiting thread itself, around the lock constructor that has
        // to notice the token.
        platform::system::CancellationScope scope(token);
        try {
            RepositoryLock lock(folder);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    ASSERT_TRUE(waitFor([&] { return log.contains("Waiting for another process"); }));
    token.cancel();
    waiter.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(RepositoryLock::isHeldByCurrentThread(folder));
}

// Removing the file does not disturb descriptors already open on it, so the waiter could end up
// locking a file that no longer has a name while a newcomer locks a new one at the same path.
// lockedByAnyone opens by path and therefore tells the two apart. The release flag keeps the lock
// held until that check is done.
TEST(RepositoryLock, AWaiterWhoseLockFileWasReplacedLocksTheNewOne) {
    TempDirectory tmp;
    testsupport::LogCapture log;
    const auto folder = tmp / "repo";
    ForeignLock foreign(folder);
    std::atomic<bool> acquired{false};
    std::atomic<bool> release{false};
    std::thread waiter([&] {
        RepositoryLock lock(folder);
        acquired = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_TRUE(waitFor([&] { return log.contains("Waiting for another process"); }));
    fs::remove(folder / RepositoryLock::fileName);  // the other process cleared the cache
    foreign.release();
    ASSERT_TRUE(waitFor([&] { return acquired.load(); }));
    EXPECT_TRUE(lockedByAnyone(folder));  // the file now at the path is the one held
    release = true;
    waiter.join();
    EXPECT_FALSE(lockedByAnyone(folder));
}
