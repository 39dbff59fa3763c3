// The speaking queue with a scripted synthesiser and player and a clock
// that moves by hand: the order of its "say" and "idle" events, the fade-in,
// hush, lost completions and the echo check.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "programs/lumenhall-voice/Speaking.hpp"
#include "tests/programs/lumenhall-voice/VoiceFakes.hpp"

using lumenhall::Speaking;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// Nothing here moves unless a test moves it: run() drives both schedulers, finish() ends a buffer,
// and the clock is the callbacks scheduler's. GoogleTest builds a new fixture for each test, so no
// line carries over.
class SpeakingQueue : public ::testing::Test {
protected:
    void SetUp() override {
        Speaking::Setup setup;
        setup.synthesis = synthesis;
        setup.callbacks = callbacks;
        setup.output = recorder.output();
        speaking = Speaking::make(tts, player, "af_heart", setup);
    }

    // Runs the synthesis loop and then the completions that are due.
    void run() {
        // A completion can bring more work for either scheduler, so passes repeat until one runs
        // nothing. Adding the counts, where || would skip the second call, runs both on each pass.
        while (synthesis->runDue() + callbacks->runDue() > 0) {
        }
    }
    void finish() {
        player->finishOldest();
        run();
    }

    std::shared_ptr<voicefakes::ManualScheduler> synthesis = std::make_shared<voicefakes::ManualScheduler>();
    std::shared_ptr<voicefakes::ManualScheduler> callbacks = std::make_shared<voicefakes::ManualScheduler>();
    std::shared_ptr<voicefakes::FakeSynthesiser> tts = std::make_shared<voicefakes::FakeSynthesiser>();
    std::shared_ptr<voicefakes::FakePlayer> player = std::make_shared<voicefakes::FakePlayer>();
    voicefakes::Recorder recorder;
    std::shared_ptr<Speaking> speaking;
};

// The fake voice's samples are 1.0, so the values read here are the gain itself. The size test
// comes first because a shorter buffer has no sample at fadeSamples.
bool fadedIn(const std::vector<float>& samples) {
    return samples.size() > Speaking::fadeSamples && samples[0] == 0.0f && samples[2400] == 0.5f &&
           samples[Speaking::fadeSamples] == 1.0f;
}

}  // namespace

TEST_F(SpeakingQueue, TwoLinesOnAQuietPlayer) {
    speaking->say("A", "first line", std::nullopt, 1.0f);
    speaking->say("B", "second line", "bf_emma", 1.5f);
    run();
    // Both lines are already with the player, yet only A is announced: B's start waits for A's
    // completion, not for B's scheduling.
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start"}));
    ASSERT_EQ(player->scheduled(), 2u);
    EXPECT_TRUE(fadedIn(player->buffers[0].samples));
    // Only the first line fades in: the second follows it directly.
    EXPECT_EQ(player->buffers[1].samples[0], 1.0f);
    EXPECT_TRUE(speaking->isTalking());
    finish();
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start", "say:A end", "say:B start"}));
    finish();
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start", "say:A end", "say:B start", "say:B end", "idle"}));
    EXPECT_FALSE(speaking->isTalking());
    ASSERT_EQ(tts->calls.size(), 2u);
    EXPECT_EQ(tts->calls[0].voice, "af_heart");
    EXPECT_EQ(tts->calls[1].voice, "bf_emma");
    EXPECT_EQ(tts->calls[1].speed, 1.5f);
    EXPECT_EQ(recorder.logsStartingWith("voice: ").size(), 2u);
    // "first line" has 10 characters and "second line" 11, so one entry matches; it says 0 ms
    // because the clock hasn't moved.
    EXPECT_EQ(recorder.logsStartingWith("voice: 10 characters in 0 ms").size(), 1u);
}

// The fade depends on how long the player was silent: 500 ms after A's end B starts at full level,
// after 1500 ms it fades in. No idle comes in the gap, since B is still pending.
TEST_F(SpeakingQueue, ASynthesisThatOutlastsThePreviousLine) {
    struct Case {
        std::chrono::milliseconds gap;  // from A's end to B's scheduling
        bool fades;
    };
    for (const Case c : {Case{500ms, false}, Case{1500ms, true}}) {
        recorder.clear();
        speaking->say("A", "one", std::nullopt, 1.0f);
        run();
        // B's synthesis runs while A plays and ends after A did.
        tts->during = [&](const std::string& text) {
            if (text != "two") return;
            player->finishOldest();
            // A's end is delivered before the clock moves, so the gap counts from it.
            callbacks->runDue();
            callbacks->advance(c.gap);
        };
        speaking->say("B", "two", std::nullopt, 1.0f);
        run();
        EXPECT_EQ(recorder.summary(), (Strings{"say:A start", "say:A end", "say:B start"})) << c.gap.count();
        ASSERT_EQ(player->scheduled(), 1u);
        EXPECT_EQ(fadedIn(player->buffers[0].samples), c.fades) << c.gap.count();
        // The hook refers to this pass's c, so it must be gone before the pass ends.
        tts->during = nullptr;
        finish();
        EXPECT_EQ(recorder.summary().back(), "idle");
    }
}

