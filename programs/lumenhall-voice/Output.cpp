#include "programs/lumenhall-voice/Output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace lumenhall::Output {

void prepareProcess() {
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free descriptor, which is this one.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

EventWriter& writer() {
    // Never destroyed: threads may still emit while the process ends.
    static EventWriter* instance = new EventWriter(STDOUT_FILENO, STDERR_FILENO);
    return *instance;
}

void emit(const Event& event) { writer().emit(event); }

void log(std::string_view message) { writer().log(message); }

void exitProcess(int status) { writer().exitProcess(status); }

}  // namespace lumenhall::Output
