/*
 * Moves a recogniser's partial text from a tentative tail into committed text: at the last
 * punctuation mark, when a timer runs out, or on an explicit call. The mutable data sits in a
 * State held by shared pointer, so a timer job can refer to it weakly. The operations that take a
 * partial, commit or reset follow one path: lock, cancel the pending timer, change the texts, copy
 * out the update and the callback, unlock, then call the callback. That last order must stay,
 * since a callback may call back into the layer and the mutex is not recursive.
 */
#include "zuruduve/ASR/Shared/PunctuationCommitLayer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Judges the grapheme by its first scalar, so a space followed by a combining mark still counts as
// white space.
bool isWhiteSpaceCharacter(const std::string& grapheme) {
    const auto scalars = unicode::scalars(grapheme);
    return !scalars.empty() && unicode::isWhitespaceOrNewline(scalars.front());
}

// Splits the whole text to reach its last grapheme, so the cost grows with the text's length.
bool endsInWhiteSpace(const std::string& text) {
    if (text.empty()) return false;
    const auto g = unicode::graphemes(text);
    return !g.empty() && isWhiteSpaceCharacter(g.back());
}

// Adds no separator of its own: "Hi. " and "the" give "Hi. the".
std::string totalOf(const std::string& committed, const std::string& ghost) {
    if (committed.empty()) return ghost;
    if (ghost.empty()) return committed;
    return committed + ghost;
}

}  // namespace

struct PunctuationCommitLayer::State {
    // The settings down to the clock are written by the constructor and then just read, which is
    // why their getters take no lock.
    double debounceTimeout = 1.0;
    std::chrono::nanoseconds debounceNanos{0};
    std::set<std::string> punctuationMarks;
    bool commitOnTimeout = true;
    std::shared_ptr<platform::system::Scheduler> scheduler;
    Clock clock;

    // Guards the fields below it. Methods ending in Locked expect the caller to hold it already.
    mutable std::mutex mutex;
    std::string committedText;
    std::string ghostText;
    std::shared_ptr<platform::system::ScheduledJob> debounceTask;
    std::uint64_t debounceGeneration = 0;
    UpdateCallback updateCallback;

    // Calls the clock with the mutex held, so a supplied clock must not call into the layer.
    CommitLayerUpdate updateLocked(std::optional<CommitReason> reason) const {
        return {committedText, ghostText, totalOf(committedText, ghostText), std::move(reason), clock()};
    }

    // Raising the generation is what disarms a job that is already past cancelling: a job started
    // at generation 4 finds 5 in timerFired and returns.
    void invalidateDebounceLocked() {
        if (debounceTask) debounceTask->cancel();
        debounceTask.reset();
        ++debounceGeneration;
    }

    // Steps 2-3 of a ghost commit; false when there was nothing to commit.
    bool commitGhostLocked() {
        if (ghostText.empty()) return false;
        // Keeps words apart without doubling the space: "Hi" and "there" give "Hi there", and "Hi.
        // " and "there" give "Hi. there".
        if (!committedText.empty() && !endsInWhiteSpace(committedText)) committedText += ' ';
        committedText += ghostText;
        ghostText.clear();
        return true;
    }

    // Static, and given the shared pointer, because the job needs a weak reference made from it.
    // The scheduler must not run the job inside schedule(): the mutex is held here and timerFired
    // takes it again.
    static void startDebounceTimerLocked(const std::shared_ptr<State>& self) {
        self->invalidateDebounceLocked();
        // Read after the invalidation above, so the job carries the number that is current until
        // the next invalidation.
        const std::uint64_t generation = self->debounceGeneration;
        const bool commit = self->commitOnTimeout;
        std::weak_ptr<State> weak = self;
        self->debounceTask = self->scheduler->schedule(self->debounceNanos, [weak, generation, commit] {
            // With commitOnTimeout off the job is still scheduled but leaves the ghost text as it
            // is.
            if (!commit) return;
            // The strong reference keeps the State alive until timerFired returns, even if the
            // layer is destroyed meanwhile.
            const auto layer = weak.lock();
            if (!layer) return;
            layer->timerFired(generation);
        });
    }

    void timerFired(std::uint64_t generation) {
        UpdateCallback callback;
        CommitLayerUpdate update;
        {
            std::lock_guard lock(mutex);
            // Tested under the mutex: if a new partial got the lock first, the generation has
            // moved on and this job commits nothing.
            if (generation != debounceGeneration) return;
            // An empty ghost ends the job without an update, unlike an explicit commit.
            if (!commitGhostLocked()) return;
            update = updateLocked(CommitReason::debounceTimeout());
            callback = updateCallback;
        }
        if (callback) callback(update);
    }

    // An end of utterance or a manual commit: always an update, also with
    // nothing to commit.
    CommitLayerUpdate commitExplicitly(CommitReason reason) {
        CommitLayerUpdate update;
        UpdateCallback callback;
        {
            std::lock_guard lock(mutex);
            invalidateDebounceLocked();
            commitGhostLocked();
            update = updateLocked(std::move(reason));
            callback = updateCallback;
        }
        return deliver(std::move(update), std::move(callback));
    }

