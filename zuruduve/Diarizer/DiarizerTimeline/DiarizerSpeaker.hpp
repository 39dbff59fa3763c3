#pragma once
// The speaker in one slot of a diarizer's output: its slot, an optional
// name and its segments (finalized ones that only grow, tentative ones the
// timeline rebuilds after every batch). Shared between the timeline and its
// readers; every member takes the speaker's own lock, name and index included.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerSegment.hpp"
#include "zuruduve/Shared/UUID.hpp"

namespace zuruduve {

class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(UUID id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    // A new id; name, slot and both lists from the snapshot.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    virtual ~DiarizerSpeaker() = default;
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const UUID& id() const noexcept { return id_; }

    virtual std::optional<std::string> name() const;
    virtual void setName(std::optional<std::string> name);
    virtual std::int64_t index() const;
    virtual void setIndex(std::int64_t index);
    virtual std::vector<DiarizerSegment> finalizedSegments() const;
    virtual void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    // Copies the list under the lock, lets `change` edit the copy without it,
    // and writes the copy back under the lock (not atomic as a whole).
    virtual void modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);
    virtual std::vector<DiarizerSegment> tentativeSegments() const;
    virtual void setTentativeSegments(std::vector<DiarizerSegment> segments);
    virtual void modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);

    // The name, else "Speaker <slot>".
    virtual std::string description() const;
    virtual bool hasSegments() const;
    virtual std::int64_t segmentCount() const;
    virtual std::int64_t finalizedSegmentCount() const;
    virtual std::int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    virtual std::optional<DiarizerSegment> lastSegment() const;
    virtual float speechDuration() const;
    virtual float finalizedSpeechDuration() const;
    virtual float tentativeSpeechDuration() const;
    virtual std::int64_t numSpeechFrames() const;
    virtual std::int64_t numFinalizedSpeechFrames() const;
    virtual std::int64_t numTentativeSpeechFrames() const;

    virtual void rename(std::optional<std::string> name);
    // Sets the slot; the stored segments keep their speakerIndex.
    virtual void reassign(std::int64_t toSlot);
    // Moves the tentative list to the end of the finalized list (isFinalized unchanged).
    virtual void finalize();
    // Empties both lists; id, name and slot stay.
    virtual void reset();
    virtual void rollback(const Snapshot& snapshot, bool keepingName);
    virtual Snapshot takeSnapshot() const;
    virtual void clearTentative(bool keepingCapacity);
    virtual void appendTentative(const DiarizerSegment& segment);
    virtual void appendFinalized(const DiarizerSegment& segment);
    // To the list its isFinalized names.
    virtual void append(const DiarizerSegment& segment);
    virtual std::optional<DiarizerSegment> popLastTentative();
    virtual std::optional<DiarizerSegment> popLastFinalized();
    virtual std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    virtual std::optional<DiarizerSegment> popLast();
    // Removes the segment popLast() would, when `predicate` accepts a copy of
    // it; an error of the predicate passes through with nothing removed. The
    // predicate runs without the speaker's lock (it may use this speaker);
    // a segment that is no longer the last one by then stays.
    virtual std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    std::optional<DiarizerSegment> popLastLocked();

    mutable std::mutex lock_;
    UUID id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace zuruduve
