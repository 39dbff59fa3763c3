/*
 * Starts programs as child processes, feeds them input and collects their output, exit status and
 * peak memory. A program's command line is worked out first, with emulator words in front when its
 * ELF header matches the architecture of this build. runProcess then forks, executes that command
 * and serves the three pipes from one poll loop until both outputs close or the deadline passes.
 * The emulator's own memory is measured through the same runProcess and cached per program.
 */
#include "tests/support/Subprocess.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::filesystem::path programPath(const std::string& name) {
    // The environment variable wins over the directory compiled in.
    const char* dir = std::getenv("ZURUDUVE_BINARY_DIR");
    std::filesystem::path base = dir ? dir : ZURUDUVE_BINARY_DIR;
    return base / "programs" / name;
}

namespace {

// Whether `program` is an ELF file of the architecture this test program
// was built for: only such files need the emulator (a system tool such as
// sox is the host's own and runs as it is).
bool ofOwnArchitecture(const std::filesystem::path& program) {
#if defined(__aarch64__)
    constexpr std::uint16_t own = EM_AARCH64;
#elif defined(__x86_64__)
    constexpr std::uint16_t own = EM_X86_64;
#else
    return true;
#endif
#if defined(__aarch64__) || defined(__x86_64__)
    Elf64_Ehdr h{};
    const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // let the start itself report it
    const ssize_t got = read(fd, &h, sizeof h);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return true;
    // In an aarch64 build an x86-64 host tool compares unequal here, so it is started without the
    // emulator.
    return h.e_machine == own;
#endif
}

}  // namespace

std::vector<std::string> builtProgramCommand(const std::filesystem::path& program) {
    std::vector<std::string> words;
    const char* emulator = std::getenv("ZURUDUVE_TEST_EMULATOR");
    if (ofOwnArchitecture(program)) {
        std::istringstream in(emulator ? emulator : ZURUDUVE_TEST_EMULATOR);
        for (std::string w; in >> w;) words.push_back(w);
    }
    words.push_back(program.string());
    return words;
}

std::string builtProgramShellCommand(const std::filesystem::path& program) {
    std::string command;
    for (const auto& w : builtProgramCommand(program)) {
        if (!command.empty()) command += ' ';
        command += '\'';
        // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
        for (char c : w) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += '\'';
    }
    return command;
}

std::int64_t emulatorResidentBytes(const std::filesystem::path& program) {
    if (builtProgramCommand(program).size() == 1) return 0;
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::int64_t> measured;
    // Held during the measurement too, so a second caller waits for the result instead of starting
    // the program again.
    std::lock_guard lock(mutex);
    auto [at, added] = measured.try_emplace(program, 0);
    if (added) at->second = std::max<std::int64_t>(runProcess(program, {"--help"}).peakResidentBytes, 0);
    return at->second;
}

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::string& standardInput, double timeoutSeconds) {
    int in[2], out[2], err[2];
    // With O_CLOEXEC the exec closes the child's original pipe ends, while the dup2 copies stay
    // open. Otherwise the child would hold the write end of its own input and never see it end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<std::string> args = builtProgramCommand(program);
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends; while it held a write end, the reads
    // below would never report end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Makes a write to a child that has closed its input fail with an error instead of ending the
    // test. The setting is process-wide and stays after the return.
    signal(SIGPIPE, SIG_IGN);
    ProcessResult r;
    std::size_t written = 0;
    int inFd = in[1];
    if (standardInput.empty()) {
        close(inFd);
        inFd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {out[0], POLLIN, 0};
        if (errOpen) fds[n++] = {err[0], POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // Output gathered so far is kept, and the kill shows up as exit code 128 + 9 = 137.
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left)) < 0) continue;
        for (int i = 0; i < n; ++i) {
            // A hang-up without data also counts as an event; the read then returns 0 and closes
            // that stream.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, standardInput.data() + written, standardInput.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == standardInput.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            bool isOut = fds[i].fd == out[0];
            if (got <= 0) {
                (isOut ? outOpen : errOpen) = false;
            } else {
                (isOut ? r.standardOutput : r.standardError).append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child. Linux gives ru_maxrss in KiB, hence the factor
    // 1024.
    if (wait4(pid, &status, 0, &usage) == pid) r.peakResidentBytes = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace testsupport
