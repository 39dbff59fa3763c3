/*
 * Holds one speaker's name, slot and two segment lists, finalized and tentative, behind a single
 * lock. Getters return copies taken under that lock, so callers never hold references into the
 * lists. New segments are appended to either list, finalize moves the tentative ones behind the
 * finalized ones, and the pop calls take from the back. Snapshots carry the name, slot and lists,
 * and can either restore this speaker or seed a new one. Caller-supplied functions run with the
 * lock released.
 */
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerSpeaker.hpp"

#include "zuruduve/Diarizer/DiarizerTimeline/SaturatingMath.hpp"

namespace zuruduve {
namespace {

float durationOf(const std::vector<DiarizerSegment>& list) {
    float sum = 0.0f;
    for (const auto& s : list) sum += s.duration();
    return sum;
}

// Saturates at the 64-bit limits instead of overflowing, as the segment lengths themselves do.
std::int64_t framesOf(const std::vector<DiarizerSegment>& list) {
    std::int64_t sum = 0;
    for (const auto& s : list) sum = saturating::add(sum, s.length());
    return sum;
}

std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
    if (list.empty()) return std::nullopt;
    DiarizerSegment s = list.back();
    list.pop_back();
    return s;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(UUID id, std::int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// A snapshot carries no id, so the new speaker gets a random one and is distinct from the speaker
// the snapshot came from.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(UUID::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalizedSegments_(snapshot.finalizedSegments),
      tentativeSegments_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard g(lock_);
    return name_;
}
void DiarizerSpeaker::setName(std::optional<std::string> name) {
    std::lock_guard g(lock_);
    name_ = std::move(name);
}
std::int64_t DiarizerSpeaker::index() const {
    std::lock_guard g(lock_);
    return index_;
}
void DiarizerSpeaker::setIndex(std::int64_t index) {
    std::lock_guard g(lock_);
    index_ = index;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard g(lock_);
    return finalizedSegments_;
}
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard g(lock_);
    finalizedSegments_ = std::move(segments);
}
// The change runs on a copy without the lock, so it may call this speaker's other methods. The
// result then replaces the entire stored list; if the change throws, the stored list is left as it
// was.
void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    auto copy = finalizedSegments();
    change(copy);
    setFinalizedSegments(std::move(copy));
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard g(lock_);
    return tentativeSegments_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard g(lock_);
    tentativeSegments_ = std::move(segments);
}
// Works on a copy like modifyFinalizedSegments, with the same replacement of the entire list.
void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    auto copy = tentativeSegments();
    change(copy);
    setTentativeSegments(std::move(copy));
}

// An empty but present name is returned as is; only an absent one falls back to the slot, for
// example "Speaker 2".
std::string DiarizerSpeaker::description() const {
    std::lock_guard g(lock_);
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard g(lock_);
    return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}
std::int64_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard g(lock_);
    return static_cast<std::int64_t>(finalizedSegments_.size() + tentativeSegments_.size());
}
std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard g(lock_);
    return static_cast<std::int64_t>(finalizedSegments_.size());
}
std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard g(lock_);
    return static_cast<std::int64_t>(tentativeSegments_.size());
}
// Tentative segments come first because they follow the finalized ones in the order finalize would
// give. This is the last one appended, not necessarily the one with the latest end.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard g(lock_);
    if (!tentativeSegments_.empty()) return tentativeSegments_.back();
    if (!finalizedSegments_.empty()) return finalizedSegments_.back();
    return std::nullopt;
}
// Sums segment by segment, so time covered by two overlapping segments counts twice.
float DiarizerSpeaker::speechDuration() const {
    std::lock_guard g(lock_);
    return durationOf(finalizedSegments_) + durationOf(tentativeSegments_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard g(lock_);
    return durationOf(finalizedSegments_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard g(lock_);
    return durationOf(tentativeSegments_);
}
std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard g(lock_);
    return saturating::add(framesOf(finalizedSegments_), framesOf(tentativeSegments_));
}
std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard g(lock_);
    return framesOf(finalizedSegments_);
}
std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard g(lock_);
    return framesOf(tentativeSegments_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) { setName(std::move(name)); }
