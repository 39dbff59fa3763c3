/*
 * Implements cancellation as shared flags linked from child to parent, with a thread-local slot
 * for the current one. Scopes fill and restore that slot, and the free functions poll it;
 * cancelling only sets a flag, so running code must check for it.
 */
#include "platform/system/CancellationToken.hpp"

#include "platform/system/Error.hpp"

namespace platform::system {

namespace {
thread_local std::shared_ptr<void> tlsCurrent;  // holds CancellationToken::State
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::childOf(const CancellationToken& parent) {
    auto s = std::make_shared<State>();
    s->parent = parent.state_;
    return CancellationToken(std::move(s));
}

CancellationToken CancellationToken::current() {
    if (tlsCurrent) return CancellationToken(std::static_pointer_cast<State>(tlsCurrent));
    static const CancellationToken root;
    return root;
}

void CancellationToken::cancel() const noexcept { state_->cancelled.store(true, std::memory_order_release); }

bool CancellationToken::isCancelled() const noexcept {
    // Walking up the parents means a cancelled parent needs no list of children, while cancelling
    // a child leaves its parent untouched.
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
        if (s->cancelled.load(std::memory_order_acquire)) return true;
    }
    return false;
}

CancellationScope::CancellationScope(CancellationToken token)
    : previous_(std::static_pointer_cast<CancellationToken::State>(tlsCurrent)) {
    tlsCurrent = token.state_;
}

// Nested scopes must end in reverse order on the thread that opened them, or a stale token becomes
// current.
CancellationScope::~CancellationScope() { tlsCurrent = previous_; }

bool isCurrentTaskCancelled() noexcept {
    if (!tlsCurrent) return false;
    return CancellationToken::current().isCancelled();
}

void checkCancellation() {
    if (isCurrentTaskCancelled()) throw zuruduve::CancellationError();
}

}  // namespace platform::system
