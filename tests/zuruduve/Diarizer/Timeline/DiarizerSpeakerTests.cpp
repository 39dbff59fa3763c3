/*
 * Exercises one speaker's two segment lists, finalized and tentative, together with its name and
 * slot index. append picks the list by the segment's isFinalized flag, popLast takes from the
 * tentative list first, and finalize moves that list into the finalized one. Snapshots save this
 * state for a rollback or for building a second speaker, and the last test reads and writes one
 * speaker from two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tests/support/BoundedWait.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerSpeaker.hpp"

using namespace zuruduve;

namespace {
// The end frame is exclusive, so 0 to 5 counts as 5 frames, each lasting 0.08 s.
DiarizerSegment seg(std::int64_t start, std::int64_t end, bool finalized) {
    return DiarizerSegment(0, start, end, finalized, 0.08f);
}
}  // namespace

TEST(DiarizerSpeaker, DescriptionFollowsTheName) {
    DiarizerSpeaker s(UUID::random(), 2);
    EXPECT_EQ(s.description(), "Speaker 2");
    s.rename("Ann");
    EXPECT_EQ(s.description(), "Ann");
    s.rename(std::nullopt);
    EXPECT_EQ(s.description(), "Speaker 2");
    s.reassign(3);
    EXPECT_EQ(s.index(), 3);
}

TEST(DiarizerSpeaker, PopsTentativeBeforeFinalized) {
    DiarizerSpeaker s(UUID::random(), 0);
    s.append(seg(0, 4, true));
    s.append(seg(6, 9, false));
    EXPECT_EQ(s.finalizedSegmentCount(), 1);
    EXPECT_EQ(s.tentativeSegmentCount(), 1);
    EXPECT_EQ(s.lastSegment()->startFrame, 6);
    EXPECT_EQ(s.popLast()->startFrame, 6);
    EXPECT_EQ(s.popLast()->startFrame, 0);
    EXPECT_FALSE(s.popLast().has_value());
    EXPECT_FALSE(s.lastSegment().has_value());
}

TEST(DiarizerSpeaker, ConditionalPop) {
    DiarizerSpeaker s(UUID::random(), 0);
    s.appendFinalized(seg(0, 4, true));
    s.appendTentative(seg(6, 9, false));
    EXPECT_FALSE(s.popLastIf([](const DiarizerSegment&) { return false; }).has_value());
    EXPECT_EQ(s.segmentCount(), 2);
    // An exception from the predicate reaches the caller and leaves both lists as they were, so
    // judging must come before removing.
    EXPECT_THROW(s.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(s.segmentCount(), 2);
    const auto popped = s.popLastIf([](const DiarizerSegment& c) { return c.startFrame == 6; });
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->endFrame, 9);
    EXPECT_EQ(s.tentativeSegmentCount(), 0);
    EXPECT_EQ(s.popLast(true)->startFrame, 0);
    EXPECT_FALSE(s.popLastFinalized().has_value());
}

// The predicate runs without the speaker's lock: it may read the speaker (or
// change it, and then the segment it judged stays).
TEST(DiarizerSpeaker, AConditionalPopsPredicateMayUseTheSpeaker) {
    DiarizerSpeaker s(UUID::random(), 0);
    s.appendFinalized(seg(0, 4, true));
    s.appendTentative(seg(6, 9, false));
    std::optional<DiarizerSegment> popped;
    // Run under a time bound, because a predicate called with the lock held would wait on its own
    // thread when it reads the speaker.
    testsupport::finishesWithin("popLastIf with a predicate reading its speaker", [&] {
        popped = s.popLastIf([&](const DiarizerSegment& c) { return s.segmentCount() == 2 && c.startFrame == 6; });
    });
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->startFrame, 6);
    EXPECT_EQ(s.segmentCount(), 1);
    testsupport::finishesWithin("popLastIf with a predicate changing its speaker", [&] {
        // The segment judged is 0 to 4, but by the time the predicate returns true another one is
        // last. Nothing is popped then, and the count goes from 1 to 2.
        popped = s.popLastIf([&](const DiarizerSegment&) {
            s.appendTentative(seg(10, 12, false));
            return true;
        });
    });
    EXPECT_FALSE(popped);
    EXPECT_EQ(s.segmentCount(), 2);
    EXPECT_EQ(s.lastSegment()->startFrame, 10);
}

TEST(DiarizerSpeaker, FinalizeMovesTentativeInOrderAndTotalsAdd) {
    DiarizerSpeaker s(UUID::random(), 1, "Bo");
    s.append(seg(0, 5, true));
    s.append(seg(10, 12, false));
    s.append(seg(20, 23, false));
    // 5 + 2 + 3 = 10 frames, of which 5 are tentative; at 0.08 s each that makes 0.8 s in total
    // and 0.4 s finalized.
    EXPECT_EQ(s.numSpeechFrames(), 10);
    EXPECT_EQ(s.numTentativeSpeechFrames(), 5);
    EXPECT_FLOAT_EQ(s.speechDuration(), 0.8f);
    EXPECT_FLOAT_EQ(s.finalizedSpeechDuration(), 0.4f);
    // The moved segments keep their own isFinalized flag, so after this the list a segment is in
    // tells its state, not the flag.
    s.finalize();
    const auto f = s.finalizedSegments();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1].startFrame, 10);
    EXPECT_EQ(f[2].startFrame, 20);
    EXPECT_FALSE(f[2].isFinalized);
    EXPECT_TRUE(s.tentativeSegments().empty());
    const UUID id = s.id();
    s.reset();
    EXPECT_FALSE(s.hasSegments());
    EXPECT_EQ(s.id(), id);
    EXPECT_EQ(s.name(), "Bo");
    EXPECT_EQ(s.index(), 1);
}

TEST(DiarizerSpeaker, SnapshotsAndRollback) {
    DiarizerSpeaker s(UUID::random(), 1, "Cy");
    s.append(seg(0, 5, true));
    const auto snap = s.takeSnapshot();
    DiarizerSpeaker copy(snap);
    EXPECT_NE(copy.id(), s.id());
    EXPECT_EQ(copy.name(), "Cy");
    EXPECT_EQ(copy.finalizedSegmentCount(), 1);

    s.rename("Dee");
    s.reassign(3);
    s.append(seg(7, 9, false));
    // The flag keeps the current name, "Dee", while the index and segments go back to the
    // snapshot. The second rollback uses the same snapshot and restores the name too.
    s.rollback(snap, true);
    EXPECT_EQ(s.name(), "Dee");
    EXPECT_EQ(s.index(), 1);
    EXPECT_EQ(s.segmentCount(), 1);
    s.rollback(snap, false);
    EXPECT_EQ(s.name(), "Cy");

    s.modifyFinalizedSegments([](std::vector<DiarizerSegment>& l) { l.push_back(DiarizerSegment(0, 9, 11, true, 0.08f)); });
    EXPECT_EQ(s.finalizedSegmentCount(), 2);
    s.clearTentative(false);
    s.setTentativeSegments({seg(30, 31, false)});
    EXPECT_EQ(s.tentativeSegmentCount(), 1);
}

TEST(DiarizerSpeaker, NameAndSlotAreSafeToShareAcrossThreads) {
    DiarizerSpeaker s(UUID::random(), 0);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const auto d = s.description();
            EXPECT_FALSE(d.empty());
            (void)s.name();
            (void)s.index();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The name alternates between none and a text too long for the usual in-place string
        // buffer, so an unguarded read could meet memory that has just been freed.
        s.setName(i % 2 ? std::optional<std::string>("speaker with a long name " + std::to_string(i)) : std::nullopt);
        s.setIndex(i % 4);
        s.append(seg(i, i + 1, i % 3 == 0));
    }
    // Must come before the join, since the reader loops until it sees this flag.
    stop = true;
    reader.join();
    EXPECT_EQ(s.segmentCount(), 2000);
}