    // To be called after the mutex is released. The texts have changed by then, so an exception
    // from the callback reaches the caller but undoes nothing.
    CommitLayerUpdate deliver(CommitLayerUpdate update, UpdateCallback callback) const {
        if (callback) callback(update);
        return update;
    }
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout,
                                               std::shared_ptr<platform::system::Scheduler> scheduler, Clock clock)
    : state_(std::make_shared<State>()) {
    // The largest count a 64-bit nanosecond duration holds, as a double below it.
    constexpr double maxSeconds = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
    // Checked before the conversion below, because casting a double outside the 64-bit range to an
    // integer is undefined.
    if (!std::isfinite(debounceTimeout) || debounceTimeout < 0.0 || !(debounceTimeout < maxSeconds))
        throw std::invalid_argument("debounce timeout must be finite, not negative and within 64-bit nanoseconds");
    state_->debounceTimeout = debounceTimeout;
    // The cast drops any fraction of a nanosecond; 0.25 seconds becomes 250000000.
    state_->debounceNanos = std::chrono::nanoseconds(static_cast<std::int64_t>(debounceTimeout * 1e9));
    state_->punctuationMarks = std::move(punctuationMarks);
    state_->commitOnTimeout = commitOnTimeout;
    state_->scheduler = scheduler ? std::move(scheduler) : platform::system::Scheduler::shared();
    state_->clock = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    // The pending timer finds no layer; cancelling also lets the scheduler
    // skip it.
    std::lock_guard lock(state_->mutex);
    if (state_->debounceTask) state_->debounceTask->cancel();
}

double PunctuationCommitLayer::debounceTimeout() const noexcept { return state_->debounceTimeout; }
const std::set<std::string>& PunctuationCommitLayer::punctuationMarks() const noexcept {
    return state_->punctuationMarks;
}
bool PunctuationCommitLayer::commitOnTimeout() const noexcept { return state_->commitOnTimeout; }

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(state_->mutex);
    return state_->committedText;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(state_->mutex);
    return state_->ghostText;
}

// An operation on another thread that has already copied the old callback may still call it after
// this returns. An empty function turns the calls off.
void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->updateCallback = std::move(callback);
}

// Cuts the text at its last mark: "Hi. How are" commits "Hi. " and leaves "How are" as ghost. The
// old ghost is replaced, not extended, so the text passed in must contain it again.
CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    auto& s = *state_;
    CommitLayerUpdate update;
    UpdateCallback callback;
    {
        std::lock_guard lock(s.mutex);
        // Comes before the search, so a partial ends the earlier wait whichever branch follows,
        // even when its text has not changed.
        s.invalidateDebounceLocked();
        // Marks are compared with whole graphemes, so a cut never falls inside one.
        const std::vector<std::string> g = unicode::graphemes(text);
        // The size stands for "no mark found". The backward loop stops at the last mark and does
        // not run for an empty text.
        std::size_t mark = g.size();
        for (std::size_t i = g.size(); i-- > 0;)
            if (s.punctuationMarks.count(g[i]) != 0) {
                mark = i;
                break;
            }
        std::optional<CommitReason> reason;
        if (mark < g.size()) {
            // Head through the mark, then the white space after it (one
            // space when there is none), all committed; the rest is ghost.
            for (std::size_t i = 0; i <= mark; ++i) s.committedText.append(g[i]);
            std::size_t j = mark + 1;
            // "Yes.No" commits "Yes. " and keeps "No", while white space already in the text is
            // carried over unchanged by the next loop.
            if (j == g.size() || !isWhiteSpaceCharacter(g[j])) s.committedText.push_back(' ');
            for (; j < g.size() && isWhiteSpaceCharacter(g[j]); ++j) s.committedText.append(g[j]);
            std::string tail;
            for (; j < g.size(); ++j) tail.append(g[j]);
            // No timer starts for this tail; it stays ghost until a later call.
            s.ghostText = std::move(tail);
            reason = CommitReason::punctuation(g[mark]);
        } else {
            // An empty text also starts the timer, which then finds nothing to commit.
            s.ghostText = text;
            State::startDebounceTimerLocked(state_);
        }
        // Taken under the same lock as the change, so the update describes this call even if
        // another thread alters the texts before it is delivered.
        update = s.updateLocked(std::move(reason));
        callback = s.updateCallback;
    }
    return s.deliver(std::move(update), std::move(callback));
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return state_->commitExplicitly(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return state_->commitExplicitly(CommitReason::manualCommit()); }

void PunctuationCommitLayer::reset() {
    auto& s = *state_;
    CommitLayerUpdate update;
    UpdateCallback callback;
    {
        std::lock_guard lock(s.mutex);
        // Without this, a job from before the reset could commit ghost text that arrived after it.
        s.invalidateDebounceLocked();
        s.committedText.clear();
        s.ghostText.clear();
        // The update carries no reason, which sets a reset apart from a commit. The callback
        // itself stays installed.
        update = s.updateLocked(std::nullopt);
        callback = s.updateCallback;
    }
    s.deliver(std::move(update), std::move(callback));
}

}  // namespace zuruduve
