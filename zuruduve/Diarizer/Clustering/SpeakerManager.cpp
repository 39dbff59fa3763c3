/*
 * Keeps the speakers in a vector sorted by id text and matches embeddings to them by cosine
 * distance. The main path is assignSpeaker: it normalises the embedding, looks for the closest
 * record, and either updates that record or, given enough speech, creates one under the next free
 * number. Lookups are binary searches, so new records must go in through insert, and the pointers
 * that find returns hold only until the next insertion or removal. The two number counters are
 * adjusted by creation, loading, upserting and reset, not by removal or merging.
 */
#include "zuruduve/Diarizer/Clustering/SpeakerManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/accel/VectorOps.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/SaturatingMath.hpp"
#include "zuruduve/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace zuruduve {

using platform::system::formatFloat;
using platform::system::formatPrintf;

namespace {
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr std::int64_t maxNumber = std::numeric_limits<std::int64_t>::max();

Date now() { return std::chrono::system_clock::now(); }
// Stays at the maximum instead of overflowing, so the next number can then be one already in use;
// assignSpeaker detects that case and gives up.
std::int64_t successor(std::int64_t n) { return n == maxNumber ? maxNumber : n + 1; }
}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration) {}

namespace {
// Compares ids as text, not as numbers, so "10" sorts before "2".
struct ById {
    bool operator()(const Speaker& s, const std::string& id) const { return s.id() < id; }
};
}  // namespace

Speaker* SpeakerManager::find(const std::string& id) {
    auto it = std::lower_bound(speakers_.begin(), speakers_.end(), id, ById{});
    // lower_bound stops at the first id not less than the one sought, which may be a different id
    // or the end, hence both tests.
    return it != speakers_.end() && it->id() == id ? &*it : nullptr;
}

const Speaker* SpeakerManager::find(const std::string& id) const {
    auto it = std::lower_bound(speakers_.begin(), speakers_.end(), id, ById{});
    return it != speakers_.end() && it->id() == id ? &*it : nullptr;
}

// Does not look for an existing id, so callers check with find first. A duplicate would land in
// front of the older record and hide it from every lookup.
Speaker& SpeakerManager::insert(Speaker speaker) {
    auto it = std::lower_bound(speakers_.begin(), speakers_.end(), speaker.id(), ById{});
    return *speakers_.insert(it, std::move(speaker));
}

bool SpeakerManager::erase(const std::string& id) {
    auto it = std::lower_bound(speakers_.begin(), speakers_.end(), id, ById{});
    if (it == speakers_.end() || it->id() != id) return false;
    speakers_.erase(it);
    return true;
}

// Starting from infinity with a strict comparison means a NaN distance never wins, equal distances
// go to the first record in id order, and an empty table yields no id with an infinite distance.
SpeakerManager::Match SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
    Match best{std::nullopt, infinity};
    const Speaker* closest = nullptr;
    for (const Speaker& speaker : speakers_) {
        float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (d < best.distance) {
            best.distance = d;
            closest = &speaker;
        }
    }
    if (closest) best.id = closest->id();
    return best;
}

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
    // Rejected before any record is touched, so a wrong length can neither match nor create a
    // speaker.
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    std::vector<float> e = VDSPOperations::l2Normalize(embedding);
    float threshold = speakerThreshold.value_or(this->speakerThreshold);
    Match closest = findClosestSpeaker(e);
    // Matching comes before the duration check: a segment too short to found a speaker can still
    // add to a known one. The distance must be strictly below the threshold.
    if (closest.id && closest.distance < threshold) {
        updateExistingSpeaker(*closest.id, e, speechDuration, closest.distance);
        // Looked up again after the update, so the caller gets a copy of the record in its new
        // state.
        return getSpeaker(*closest.id);
    }
    // The negated form also treats a NaN duration as too short.
    if (!(speechDuration >= minSpeechDuration)) {
        logger_.debug("Audio segment too short (" + formatFloat(speechDuration) + "s) to create new speaker");
        return std::nullopt;
    }
    // Loaded or upserted records may already hold the next numbers: skip them
    // so no stored record is replaced.
    std::int64_t n = nextSpeakerId_ < 1 ? 1 : nextSpeakerId_;
    // If the next number is 3 and "3" and "4" are stored, the search ends at 5. The limit is
    // tested before the increment, which would otherwise overflow.
    while (find(std::to_string(n))) {
        if (n == maxNumber) {
            logger_.error("No speaker number left for a new speaker");
            return std::nullopt;
        }
        ++n;
    }
    std::string id = std::to_string(n);
    nextSpeakerId_ = successor(n);
    highestSpeakerId_ = std::max(highestSpeakerId_, n);
    Date created = now();
    Speaker speaker(id, "Speaker " + id, e, speechDuration, created, created, false);
    // Starts the history with the founding embedding, so later updates average against it and
    // updateMainEmbedding need not add the main embedding as a substitute entry.
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), e, now()));
    Speaker& stored = insert(std::move(speaker));
    logger_.info("Created new speaker " + id + " (distance to closest: " + formatFloat(closest.distance) + ")");
    // The caller receives a copy; changing it does not affect the table.
    return stored;
}

