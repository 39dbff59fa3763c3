#pragma once
// Runs one of the built programs as a child process with optional standard
// input, capturing standard output, standard error and the exit code.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1;  // 128 + signal when killed by a signal
    std::string standardOutput;
    std::string standardError;
    std::int64_t peakResidentBytes = -1;  // the child's peak resident memory; -1 when unknown
};

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::string& standardInput = {}, double timeoutSeconds = 60);
// The path of a program built by this tree, e.g. programPath("lumenhall-gpu").
std::filesystem::path programPath(const std::string& name);

}  // namespace testsupport
