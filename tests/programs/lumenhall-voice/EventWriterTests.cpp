#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/EventWriter.hpp"
#include "tests/programs/lumenhall-voice/EventLines.hpp"

using eventlines::lines;
using lumenhall::EventWriter;
namespace events = lumenhall::events;
using namespace std::chrono_literals;

namespace {

// A pipe whose ends close with the object.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // Everything written so far; closes the write end first.
    std::string drain() {
        closeWrite();
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000h);
    EventWriter::Clock function() {
        return [this] { return now; };
    }
};

// Ignores SIGPIPE while alive, so a write to a pipe without reader fails
// with EPIPE as it does in the program.
struct IgnoreBrokenPipes {
    struct sigaction saved {};
    IgnoreBrokenPipes() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ign, &saved);
    }
    ~IgnoreBrokenPipes() { ::sigaction(SIGPIPE, &saved, nullptr); }
};

}  // namespace

TEST(EventWriter, FirstEmitCarriesZeroAndLaterLinesCountFromIt) {
    Pipe out, err;
    ManualClock clock;
    EventWriter writer(out.write, err.write, clock.function());
    writer.emit(events::idle());
    clock.now += 1532ms + 900us;  // truncated, not rounded
    writer.log("audio devices changed: restarting");
    clock.now += 18ms;
    writer.emit(events::said(77));
    EXPECT_EQ(out.drain(), "{\"type\":\"idle\",\"t\":0}\n{\"type\":\"said\",\"t\":1550,\"ms\":77}\n");
    EXPECT_EQ(err.drain(), "[1532] audio devices changed: restarting\n");
}

TEST(EventWriter, FirstLogStartsTheClock) {
    Pipe out, err;
    ManualClock clock;
    clock.now += 5s;  // whatever the clock says before the first line does not count
    EventWriter writer(out.write, err.write, clock.function());
    writer.log("couldn't read a.wav: not audio");
    clock.now += 250ms;
    writer.emit(events::error("this kind of recording can't be read on this Mac", true));
    EXPECT_EQ(err.drain(), "[0] couldn't read a.wav: not audio\n");
    EXPECT_EQ(out.drain(),
              "{\"type\":\"error\",\"t\":250,\"message\":\"this kind of recording can't be read on this Mac\",\"fatal\":true}\n");
}

TEST(EventWriter, TextWithLineBreaksStaysOnOneEventLine) {
    Pipe out, err;
    EventWriter writer(out.write, err.write);
    writer.emit(events::final("first line\nsecond line", 0, 1));
    auto got = lines(out.drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(got[0]).at("text"), "first line\nsecond line");
}

TEST(EventWriter, AnEventThatCannotBeWrittenIsDropped) {
    Pipe out, err;
    EventWriter writer(out.write, err.write);
    writer.emit(events::progress("words", std::nan("")));
    writer.emit(events::idle());
    auto got = lines(out.drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(got[0]).at("type"), "idle");
    EXPECT_EQ(err.drain(), "");
}

TEST(EventWriter, ConcurrentEmittersNeverMixLines) {
    Pipe out, err;
    EventWriter writer(out.write, err.write);
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(out.read, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    });
    constexpr int threads = 8, perThread = 150;
    auto textFor = [](int w, int i) {
        // Most lines are longer than a pipe's atomic write, so only the lock keeps them whole.
        return std::string(static_cast<std::size_t>(100 + (i * 997) % 9000), static_cast<char>('a' + w));
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < perThread; ++i) writer.emit(events::transcript(textFor(w, i), w, i));
        });
    for (auto& t : workers) t.join();
    out.closeWrite();
    reader.join();

    auto got = lines(received);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * perThread));
    std::map<std::int64_t, int> nextPerThread;
    for (const auto& line : got) {
        auto j = nlohmann::json::parse(line);
        auto w = static_cast<int>(j.at("seconds").get<std::int64_t>());
        auto i = static_cast<int>(j.at("ms").get<std::int64_t>());
        EXPECT_EQ(i, nextPerThread[w]++);  // each thread's lines arrive in its order
        EXPECT_EQ(j.at("text").get<std::string>(), textFor(w, i));
    }
}

TEST(EventWriter, AClosedReaderNeitherKillsNorBlocks) {
    IgnoreBrokenPipes ignore;
    Pipe out, err;
    EventWriter writer(out.write, err.write);
    out.closeRead();
    err.closeRead();
    for (int i = 0; i < 3; ++i) {
        writer.emit(events::partial(std::string(100000, 'x')));  // larger than the pipe
        writer.log("still here");
    }
    // The writer keeps working for the other stream's sake: time still counts.
    EXPECT_GE(writer.elapsedMilliseconds(), 0);
}

TEST(EventWriter, ExitWaitsForTheLineBeingWritten) {
    // A child process emits long lines from several threads and exits in the
    // middle of them; the parent reads everything it wrote.
    Pipe out;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) try {
        out.closeRead();
        EventWriter writer(out.write, STDERR_FILENO);
        std::atomic<int> written{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w)
            workers.emplace_back([&, w] {
                for (int i = 0;; ++i) {
                    writer.emit(events::partial(std::string(300000 + w * 1000 + i, static_cast<char>('a' + w))));
                    ++written;
                }
            });
        while (written.load() < 12) std::this_thread::yield();
        // Not right after a line ended, but while the next one is on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        writer.exitProcess(7);
    } catch (...) {
        ::_exit(99);  // never back into the test runner from the child
    }
    out.closeWrite();
    // Reading slowly keeps the writers inside their lines most of the time,
    // which is where an exit that did not wait would cut them.
    std::string received;
    char buf[16384];
    for (ssize_t n; (n = ::read(out.read, buf, sizeof buf)) > 0;) {
        received.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), '\n');
    auto got = lines(received);
    EXPECT_GE(got.size(), 12u);
    for (const auto& line : got) {
        auto text = nlohmann::json::parse(line).at("text").get<std::string>();
        ASSERT_GE(text.size(), 300000u);
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    }
}
