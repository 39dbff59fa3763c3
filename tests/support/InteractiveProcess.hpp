#pragma once
// A child process whose standard input stays open until the test closes it,
// with its standard output read line by line as it arrives.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class InteractiveProcess {
public:
    // The child inherits this process's environment.
    InteractiveProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    ~InteractiveProcess();  // kills the child if it still runs
    InteractiveProcess(const InteractiveProcess&) = delete;
    InteractiveProcess& operator=(const InteractiveProcess&) = delete;

    // False when the child no longer reads its input.
    bool write(const std::string& bytes);
    void closeInput();
    // The next complete line of standard output without its line feed, or
    // nullopt at the end of output or after `timeoutSeconds`.
    std::optional<std::string> readLine(double timeoutSeconds);
    // Everything left on standard output until it closes.
    std::vector<std::string> readRemainingLines(double timeoutSeconds);
    // The exit code (128 + signal when killed); kills the child after the time-out.
    int wait(double timeoutSeconds);
    // Standard error so far.
    std::string standardError();

private:
    void pump(int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outBuffer_, errBuffer_;
    std::optional<int> exitCode_;
};

}  // namespace testsupport
