/*
 * Runs a child program over three pipes. Reads go through pump, which moves whatever has arrived
 * on standard output and standard error into two buffers; readLine, wait and standardError call
 * it, so waiting for one stream also drains the other. A descriptor of -1 marks a closed stream,
 * and a set exitCode_ means the child has been reaped.
 */
#include "tests/support/InteractiveProcess.hpp"

#include "tests/support/Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testsupport {

InteractiveProcess::InteractiveProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. Holding the write end
    // of its own input, it would never see end of file; the dup2 copies below do not carry the
    // flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = builtProgramCommand(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers reach into args, which must not change before execv. Building them before the
    // fork spares the child any allocation.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(argv[0], argv.data());
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // While the parent held a write end of the output pipes, reading them would never reach end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // Makes a write to a finished child fail with an error instead of killing this process. The
    // setting is process-wide.
    signal(SIGPIPE, SIG_IGN);
}

InteractiveProcess::~InteractiveProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (!exitCode_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
}

bool InteractiveProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (in_ >= 0 && done < bytes.size()) {
        // A pipe may accept part of the bytes, so the loop goes on from where it stopped.
        ssize_t w = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return in_ >= 0;
}

void InteractiveProcess::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void InteractiveProcess::pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) {
        // With both streams closed there is nothing to poll; the short sleep keeps the loop in
        // wait from spinning.
        if (timeoutMs > 0) usleep(static_cast<useconds_t>(std::min(timeoutMs, 20)) * 1000);
        return;
    }
    if (poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return;
    for (int i = 0; i < n; ++i) {
        // A hang-up also counts as an event: the read then returns what is left, and finally 0,
        // which closes the stream.
        if (fds[i].revents == 0) continue;
        char buf[65536];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        bool isOut = fds[i].fd == out_;
        if (got <= 0) {
            close(fds[i].fd);
            (isOut ? out_ : err_) = -1;
        } else {
            (isOut ? outBuffer_ : errBuffer_).append(buf, static_cast<std::size_t>(got));
        }
    }
}

std::optional<std::string> InteractiveProcess::readLine(double timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        // The buffer is searched before the end of output and the deadline are checked, so lines
        // already received are returned even after either. Text without a final line feed stays in
        // the buffer.
        auto nl = outBuffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = outBuffer_.substr(0, nl);
            outBuffer_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pump(static_cast<int>(left.count()));
    }
}

std::vector<std::string> InteractiveProcess::readRemainingLines(double timeoutSeconds) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // One deadline covers all the lines; each call gets what remains of it.
    while (auto line = readLine(std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count()))
        lines.push_back(*line);
    return lines;
}

int InteractiveProcess::wait(double timeoutSeconds) {
    if (exitCode_) return *exitCode_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        pump(20);  // keep the pipes drained so the child never blocks on them
    }
    // A child ended by SIGKILL (9) reports 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *exitCode_;
}

std::string InteractiveProcess::standardError() {
    // Takes in what is ready without blocking. The buffer is not cleared, so later calls return
    // the earlier text again.
    pump(0);
    return errBuffer_;
}

}  // namespace testsupport
