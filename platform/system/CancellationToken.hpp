#pragma once
// Cooperative cancellation. A token is shared state; a child token is
// cancelled when its parent is. The current token is thread-local and set by a
// CancellationScope; tasks spawned inside a scope inherit it.
#include <atomic>
#include <memory>

namespace platform::system {

class CancellationToken {
public:
    CancellationToken();
    // A token that is cancelled when `parent` is, or by its own cancel().
    static CancellationToken childOf(const CancellationToken& parent);
    // The token of the calling thread (a never-cancelled root when no scope is active).
    static CancellationToken current();

    void cancel() const noexcept;
    bool isCancelled() const noexcept;
    bool operator==(const CancellationToken& other) const noexcept { return state_ == other.state_; }

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::shared_ptr<State> parent;
    };
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    friend class CancellationScope;
};

// Makes `token` the current token of this thread for the scope's lifetime.
class CancellationScope {
public:
    explicit CancellationScope(CancellationToken token);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    std::shared_ptr<CancellationToken::State> previous_;
};

bool isCurrentTaskCancelled() noexcept;
// Throws zuruduve::CancellationError when the current token is cancelled.
void checkCancellation();

}  // namespace platform::system
