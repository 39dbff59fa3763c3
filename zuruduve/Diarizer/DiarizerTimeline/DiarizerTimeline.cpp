/*
 * Turns batches of per-frame slot probabilities into speaker segments and keeps both for lookup.
 * Data passes through addChunkUnlocked or rebuildUnlocked in the same order: sizes verified,
 * predictions stored, finalized segments updated, cursor advanced, tentative segments updated. The
 * predictions, finalizedCursorFrame_ and scratches_ describe one moment in the stream, so
 * finalizing, resetting and restoring change them together under lock_. Helpers ending in Unlocked
 * expect their caller to hold that lock, because a std::mutex must not be locked twice by one
 * thread. Speakers are shared objects, so a pointer handed out earlier still sees later batches.
 */
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimeline.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zuruduve {
namespace {

// NaN compares unequal even to itself, so callers have to detect a failed lookup with std::isnan,
// not with ==.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs inside the constructor's initializer list, before scratches_ is sized: a negative slot
// count would turn into a huge size_t there, and zero would make framesIn divide by zero.
const DiarizerTimelineConfig& checked(const DiarizerTimelineConfig& config) {
    if (config.numSpeakers < 1) throw std::invalid_argument("a timeline needs at least one speaker slot");
    if (config.maxStoredFrames && *config.maxStoredFrames < 0)
        throw std::invalid_argument("maxStoredFrames must not be negative");
    return config;
}

// Element (frame - cursor) * n + speaker counted from `origin`, or none.
std::optional<std::size_t> lookupIndex(std::int64_t origin, std::int64_t frame, std::int64_t cursor,
                                       std::int64_t speaker, std::int64_t n, std::size_t size) {
    // A speaker outside the slots has to be refused here, as speaker == n would otherwise read
    // slot 0 of the next frame.
    if (speaker < 0 || speaker >= n) return std::nullopt;
    // With 4 slots, 40 stored values, cursor 100, frame 98 and speaker 1, d is -2 * 4 = -8 and i
    // is 40 - 8 = 32, giving element 33. The builtins report overflow for extreme frame numbers
    // instead of wrapping into a valid index.
    std::int64_t d, i;
    if (__builtin_sub_overflow(frame, cursor, &d) || __builtin_mul_overflow(d, n, &d) ||
        __builtin_add_overflow(origin, d, &i) || i < 0 || i >= static_cast<std::int64_t>(size))
        return std::nullopt;
    // Adding the speaker cannot run past the end: i is the first value of a frame, and size is a
    // whole number of frames.
    return static_cast<std::size_t>(i + speaker);
}

}  // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(checked(config)), scratches_(static_cast<std::size_t>(config_.numSpeakers)) {}

// Delegates first, so the config is checked and the scratches are sized before any prediction is
// processed. The update that the rebuild returns is dropped.
DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    std::lock_guard g(lock_);
    rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    // Throws on a snapshot that does not fit, before any speaker is created.
    restorePredictions(snapshot);
    if (config_.storeSegments)
        for (const auto& [slot, s] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(s);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& snapshot)
    : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}