void DiarizerSpeaker::reassign(std::int64_t toSlot) { setIndex(toSlot); }

// Appending at the end keeps the order within each list, and one lock over both steps means no
// reader sees a segment in both lists or in neither.
void DiarizerSpeaker::finalize() {
    std::lock_guard g(lock_);
    finalizedSegments_.insert(finalizedSegments_.end(), tentativeSegments_.begin(), tentativeSegments_.end());
    tentativeSegments_.clear();
}

// Drops the segments only; id, name and slot survive.
void DiarizerSpeaker::reset() {
    std::lock_guard g(lock_);
    finalizedSegments_.clear();
    tentativeSegments_.clear();
}

// The id is never touched, so the speaker keeps its identity. With keepingName, a name given after
// the snapshot survives while slot and segments go back.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard g(lock_);
    if (!keepingName) name_ = snapshot.name;
    index_ = snapshot.index;
    finalizedSegments_ = snapshot.finalizedSegments;
    tentativeSegments_ = snapshot.tentativeSegments;
}

// All four values are copied under one lock, so they belong to the same moment.
DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard g(lock_);
    return Snapshot{name_, index_, finalizedSegments_, tentativeSegments_};
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard g(lock_);
    // clear leaves the allocation in place for the next tentative batch; swapping with an empty
    // temporary frees it.
    if (keepingCapacity) tentativeSegments_.clear();
    else std::vector<DiarizerSegment>().swap(tentativeSegments_);
}

// The list is fixed by the call, whatever the segment's isFinalized flag says; append is the one
// that goes by the flag.
void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
    std::lock_guard g(lock_);
    tentativeSegments_.push_back(segment);
}
void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
    std::lock_guard g(lock_);
    finalizedSegments_.push_back(segment);
}
void DiarizerSpeaker::append(const DiarizerSegment& segment) {
    std::lock_guard g(lock_);
    (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard g(lock_);
    return popBack(tentativeSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard g(lock_);
    return popBack(finalizedSegments_);
}
// Takes no lock itself, since the chosen method does. Unlike popLast without arguments, it does
// not turn to the other list when the chosen one is empty.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    return fromFinalized ? popLastFinalized() : popLastTentative();
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard g(lock_);
    return popLastLocked();
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
    // The caller's predicate runs on a copy with the lock released (it may
    // use this speaker); the segment goes only if it is still the last one.
    const auto lastLocked = [this]() -> const DiarizerSegment* {
        if (!tentativeSegments_.empty()) return &tentativeSegments_.back();
        if (!finalizedSegments_.empty()) return &finalizedSegments_.back();
        return nullptr;
    };
    std::optional<DiarizerSegment> candidate;
    {
        std::lock_guard g(lock_);
        if (const DiarizerSegment* last = lastLocked()) candidate = *last;
    }
    // An empty speaker returns here without the predicate being called.
    if (!candidate || !predicate(*candidate)) return std::nullopt;
    std::lock_guard g(lock_);
    // Looked up again because the lists may have changed while the predicate ran. Equality covers
    // start, end and slot, so a segment that finalize moved meanwhile still matches if it is last,
    // and is then taken from the finalized list.
    const DiarizerSegment* last = lastLocked();
    if (last == nullptr || !(*last == *candidate)) return std::nullopt;
    return popLastLocked();
}

// The caller must already hold the lock, as popLast and popLastIf do. Finalized segments are
// reached only once no tentative ones remain; with both lists empty the result is none.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastLocked() {
    if (!tentativeSegments_.empty()) return popBack(tentativeSegments_);
    return popBack(finalizedSegments_);
}

}  // namespace zuruduve
