#pragma once
// Time and background work for the interactive mode's objects. The speaking
// queue runs its synthesis loop, its playback completions and their
// time-outs through one of these, and the listener times its steps with it,
// so tests can drive both by hand with a clock of their own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace lumenhall {

class VoiceClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~VoiceClock() = default;
    virtual TimePoint now() = 0;
};

class VoiceScheduler : public VoiceClock {
public:
    using Job = std::function<void()>;
    // Runs `job` soon, never on the calling thread's stack.
    virtual void post(Job job) = 0;
    // Runs `job` once `when` has come.
    virtual void postAt(TimePoint when, Job job) = 0;
};

// One worker thread that runs jobs one at a time, due ones in the order of
// their time and then of posting, on the steady clock.
class ThreadScheduler final : public VoiceScheduler {
public:
    ThreadScheduler();
    // Drops what is still waiting and joins the worker.
    ~ThreadScheduler() override;
    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    TimePoint now() override;
    void post(Job job) override;
    void postAt(TimePoint when, Job job) override;

private:
    // Shared with the worker, which may outlive the scheduler when the last
    // owner lets go from inside a job.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        // (time, sequence) keeps posting order among jobs due at the same time.
        std::map<std::pair<TimePoint, unsigned long long>, Job> jobs;
        unsigned long long sequence = 0;
        bool stopping = false;
    };
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace lumenhall
