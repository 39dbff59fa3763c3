/*
 * Feeds small hand-made probability arrays to a DiarizerTimeline and checks the frames, speakers
 * and segments that come out. Each array is flat: one value per speaker slot for the first frame,
 * then for the next; 0.9 opens or continues a run in a slot and 0 ends it. Finalized frames
 * advance a cursor, while tentative frames lie after it and give way to the following chunk.
 * Snapshots, rollback, reset and rebuild act on this same state, so their tests first run a few
 * frames and then look at what is left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimeline.hpp"

using namespace zuruduve;

namespace {
DiarizerTimelineConfig oneSlot() { return DiarizerTimelineConfig::defaultConfig(1, 0.08f); }
}  // namespace

TEST(DiarizerTimeline, ChunkStoresItsSegmentOnceAndCountsFrames) {
    DiarizerTimeline t(oneSlot());
    // The 0.9 run covers frames 1 and 2 and the zero in frame 3 closes it, so this one call
    // already yields a finalized segment. The two tentative values follow as frames 5 and 6.
    const auto u = t.addChunk(DiarizerChunkResult(999, {0, .9f, .9f, 0, 0}, 5, {.2f, .3f}, 2));
    ASSERT_EQ(u.finalizedSegments.size(), 1u);
    EXPECT_EQ(u.chunkResult.startFrame, 999);  // the chunk as given; frames come from the cursor
    EXPECT_EQ(t.numFinalizedFrames(), 5);
    EXPECT_EQ(t.numTentativeFrames(), 2);
    EXPECT_EQ(t.numFrames(), 7);
    EXPECT_FLOAT_EQ(t.duration(), 0.56f);
    EXPECT_TRUE(t.hasSegments());
    EXPECT_EQ(t.speakers().at(0)->finalizedSegmentCount(), 1);
    // A closed segment is reported by the update that closed it and not again, though the speaker
    // still holds it. The start frame 5 is the count finalized before this call.
    const auto next = t.addPredictions({0, 0}, {});
    EXPECT_TRUE(next.finalizedSegments.empty());
    EXPECT_EQ(next.chunkResult.startFrame, 5);
    EXPECT_EQ(t.speakers().at(0)->finalizedSegmentCount(), 1);
}

TEST(DiarizerTimeline, MisalignedPredictionsChangeNothing) {
    DiarizerTimeline t(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    t.addPredictions({.9f, 0, 0, 0}, {0, 0, 0, 0});
    const auto before = t.takeSnapshot();
    try {
        t.addPredictions(std::vector<float>(10, .9f), {});
        FAIL();
    } catch (const DiarizerTimelineError& e) {
        EXPECT_EQ(e, DiarizerTimelineError::misalignedFinalizedPredictions(10, 4));
    }
    EXPECT_THROW(t.addPredictions({}, std::vector<float>(6, .9f)), DiarizerTimelineError);
    // The finalized part is well formed and only the tentative part is short, so rebuild() has to
    // check both arrays before it clears what the timeline holds.
    EXPECT_THROW(t.rebuild(std::vector<float>(4, .9f), std::vector<float>(3, .9f), false, true), DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimeline(std::vector<float>(5, 0.0f), DiarizerTimelineConfig::defaultConfig(4, 0.08f), true),
                 DiarizerTimelineError);
    const auto after = t.takeSnapshot();
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
    EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(t.speakers().at(0)->segmentCount(), 1);
}

TEST(DiarizerTimeline, MaxStoredFramesTrimsAndLookupsGiveNaNOutside) {
    auto c = oneSlot();
    c.maxStoredFrames = 3;
    DiarizerTimeline t(c);
    t.addPredictions({.1f, .2f, .3f, .4f, .5f}, {.6f, .7f});
    // Five frames came in and three are kept, so the stored values belong to frames 2 to 4.
    // Lookups take absolute frame numbers: frame 2 gives the first stored value, 0.3, and frame 0
    // is already trimmed.
    EXPECT_EQ(t.finalizedPredictions(), (std::vector<float>{.3f, .4f, .5f}));
    EXPECT_EQ(t.numFinalizedFrames(), 5);
    EXPECT_TRUE(std::isnan(t.probability(0, 0)));
    EXPECT_FLOAT_EQ(t.probability(0, 4), .5f);
    EXPECT_FLOAT_EQ(t.probability(0, 2), .3f);
    EXPECT_TRUE(std::isnan(t.probability(0, 5)));   // not finalized yet
    EXPECT_TRUE(std::isnan(t.probability(1, 4)));   // beyond the capacity
    EXPECT_TRUE(std::isnan(t.probability(-1, 4)));
    // Subtracting the first stored frame from the smallest 64-bit value would overflow, so the
    // range has to be tested before an index is computed.
    EXPECT_TRUE(std::isnan(t.probability(0, std::numeric_limits<std::int64_t>::min())));
    EXPECT_FLOAT_EQ(t.tentativeProbability(0, 6), .7f);
    EXPECT_TRUE(std::isnan(t.tentativeProbability(0, 4)));
    EXPECT_TRUE(std::isnan(t.tentativeProbability(0, 7)));

    // A limit of zero stores no probabilities, yet the frame count and the segment detection do
    // not depend on stored values and go on as usual.
    c.maxStoredFrames = 0;
    DiarizerTimeline none(c);
    none.addPredictions({.9f, .9f, 0}, {.5f});
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_EQ(none.numFinalizedFrames(), 3);
    EXPECT_EQ(none.speakers().at(0)->finalizedSegmentCount(), 1);
    none.finalize();  // the tentative frames are stored even so, then trimmed away
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_EQ(none.numFinalizedFrames(), 4);
}

TEST(DiarizerTimeline, WithoutStoredSegmentsUpdatesStillReport) {
    auto c = oneSlot();
    c.storeSegments = false;
    DiarizerTimeline t(c);
    const auto u = t.addPredictions({0, .9f, .9f, 0, 0}, {.9f});
    EXPECT_EQ(u.finalizedSegments.size(), 1u);
    EXPECT_EQ(u.tentativeSegments.size(), 1u);
    EXPECT_TRUE(t.speakers().empty());
    EXPECT_FALSE(t.hasSegments());
}

TEST(DiarizerTimeline, InvalidConfigurationsAndSnapshotsAreRefused) {
    EXPECT_THROW(DiarizerTimeline(DiarizerTimelineConfig::defaultConfig(0, 0.08f)), std::invalid_argument);
    EXPECT_THROW(DiarizerTimeline(DiarizerTimelineConfig::defaultConfig(-2, 0.08f)), std::invalid_argument);
    auto c = oneSlot();
    c.maxStoredFrames = -1;
    // The braces matter: with parentheses this statement would be parsed as the declaration of a
    // new variable c, not as a timeline built from the one above.
    EXPECT_THROW(DiarizerTimeline{c}, std::invalid_argument);

    DiarizerTimeline two(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    two.addPredictions({.9f, .9f, 0, 0}, {});
    const auto snap = two.takeSnapshot();
    DiarizerTimeline four(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    four.addPredictions({.9f, 0, 0, 0}, {});
    // The snapshot holds four values, which would also make one whole frame of four slots, so the
    // array length alone cannot reveal the mismatch; the slot counts must be compared. The refusal
    // comes before any change, so this timeline keeps its own frame and speaker.
    EXPECT_THROW(four.rollback(snap, false), std::invalid_argument);
    EXPECT_EQ(four.numFinalizedFrames(), 1);
    EXPECT_EQ(four.speakers().size(), 1u);
    EXPECT_THROW(DiarizerTimeline(snap, DiarizerTimelineConfig::defaultConfig(4, 0.08f)), std::invalid_argument);
    auto bad = snap;
    bad.finalizedPredictions.push_back(1.0f);
    EXPECT_THROW(two.rollback(bad, false), std::invalid_argument);
}

TEST(DiarizerTimeline, UpsertAndRemoveSpeakers) {
    DiarizerTimeline t(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    ASSERT_TRUE(t.upsertSpeaker("A", 0));
    ASSERT_TRUE(t.upsertSpeaker("C", 2));
    // Without an index the speaker gets the lowest free slot: 0 and 2 are taken, so B lands in 1,
    // and later D gets 3.
    const auto b = t.upsertSpeaker("B");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->index(), 1);
    EXPECT_EQ(t.upsertSpeaker("Renamed", 2)->name(), "Renamed");
    EXPECT_EQ(t.upsertSpeaker(std::nullopt, 2)->name(), std::nullopt);
    EXPECT_EQ(t.upsertSpeaker("D")->index(), 3);
    EXPECT_EQ(t.upsertSpeaker("E"), nullptr);  // every slot taken
    EXPECT_EQ(t.upsertSpeaker("F", 4), nullptr);
    EXPECT_EQ(t.upsertSpeaker("G", -1), nullptr);
    EXPECT_EQ(t.speakers().size(), 4u);

    const auto removed = t.removeSpeaker(1, true);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->name(), "B");
    EXPECT_EQ(t.removeSpeaker(1, false), nullptr);
    EXPECT_EQ(t.removeSpeaker(9, true), nullptr);
    // The slot keeps receiving predictions under a new anonymous speaker.
    t.addPredictions({0, .9f, 0, 0, 0, 0, 0, 0}, {});
    EXPECT_EQ(t.speakers().at(1)->name(), std::nullopt);
    EXPECT_NE(t.speakers().at(1), removed);
}

TEST(DiarizerTimeline, UpsertWithTransferMovesTheOpenSegment) {
    DiarizerTimeline t(oneSlot());
    t.addPredictions({0, .9f, .9f}, {.9f});  // open run from frame 1: tentative [1, 4)
    const auto old = t.speakers().at(0);
    // The index 7 given here is beyond the single slot; inserting the speaker overwrites it with
    // the slot number.
    auto newcomer = std::make_shared<DiarizerSpeaker>(UUID::random(), 7, "Ann");
    t.upsertSpeaker(newcomer, 0, true);
    EXPECT_EQ(newcomer->index(), 0);
    EXPECT_EQ(newcomer->tentativeSegmentCount(), 1);
    EXPECT_EQ(old->segmentCount(), 0);
    const auto u = t.addPredictions({.9f, 0, 0}, {});
    ASSERT_EQ(u.finalizedSegments.size(), 1u);
    EXPECT_EQ(u.finalizedSegments[0].startFrame, 1);  // the run continued under the new speaker
    EXPECT_EQ(newcomer->finalizedSegmentCount(), 1);

    DiarizerTimeline t2(oneSlot());
    t2.addPredictions({0, .9f, .9f}, {});
    auto other = std::make_shared<DiarizerSpeaker>(UUID::random(), 0);
    t2.upsertSpeaker(other, std::nullopt, false);  // slot 0 is taken, so no slot
    t2.upsertSpeaker(other, 0, false);            // the run is cut
    // Frames 1 and 2 went to the former speaker, so without the transfer the new run can start no
    // earlier than frame 3, the first frame after the exchange.
    const auto u2 = t2.addPredictions({.9f, 0, 0}, {});
    ASSERT_EQ(u2.finalizedSegments.size(), 1u);
    EXPECT_EQ(u2.finalizedSegments[0].startFrame, 3);
}

TEST(DiarizerTimeline, RollbackWithAndWithoutKeepingSpeakers) {
    DiarizerTimeline t(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    t.addPredictions({.9f, 0, 0, 0, 0, 0}, {});
    const auto snap = t.takeSnapshot();
    t.upsertSpeaker("Late", 1);
    t.speakers().at(0)->rename("Named since");
    t.addPredictions({.9f, 0, 0, 0}, {});
    // Keeping speakers undoes only the frames and segments: the count returns from 5 frames to 3
    // and the second segment goes, but the speaker added later and the new name stay.
    t.rollback(snap, true);
    EXPECT_EQ(t.speakers().size(), 2u);
    EXPECT_EQ(t.speakers().at(0)->name(), "Named since");
    EXPECT_EQ(t.speakers().at(0)->finalizedSegmentCount(), 1);
    EXPECT_EQ(t.numFinalizedFrames(), 3);
    // The same snapshot serves a second time, now without keeping speakers. The name is empty
    // again, so the snapshot must hold its own state of the speaker, not the live object that was
    // renamed.
    t.rollback(snap, false);
    EXPECT_EQ(t.speakers().size(), 1u);
    EXPECT_EQ(t.speakers().at(0)->name(), std::nullopt);

    DiarizerTimeline restored(snap, DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    EXPECT_EQ(restored.numFinalizedFrames(), 3);
    EXPECT_EQ(restored.speakers().at(0)->finalizedSegmentCount(), 1);
    EXPECT_NE(restored.speakers().at(0)->id(), t.speakers().at(0)->id());
    auto noStore = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    noStore.storeSegments = false;
    EXPECT_TRUE(DiarizerTimeline(DiarizerTimeline::ConfiguredSnapshot{noStore, snap}).speakers().empty());
}

TEST(DiarizerTimeline, FinalizeResetAndRebuild) {
    DiarizerTimeline t(oneSlot());
    t.addPredictions({0, .9f}, {.9f, 0});
    t.finalize();
    const auto s = t.speakers().at(0);
    ASSERT_EQ(s->finalizedSegmentCount(), 1);
    // finalize() turns frames 2 and 3 into finalized ones and puts the segment [1, 3) in the
    // finalized list, but its isFinalized flag stays false. Being in that list and having the flag
    // set are therefore two different things.
    EXPECT_FALSE(s->finalizedSegments()[0].isFinalized);
    EXPECT_EQ(t.numFinalizedFrames(), 4);
    EXPECT_EQ(t.numTentativeFrames(), 0);

    s->rename("Kept");
    t.reset(true);
    EXPECT_EQ(t.speakers().at(0), s);
    EXPECT_FALSE(s->hasSegments());
    EXPECT_EQ(t.numFrames(), 0);
    t.upsertSpeaker("Other", std::nullopt);
    EXPECT_EQ(t.speakers().size(), 1u);  // one slot only
    t.reset([](const DiarizerSpeaker& sp) { return sp.name() == std::optional<std::string>("Nobody"); });
    EXPECT_TRUE(t.speakers().empty());

    // The last argument finalizes at the end. The update still lists the run at frame 4 as
    // tentative, while the timeline already counts it: 4 + 1 frames and two finalized segments.
    const auto u = t.rebuild({0, .9f, .9f, 0}, {.9f}, false, true);
    EXPECT_EQ(u.chunkResult.startFrame, 0);
    EXPECT_EQ(u.finalizedSegments.size(), 1u);
    EXPECT_EQ(u.tentativeSegments.size(), 1u);
    EXPECT_EQ(t.numFinalizedFrames(), 5);
    EXPECT_EQ(t.speakers().at(0)->finalizedSegmentCount(), 2);

    DiarizerTimeline built({0, .9f, .9f, 0}, oneSlot(), false);
    EXPECT_EQ(built.numFinalizedFrames(), 4);
    EXPECT_EQ(built.speakers().at(0)->finalizedSegmentCount(), 1);
}

TEST(DiarizerTimeline, AResetPredicateMayReadTheTimeline) {
    // The caller's predicate runs without the timeline's lock: one that asks
    // the timeline about itself, or waits for a thread that does, finishes.
    DiarizerTimeline t(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
    t.addPredictions({.9f, .9f, 0, .9f, 0, .9f}, {.9f, 0, 0});
    const auto speakers = t.speakers();
    ASSERT_EQ(speakers.size(), 3u);
    speakers.at(0)->rename("Kept");
    speakers.at(2)->rename("Kept too");
    std::vector<std::size_t> seenSpeakers;
    std::vector<std::int64_t> seenFrames;
    t.reset([&](const DiarizerSpeaker& sp) {
        seenSpeakers.push_back(t.speakers().size());
        // A recursive lock would let the predicate's own thread through but would block this one,
        // and join() would never return. Joining also makes the push_back visible before the
        // vector is read.
        std::thread reader([&] { seenFrames.push_back(t.numFrames()); });
        reader.join();
        return sp.name().has_value();
    });
    EXPECT_EQ(seenSpeakers, (std::vector<std::size_t>{3, 3, 3}));  // judged on the table before the reset
    EXPECT_EQ(seenFrames, (std::vector<std::int64_t>{3, 3, 3}));
    const auto kept = t.speakers();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at(0), speakers.at(0));
    EXPECT_EQ(kept.at(2), speakers.at(2));
    EXPECT_FALSE(kept.at(0)->hasSegments());
    EXPECT_FALSE(kept.at(2)->hasSegments());
    EXPECT_EQ(t.numFrames(), 0);
    EXPECT_TRUE(t.finalizedPredictions().empty());
    EXPECT_TRUE(t.tentativePredictions().empty());

    // A predicate that resets the timeline itself.
    t.addPredictions({.9f, 0, 0}, {});
    t.reset([&](const DiarizerSpeaker&) {
        t.reset(true);
        return false;
    });
    EXPECT_TRUE(t.speakers().empty());
    EXPECT_EQ(t.numFrames(), 0);
}

TEST(DiarizerTimeline, ReadersRunWhileChunksArrive) {
    auto t = std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!stop) {
            for (const auto& [slot, s] : t->speakers()) {
                (void)s->finalizedSegments();
                (void)s->tentativeSegments();
                (void)s->description();
            }
            (void)t->probability(1, t->numFinalizedFrames() - 1);
            (void)t->hasSegments();
            // Counted after a full pass, so the writer, which waits for the first count, begins
            // only once the reader is really running.
            ++reads;
        }
    });
    while (reads.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 300; ++i) {
        // With four slots this is 6 finalized and 7 tentative frames per chunk. Adding i below
        // shifts the pattern from chunk to chunk, so runs open and close at changing places.
        std::vector<float> fin(24), tent(28);
        for (std::size_t k = 0; k < fin.size(); ++k) fin[k] = ((k + i) % 7) < 3 ? .9f : .1f;
        for (std::size_t k = 0; k < tent.size(); ++k) tent[k] = ((k + i) % 5) < 2 ? .9f : .1f;
        t->addPredictions(fin, tent);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(t->numFinalizedFrames(), 300 * 6);
    EXPECT_GT(reads.load(), 0);
}
