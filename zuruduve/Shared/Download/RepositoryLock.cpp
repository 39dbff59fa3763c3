/*
 * Gives one thread at a time exclusive use of a folder, across threads and processes. A registry
 * keyed by normalised path settles ownership within the process, and an flock on a file in the
 * folder settles it between processes. The constructor claims the registry entry first and then
 * takes the file lock; the destructor undoes both at the outermost level. Both waits poll, so that
 * cancellation is noticed.
 */
#include "zuruduve/Shared/Download/RepositoryLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/system/CancellationToken.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger l("DownloadUtils");
    return l;
}

constexpr auto pollInterval = std::chrono::milliseconds(20);

// One entry per locked folder. The depth counts nested locks by the owner, and the descriptor
// stays -1 from the claim until the file lock is obtained.
struct Holder {
    std::thread::id owner;
    int depth = 0;
    int fd = -1;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Holder> held;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Makes different spellings of one folder share a key, resolving symbolic links where possible and
// falling back to a purely textual form on error. "/m/a/" and "/m/x/../a" both become "/m/a" when
// no links are involved.
std::string keyFor(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) p = fs::absolute(folder, ec).lexically_normal();
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

[[noreturn]] void throwSystem(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Opens and flocks the lock file; retries when the file was replaced while
// waiting, so that the lock held is always on the file now at the path.
int acquireFileLock(const fs::path& folder) {
    const fs::path lockPath = folder / RepositoryLock::fileName;
    bool announced = false;
    for (;;) {
        // Repeated on each attempt, because the folder may have been removed along with the lock
        // file during the wait.
        fs::create_directories(folder);
        // O_CLOEXEC keeps the descriptor, and with it the lock, from passing to a program started
        // by exec. O_NOFOLLOW makes the open fail if the lock file's name is a symbolic link.
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throwSystem("Cannot open repository lock file", lockPath, errno);
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            // Saved at once, since the close and logging calls below may overwrite errno.
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EWOULDBLOCK) {
                ::close(fd);
                throwSystem("Cannot lock repository folder", lockPath, err);
            }
            if (!announced) {
                logger().info("Waiting for another process to finish with " + folder.string());
                announced = true;
            }
            try {
                platform::system::checkCancellation();
            } catch (...) {
                ::close(fd);
                throw;
            }
            std::this_thread::sleep_for(pollInterval);
        }
        struct stat held {}, current {};
        // An flock belongs to the opened file, not to its name. If the name now leads to another
        // inode, a different process could lock that one at the same time, so the loop starts
        // over.
        if (::fstat(fd, &held) == 0 && ::lstat(lockPath.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
            held.st_ino == current.st_ino)
            return fd;
        ::close(fd);  // removed or replaced while we waited
    }
}

}  // namespace

RepositoryLock::RepositoryLock(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    // Computed after the folder exists, so that links in the whole path can be resolved. The
    // destructor reuses the stored key and does not depend on the path still resolving.
    key_ = keyFor(folder_);
    Registry& r = registry();
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(r.mutex);
    for (;;) {
        auto it = r.held.find(key_);
        if (it == r.held.end()) break;
        if (it->second.owner == self) {
            // Nested locking by the owner only raises the count. Taking the flock again through a
            // new descriptor would conflict with the one already held.
            ++it->second.depth;
            return;
        }
        // The timeout is needed because cancellation does not signal this condition variable. The
        // mutex is released before the check, which may throw.
        r.changed.wait_for(lock, pollInterval);
        lock.unlock();
        platform::system::checkCancellation();
        lock.lock();
    }
    // Claimed for this thread before the file lock is taken, so the other
    // threads of the process wait here rather than on the file.
    r.held[key_] = Holder{self, 1, -1};
    lock.unlock();
    int fd = -1;
    try {
        fd = acquireFileLock(folder_);
    } catch (...) {
        // Withdraws the claim; otherwise other threads would wait for a folder nobody holds.
        lock.lock();
        r.held.erase(key_);
        lock.unlock();
        r.changed.notify_all();
        throw;
    }
    lock.lock();
    r.held[key_].fd = fd;
}

RepositoryLock::~RepositoryLock() {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        auto it = r.held.find(key_);
        if (it == r.held.end()) return;
        // Inner locks leave the file lock in place; with two nested locks, the first destructor
        // lowers the depth from 2 to 1 and returns.
        if (--it->second.depth > 0) return;
        if (it->second.fd >= 0) ::close(it->second.fd);  // releases the flock
        r.held.erase(it);
    }
    r.changed.notify_all();
}

// A claim counts from the moment it is registered, and a folder held by another thread gives
// false.
bool RepositoryLock::isHeldByCurrentThread(const fs::path& folder) {
    Registry& r = registry();
    const std::string key = keyFor(folder);
    std::lock_guard lock(r.mutex);
    auto it = r.held.find(key);
    return it != r.held.end() && it->second.owner == std::this_thread::get_id();
}

bool RepositoryLock::anyHeldByCurrentThread() {
    Registry& r = registry();
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(r.mutex);
    // Scans all entries because the map is keyed by folder, not by thread.
    for (const auto& entry : r.held)
        if (entry.second.owner == self) return true;
    return false;
}

}  // namespace zuruduve
