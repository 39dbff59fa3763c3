// The punctuation commit layer on a manual scheduler: no test sleeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/ManualScheduler.hpp"
#include "zuruduve/ASR/Shared/PunctuationCommitLayer.hpp"

using namespace zuruduve;
using testsupport::ManualScheduler;

namespace {

// Drives the commit layer through partial texts, utterance ends and manual commits on a scheduler
// whose time moves when a test calls advance(), so a debounce can be checked to the exact instant.
// The helper gives the layer that scheduler and its clock, and its callback appends what the layer
// reports to updates. Tests usually feed text, advance the time and then count the updates. Later
// tests make cancelled jobs run anyway, destroy the layer under a pending job, or call the layer
// from its own callback.
struct Layer {
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::unique_ptr<PunctuationCommitLayer> layer;
    std::vector<CommitLayerUpdate> updates;
    explicit Layer(bool commitOnTimeout = true, double timeout = 1.0) {
        layer = std::make_unique<PunctuationCommitLayer>(timeout, PunctuationCommitLayer::defaultPunctuationMarks(),
                                                         commitOnTimeout, scheduler, scheduler->clock());
        layer->setUpdateCallback([this](const CommitLayerUpdate& u) { updates.push_back(u); });
    }
    CommitLayerUpdate run(const std::string& op) {
        // The words "eou" and "manual" select an operation, so a table row cannot use either as a
        // partial text.
        if (op == "eou") return layer->processEOU();
        if (op == "manual") return layer->manualCommit();
        return layer->processPartialText(op);
    }
};

}  // namespace

TEST(PunctuationCommitLayer, Examples) {
    struct Case {
        std::vector<std::string> ops;  // partial texts, "eou", "manual"
        std::string committed, ghost, total;
        std::optional<CommitReason> reason;
        bool timerCommits;  // a quiet second then commits the ghost
    };
    const auto punct = [](const char* m) { return std::optional(CommitReason::punctuation(m)); };
    // A partial is split after its last mark, so "One. Two? Three" commits "One. Two? " in one go.
    // A space is added when none follows the mark ("Hi.There"), while existing whitespace is kept
    // as it is. A partial is not compared with committed text, so feeding "A. B" twice commits "A.
    // " twice. The total is a plain concatenation ("HiYo"), but committing the ghost puts a space
    // between "Hi" and "Yo".
    const std::vector<Case> cases{
        {{"Hello world"}, "", "Hello world", "Hello world", std::nullopt, true},
        {{"Hello world. How are"}, "Hello world. ", "How are", "Hello world. How are", punct("."), false},
        {{"Hi.There"}, "Hi. ", "There", "Hi. There", punct("."), false},
        {{"Yes!"}, "Yes! ", "", "Yes! ", punct("!"), false},
        {{"One. Two? Three"}, "One. Two? ", "Three", "One. Two? Three", punct("?"), false},
        {{"Hi. how", "eou"}, "Hi. how", "", "Hi. how", CommitReason::endOfUtterance(), false},
        {{"Hi", "eou", "Yo", "eou"}, "Hi Yo", "", "Hi Yo", CommitReason::endOfUtterance(), false},
        {{"Hi", "eou", "Yo"}, "Hi", "Yo", "HiYo", std::nullopt, true},
        {{"manual"}, "", "", "", CommitReason::manualCommit(), false},
        {{"A. B", "A. B"}, "A. A. ", "B", "A. A. B", punct("."), false},
        {{""}, "", "", "", std::nullopt, false},
        {{"Wait\u2026 ok? \u00a1S\u00ed!"}, "Wait\u2026 ok? \u00a1S\u00ed! ", "", "Wait\u2026 ok? \u00a1S\u00ed! ", punct("!"), false},
        {{"Ends.\n\tNext"}, "Ends.\n\t", "Next", "Ends.\n\tNext", punct("."), false},
    };
    for (const auto& c : cases) {
        Layer l;
        CommitLayerUpdate last;
        // The fields are compared for the last operation; the earlier ones show through the
        // accumulated committed text.
        for (const auto& op : c.ops) last = l.run(op);
        const std::string name = ::testing::PrintToString(c.ops);
        EXPECT_EQ(last.committedText, c.committed) << name;
        EXPECT_EQ(last.ghostText, c.ghost) << name;
        EXPECT_EQ(last.totalText, c.total) << name;
        EXPECT_EQ(last.lastCommitReason, c.reason) << name;
        EXPECT_EQ(last.timestamp, l.scheduler->now()) << name;
        ASSERT_EQ(l.updates.size(), c.ops.size()) << name;  // every operation reports to the callback
        EXPECT_EQ(l.updates.back().committedText, last.committedText) << name;
        // One second equals the helper's default timeout, so a pending commit is due exactly now.
        // Rows with a ghost left behind a mark, such as "How are", expect no timer commit.
        l.scheduler->advance(1.0);
        if (c.timerCommits) {
            ASSERT_EQ(l.updates.size(), c.ops.size() + 1) << name;
            const auto& u = l.updates.back();
            EXPECT_EQ(u.lastCommitReason, CommitReason::debounceTimeout()) << name;
            EXPECT_EQ(u.ghostText, "") << name;
            EXPECT_EQ(u.totalText, u.committedText) << name;
            // The expected join adds a space, because the rows that reach this point have either
            // no committed text or "Hi", which ends without one.
            EXPECT_EQ(l.layer->committedText(), c.committed.empty() ? c.ghost : c.committed + " " + c.ghost) << name;
        } else {
            EXPECT_EQ(l.updates.size(), c.ops.size()) << name;
        }
    }
}

