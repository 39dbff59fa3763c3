#pragma once
// Structured concurrency on the shared pool: children inherit a child of the
// spawning thread's cancellation token; results come back in completion
// order; the first error cancels the remaining children and is rethrown by
// next(). Destroying a group cancels and waits for its children.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/TaskPool.hpp"

namespace platform::system {

template <class T>
class TaskGroup {
    static_assert(!std::is_void_v<T>, "use TaskGroup<std::monostate> for tasks without a result");

public:
    explicit TaskGroup(TaskPool& pool = TaskPool::shared())
        : pool_(pool), shared_(std::make_shared<Shared>(CancellationToken::childOf(CancellationToken::current()))) {}

    ~TaskGroup() {
        shared_->token.cancel();
        waitOutstanding();
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void spawn(std::function<T()> fn) {
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->outstanding;
        }
        pool_.submit([s = shared_, fn = std::move(fn)] {
            std::optional<Result> r;
            {
                CancellationScope scope(s->token);
                try {
                    r.emplace(std::in_place_index<0>, fn());
                } catch (...) {
                    r.emplace(std::in_place_index<1>, std::current_exception());
                    s->token.cancel();
                }
            }
            {
                std::lock_guard lock(s->mutex);
                s->done.push_back(std::move(*r));
                --s->outstanding;
            }
            s->cv.notify_all();
        });
    }

    // The next finished child's value, or nullopt when every child has been
    // collected. Rethrows a child's error.
    std::optional<T> next() {
        for (;;) {
            {
                std::unique_lock lock(shared_->mutex);
                if (!shared_->done.empty()) {
                    Result r = std::move(shared_->done.front());
                    shared_->done.pop_front();
                    lock.unlock();
                    if (auto* e = std::get_if<std::exception_ptr>(&r)) std::rethrow_exception(*e);
                    return std::move(std::get<T>(r));
                }
                if (shared_->outstanding == 0) return std::nullopt;
            }
            if (!pool_.runPendingJob()) {
                std::unique_lock lock(shared_->mutex);
                shared_->cv.wait_for(lock, std::chrono::milliseconds(2),
                                     [&] { return !shared_->done.empty() || shared_->outstanding == 0; });
            }
        }
    }

    // Every value in completion order; the first error cancels the rest and is rethrown.
    std::vector<T> waitAll() {
        std::vector<T> out;
        try {
            while (auto v = next()) out.push_back(std::move(*v));
        } catch (...) {
            shared_->token.cancel();
            waitOutstanding();
            throw;
        }
        return out;
    }

    void cancelAll() noexcept { shared_->token.cancel(); }
    const CancellationToken& token() const noexcept { return shared_->token; }

private:
    using Result = std::variant<T, std::exception_ptr>;
    struct Shared {
        explicit Shared(CancellationToken t) : token(std::move(t)) {}
        CancellationToken token;
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Result> done;
        std::size_t outstanding = 0;
    };

    void waitOutstanding() {
        for (;;) {
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->outstanding == 0) return;
            }
            if (!pool_.runPendingJob()) {
                std::unique_lock lock(shared_->mutex);
                shared_->cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return shared_->outstanding == 0; });
            }
        }
    }

    TaskPool& pool_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::system
