#pragma once
// The in-memory speaker database of the chunked diarizer: Speaker records
// keyed by id, with the thresholds that decide when an embedding belongs to
// a known speaker, when it may refine that speaker, and when an unknown
// voice has spoken long enough to become a new numbered speaker.
//
// A value type: copying copies the whole table. No locks: one database must
// not be used from two threads at once. Records are kept by ascending id
// text, so ties and listings are the same in every run.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zuruduve/Diarizer/Clustering/Speaker.hpp"
#include "zuruduve/Diarizer/Clustering/SpeakerInitializationMode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class SpeakerManager {
public:
    // The only embedding length admitted for assignment and loading.
    static constexpr std::size_t embeddingSize = 256;

    struct Match {
        std::optional<std::string> id;
        float distance;
    };
    struct SpeakerDistance {
        std::string id;
        float distance;
        bool operator==(const SpeakerDistance&) const = default;
    };
    struct GlobalSpeakerStats {
        std::int64_t totalSpeakers;
        float totalDuration;
        float averageConfidence;
        std::int64_t speakersWithHistory;
    };
    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergeablePair&) const = default;
    };
    using Predicate = std::function<bool(const Speaker&)>;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    float speakerThreshold;            // a match needs a distance below it
    float embeddingThreshold;          // a match refines the main embedding only below it
    float minSpeechDuration;           // least speech (s) that creates a speaker
    float minEmbeddingUpdateDuration;  // kept for callers; nothing here reads it

    // --- identity and assignment ---

    // Drops every record, or all but the permanent ones; numbering restarts
    // after the highest numeric id kept.
    void reset(bool keepIfPermanent = false);
    // Loads known speakers (256-value embeddings only) as the mode says for ids
    // already held; numbering continues after the highest numeric id accepted.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                 bool preserveIfPermanent = true);
    // The closest record below the threshold (field speakerThreshold when none)
    // is updated and returned; otherwise a new numbered speaker is created when
    // the speech is long enough. New numbers skip ids already stored. confidence
    // and newName take no part.
    std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

    // --- queries ---

    // The closest record at or below the threshold, else (none, infinity).
    Match findSpeaker(std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    // Every record at or below the threshold, nearest first.
    std::vector<SpeakerDistance> findMatchingSpeakers(std::span<const float> embedding,
                                                      std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const Predicate& where) const;
    bool hasSpeaker(const std::string& id) const { return find(id) != nullptr; }
    std::int64_t speakerCount() const { return static_cast<std::int64_t>(speakers_.size()); }
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    std::map<std::string, Speaker> getAllSpeakers() const;
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    // The ids (not the names), sorted.
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    GlobalSpeakerStats getGlobalSpeakerStats() const;

    // --- maintenance ---

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    // The destination absorbs the source, which is removed. False (and no
    // change) for equal or unknown ids, or a permanent source when
    // stopIfPermanent is set. Logs nothing.
    bool mergeSpeaker(const std::string& source, const std::string& destination,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    // Pairs closer than the threshold; a lone permanent speaker is the destination.
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(Date since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const Predicate& where, bool keepIfPermanent);
    void removeSpeakers(const Predicate& where) { removeSpeakers(where, true); }
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent);
    void upsertSpeaker(const Speaker& speaker);
    // Moves one raw embedding, unchanged and without a capacity limit.
    bool reassignSegment(const UUID& segmentId, const std::string& from, const std::string& to);

private:
    Match findClosestSpeaker(std::span<const float> embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                               float distance);
    void removeWhere(const std::function<bool(const Speaker&)>& shouldRemove, const char* reason);

    AppLogger logger_{"SpeakerManager"};
    Speaker* find(const std::string& id);
    const Speaker* find(const std::string& id) const;
    Speaker& insert(Speaker speaker);  // the id must be new
    bool erase(const std::string& id);

    // The table, sorted by id: a flat array, so a lookup scans the records'
    // main embeddings in order instead of chasing tree nodes.
    std::vector<Speaker> speakers_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace zuruduve
