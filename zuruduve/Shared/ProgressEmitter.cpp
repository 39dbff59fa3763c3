/*
 * Runs one progress session at a time: ensureSession opens or joins it, report feeds it, and
 * finishSession or failSession ends it and returns to idle, after which a new session can be
 * opened. The mutex makes each state change and its sends one step, so no report can follow the
 * final 1.0.
 */
#include "zuruduve/Shared/ProgressEmitter.hpp"

#include <algorithm>
#include <cmath>

namespace zuruduve {

std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (streamStorage_) return streamStorage_;
    return startSession();
}

// Does not lock, because the caller already holds the mutex and it is not recursive.
std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::startSession() {
    if (streamStorage_) return streamStorage_;
    auto stream = std::make_shared<Stream>();
    streamStorage_ = stream;
    continuation_ = stream;
    isActive_ = true;
    continuation_->yield(0.0);
    return stream;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    // Reports that arrive before a session or after its end are dropped.
    if (!isActive_) return;
    // A NaN report would reach the consumer as NaN; it is sent as 0.
    double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    continuation_->yield(clamped);
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    continuation_->yield(1.0);
    continuation_->finish();
    continuation_.reset();
    // Only this object's references go; a consumer holding the stream can still read the values
    // left in it.
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (continuation_) continuation_->finish(std::move(error));
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

}  // namespace zuruduve