// A failed line gets an error but no start or end. Alone it is followed by idle; with C waiting,
// idle holds back until C has ended.
TEST_F(SpeakingQueue, AFailedSynthesisCostsOnlyItsLine) {
    tts->failing = {"broken"};
    speaking->say("A", "broken", std::nullopt, 1.0f);
    run();
    EXPECT_EQ(recorder.summary(), (Strings{"error:Couldn't say that: the voice broke on broken", "idle"}));
    EXPECT_EQ(recorder.events()[0].fields[1].value, lumenhall::EventValue(false));

    recorder.clear();
    speaking->say("B", "broken", std::nullopt, 1.0f);
    speaking->say("C", "fine", std::nullopt, 1.0f);
    run();
    finish();
    EXPECT_EQ(recorder.summary(), (Strings{"error:Couldn't say that: the voice broke on broken", "say:C start",
                                           "say:C end", "idle"}));
}

TEST_F(SpeakingQueue, AnEmptyResultIsDroppedWithoutAnEvent) {
    tts->empty = {"nothing"};
    speaking->say("A", "nothing", std::nullopt, 1.0f);
    run();
    EXPECT_EQ(recorder.summary(), (Strings{"idle"}));
    EXPECT_EQ(player->scheduled(), 0u);
}

// Hush cuts A off with neither an end nor an idle. The 60 s step passes both lines' time-outs,
// which must not add late events.
TEST_F(SpeakingQueue, HushWhilePlayingSilencesEverything) {
    speaking->say("A", "one", std::nullopt, 1.0f);
    speaking->say("B", "two", std::nullopt, 1.0f);
    run();
    speaking->hush();
    run();
    EXPECT_EQ(player->stops, 1);
    EXPECT_EQ(player->plays, 1);
    EXPECT_FALSE(speaking->isTalking());
    // The dropped buffers' completions carry the old generation; their
    // time-outs too.
    callbacks->advanceAndRun(60s);
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start"}));
}

// The hush lands inside A's synthesis, so the samples are thrown away when they arrive. Unlike a
// hush during playback, this one is followed by idle.
TEST_F(SpeakingQueue, HushDuringSynthesisDropsThatLineAndSaysIdle) {
    tts->during = [&](const std::string&) { speaking->hush(); };
    speaking->say("A", "one", std::nullopt, 1.0f);
    run();
    EXPECT_EQ(recorder.summary(), (Strings{"idle"}));
    EXPECT_EQ(player->scheduled(), 0u);
}

TEST_F(SpeakingQueue, ALostCompletionIsCompletedByTheTimeOut) {
    speaking->say("A", "one", std::nullopt, 1.0f);  // 1 s of audio
    speaking->say("B", "two", std::nullopt, 1.0f);
    run();
    // With the completions gone only the clock can end these lines: A is open at 3 s and closed at
    // 4 s, B is closed by 6 s.
    player->loseOldest();
    player->loseOldest();
    // Both end 2 s from now; nothing is reported before the grace has passed.
    callbacks->advanceAndRun(3s);
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start"}));
    callbacks->advanceAndRun(1s);
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start", "say:A end", "say:B start"}));
    callbacks->advanceAndRun(2s);
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start", "say:A end", "say:B start", "say:B end", "idle"}));
    EXPECT_EQ(recorder.logsStartingWith("voice: the end of line A wasn't reported").size(), 1u);
}

TEST_F(SpeakingQueue, TimedOutLinesEndInOrderAndLeaveNothingInThePlayer) {
    // A device that never plays: a long line, then a short one whose
    // time-out comes first.
    tts->lengths = {{"long", 24 * 24000}, {"short", 24000}};
    speaking->say("A", "long", std::nullopt, 1.0f);
    speaking->say("B", "short", std::nullopt, 1.0f);
    run();
    ASSERT_EQ(player->scheduled(), 2u);
    // 24 s and 1 s of audio are both overdue after this one step, yet A must end before B is
    // announced.
    callbacks->advanceAndRun(30s);
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start", "say:A end", "say:B start", "say:B end", "idle"}));
    EXPECT_EQ(recorder.logsStartingWith("voice: the end of line ").size(), 2u);
    // Nothing of them plays later, unannounced.
    EXPECT_EQ(player->scheduled(), 0u);
    EXPECT_EQ(player->stops, 1);
    EXPECT_EQ(player->plays, 1);
    run();
    EXPECT_EQ(recorder.summary().size(), 5u);
}