TEST(PunctuationCommitLayer, ALaterPartialRestartsTheTimer) {
    Layer l;
    l.layer->processPartialText("Hello");
    l.scheduler->advance(0.5);
    l.layer->processPartialText("Hello there");
    // This is 1.1 s after the first partial but 0.6 s after the second. A timer that was not
    // restarted would have committed by now; the remaining 0.4 s completes the second one.
    l.scheduler->advance(0.6);
    EXPECT_EQ(l.updates.size(), 2u);
    EXPECT_EQ(l.layer->ghostText(), "Hello there");
    l.scheduler->advance(0.4);
    ASSERT_EQ(l.updates.size(), 3u);
    EXPECT_EQ(l.updates[2].committedText, "Hello there");
    EXPECT_EQ(l.updates[2].timestamp, l.scheduler->now());
}

TEST(PunctuationCommitLayer, AStaleTimerDoesNothingEvenWhenItRuns) {
    Layer l;
    // The scheduler now runs jobs even after they were cancelled, so the layer's own staleness
    // check has to stop them.
    l.scheduler->setHonoursCancellation(false);
    l.layer->processPartialText("Hello");
    l.scheduler->advance(0.5);
    l.layer->processPartialText("Hello there");  // the first timer is superseded...
    l.scheduler->advance(0.5);                   // ...and fires anyway: its generation is stale
    EXPECT_EQ(l.updates.size(), 2u);
    EXPECT_EQ(l.layer->committedText(), "");
    // The manual commit takes the ghost before the second timer is due at 1.5 s. That job must
    // then add neither an update nor a second copy of the text.
    l.layer->manualCommit();
    l.scheduler->advance(5.0);  // the second timer is stale too
    EXPECT_EQ(l.updates.size(), 3u);
    EXPECT_EQ(l.layer->committedText(), "Hello there");
}

TEST(PunctuationCommitLayer, NoTimeoutCommitWhenSwitchedOff) {
    Layer l(false);
    l.layer->processPartialText("Hello");
    l.scheduler->advance(10.0);
    EXPECT_EQ(l.updates.size(), 1u);
    EXPECT_EQ(l.layer->ghostText(), "Hello");
}

TEST(PunctuationCommitLayer, ZeroTimeoutCommitsAtTheNextTick) {
    Layer l(true, 0.0);
    l.layer->processPartialText("Now");
    // A zero timeout still goes through the scheduler: the commit comes when the scheduler runs,
    // here with no time passing, and not inside processPartialText().
    l.scheduler->advance(std::chrono::nanoseconds(0));
    ASSERT_EQ(l.updates.size(), 2u);
    EXPECT_EQ(l.updates[1].committedText, "Now");
}

TEST(PunctuationCommitLayer, ResetClearsAndDropsTheTimer) {
    Layer l;
    l.layer->processPartialText("Done. And");
    // This text has no mark, so it leaves a ghost and a running timer for reset() to drop. The
    // reset itself reports once, with an empty total and no reason.
    l.layer->processPartialText("more");
    l.layer->reset();
    ASSERT_EQ(l.updates.size(), 3u);
    EXPECT_EQ(l.updates[2].totalText, "");
    EXPECT_EQ(l.updates[2].lastCommitReason, std::nullopt);
    l.scheduler->advance(2.0);
    EXPECT_EQ(l.updates.size(), 3u);
    EXPECT_EQ(l.layer->committedText(), "");
}

TEST(PunctuationCommitLayer, ADestroyedLayerEndsItsPendingCommit) {
    Layer l;
    l.scheduler->setHonoursCancellation(false);
    l.layer->processPartialText("Bye");
    // The helper still owns the scheduler and the updates, so the job can run after the layer is
    // gone and a wrong late report would be counted.
    l.layer.reset();
    l.scheduler->advance(2.0);  // the job finds no layer
    EXPECT_EQ(l.updates.size(), 1u);
}

TEST(PunctuationCommitLayer, CallbacksMayCallTheLayer) {
    Layer l;
    std::vector<std::string> seen;
    // This replaces the helper's callback. Reading committedText() from inside it would hang if
    // the layer called back while holding a non-recursive lock that the getter needs.
    l.layer->setUpdateCallback([&](const CommitLayerUpdate&) { seen.push_back(l.layer->committedText()); });
    l.layer->processPartialText("One. Two");
    l.layer->processPartialText("Two more");
    l.scheduler->advance(1.0);  // the timer's commit calls back too
    EXPECT_EQ(seen, (std::vector<std::string>{"One. ", "One. ", "One. Two more"}));
}

TEST(PunctuationCommitLayer, DefaultsAndTimeoutChecks) {
    PunctuationCommitLayer defaults;
    EXPECT_EQ(defaults.debounceTimeout(), 1.0);
    EXPECT_EQ(defaults.punctuationMarks(), (std::set<std::string>{".", "?", "!"}));
    EXPECT_TRUE(defaults.commitOnTimeout());
    // The upper bound lies between 9e9 and 1e10 seconds. In nanoseconds 9e9 s is 9e18, which fits
    // a signed 64-bit count (about 9.22e18), while 1e10 s does not fit.
    for (const double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), 1e10})
        EXPECT_THROW(PunctuationCommitLayer{bad}, std::invalid_argument) << bad;
    EXPECT_NO_THROW(PunctuationCommitLayer{9e9});
}