// Returns a copy of the values that survived trimming, so its first frame is not frame 0 once
// older frames were dropped.
std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard g(lock_);
    const auto s = stored();
    return {s.begin(), s.end()};
}
std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard g(lock_);
    return tentativePredictions_;
}
std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard g(lock_);
    // Counts finalized frames since the last reset, trimmed ones included, so it can exceed the
    // number of frames still stored.
    return finalizedCursorFrame_;
}
std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard g(lock_);
    return framesIn(tentativePredictions_.size());
}
std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard g(lock_);
    return finalizedCursorFrame_ + framesIn(tentativePredictions_.size());
}
// Copies the table but not the speakers: adding or erasing entries in the result leaves the
// timeline alone, while edits to a speaker show up in it.
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    std::lock_guard g(lock_);
    return speakers_;
}
bool DiarizerTimeline::hasSegments() const {
    std::lock_guard g(lock_);
    for (const auto& [slot, s] : speakers_)
        if (s->hasSegments()) return true;
    return false;
}
// Takes no lock itself, since numFinalizedFrames() does and lock_ is not recursive; config_ is
// const and can be read without it.
float DiarizerTimeline::finalizedDuration() const {
    return static_cast<float>(numFinalizedFrames()) * config_.frameDurationSeconds;
}
float DiarizerTimeline::tentativeDuration() const {
    return static_cast<float>(numTentativeFrames()) * config_.frameDurationSeconds;
}
float DiarizerTimeline::duration() const { return static_cast<float>(numFrames()) * config_.frameDurationSeconds; }

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::lock_guard g(lock_);
    // Both counts are taken before the arrays are moved from. framesIn rounds down, but a partial
    // frame is still rejected by the size check in addChunkUnlocked.
    const std::int64_t fin = framesIn(finalizedPredictions.size());
    const std::int64_t tent = framesIn(tentativePredictions.size());
    return addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions), fin,
                                                std::move(tentativePredictions), tent));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard g(lock_);
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
    // Comes before any change, so a misaligned batch throws and leaves the timeline as it was.
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // With a limit of 0 nothing would survive trimming, so the copy is skipped; the cursor and the
    // segments still advance.
    if (!config_.maxStoredFrames || *config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    tentativePredictions_ = chunk.tentativePredictions;
    // The previous batch's tentative segments cover frames that this batch predicts again, so they
    // go before new ones are built.
    for (auto& [slot, s] : speakers_) s->clearTentative(true);
    std::vector<DiarizerSegment> finalized, tentative;
    updateSegments(chunk.finalizedPredictions, true, false, finalized, tentative);
    // The frame count comes from the array itself: a chunk's own count is not trusted.
    finalizedCursorFrame_ += framesIn(chunk.finalizedPredictions.size());
    // The cursor has moved past the finalized part by now, so in both calls it is the number of
    // the first frame passed in.
    updateSegments(chunk.tentativePredictions, false, true, finalized, tentative);
    return DiarizerTimelineUpdate(std::move(finalized), std::move(tentative), chunk);
}

void DiarizerTimeline::finalize() {
    std::lock_guard g(lock_);
    finalizeUnlocked();
}

// Leaves the cursor at the end of what was tentative: with 100 finalized and 6 tentative frames it
// becomes 106, and the next batch starts there.
void DiarizerTimeline::finalizeUnlocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    // Must read the tentative size before the array is cleared on the next line.
    finalizedCursorFrame_ += framesIn(tentativePredictions_.size());
    tentativePredictions_.clear();
    for (auto& [slot, s] : speakers_) s->finalize();
    // The tentative segments just became final; a builder state from before
    // them would emit them again with the next predictions.
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
    // Needed here too, as the tentative values were appended above without regard to the storage
    // limit.
    trimPredictions();
}

void DiarizerTimeline::reset(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere) {
    // The caller's predicate runs on a copy of the table with the lock
    // released (it may use this timeline); a speaker stays only if it was
    // judged and kept, and is still in its slot.
    SpeakerMap judged;
    {
        std::lock_guard g(lock_);
        judged = speakers_;
    }
    // Raw pointers are enough for the comparison below: judged holds a reference to each of these
    // speakers until the function returns, so no new speaker can reuse one of their addresses.
    std::vector<const DiarizerSpeaker*> kept;
    for (const auto& [slot, speaker] : judged)
        if (keepingSpeakersWhere(*speaker)) kept.push_back(speaker.get());
    std::lock_guard g(lock_);
    finalizedPredictions_.clear();
    storedFront_ = 0;
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        // Compares the speaker object and not the slot, so a speaker put into a judged slot in the
        // meantime does not inherit the verdict on its predecessor.
        if (std::find(kept.begin(), kept.end(), it->second.get()) != kept.end()) {
            it->second->reset();
            ++it;
        } else {
            it = speakers_.erase(it);
        }
    }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard g(lock_);
    resetUnlocked(keepingSpeakers);
}