TEST_F(SpeakingQueue, ALineThePlayerRefusesIsDroppedWithoutAnEvent) {
    // The refusal comes after a successful synthesis and is logged instead of reported as an
    // error. The queue has to stay usable: B plays once the player accepts again.
    player->refuse = true;
    speaking->say("A", "one", std::nullopt, 1.0f);
    run();
    EXPECT_EQ(recorder.summary(), (Strings{"idle"}));
    EXPECT_FALSE(speaking->isTalking());
    EXPECT_EQ(recorder.logsStartingWith("voice: couldn't play line A: the player is gone").size(), 1u);
    player->refuse = false;
    recorder.clear();
    speaking->say("B", "two", std::nullopt, 1.0f);
    run();
    finish();
    EXPECT_EQ(recorder.summary(), (Strings{"say:B start", "say:B end", "idle"}));
}

TEST_F(SpeakingQueue, AVoiceNameThatIsNoNameCostsOnlyItsLine) {
    speaking->say("A", "one", std::string("../../etc/passwd"), 1.0f);
    speaking->say("B", "two", std::string("bf_emma"), 1.0f);
    run();
    finish();
    EXPECT_EQ(recorder.summary(),
              (Strings{"error:Couldn't say that: RaveziVud download failed: Invalid voice name: ../../etc/passwd",
                       "say:B start", "say:B end", "idle"}));
    // A's voice name failed before the synthesiser recorded a call, so the one call is B's.
    ASSERT_EQ(tts->calls.size(), 1u);
    EXPECT_EQ(tts->calls[0].voice, "bf_emma");
}

TEST_F(SpeakingQueue, ACompletionAfterItsTimeOutChangesNothing) {
    speaking->say("A", "one", std::nullopt, 1.0f);
    run();
    // Copied first because the time-out can empty the player's buffers. Called late, it finds A
    // already closed and may not add a second end or idle.
    auto completion = player->buffers[0].completion;
    callbacks->advanceAndRun(10s);
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start", "say:A end", "idle"}));
    completion(true);
    run();
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start", "say:A end", "idle"}));
}

TEST_F(SpeakingQueue, ADroppedBufferCountsAsEnded) {
    // The engine dropped it (stopped without a hush): the line is over.
    speaking->say("A", "one", std::nullopt, 1.0f);
    run();
    auto completion = player->buffers[0].completion;
    player->buffers.clear();
    completion(false);
    run();
    EXPECT_EQ(recorder.summary(), (Strings{"say:A start", "say:A end", "idle"}));
}

TEST(SpeakingWords, SplitsLowerCasesAndDropsSingleCharacters) {
    EXPECT_EQ(Speaking::words("Hello, there! How're you? I'm 2 or 23."),
              (Strings{"hello", "there", "how", "re", "you", "or", "23"}));
    EXPECT_EQ(Speaking::words("Ça va, ÉTÉ"), (Strings{"ça", "va", "été"}));
    EXPECT_TRUE(Speaking::words("a b c . !").empty());
}

TEST_F(SpeakingQueue, EchoCheck) {
    speaking->say("A", "Hello there, how are you today?", std::nullopt, 1.0f);
    run();
    struct Case {
        const char* heard;
        bool echo;
    };
    // Two things decide: at least two words heard, and enough of them in a remembered line. 3 of 4
    // is enough, 2 of 5 is not; "today" is in the line but fails as a single word.
    const Case cases[] = {
        {"How are you?", true},                // 3 of 3
        {"how are you doing", true},           // 3 of 4
        {"Are you sure about that?", false},   // 2 of 5
        {"hi", false},                         // one word is never an echo
        {"today", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(speaking->isEcho(c.heard), c.echo) << c.heard;
    callbacks->advance(19999ms);
    EXPECT_TRUE(speaking->isEcho("how are you"));
    // The memory of a line ends at exactly 20 s: 19,999 ms still matches, 20,000 ms doesn't.
    callbacks->advance(1ms);
    EXPECT_FALSE(speaking->isEcho("how are you"));
}

TEST_F(SpeakingQueue, TheThirteenthLinePushesOutTheOldest) {
    speaking->say("0", "alpha bravo", std::nullopt, 1.0f);
    // Multiples of 11 have at least two digits; words() would drop a single one.
    for (int i = 1; i <= 12; ++i) speaking->say(std::to_string(i), "line number " + std::to_string(i * 11), std::nullopt, 1.0f);
    // Twelve lines: the first is still remembered.
    tts->during = [&](const std::string& text) {
        // The thirteenth text is 12 * 11 = 132. While it is synthesised the first line still
        // matches, and after run() it doesn't, so waiting in the queue doesn't yet count as
        // remembered.
        if (text == "line number 132") {
            EXPECT_TRUE(speaking->isEcho("alpha bravo"));
        }
    };
    run();
    EXPECT_FALSE(speaking->isEcho("alpha bravo"));
    EXPECT_TRUE(speaking->isEcho("line number 11"));
}
