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

// `program` is an executable built by this tree (started as builtProgramCommand says).
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::string& standardInput = {}, double timeoutSeconds = 60);
// The path of a program built by this tree, e.g. programPath("lumenhall-gpu").
std::filesystem::path programPath(const std::string& name);
// The words that start an executable built by this tree: in a cross build the
// emulator ctest runs the tests with ("qemu-aarch64 -L SYSROOT") comes first,
// since the kernel cannot run the file itself. ZURUDUVE_TEST_EMULATOR in the
// environment replaces it (words split at spaces; empty for none).
std::vector<std::string> builtProgramCommand(const std::filesystem::path& program);
// The same words, each quoted for the shell (std::system).
std::string builtProgramShellCommand(const std::filesystem::path& program);
// Under an emulator a child's peak resident memory counts the emulator's own
// (its translator, code cache and heap: about 40 MiB for qemu-aarch64) with
// the program's: this is that part, measured as the peak of the program
// started with --help, for a limit to allow on top. 0 when not emulated.
std::int64_t emulatorResidentBytes(const std::filesystem::path& program);

}  // namespace testsupport