// Kept speakers lose their segments but stay in their slots as the same objects, so pointers held
// by readers remain valid members of the timeline.
void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    finalizedPredictions_.clear();
    storedFront_ = 0;
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
    if (keepingSpeakers) {
        for (auto& [slot, s] : speakers_) s->reset();
    } else {
        speakers_.clear();
    }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    std::lock_guard g(lock_);
    return rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), keepingSpeakers,
                           isComplete);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(std::vector<float> finalizedPredictions,
                                                         std::vector<float> tentativePredictions,
                                                         bool keepingSpeakers, bool isComplete) {
    // Checked before the reset, so misaligned arrays do not cost the caller the existing contents.
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    resetUnlocked(keepingSpeakers);
    // Copied and not moved, because the parameters are handed back in the returned chunk at the
    // end.
    finalizedPredictions_ = finalizedPredictions;
    storedFront_ = 0;
    tentativePredictions_ = tentativePredictions;
    std::vector<DiarizerSegment> finalized, tentative;
    // Has to see the whole array, so trimming waits until the segments are built; otherwise frames
    // beyond the storage limit would yield no segments.
    updateSegments(finalizedPredictions_, true, false, finalized, tentative);
    finalizedCursorFrame_ = framesIn(finalizedPredictions_.size());
    updateSegments(tentativePredictions_, false, true, finalized, tentative);
    // The two output lists are already filled, so the returned update still reports the tentative
    // segments as tentative even when this call makes them final.
    if (isComplete) finalizeUnlocked();
    else trimPredictions();
    const std::int64_t fin = framesIn(finalizedPredictions.size());
    const std::int64_t tent = framesIn(tentativePredictions.size());
    return DiarizerTimelineUpdate(
        std::move(finalized), std::move(tentative),
        DiarizerChunkResult(0, std::move(finalizedPredictions), fin, std::move(tentativePredictions), tent));
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard g(lock_);
    // Validates first and throws before anything is assigned, which is what keeps a rejected
    // rollback free of side effects.
    restorePredictions(snapshot);
    // Touches the slots occupied both now and in the snapshot, and creates no speakers. The same
    // flag tells each speaker whether to keep its present name.
    for (const auto& [slot, s] : snapshot.speakers)
        if (auto it = speakers_.find(slot); it != speakers_.end()) it->second->rollback(s, keepingSpeakers);
    // Speakers that joined in slots the snapshot had empty are dropped, unless the caller wants
    // speakers kept.
    if (!keepingSpeakers) {
        for (auto it = speakers_.begin(); it != speakers_.end();) {
            if (snapshot.speakers.count(it->first) == 0) it = speakers_.erase(it);
            else ++it;
        }
    }
}

// Locks the timeline for the whole copy and each speaker in turn, so predictions, cursor and
// scratches match each other.
DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard g(lock_);
    Snapshot s;
    for (const auto& [slot, sp] : speakers_) s.speakers.emplace(slot, sp->takeSnapshot());
    // Saves the values without the trimmed front, which is why restoring can set storedFront_ to
    // 0.
    s.finalizedPredictions.assign(stored().begin(), stored().end());
    s.tentativePredictions = tentativePredictions_;
    s.numFinalizedFrames = finalizedCursorFrame_;
    s.scratches = scratches_;
    return s;
}

// A requested slot is returned even when it is taken, leaving the caller to rename or replace its
// speaker. Without a request the lowest free slot wins: with 0 and 2 taken out of 4, the result is
// 1. None is returned for an index out of range or a full table. Reads speakers_, so lock_ must be
// held.
std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> index) const {
    const std::int64_t n = config_.numSpeakers;
    if (index) {
        if (*index < 0 || *index >= n) return std::nullopt;
        return index;
    }
    for (std::int64_t s = 0; s < n; ++s)
        if (speakers_.count(s) == 0) return s;
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> index) {
    std::lock_guard g(lock_);
    const auto slot = chooseSlot(index);
    if (!slot) return nullptr;
    // Reached with an occupied slot when the caller named the index; the speaker object and its
    // segments stay, and just the name is passed on.
    if (auto it = speakers_.find(*slot); it != speakers_.end()) {
        it->second->setName(std::move(name));
        return it->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), *slot, std::move(name));
    speakers_[*slot] = speaker;
    return speaker;
}

