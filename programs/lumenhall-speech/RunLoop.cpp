/*
 * Keeps work in a map ordered by due time and then by id, and runs it on the thread that calls
 * run() or runDue(). Posted work is a timer due now, so both share one path through add() and
 * takeDue(). deadlines_ mirrors items_ by id, and the two must change together under the mutex.
 */
#include "programs/lumenhall-speech/RunLoop.hpp"

#include <chrono>

namespace lumenhall {

RunLoop::RunLoop(Clock& clock) : clock_(clock) {}

RunLoop::TimerId RunLoop::add(Clock::TimePoint when, std::function<void()> work) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        // Ids only grow, so items due at the same instant run in the order they were added.
        items_.emplace(Key{when, id}, std::move(work));
        deadlines_.emplace(id, when);
    }
    changed_.notify_all();
    return id;
}

void RunLoop::post(std::function<void()> work) { add(clock_.now(), std::move(work)); }

RunLoop::TimerId RunLoop::scheduleAfter(double seconds, std::function<void()> work) {
    return add(clock_.now() + secondsToDuration(seconds), std::move(work));
}

void RunLoop::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return;
    // The map is keyed by time first, so the deadline stored under the id is needed to rebuild the
    // key.
    items_.erase(Key{it->second, id});
    deadlines_.erase(it);
}

std::optional<std::function<void()>> RunLoop::takeDue() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    auto it = items_.begin();
    if (it->first.first > clock_.now()) return std::nullopt;
    auto work = std::move(it->second);
    deadlines_.erase(it->first.second);
    items_.erase(it);
    return work;
}

std::size_t RunLoop::runDue() {
    std::size_t ran = 0;
    // Each item is removed before it runs and runs without the lock, so it may post, schedule or
    // cancel freely.
    while (auto work = takeDue()) {
        (*work)();
        ++ran;
    }
    return ran;
}

std::optional<Clock::TimePoint> RunLoop::nextDeadline() const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.begin()->first.first;
}

void RunLoop::run() {
    for (;;) {
        runDue();
        // The lock is held from these checks until the wait, so an item or quit() arriving after
        // runDue() is either seen here or wakes the wait. An early wake is harmless: the loop
        // looks again.
        std::unique_lock lock(mutex_);
        if (quit_) return;
        if (items_.empty()) {
            changed_.wait(lock);
        } else {
            auto wait = items_.begin()->first.first - clock_.now();
            if (wait > Clock::Duration::zero()) changed_.wait_for(lock, wait);
        }
        if (quit_) return;
    }
}

void RunLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
}

}  // namespace lumenhall
