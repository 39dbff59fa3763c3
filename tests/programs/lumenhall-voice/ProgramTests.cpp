#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "programs/lumenhall-voice/VoiceError.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/TempDirectory.hpp"

namespace {

const auto program = [] { return testsupport::programPath("lumenhall-voice"); };

enum class Stdout { readerGone, closed };

// Runs the program with standard output either a pipe whose reader has
// gone or no descriptor at all. Returns the wait status; a run that does not
// end within a minute is killed and fails the test.
int runWithoutReader(const std::vector<std::string>& arguments, Stdout how) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    ::close(fds[0]);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Default SIGPIPE disposition, as a freshly started child would have it.
        ::signal(SIGPIPE, SIG_DFL);
        if (how == Stdout::readerGone)
            ::dup2(fds[1], STDOUT_FILENO);
        else
            ::close(STDOUT_FILENO);
        int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(devnull, STDIN_FILENO);
        std::vector<std::string> args = testsupport::builtProgramCommand(program());
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program hung";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

}  // namespace

TEST(VoiceProgram, HelpPrintsTheOptionsAndExitsZero) {
    for (const char* flag : {"--help", "-h"}) {
        auto r = testsupport::runProcess(program(), {flag});
        EXPECT_EQ(r.exitCode, 0) << flag;
        EXPECT_EQ(r.standardOutput.rfind("Usage: lumenhall-voice", 0), 0u) << r.standardOutput;
        for (const char* name : {"--models", "--transcribe", "--say", "--voice", "--input", "--mute"})
            EXPECT_NE(r.standardOutput.find(name), std::string::npos) << name;
        EXPECT_EQ(r.standardError, "");
    }
}

TEST(VoiceProgram, AGoneReaderNeitherHangsNorKillsIt) {
    // The default models folder is under the home folder: keep it in here.
    testsupport::TempDirectory home("voice-home");
    testsupport::ScopedEnvironment env("HOME", home.path().string());
    // Model downloads go to a hub that has nothing, never past the loopback.
    testsupport::FakeHub hub;
    env.set("REGISTRY_URL", hub.baseURL()).unset("MODEL_REGISTRY_URL");
    env.set("ZURUDUVE_AUDIO_DEVICE", "virtual");
    for (auto how : {Stdout::readerGone, Stdout::closed}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--transcribe", "a.wav"}, {"--help"}, {"--say", ""}}) {
            int status = runWithoutReader(args, how);
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            EXPECT_NE(WEXITSTATUS(status), 127);
        }
    }
}

TEST(VoiceError, ItsTextIsExactlyTheDescription) {
    lumenhall::VoiceError e("couldn't download the turn model (smart_turn.mlmodelc/model.mil)");
    EXPECT_STREQ(e.what(), "couldn't download the turn model (smart_turn.mlmodelc/model.mil)");
    EXPECT_EQ(e.description(), e.what());
    EXPECT_EQ(e, lumenhall::VoiceError("couldn't download the turn model (smart_turn.mlmodelc/model.mil)"));
    try {
        throw lumenhall::VoiceError("can't read /x.wav");
    } catch (const zuruduve::Error& caught) {
        EXPECT_STREQ(caught.what(), "can't read /x.wav");
    }
}
