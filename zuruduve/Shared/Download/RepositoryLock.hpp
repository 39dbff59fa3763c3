#pragma once
// An advisory lock (flock) on the file ".zuruduve-lock" inside a repository
// folder, so that two processes working on one folder take turns: one cannot
// wipe or purge what the other is downloading or loading.
//
// The lock is re-entrant on the thread that holds it (a load that downloads
// and purges locks the same folder several times), and other threads of the
// process wait as other processes do. Waiting checks for cancellation. Wipes
// and purges keep the lock file, so a holder's lock stays valid; a waiter
// whose lock file was removed meanwhile opens the new one and tries again.
#include <filesystem>
#include <string>

namespace zuruduve {

class RepositoryLock {
public:
    static constexpr const char* fileName = ".zuruduve-lock";

    // Creates the folder (with its parents) when missing, then blocks until
    // the lock is held. Throws std::filesystem::filesystem_error when the
    // folder or the lock file cannot be made, CancellationError when the
    // current task is cancelled while waiting.
    explicit RepositoryLock(const std::filesystem::path& folder);
    ~RepositoryLock();
    RepositoryLock(const RepositoryLock&) = delete;
    RepositoryLock& operator=(const RepositoryLock&) = delete;

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // True when the calling thread holds the lock of `folder`.
    static bool isHeldByCurrentThread(const std::filesystem::path& folder);
    // True when the calling thread holds the lock of some folder.
    static bool anyHeldByCurrentThread();

private:
    std::filesystem::path folder_;
    std::string key_;
};

}  // namespace zuruduve
