#pragma once
// The shared result store of the end-to-end diarizers. Batches of
// frame-major predictions (finalized, then tentative) become speech segments
// per slot through a hysteresis (onset and offset thresholds, padding, a
// minimum run length, bridged gaps). Finalized segments are built
// incrementally and emitted once; tentative ones are rebuilt for every batch.
//
// One lock guards the timeline; while holding it the timeline takes
// speakers' locks (timeline first, then speaker), never the reverse.
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerChunkResult.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerSegment.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerSpeaker.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineConfig.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineError.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineUpdate.hpp"

namespace zuruduve {

class DiarizerTimeline {
public:
    // Segment builder state of one slot after the last finalized frame.
    struct SegmentScratch {
        static constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
        bool speaking = false;
        bool hasSegment = false;
        std::int64_t startFrame = smallest;
        std::int64_t endFrame = smallest;
        float activitySum = 0.0f;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = smallest;
        float unmergedActivitySum = 0.0f;
        std::int64_t unmergedActiveFrameCount = 0;
        bool operator==(const SegmentScratch&) const = default;
    };

    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;
    };
    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // Throws std::invalid_argument for fewer than one slot or a negative maxStoredFrames.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Built as rebuild() builds it (speakers not kept); DiarizerTimelineError for misaligned arrays.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // Predictions, cursor and scratches from the snapshot; its speakers (new
    // ids) only when the config stores segments. std::invalid_argument when
    // the snapshot was taken with another slot count.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);
    virtual ~DiarizerTimeline() = default;
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const noexcept { return config_; }
    std::int64_t speakerCapacity() const noexcept { return config_.numSpeakers; }

    virtual std::vector<float> finalizedPredictions() const;
    virtual std::vector<float> tentativePredictions() const;
    virtual std::int64_t numFinalizedFrames() const;
    virtual std::int64_t numTentativeFrames() const;
    virtual std::int64_t numFrames() const;
    virtual SpeakerMap speakers() const;
    virtual bool hasSegments() const;
    virtual float finalizedDuration() const;
    virtual float tentativeDuration() const;
    virtual float duration() const;

    virtual DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                                  std::vector<float> tentativePredictions);
    virtual DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    // Makes the tentative predictions and segments final. Every slot's
    // builder state starts afresh, so later predictions never re-emit a
    // segment that is already final.
    virtual void finalize();
    // The predicate runs without the timeline's lock, so it may use the
    // timeline; it judges the speakers as they stood when the reset began.
    virtual void reset(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere);
    virtual void reset(bool keepingSpeakers);
    // A plain lambda would convert to both forms above.
    template <class Predicate>
        requires(std::predicate<Predicate&, const DiarizerSpeaker&> &&
                 !std::same_as<std::remove_cvref_t<Predicate>, std::function<bool(const DiarizerSpeaker&)>>)
    void reset(Predicate&& keepingSpeakersWhere) {
        reset(std::function<bool(const DiarizerSpeaker&)>(std::forward<Predicate>(keepingSpeakersWhere)));
    }
    virtual DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions,
                                           std::vector<float> tentativePredictions, bool keepingSpeakers,
                                           bool isComplete);
    // std::invalid_argument (nothing changed) for a snapshot of another slot count.
    virtual void rollback(const Snapshot& snapshot, bool keepingSpeakers);
    virtual Snapshot takeSnapshot() const;
    virtual std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                           std::optional<std::int64_t> index = std::nullopt);
    virtual std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                           std::optional<std::int64_t> index,
                                                           bool transferCurrentSegment);
    virtual std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t index, bool clearCurrentSegment);
    // Quiet NaN outside the stored (or tentative) frames and slots.
    virtual float probability(std::int64_t speaker, std::int64_t frame) const;
    virtual float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

private:
    DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);
    DiarizerTimelineUpdate rebuildUnlocked(std::vector<float> finalizedPredictions,
                                           std::vector<float> tentativePredictions, bool keepingSpeakers,
                                           bool isComplete);
    void updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
    void trimPredictions();
    void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;
    void checkSnapshot(const Snapshot& snapshot) const;
    // Predictions, cursor and scratches from a checked snapshot.
    void restorePredictions(const Snapshot& snapshot);
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> index) const;
    std::shared_ptr<DiarizerSpeaker> speakerForSlot(std::int64_t slot);
    std::span<const float> stored() const noexcept {
        return std::span<const float>(finalizedPredictions_).subspan(storedFront_);
    }
    std::int64_t framesIn(std::size_t values) const noexcept {
        return static_cast<std::int64_t>(values / static_cast<std::size_t>(config_.numSpeakers));
    }

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    // Stored finalized predictions are finalizedPredictions_[storedFront_...];
    // the values before storedFront_ were trimmed.
    std::vector<float> finalizedPredictions_;
    std::size_t storedFront_ = 0;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace zuruduve
