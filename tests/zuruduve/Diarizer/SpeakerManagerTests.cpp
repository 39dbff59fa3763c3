/*
 * Checks the speaker database from outside: who a voice is assigned to, how ids are numbered, and
 * how records are loaded, merged, moved and removed. Voices are mostly unit vectors along
 * different axes, so unrelated speakers lie at distance 1 and near matches are built at a chosen
 * distance. Most tests make a new database, change it through the public calls, then read records
 * back as copies. Many also capture the log, since the exact text and level of a message are part
 * of what is tested. Permanent records and numeric ids get special attention because several
 * operations treat them differently.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "tests/support/LogCapture.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/zuruduve/Diarizer/DiarizerTestVectors.hpp"
#include "zuruduve/Diarizer/Clustering/SpeakerManager.hpp"
#include "zuruduve/Diarizer/Clustering/SpeakerUtilities.hpp"

using namespace zuruduve;
using diarizertest::atDistance;
using diarizertest::axis;
using testsupport::LogCapture;

namespace {
const float kInfDistance = std::numeric_limits<float>::infinity();

// Common settings: a speaker matches below distance 0.84, its embedding is updated below 0.56, and
// a new speaker needs at least 1.0 second of speech. The distances used in the tests are picked
// around these limits.
SpeakerManager database() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// Looks for one entry with this exact level and text, wherever it stands in the log, so it says
// nothing about order or repeats.
bool logged(const LogCapture& log, AppLogger::Level level, const std::string& message) {
    for (const auto& e : log.entries())
        if (e.category == "SpeakerManager" && e.level == level && e.message == message) return true;
    return false;
}

// A record with 5 seconds of speech and no raw embeddings. Different values of k give orthogonal
// voices, and the same k gives identical ones.
Speaker known(const std::string& id, std::size_t k, bool permanent = false) {
    Speaker s(id, "Known " + id, axis(k), 5.0f);
    s.isPermanent = permanent;
    return s;
}
}  // namespace

TEST(SpeakerManager, FirstSpeakersAreNumberedFromOne) {
    LogCapture log;
    SpeakerManager db = database();
    // With nothing stored there is no closest speaker, so the logged distance is infinite.
    auto first = db.assignSpeaker(axis(0), 1.5f);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_FLOAT_EQ(first->duration, 1.5f);
    EXPECT_EQ(first->updateCount, 1);
    ASSERT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Created new speaker 1 (distance to closest: inf)"));

    // Orthogonal to the first voice: distance 1.0 is over 0.84, so a second speaker is made. The
    // minimum duration is inclusive.
    auto second = db.assignSpeaker(axis(10), 1.0f);  // exactly minSpeechDuration
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id(), "2");
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Created new speaker 2 (distance to closest: 1.0)"));

    // Copies handed out do not change the database.
    SpeakerManager copy = db;
    // The copy owns its own table, so adding a speaker to it leaves the original at two.
    copy.assignSpeaker(axis(20), 3.0f);
    EXPECT_EQ(db.speakerCount(), 2);
    EXPECT_EQ(copy.speakerCount(), 3);
}

TEST(SpeakerManager, ShortOrMalformedInputCreatesNothing) {
    LogCapture log;
    SpeakerManager db = database();
    // Too little speech gives an empty result, not an error.
    EXPECT_FALSE(db.assignSpeaker(axis(0), 0.5f));
    EXPECT_TRUE(logged(log, AppLogger::Level::debug, "Audio segment too short (0.5s) to create new speaker"));
    // Three seconds would be long enough, so the length of 255 is the only reason for refusal.
    EXPECT_FALSE(db.assignSpeaker(axis(0, 255), 3.0f));
    EXPECT_TRUE(logged(log, AppLogger::Level::error, "Invalid embedding size: 255"));
    EXPECT_EQ(db.speakerCount(), 0);
    // A zero embedding has no usable distance to anything: a new speaker.
    db.assignSpeaker(axis(0), 2.0f);
    // A vector without length has no direction to compare, so it must not match speaker 1 by
    // accident.
    auto zero = db.assignSpeaker(std::vector<float>(256, 0.0f), 2.0f);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->id(), "2");
}

TEST(SpeakerManager, MatchingUsesStrictThresholds) {
    SpeakerManager db = database();
    db.assignSpeaker(axis(0), 2.0f);

    // Between the embedding and the speaker threshold: only speech time.
    auto mid = db.assignSpeaker(atDistance(0, 0.6f), 2.0f);
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->id(), "1");
    EXPECT_FLOAT_EQ(mid->duration, 4.0f);
    EXPECT_EQ(mid->rawEmbeddings.size(), 1u);
    EXPECT_EQ(mid->updateCount, 1);

    // Below the embedding threshold: also a raw embedding and a count.
    auto close = db.assignSpeaker(atDistance(0, 0.3f), 1.0f);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->id(), "1");
    // 2 + 2 + 1 seconds: each match so far has added its time.
    EXPECT_FLOAT_EQ(close->duration, 5.0f);
    EXPECT_EQ(close->rawEmbeddings.size(), 2u);
    EXPECT_EQ(close->updateCount, 2);

    // A distance exactly at the threshold does not match.
    std::vector<float> probe = atDistance(0, 0.7f);
    // Measured against the current embedding and not against the axis, because the close match
    // above may have moved it. Passing this same value as the threshold makes the two exactly
    // equal, which a strict comparison rejects.
    float d = SpeakerUtilities::cosineDistance(probe, db.getSpeaker("1")->currentEmbedding);
    auto fresh = db.assignSpeaker(probe, 1.0f, 1.0f, d);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->id(), "2");

    // A threshold argument overrides the field for that call only.
    auto strict = db.assignSpeaker(atDistance(10, 0.3f), 1.0f, 1.0f, 0.2f);
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->id(), "3");
    EXPECT_FLOAT_EQ(db.speakerThreshold, 0.84f);
}

TEST(SpeakerManager, SyntheticVoicesKeepStableIdsAcrossRecordings) {
    // Three voices, each spoken many times with a little jitter, in two
    // "recordings" through the same database: the ids never change.
    SpeakerManager db = database();
    // Random directions in 256 dimensions are nearly orthogonal; each take
    // adds noise of about a third of the voice's length.
    auto voice = [](std::size_t k, int take) {
        // The seed depends only on k, so a voice has the same base vector in every take.
        std::vector<float> v = testsupport::randomValues(256, 100 + unsigned(k));
        // With k below 3, take * 7 + k is different for each pair, so no two takes within a
        // recording share their noise. The second recording repeats the takes of the first.
        std::vector<float> noise = testsupport::randomValues(256, 1000 + unsigned(take * 7 + k), 0.33f);
        for (std::size_t i = 0; i < 256; ++i) v[i] += noise[i];
        return v;
    };
    for (int recording = 0; recording < 2; ++recording) {
        for (int take = 0; take < 10; ++take) {
            for (std::size_t k = 0; k < 3; ++k) {
                auto s = db.assignSpeaker(voice(k, take), 2.0f);
                ASSERT_TRUE(s);
                // The first round creates the speakers in the order of k, which fixes voice k to
                // id k + 1 for all later rounds.
                EXPECT_EQ(s->id(), std::to_string(k + 1));
            }
        }
    }
    EXPECT_EQ(db.speakerCount(), 3);
}

TEST(SpeakerManager, ResetKeepsPermanentSpeakersAndRenumbers) {
    LogCapture log;
    SpeakerManager db = database();
    db.upsertSpeaker(known("3", 0, true));
    db.upsertSpeaker(known("alice", 10, true));
    db.upsertSpeaker(known("7", 20, false));
    // Only permanent records survive this form of reset.
    db.reset(true);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"3", "alice"}));
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Speaker database reset"));
    auto next = db.assignSpeaker(axis(40), 2.0f);
    ASSERT_TRUE(next);
    // Numbering goes on after the highest numeric id that was kept, which is 3. The name alice
    // does not count, and neither does 7, which was removed.
    EXPECT_EQ(next->id(), "4");

    // Without the argument, permanent records go as well and numbering starts again at 1.
    db.reset();
    EXPECT_EQ(db.speakerCount(), 0);
    EXPECT_EQ(db.assignSpeaker(axis(40), 2.0f)->id(), "1");
}

TEST(SpeakerManager, LoadingKnownSpeakersSetsTheNumbering) {
    LogCapture log;
    SpeakerManager db = database();
    Speaker five = known("5", 0);
    // One raw embedding, so that the count in the log message below can be told from an empty
    // history.
    five.rawEmbeddings.push_back(RawEmbedding(UUID::random(), axis(0), Date{}));
    five.currentEmbedding[0] = 3.0f;  // stored as given, not normalised
    // The third record has the wrong embedding size and is skipped without stopping the load, so
    // two of three are counted.
    db.initializeKnownSpeakers({five, known("9", 10), Speaker(std::string("short"), std::nullopt, axis(0, 128))},
                               SpeakerInitializationMode::reset, false);
    EXPECT_TRUE(logged(log, AppLogger::Level::warning, "Skipping speaker short - invalid embedding size: 128"));
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Initialized known speaker: 5 with 1 raw embeddings"));
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Initialized with 2 known speakers, next ID will be: 10"));
    EXPECT_FLOAT_EQ(db.getSpeaker("5")->currentEmbedding[0], 3.0f);
    // The highest loaded id is 9, so the next new speaker gets 10.
    EXPECT_EQ(db.assignSpeaker(axis(30), 2.0f)->id(), "10");

    SpeakerManager named = database();
    // An id that is not a number leaves the numbering at 1.
    named.initializeKnownSpeakers({known("bob", 0)}, SpeakerInitializationMode::overwrite, true);
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Initialized with 1 known speakers, next ID will be: 1"));
}

TEST(SpeakerManager, LoadModesForIdsAlreadyHeld) {
    // One way of loading a record whose id is taken, with the expected warning and the name and
    // duration held afterwards.
    struct Case {
        SpeakerInitializationMode mode;
        bool permanent, preserve;
        const char* warning;
        const char* nameAfter;
        float durationAfter;
    };
    using M = SpeakerInitializationMode;
    // The durations show what happened to the old 5 seconds and the new 3: 8 is a merge, 3 a
    // replacement and 5 an untouched record. Permanence protects a record only when preserve is
    // also set, as the two permanent merge rows show. Skip keeps the old record whatever the flags
    // say.
    const Case cases[] = {
        {M::merge, false, true, "Speaker 1 is already initialized. Merging with old speaker.", "New", 8.0f},
        {M::merge, true, false, "Speaker 1 is already initialized. Merging with old speaker.", "New", 8.0f},
        {M::merge, true, true,
         "Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping", "Old", 5.0f},
        {M::overwrite, false, true, "Speaker 1 is already initialized. Overwriting old speaker.", "New", 3.0f},
        {M::overwrite, true, true, "Failed to overwrite Speaker 1 because it is permanent. Skipping", "Old", 5.0f},
        {M::reset, true, true, "Failed to overwrite Speaker 1 because it is permanent. Skipping", "Old", 5.0f},
        {M::skip, false, true, "Speaker 1 is already initialized. Skipping new speaker.", "Old", 5.0f},
        {M::skip, true, false, "Speaker 1 is already initialized. Skipping new speaker.", "Old", 5.0f},
    };
    for (const auto& c : cases) {
        LogCapture log;
        SpeakerManager db = database();
        // Old and new share the id but differ in name, voice and duration, so the result shows
        // which of them was kept.
        Speaker old(std::string("1"), std::string("Old"), axis(0), 5.0f);
        old.isPermanent = c.permanent;
        db.upsertSpeaker(old);
        Speaker incoming(std::string("1"), std::string("New"), axis(1), 3.0f);
        db.initializeKnownSpeakers({incoming}, c.mode, c.preserve);
        // Each mode has its own message, so this also catches the right outcome reached by the
        // wrong branch.
        EXPECT_TRUE(logged(log, AppLogger::Level::warning, c.warning)) << c.warning;
        auto s = db.getSpeaker("1");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->name, c.nameAfter) << c.warning;
        EXPECT_FLOAT_EQ(s->duration, c.durationAfter) << c.warning;
    }
}

TEST(SpeakerManager, NewNumbersNeverReplaceStoredRecords) {
    SpeakerManager db = database();
    db.assignSpeaker(axis(0), 2.0f);
    db.assignSpeaker(axis(20), 2.0f);
    db.assignSpeaker(axis(40), 2.0f);
    // Reloading speaker 1 in skip mode leaves the counters at 2...
    Speaker again(std::string("1"), std::string("again"), axis(60));
    db.initializeKnownSpeakers({again}, SpeakerInitializationMode::skip, true);
    // ...yet the next voice takes 4, and speakers 2 and 3 survive.
    auto next = db.assignSpeaker(axis(80), 2.0f);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id(), "4");
    EXPECT_EQ(db.speakerCount(), 4);
    // Each voice has its 1.0 at its own axis, so this shows that records 2 and 3 still hold their
    // first voices.
    EXPECT_FLOAT_EQ(db.getSpeaker("2")->currentEmbedding[20], 1.0f);
    EXPECT_FLOAT_EQ(db.getSpeaker("3")->currentEmbedding[40], 1.0f);
    EXPECT_EQ(db.getSpeaker("1")->name, "Speaker 1");
}

TEST(SpeakerManager, EnrolledSpeakerIsNotOverwrittenByItsFirstMatch) {
    SpeakerManager db = database();
    db.initializeKnownSpeakers({known("alice", 0)}, SpeakerInitializationMode::reset, false);
    auto s = db.assignSpeaker(atDistance(0, 0.3f), 3.0f);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id(), "alice");
    // The enrolled record started without raw embeddings, and one match leaves two: the enrolled
    // print goes into the history along with the new voice.
    EXPECT_EQ(s->rawEmbeddings.size(), 2u);
    // The enrolled print still weighs: closer to it than the new voice is.
    EXPECT_LT(SpeakerUtilities::cosineDistance(s->currentEmbedding, axis(0)), 0.3f);
}

TEST(SpeakerManager, Queries) {
    LogCapture log;
    SpeakerManager db = database();
    // Ids are ordered as strings, so 10 comes before 2 in the lists below.
    for (const char* id : {"1", "10", "2"}) db.upsertSpeaker(known(id, 0));
    db.makeSpeakerPermanent("10");
    // The call returns ids: the names of these records are of the form "Known 1".
    EXPECT_EQ(db.getCurrentSpeakerNames(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(db.permanentSpeakerIds(), (std::vector<std::string>{"10"}));
    EXPECT_TRUE(db.hasSpeaker("2"));
    EXPECT_FALSE(db.hasSpeaker("3"));
    EXPECT_FALSE(db.getSpeaker("3"));
    EXPECT_EQ(db.getSpeakerList().size(), 3u);
    EXPECT_EQ(db.getAllSpeakers().size(), 3u);
    EXPECT_EQ(db.findSpeakers([](const Speaker& s) { return s.isPermanent; }), (std::vector<std::string>{"10"}));

    // Inclusive threshold, unlike assignment.
    std::vector<float> probe = atDistance(0, 0.5f);
    float d = SpeakerUtilities::cosineDistance(probe, axis(0));
    // The threshold is the exact distance just measured, so only an inclusive comparison finds a
    // speaker.
    auto found = db.findSpeaker(probe, d);
    ASSERT_TRUE(found.id);
    EXPECT_EQ(*found.id, "1");
    auto missing = db.findSpeaker(probe, 0.1f);
    EXPECT_FALSE(missing.id);
    // When nothing is within the threshold, the distance is reported as infinite and not as that
    // of the nearest speaker.
    EXPECT_EQ(missing.distance, kInfDistance);

    db.upsertSpeaker(Speaker(std::string("near"), std::nullopt, probe));
    // The new record equals the probe and comes first at a distance of about 0. The other three
    // all sit at about 0.5, within 0.95, so only table order separates them.
    auto matches = db.findMatchingSpeakers(probe, 0.95f);
    ASSERT_EQ(matches.size(), 4u);
    EXPECT_EQ(matches[0].id, "near");
    EXPECT_EQ(matches[1].id, "1");  // equal distances stay in table order
    EXPECT_EQ(matches[3].id, "2");
    EXPECT_TRUE(database().findMatchingSpeakers(axis(0)).empty());
}

TEST(SpeakerManager, GlobalStats) {
    LogCapture log;
    SpeakerManager db = database();
    auto empty = db.getGlobalSpeakerStats();
    EXPECT_EQ(empty.totalSpeakers, 0);
    // An empty database returns before the statistics are logged.
    EXPECT_TRUE(log.entries().empty());
    // The 30 here and the 10 below are the update counts from which the confidence is worked out.
    db.upsertSpeaker("a", std::nullopt, axis(0), 1.25f, {RawEmbedding(UUID::random(), axis(0), Date{})}, 30,
                     std::nullopt, std::nullopt, false);
    db.upsertSpeaker("b", std::nullopt, axis(1), 2.5f, {}, 10, std::nullopt, std::nullopt, false);
    auto stats = db.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_FLOAT_EQ(stats.totalDuration, 3.75f);
    // Confidence is the average update count divided by 10: (30 + 10) / 2 = 20 gives 2.0, returned
    // as at most 1.0. The log message below shows the value before that limit.
    EXPECT_FLOAT_EQ(stats.averageConfidence, 1.0f);
    // Only speaker a has a raw embedding.
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_TRUE(logged(log, AppLogger::Level::info,
                       "Global stats - Speakers: 2, Duration: 3.8s, Avg confidence: 2.00, With history: 1"));
    db.upsertSpeaker("a", std::nullopt, axis(0), 1.0f, {}, 1, std::nullopt, std::nullopt, false);
    db.upsertSpeaker("b", std::nullopt, axis(1), 1.0f, {}, 2, std::nullopt, std::nullopt, false);
    // Here the average is (1 + 2) / 2 = 1.5, so 0.15 is returned without being limited.
    EXPECT_FLOAT_EQ(db.getGlobalSpeakerStats().averageConfidence, 0.15f);
}

TEST(SpeakerManager, PermanenceFlags) {
    LogCapture log;
    SpeakerManager db = database();
    db.upsertSpeaker(known("1", 0));
    db.makeSpeakerPermanent("1");
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Marking speaker 1 as permanent."));
    // An unknown id is only logged as a warning; nothing is thrown.
    db.makeSpeakerPermanent("9");
    EXPECT_TRUE(logged(log, AppLogger::Level::warning, "Failed to mark speaker 9 as permanent (speaker not found)."));
    db.revokePermanence("1");
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Revoking permanence from speaker 1."));
    EXPECT_FALSE(db.getSpeaker("1")->isPermanent);
    db.revokePermanence("9");
    EXPECT_TRUE(logged(log, AppLogger::Level::warning,
                       "Failed to revoke permanence from speaker 9 (speaker not found)."));
    // Sets the flag again so that the reset below has something to clear.
    db.makeSpeakerPermanent("1");
    db.resetPermanentFlags();
    EXPECT_TRUE(db.permanentSpeakerIds().empty());
}

TEST(SpeakerManager, MergeSpeakerReportsWhetherItMerged) {
    LogCapture log;
    SpeakerManager db = database();
    db.upsertSpeaker(known("1", 0, true));
    db.upsertSpeaker(known("2", 0));
    // Taken after the setup, because the inserts write to the log themselves.
    std::size_t before = log.entries().size();
    // The calls that must be refused: a permanent source with the last argument true, a merge with
    // itself, and a destination that does not exist.
    EXPECT_FALSE(db.mergeSpeaker("1", "2", std::nullopt, true));
    EXPECT_FALSE(db.mergeSpeaker("1", "1"));
    EXPECT_FALSE(db.mergeSpeaker("1", "9", std::nullopt, false));
    EXPECT_EQ(db.speakerCount(), 2);
    // With the last argument false, even a permanent source is merged away, and the given name
    // replaces that of the destination.
    EXPECT_TRUE(db.mergeSpeaker("1", "2", std::string("Both"), false));
    EXPECT_EQ(log.entries().size(), before);  // silent either way
    EXPECT_FALSE(db.hasSpeaker("1"));
    // Both durations are kept: 5 + 5 seconds.
    EXPECT_FLOAT_EQ(db.getSpeaker("2")->duration, 10.0f);
    EXPECT_EQ(db.getSpeaker("2")->name, "Both");
}

TEST(SpeakerManager, MergeablePairsPreferAPermanentDestination) {
    LogCapture log;
    SpeakerManager db = database();
    db.upsertSpeaker(known("a", 0));
    db.upsertSpeaker(known("b", 0, true));
    db.upsertSpeaker(Speaker(std::string("c"), std::nullopt, atDistance(0, 0.1f)));
    auto pairs = db.findMergeablePairs(0.5f);
    using P = SpeakerManager::MergeablePair;
    // Each pair is source, then destination. Speaker b is permanent, so it is the destination in
    // both of its pairs; of a and c, neither permanent, a comes out as the destination.
    EXPECT_EQ(pairs, (std::vector<P>{{"a", "b"}, {"c", "a"}, {"c", "b"}}));
    db.makeSpeakerPermanent("c");
    auto both = db.findMergeablePairs(0.5f, true);
    // Now b and c are both permanent, so the argument true leaves their pair out, and a, the only
    // one free to be merged away, is the source in the others.
    EXPECT_EQ(both, (std::vector<P>{{"a", "b"}, {"a", "c"}}));
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "findMergeablePairs: Skipping b and c as both are permanent"));
    EXPECT_TRUE(database().findMergeablePairs().empty());
}

TEST(SpeakerManager, Removals) {
    LogCapture log;
    SpeakerManager db = database();
    const Date now = std::chrono::system_clock::now();
    // Two hours is well past the limit of 3600 seconds used below.
    const Date old = now - std::chrono::hours(2);
    db.upsertSpeaker("stale", std::nullopt, axis(0), 1, {}, 1, old, old, false);
    db.upsertSpeaker("kept", std::nullopt, axis(1), 1, {}, 1, old, old, true);
    // Without dates the record counts as recently active, so it stays in both passes.
    db.upsertSpeaker("fresh", std::nullopt, axis(2), 1, {}, 1, std::nullopt, std::nullopt, false);
    // The second argument protects permanent records; the next call passes false and removes kept
    // as well.
    db.removeSpeakersInactive(3600.0, true);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"fresh", "kept"}));
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Removing speaker stale due to inactivity"));
    db.removeSpeakersInactive(3600.0, false);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"fresh"}));

    db.upsertSpeaker(known("p", 3, true));
    db.upsertSpeaker(known("q", 4));
    int calls = 0;
    db.removeSpeakers([&](const Speaker&) {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 3);  // permanent records are asked too
    // The predicate said yes for p too, but a permanent record stays all the same.
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"p"}));
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Removing speaker q based on predicate"));

    db.removeSpeaker("p", true);
    EXPECT_TRUE(logged(log, AppLogger::Level::warning, "Failed to remove speaker: p (Speaker is permanent)"));
    db.removeSpeaker("zz", true);
    EXPECT_TRUE(logged(log, AppLogger::Level::warning, "Failed to remove speaker: zz (Speaker not found)"));
    // Passing false removes the record in spite of its permanent flag.
    db.removeSpeaker("p", false);
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Removing speaker: p"));
    EXPECT_EQ(db.speakerCount(), 0);
}

TEST(SpeakerManager, Upserts) {
    LogCapture log;
    SpeakerManager db = database();
    db.initializeKnownSpeakers({known("4", 0)}, SpeakerInitializationMode::reset, false);  // next is 5
    // 256 values of 2.0 have a length of sqrt(256 * 4) = 32, so a normalised value is 2 / 32 = 1 /
    // 16.
    db.upsertSpeaker("42", std::nullopt, std::vector<float>(256, 2.0f), 1, {}, 3, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Inserted new speaker: 42"));
    auto inserted = db.getSpeaker("42");
    // Without a name, a new record takes its id as the name.
    EXPECT_EQ(inserted->name, "42");
    EXPECT_FLOAT_EQ(inserted->currentEmbedding[0], 1.0f / 16.0f);  // normalised on insert
    EXPECT_EQ(inserted->updateCount, 3);
    // Inserting the numeric id 42 moves the numbering on from 5 to 43.
    EXPECT_EQ(db.assignSpeaker(axis(100), 2.0f)->id(), "43");

    db.makeSpeakerPermanent("4");
    Date created = db.getSpeaker("4")->createdAt;
    // Updating an existing record differs from inserting: the embedding is not normalised, the
    // given creation date is ignored, and passing false does not take permanence away.
    db.upsertSpeaker("4", std::string("Four"), std::vector<float>(256, 2.0f), 9, {}, 7, Date{}, std::nullopt, false);
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Updated existing speaker: 4"));
    auto updated = db.getSpeaker("4");
    EXPECT_TRUE(updated->isPermanent);
    EXPECT_EQ(updated->name, "Four");
    EXPECT_FLOAT_EQ(updated->currentEmbedding[0], 2.0f);  // stored as given
    EXPECT_EQ(updated->createdAt, created);
    EXPECT_EQ(updated->updateCount, 7);
    db.upsertSpeaker("4", std::nullopt, axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
    // An update without a name keeps the one already stored.
    EXPECT_EQ(db.getSpeaker("4")->name, "Four");
}

TEST(SpeakerManager, ReassignSegment) {
    LogCapture log;
    SpeakerManager db = database();
    UUID seg = UUID::random();
    Speaker from = known("1", 0);
    from.rawEmbeddings.push_back(RawEmbedding(seg, axis(0), Date{}));
    Speaker to = known("2", 1);
    // Fifty entries, so that the move below shows that it neither refuses nor trims at that size.
    for (int i = 0; i < 50; ++i) to.rawEmbeddings.push_back(RawEmbedding(UUID::random(), axis(1), Date{}));
    db.upsertSpeaker(from);
    db.upsertSpeaker(to);
    // A snapshot of copies, against which the failed and the successful moves are compared.
    auto before = db.getAllSpeakers();

    UUID unknown = UUID::random();
    EXPECT_FALSE(db.reassignSegment(unknown, "1", "2"));
    EXPECT_TRUE(logged(log, AppLogger::Level::warning, "Segment " + unknown.uuidString() + " not found in speaker 1"));
    // The segment does exist in speaker 1, so the destination has to be checked before anything is
    // taken out; otherwise the segment would be lost.
    EXPECT_FALSE(db.reassignSegment(seg, "1", "9"));
    EXPECT_TRUE(logged(log, AppLogger::Level::warning, "One or both speakers not found: from=1, to=9"));
    EXPECT_EQ(db.getSpeaker("1")->rawEmbeddings, before.at("1").rawEmbeddings);

    EXPECT_TRUE(db.reassignSegment(seg, "1", "2"));
    EXPECT_TRUE(logged(log, AppLogger::Level::info, "Reassigned segment " + seg.uuidString() + " from 1 to 2"));
    // The source gave up its only raw embedding but remains in the database.
    EXPECT_TRUE(db.getSpeaker("1")->rawEmbeddings.empty());
    auto dest = db.getSpeaker("2");
    ASSERT_EQ(dest->rawEmbeddings.size(), 51u);
    EXPECT_EQ(dest->rawEmbeddings.back().segmentId(), seg);
    // Moving a segment changes only the history; the destination's current embedding is not worked
    // out again.
    EXPECT_EQ(dest->currentEmbedding, before.at("2").currentEmbedding);
}