// Uses two distance bands. With an embeddingThreshold of 0.4 and a speakerThreshold of 0.6, a
// match at 0.3 reshapes the voice's embedding, while one at 0.5 only adds speech time, leaving the
// embedding, history and update count alone.
void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    Speaker* found = find(speakerId);
    if (!found) {
        logger_.error("Speaker " + speakerId + " not found in database");
        return;
    }
    Speaker& speaker = *found;
    if (distance < embeddingThreshold) {
        if (!(platform::accel::sumOfSquares(embedding.data(), embedding.size()) > 0.01f)) return;
        // An alpha of 0.9 leaves the recomputed mean dominant, so one segment shifts the voice
        // only slightly. The entry gets a random id because no segment id is passed in.
        speaker.updateMainEmbedding(duration, embedding, UUID::random(), 0.9f);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = now();
    }
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (!keepIfPermanent) {
        speakers_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    } else {
        // erase_if keeps the survivors in order, so the table stays sorted.
        std::erase_if(speakers_, [](const Speaker& s) { return !s.isPermanent; });
        // Numbering resumes after the highest surviving number: permanent ids "2", "7" and "alice"
        // give 7 as highest and 8 as next. Starting at 0 ignores negative ids and makes 1 the next
        // number when no numeric id remains.
        std::int64_t highest = 0;
        for (const Speaker& speaker : speakers_)
            if (auto v = numericSpeakerId(speaker.id())) highest = std::max(highest, *v);
        highestSpeakerId_ = highest;
        nextSpeakerId_ = successor(highest);
    }
    logger_.info("Speaker database reset");
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    using Mode = SpeakerInitializationMode;
    // Collisions remain possible after this: permanent records may survive, and the incoming list
    // may repeat an id. That is why reset mode is handled again in the branch for stored ids.
    if (mode == Mode::reset) reset(preserveIfPermanent);
    std::int64_t m = 0;
    for (const Speaker& s : speakers) {
        const std::string& id = s.id();
        // This check covers only the main embedding; a record of another length is left out and
        // loading goes on with the next.
        if (s.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(s.currentEmbedding.size()));
            continue;
        }
        // Searched afresh for each entry, since an earlier insert may have moved the records, and
        // so that an id repeated in the list meets its first copy.
        Speaker* stored = find(id);
        if (!stored) {
            insert(s);
        } else {
            Speaker& r = *stored;
            bool p = r.isPermanent && preserveIfPermanent;
            if (mode == Mode::merge) {
                if (p) {
                    logger_.warning("Failed to merge Speaker " + id + " into Speaker " + r.id() +
                                    " because the existing speaker is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                // Passing s.name makes the incoming name replace the stored one.
                r.mergeWith(s, s.name);
            } else if (mode == Mode::reset || mode == Mode::overwrite) {
                if (p) {
                    logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                // Replaces the whole record, permanence flag included. Both ids are equal, so the
                // sort order holds.
                r = s;
            } else {
                logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                continue;
            }
        }
        if (auto v = numericSpeakerId(id)) m = std::max(m, *v);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(s.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    highestSpeakerId_ = m;
    // This number may belong to a record that this call did not load; assignSpeaker steps over
    // numbers in use.
    nextSpeakerId_ = successor(m);
    logger_.info("Initialized with " + std::to_string(speakers_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// --- queries ---

SpeakerManager::Match SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                  std::optional<float> speakerThreshold) const {
    float threshold = speakerThreshold.value_or(this->speakerThreshold);
    Match closest = findClosestSpeaker(embedding);
    // A distance equal to the threshold counts as a match here, whereas assignSpeaker requires a
    // smaller one.
    if (closest.id && closest.distance <= threshold) return closest;
    // Without a match the distance is infinity too, so the closest miss is not reported.
    return {std::nullopt, infinity};
}

std::vector<SpeakerManager::SpeakerDistance> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> speakerThreshold) const {
    float threshold = speakerThreshold.value_or(this->speakerThreshold);
    std::vector<SpeakerDistance> out;
    for (const Speaker& speaker : speakers_) {
        float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (d <= threshold) out.push_back({speaker.id(), d});
    }
    // Nearest first; the stable sort leaves equal distances in id order.
    std::stable_sort(out.begin(), out.end(),
                     [](const SpeakerDistance& a, const SpeakerDistance& b) { return a.distance < b.distance; });
    return out;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& where) const {
    std::vector<std::string> out;
    for (const Speaker& speaker : speakers_)
        if (where(speaker)) out.push_back(speaker.id());
    return out;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> out;
    out.reserve(speakers_.size());
    for (const Speaker& speaker : speakers_) out.push_back(speaker.id());
    return out;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return findSpeakers([](const Speaker& s) { return s.isPermanent; });
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const { return speakers_; }

std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
    std::map<std::string, Speaker> out;
    // The table is already in the map's key order, so hinting at the end lets each insertion skip
    // the tree search.
    for (const Speaker& speaker : speakers_) out.emplace_hint(out.end(), speaker.id(), speaker);
    return out;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const Speaker* found = find(id);
    if (!found) return std::nullopt;
    return *found;
}

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    // Avoids dividing by a zero speaker count below.
    if (speakers_.empty()) return {0, 0, 0, 0};
    std::int64_t total = static_cast<std::int64_t>(speakers_.size());
    float totalDuration = 0;
    std::int64_t updates = 0;
    std::int64_t withHistory = 0;
    for (const Speaker& s : speakers_) {
        totalDuration += s.duration;
        updates = saturating::add(updates, s.updateCount);
        if (!s.rawEmbeddings.empty()) ++withHistory;
    }
    // A tenth of the mean update count: two speakers with 4 and 8 updates give 12 / 2 / 10 = 0.6.
    // The log shows this raw value, while the returned one is capped at 1, so 30 updates over two
    // speakers log 1.50 and return 1.
    float r = static_cast<float>(updates) / static_cast<float>(total) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(total) + ", Duration: " +
                 formatPrintf("%.1f", totalDuration) + "s, Avg confidence: " + formatPrintf("%.2f", r) +
                 ", With history: " + std::to_string(withHistory));
    return {total, totalDuration, std::min(r, 1.0f), withHistory};
}

// --- maintenance ---

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    Speaker* found = find(id);
    if (!found) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    found->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    Speaker* found = find(id);
    if (!found) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    found->isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (Speaker& s : speakers_) s.isPermanent = false;
}

bool SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Merging a record into itself would double its figures and then erase it.
    if (source == destination) return false;
    Speaker* from = find(source);
    Speaker* to = find(destination);
    if (!from || !to) return false;
    // Only the source is checked, because the destination survives the merge.
    if (stopIfPermanent && from->isPermanent) return false;
    to->mergeWith(*from, mergedName);
    // Must follow the merge: erasing shifts the records, after which from and to can no longer be
    // used.
    erase(source);
    return true;
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                              bool excludeIfBothPermanent) const {
    float threshold = speakerThreshold.value_or(this->speakerThreshold);
    std::vector<MergeablePair> out;
    for (std::size_t i = 0; i < speakers_.size(); ++i) {
        // Starting at i + 1 visits each pair once and never compares a record with itself.
        for (std::size_t j = i + 1; j < speakers_.size(); ++j) {
            const Speaker& a = speakers_[i];
            const Speaker& b = speakers_[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
                continue;
            }
            if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < threshold) {
                // A permanent record is placed second; if neither is permanent, the one earlier in
                // id order is. This fits mergeSpeaker's source and destination order, so the
                // permanent record is kept. One id may occur in several pairs, and once it is
                // merged away mergeSpeaker returns false for the rest.
                if (b.isPermanent) out.push_back({a.id(), b.id()});
                else out.push_back({b.id(), a.id()});
            }
        }
    }
    return out;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const Speaker* found = find(id);
    if (keepIfPermanent && found && found->isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (!found) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    erase(id);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeWhere(const std::function<bool(const Speaker&)>& shouldRemove, const char* reason) {
    // Decide on the table as it stood at the start, then remove.
    std::vector<std::string> doomed;
    for (const Speaker& speaker : speakers_)
        if (shouldRemove(speaker)) doomed.push_back(speaker.id());
    // Ids are collected rather than pointers or positions, because each erase shifts the records
    // behind it.
    for (const auto& id : doomed) {
        if (!erase(id)) continue;
        // The reason is appended directly to the id, so it must begin with a space.
        logger_.info("Removing speaker " + id + reason);
    }
}

void SpeakerManager::removeSpeakersInactive(Date since, bool keepIfPermanent) {
    // A record updated exactly at the cutoff stays.
    removeWhere([&](const Speaker& s) { return s.updatedAt < since && !(keepIfPermanent && s.isPermanent); },
                " due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // A span no clock can represent reaches back before every record.
    constexpr double limit = 9.0e9;
    // Where the clock counts nanoseconds in 64 bits it spans about 9.22e9 seconds, so the limit
    // keeps the cast below in range. NaN is handled first because clamp would pass it through; it
    // counts as 0. A value of 3600 puts the cutoff one hour back.
    double clamped = std::isnan(seconds) ? 0.0 : std::clamp(seconds, -limit, limit);
    auto span = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(clamped));
    removeSpeakersInactive(now() - span, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& where, bool keepIfPermanent) {
    // The predicate sees every record, permanent ones too.
    removeWhere([&](const Speaker& s) { return where(s) && !(keepIfPermanent && s.isPermanent); },
                " based on predicate");
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent) {
    // One reading serves both dates, so a new record given neither has equal creation and update
    // times.
    Date reading = now();
    Speaker* found = find(id);
    if (!found) {
        Speaker s(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(reading),
                  updatedAt.value_or(reading), isPermanent);
        // Assigned directly rather than through addRawEmbedding, which would recompute the main
        // embedding and override the one given.
        s.rawEmbeddings = rawEmbeddings;
        s.updateCount = updateCount;
        insert(std::move(s));
        if (auto v = numericSpeakerId(id)) {
            highestSpeakerId_ = std::max(highestSpeakerId_, *v);
            // Taking the maximum keeps the counter from moving back: upserting "12" with 5 as next
            // makes it 13, while upserting "3" leaves it at 5.
            nextSpeakerId_ = std::max(nextSpeakerId_, successor(*v));
        }
        logger_.info("Inserted new speaker: " + id);
        return;
    }
    Speaker& s = *found;
    s.currentEmbedding = currentEmbedding;
    s.duration = duration;
    s.rawEmbeddings = rawEmbeddings;
    s.updateCount = updateCount;
    // An existing record keeps its original creation date; a createdAt argument is used only for a
    // new one.
    s.updatedAt = updatedAt.value_or(reading);
    if (name) s.name = *name;
    // An upsert can set the flag but not clear it; revokePermanence does that.
    if (isPermanent) s.isPermanent = true;
    logger_.info("Updated existing speaker: " + id);
}

// All optional arguments are filled from the record, so a stored name is replaced and the clock
// reading goes unused.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

bool SpeakerManager::reassignSegment(const UUID& segmentId, const std::string& from, const std::string& to) {
    Speaker* source = find(from);
    Speaker* destination = find(to);
    if (!source || !destination) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    auto& raws = source->rawEmbeddings;
    auto hit = std::find_if(raws.begin(), raws.end(), [&](const RawEmbedding& r) { return r.segmentId() == segmentId; });
    // Checked before either record changes, so a failed call leaves both histories intact.
    if (hit == raws.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
        return false;
    }
    // Moved out first, since erase closes the gap by shifting later entries over this one.
    RawEmbedding moved = std::move(*hit);
    raws.erase(hit);
    // The histories are edited directly, so this step leaves both main embeddings, dates and
    // update counts as they were.
    destination->rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
    return true;
}

}  // namespace zuruduve
