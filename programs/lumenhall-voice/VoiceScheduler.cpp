#include "programs/lumenhall-voice/VoiceScheduler.hpp"

#include <exception>
#include <string>
#include <utility>

#include "programs/lumenhall-voice/Output.hpp"

namespace lumenhall {

ThreadScheduler::ThreadScheduler() : state_(std::make_shared<State>()), worker_(run, state_) {}

ThreadScheduler::~ThreadScheduler() {
    // Destroyed outside the lock: a job's captures may post or stop things.
    decltype(state_->jobs) dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->jobs);
    }
    state_->wake.notify_all();
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

VoiceClock::TimePoint ThreadScheduler::now() { return std::chrono::steady_clock::now(); }

void ThreadScheduler::post(Job job) { postAt(now(), std::move(job)); }

void ThreadScheduler::postAt(TimePoint when, Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->jobs.emplace(std::make_pair(when, state_->sequence++), std::move(job));
    }
    state_->wake.notify_all();
}

void ThreadScheduler::run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
        if (state->jobs.empty()) {
            state->wake.wait(lock);
            continue;
        }
        auto first = state->jobs.begin();
        // A copy: the job may be gone (dropped, or run) by the time the wait ends.
        const TimePoint due = first->first.first;
        if (due > std::chrono::steady_clock::now()) {
            state->wake.wait_until(lock, due);
            continue;
        }
        Job job = std::move(first->second);
        state->jobs.erase(first);
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            // A failed job must not end the worker, and with it every later job.
            Output::log(std::string("internal error in a background job: ") + e.what());
        }
        job = nullptr;
        lock.lock();
    }
}

}  // namespace lumenhall