// Puts an existing speaker into a slot, replacing the occupant there. The displaced speaker is not
// reset, and lives on for as long as someone else holds a pointer to it.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> index,
                                                                 bool transferCurrentSegment) {
    if (!speaker) throw std::invalid_argument("upsertSpeaker needs a speaker");
    std::lock_guard g(lock_);
    const auto slot = chooseSlot(index);
    if (!slot) return nullptr;
    SegmentScratch& scratch = scratches_[static_cast<std::size_t>(*slot)];
    if (transferCurrentSegment) {
        auto it = speakers_.find(*slot);
        // Skipped when the speaker already sits in this slot, as its segment would be popped and
        // appended to itself.
        if (scratch.speaking && it != speakers_.end() && it->second != speaker) {
            const std::int64_t runStart = scratch.startFrame;
            // Moves the last segment if it belongs to the run in progress. With a run from frame
            // 40, a last segment starting at 40 goes to the new speaker, while one starting at 10
            // stays with the old. The predicate runs with lock_ held, so it must not call the
            // timeline.
            if (auto moved = it->second->popLastIf([&](const DiarizerSegment& s) { return s.startFrame >= runStart; }))
                speaker->append(*moved);
        }
    } else {
        // Without a transfer the slot starts with a blank builder state, so a run begun under the
        // old speaker is not continued for the new one.
        scratch = SegmentScratch{};
    }
    speakers_[*slot] = speaker;
    speaker->setIndex(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t index, bool clearCurrentSegment) {
    std::lock_guard g(lock_);
    if (index < 0 || index >= config_.numSpeakers) return nullptr;
    // Happens before the lookup, so the builder state is cleared even if the slot has no speaker.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(index)] = SegmentScratch{};
    auto it = speakers_.find(index);
    if (it == speakers_.end()) return nullptr;
    // Copying the pointer before the erase keeps the speaker and its segments alive for the
    // caller.
    auto speaker = it->second;
    speakers_.erase(it);
    return speaker;
}

// The cursor is the frame just after the last stored one, so lookups count backwards from the end
// of the array. That stays correct after trimming; frames already dropped give NaN.
float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard g(lock_);
    const auto s = stored();
    const auto i =
        lookupIndex(static_cast<std::int64_t>(s.size()), frame, finalizedCursorFrame_, speaker, config_.numSpeakers, s.size());
    return i ? s[*i] : kNaN;
}

// Tentative frames begin at the cursor, so the origin is 0: with cursor 100, frame 102 is the
// third tentative frame, and frame 99 gives NaN.
float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard g(lock_);
    const auto i =
        lookupIndex(0, frame, finalizedCursorFrame_, speaker, config_.numSpeakers, tentativePredictions_.size());
    return i ? tentativePredictions_[*i] : kNaN;
}

// With a limit of 100 frames and 4 slots, keep is 400. At 440 values storedFront_ becomes 40 and
// nothing moves; at 800 it reaches 400 and the front is erased. The vector thus holds fewer than
// twice the kept values after a trim, except at limit 0, where it is emptied.
void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    const auto keep = static_cast<std::size_t>(*config_.maxStoredFrames) * static_cast<std::size_t>(config_.numSpeakers);
    if (finalizedPredictions_.size() - storedFront_ <= keep) return;
    storedFront_ = finalizedPredictions_.size() - keep;
    // Dropped values are compacted away once they outnumber the kept ones,
    // so a long session moves each value a bounded number of times.
    if (storedFront_ >= keep) {
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.begin() + static_cast<std::ptrdiff_t>(storedFront_));
        storedFront_ = 0;
    }
}

// Each frame has one value per slot, so with 4 slots 8 values make 2 frames and 10 are refused.
// Empty arrays pass.
void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    if (finalized % n != 0)
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized),
                                                                    config_.numSpeakers);
    if (tentative % n != 0)
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative),
                                                                    config_.numSpeakers);
}

void DiarizerTimeline::restorePredictions(const Snapshot& snapshot) {
    checkSnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    storedFront_ = 0;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
}

// Equal slot counts matter because scratches_ is indexed by slot and the prediction arrays are
// divided into frames by that count.
void DiarizerTimeline::checkSnapshot(const Snapshot& snapshot) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    if (snapshot.scratches.size() != n)
        throw std::invalid_argument("the snapshot was taken with " + std::to_string(snapshot.scratches.size()) +
                                    " speaker slots, the timeline has " + std::to_string(n));
    // Fewer stored frames than counted ones are normal after trimming, but more are not: with 4
    // slots, 400 values fit a count of 250 and fail one of 90. The negative test precedes the
    // unsigned cast, which would turn -1 into a huge count that passes.
    if (snapshot.finalizedPredictions.size() % n != 0 || snapshot.tentativePredictions.size() % n != 0 ||
        snapshot.numFinalizedFrames < 0 ||
        snapshot.finalizedPredictions.size() / n > static_cast<std::uint64_t>(snapshot.numFinalizedFrames))
        throw std::invalid_argument("the snapshot's predictions do not fit its frame count");
}

}  // namespace zuruduve
