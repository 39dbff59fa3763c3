/*
 * Runs the listening program on fakes and checks the lines it writes, when it writes them and its
 * exit code. An authorisation answer leads to choosing a recogniser, starting the microphone and
 * writing "ready"; results are then injected through the fake recogniser. Input lines and
 * authorisation answers are followed by runDue or advance, which lets the run loop act on them.
 * Time moves only when a test moves it, so expected times are sums: listening ends 1.3 s after the
 * latest partial or 20 s after the start, and the final line follows 1.5 s later unless the
 * recogniser finishes sooner.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/programs/lumenhall-speech/SpeechFakes.hpp"

using namespace speechtest;

namespace {

const std::string ready = R"({"type":"ready"})";

// The text is inserted without JSON escaping, so these helpers suit only text without quotes,
// backslashes or slashes.
std::string finalLine(const std::string& text) { return R"({"type":"final","text":")" + text + R"("})"; }
std::string partialLine(const std::string& text) { return R"({"type":"partial","text":")" + text + R"("})"; }

}  // namespace

TEST(SpeechListener, StartsTheMicrophoneAndTheRequestThenSaysReady) {
    Harness h;
    auto r = h.startListening();
    EXPECT_EQ(h.texts(), std::vector<std::string>{ready});
    ASSERT_NE(h.microphone, nullptr);
    EXPECT_EQ(h.microphone->bufferSize, 1024u);
    EXPECT_EQ(h.microphone->tapFormat.sampleRate, 48000);
    EXPECT_EQ(h.microphone->starts, 1);
    // The recogniser keeps a weak pointer to its task, so lock gives null once the listener has
    // let go of it.
    auto task = r->task.lock();
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->request->shouldReportPartialResults());
    EXPECT_TRUE(task->request->requiresOnDeviceRecognition());
    EXPECT_TRUE(task->request->addsPunctuation());

    // Tap buffers reach the request, in the input's own format.
    h.microphone->push(AudioBuffer{48000, 1, std::vector<float>(1024, 0.25f)});
    h.microphone->push(AudioBuffer{48000, 1, std::vector<float>(1024, 0.5f)});
    EXPECT_EQ(task->request->appendedBufferCount(), 2u);
    // Buffers come out in the order they were pushed, so the 0.25 one is first.
    auto first = task->request->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->samples.front(), 0.25f);
    EXPECT_TRUE(h.exits().empty());
}

TEST(SpeechListener, OnDeviceRecognitionIsLeftToTheSystemWhenUnsupported) {
    Harness h;
    // The last argument turns off on-device support. The request must then not demand it, as that
    // would rule out recognition altogether, while partial results are still asked for.
    auto r = std::make_shared<FakeRecognizer>("en", true, false);
    h.provider.byLocale["en_US"] = r;
    h.program.begin();
    h.authorizer.answer(SpeechAuthorizationStatus::authorized);
    h.loop.runDue();
    auto task = r->task.lock();
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->request->requiresOnDeviceRecognition());
    EXPECT_TRUE(task->request->shouldReportPartialResults());
}

TEST(SpeechListener, NothingRecognisedGivesAnEmptyFinalTwentyOneAndAHalfSecondsAfterReady) {
    Harness h;
    h.startListening();
    // Stopping 1 ms short of the limit and then stepping onto it shows that the limit is 20 s and
    // no less.
    h.advance(19.999);
    EXPECT_EQ(h.microphone->stops, 0);
    h.advance(0.001);
    // The 20 s limit stops the microphone and ends the audio; the final waits for the grace.
    EXPECT_EQ(h.microphone->stops, 1);
    EXPECT_EQ(h.microphone->tapsRemoved, 1);
    EXPECT_TRUE(h.program.listener()->request()->audioEnded());
    EXPECT_EQ(h.lines().size(), 1u);
    h.advance(1.5);
    auto lines = h.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, finalLine(""));
    // Measured from the ready line: the 20 s limit plus the 1.5 s grace.
    EXPECT_DOUBLE_EQ(lines[1].at - lines[0].at, 21.5);
    EXPECT_EQ(h.exits(), std::vector<int>{0});
}

TEST(SpeechListener, APauseAfterThePartialsEndsListeningWithTheLastPartial) {
    Harness h;
    auto r = h.startListening();
    h.advance(2);
    r->partial("hello");
    h.advance(1.0);
    // The partials arrive at 2 s and 3 s. Had the first countdown kept running, it would have
    // ended listening at 3.3 s; the restarted one ends it at 4.3 s, and the final line follows at
    // 5.8 s.
    r->partial("hello there");  // restarts the 1.3 s countdown
    h.advance(1.29);
    EXPECT_EQ(h.microphone->stops, 0);
    h.advance(0.01);
    EXPECT_EQ(h.microphone->stops, 1);
    h.advance(1.5);
    auto lines = h.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].text, partialLine("hello"));
    EXPECT_EQ(lines[2].text, partialLine("hello there"));
    EXPECT_EQ(lines[3].text, finalLine("hello there"));
    EXPECT_DOUBLE_EQ(lines[3].at, 2 + 1.0 + 1.3 + 1.5);
    EXPECT_EQ(h.exits(), std::vector<int>{0});
}

TEST(SpeechListener, AFinalResultInTheGraceEndsAtOnceWithThatResult) {
    Harness h;
    auto r = h.startListening();
    r->partial("turn the lights");
    // The pause ends at 1.3 s, so without a final result the line would be written at 2.8 s. The
    // result arrives at 1.7 s and is used at once, replacing the partial text.
    h.advance(1.3);  // pause: stop, end of audio
    h.advance(0.4);
    r->finalResult("Turn the lights on.");
    auto lines = h.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].text, finalLine("Turn the lights on."));
    EXPECT_DOUBLE_EQ(lines[2].at, 1.7);
    // The delayed finish that follows writes nothing more.
    h.advance(5);
    EXPECT_EQ(h.lines().size(), 3u);
    EXPECT_EQ(h.exits(), std::vector<int>{0});
}

TEST(SpeechListener, AFinalResultWhileListeningEndsWithoutWaiting) {
    Harness h;
    auto r = h.startListening();
    r->partial("one");
    r->finalResult("one two");
    EXPECT_EQ(h.texts(), (std::vector<std::string>{ready, partialLine("one"), finalLine("one two")}));
    EXPECT_EQ(h.exits(), std::vector<int>{0});
    // Late results from the recogniser never follow the final line.
    r->partial("one two three");
    // Thirty seconds passes the pause, the 20 s limit and the grace, so any timer left running
    // would show itself as an extra line or exit.
    h.advance(30);
    EXPECT_EQ(h.texts().size(), 3u);
    EXPECT_EQ(h.exits().size(), 1u);
}

// An error from the recogniser is not reported as one: the last partial becomes the final text and
// the exit code is 0.
TEST(SpeechListener, ARecognitionErrorFinishesWithWhatWasHeard) {
    Harness h;
    auto r = h.startListening();
    r->partial("so far");
    r->error("The connection was lost.");
    EXPECT_EQ(h.texts(), (std::vector<std::string>{ready, partialLine("so far"), finalLine("so far")}));
    EXPECT_EQ(h.exits(), std::vector<int>{0});
}

TEST(SpeechListener, StopLineEndsListeningAfterTheGrace) {
    struct Case {
        std::string line;
        bool stops;
    };
    // The match is exact and case-sensitive after white space is trimmed from the ends, and that
    // trim includes tabs and the no-break space.
    const std::vector<Case> cases = {
        {"stop", true},     {"  \tstop\t ", true}, {"stop\t", true},      {"\u00a0stop", true},
        {"STOP", false},    {"Stop", false},       {"stop please", false}, {"", false},
        {"s t o p", false}, {"stopp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("line: [" + c.line + "]");
        Harness h;
        auto r = h.startListening();
        h.advance(3);
        r->partial("hi");
        h.program.handleInputLine(c.line);
        // The line takes effect through the run loop, so the microphone is checked after the loop
        // has run.
        h.loop.runDue();
        EXPECT_EQ(h.microphone->stops, c.stops ? 1 : 0);
        h.advance(1.2);
        EXPECT_EQ(h.lines().size(), 2u);
        // The clock now reads 4.5 s, which separates the cases: a stop at 3 s gives its final line
        // now, while an ignored line leaves the pause to end listening at 4.3 s and the final line
        // to come at 5.8 s.
        h.advance(0.3);
        if (c.stops) {
            ASSERT_EQ(h.lines().size(), 3u);
            EXPECT_EQ(h.lines()[2].text, finalLine("hi"));
            EXPECT_DOUBLE_EQ(h.lines()[2].at, 4.5);
        } else {
            EXPECT_EQ(h.lines().size(), 2u);
        }
    }
}

// Closed input takes the same path as a stop line, grace included, so the final line is still
// written. With nothing heard its text is empty.
TEST(SpeechListener, EndOfInputWhileListeningStopsLikeStop) {
    Harness h;
    h.startListening();
    h.program.handleEndOfInput();
    h.loop.runDue();
    EXPECT_EQ(h.microphone->stops, 1);
    h.advance(1.5);
    EXPECT_EQ(h.texts(), (std::vector<std::string>{ready, finalLine("")}));
    EXPECT_EQ(h.exits(), std::vector<int>{0});
}

TEST(SpeechListener, EndOfInputBeforeAuthorisationExitsZeroWithNoOutput) {
    Harness h;
    h.provider.byLocale["en_US"] = std::make_shared<FakeRecognizer>("en");
    h.program.begin();
    h.program.handleEndOfInput();
    // No listener exists yet, so there is nothing to finish: the program exits without even a
    // final line.
    h.loop.runDue();
    EXPECT_TRUE(h.lines().empty());
    EXPECT_EQ(h.exits(), std::vector<int>{0});
    // A late answer starts nothing.
    h.authorizer.answer(SpeechAuthorizationStatus::authorized);
    h.loop.runDue();
    EXPECT_EQ(h.microphonesMade, 0);
    EXPECT_TRUE(h.lines().empty());
    EXPECT_EQ(h.exits().size(), 1u);
}

TEST(SpeechListener, StopBeforeListeningIsIgnored) {
    Harness h;
    h.provider.byLocale["en_US"] = std::make_shared<FakeRecognizer>("en");
    h.program.begin();
    // A stop that comes too early is dropped, not remembered: the microphone is still running
    // after ready.
    h.program.handleInputLine("stop");
    h.loop.runDue();
    h.authorizer.answer(SpeechAuthorizationStatus::authorized);
    h.loop.runDue();
    EXPECT_EQ(h.texts(), std::vector<std::string>{ready});
    EXPECT_EQ(h.microphone->stops, 0);
    // The full 20 s limit and 1.5 s grace pass before the final line, so the early stop has not
    // shortened the session.
    h.advance(21.5);
    EXPECT_EQ(h.texts(), (std::vector<std::string>{ready, finalLine("")}));
}

// Any answer but authorized ends the program, including one that is still undecided. The provider
// has not been asked for a recogniser by then, so the authorisation check must come before the
// lookup.
TEST(SpeechListener, WithoutAuthorisationOnlyTheErrorAndExitTwo) {
    for (auto status : {SpeechAuthorizationStatus::denied, SpeechAuthorizationStatus::restricted,
                        SpeechAuthorizationStatus::notDetermined}) {
        Harness h;
        h.provider.byLocale["en_US"] = std::make_shared<FakeRecognizer>("en");
        h.program.begin();
        h.authorizer.answer(status);
        h.loop.runDue();
        EXPECT_EQ(h.texts(), std::vector<std::string>{
                                 "{\"type\":\"error\",\"message\":\"Speech recognition is off for Orvandine \u2014 turn "
                                 "it on in System Settings \u2192 Privacy & Security \u2192 Speech Recognition.\"}"});
        EXPECT_EQ(h.exits(), std::vector<int>{2});
        EXPECT_EQ(h.microphonesMade, 0);
        EXPECT_TRUE(h.provider.asked.empty());
    }
}

TEST(SpeechListener, AnUnsupportedLocaleFallsBackToTheDefaultRecogniser) {
    Harness h("fr_FR");
    auto fallback = std::make_shared<FakeRecognizer>("default");
    h.provider.byDefault = fallback;
    h.program.begin();
    h.authorizer.answer(SpeechAuthorizationStatus::authorized);
    h.loop.runDue();
    // The requested locale is tried first and the default is asked for only when that lookup finds
    // nothing.
    EXPECT_EQ(h.provider.asked, std::vector<std::string>{"fr_FR"});
    EXPECT_TRUE(h.provider.askedDefault);
    EXPECT_TRUE(fallback->task.lock());
    EXPECT_EQ(h.texts(), std::vector<std::string>{ready});
}

TEST(SpeechListener, TheLocalesOwnRecogniserComesFirst) {
    Harness h("de_DE");
    auto own = std::make_shared<FakeRecognizer>("de");
    h.provider.byLocale["de_DE"] = own;
    // A default is on offer as well, so the test shows that it is not even asked for once the
    // locale has its own recogniser.
    h.provider.byDefault = std::make_shared<FakeRecognizer>("default");
    h.program.begin();
    h.authorizer.answer(SpeechAuthorizationStatus::authorized);
    h.loop.runDue();
    EXPECT_FALSE(h.provider.askedDefault);
    EXPECT_TRUE(own->task.lock());
}

TEST(SpeechListener, NoRecogniserAtAllIsExitThreeNamingTheArgumentAsPassed) {
    struct Case {
        std::string language;
        std::shared_ptr<FakeRecognizer> fallback;
    };
    const std::vector<Case> cases = {
        {"xx-YY", nullptr},
        {"tlh_QO.UTF-8 \"/x\"", nullptr},
        {"en_US", std::make_shared<FakeRecognizer>("default", false)},  // there, but not available now
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        Harness h(c.language);
        h.provider.byDefault = c.fallback;
        h.program.begin();
        h.authorizer.answer(SpeechAuthorizationStatus::authorized);
        h.loop.runDue();
        std::string escaped;
        // Builds the expected JSON text: quotes, backslashes and slashes each gain a backslash, so
        // "/x" with its quotes becomes \"\/x\". The rest of the argument must appear unchanged,
        // not tidied into a locale name.
        for (char ch : c.language) {
            if (ch == '"' || ch == '\\') escaped += '\\';
            if (ch == '/') escaped += '\\';
            escaped += ch;
        }
        EXPECT_EQ(h.texts(), std::vector<std::string>{"{\"type\":\"error\",\"message\":\"Speech recognition isn't "
                                                      "available for " +
                                                      escaped + " right now.\"}"});
        EXPECT_EQ(h.exits(), std::vector<int>{3});
        EXPECT_EQ(h.microphonesMade, 0);
    }
}

TEST(SpeechListener, NoInputDeviceIsExitOne) {
    Harness h;
    // Zero rate and zero channels stand for a missing input device. The microphone object is still
    // made, since it supplies the format, but it is never started.
    h.microphoneFormat = InputFormat{0, 0};
    h.startListening();
    EXPECT_EQ(h.texts(), std::vector<std::string>{R"({"type":"error","message":"No microphone found."})"});
    EXPECT_EQ(h.exits(), std::vector<int>{1});
    EXPECT_EQ(h.microphone->starts, 0);
    // The 20 s limit was never set, and late input changes nothing.
    h.program.handleEndOfInput();
    // Thirty seconds is longer than limit and grace together, so a timer set before the format
    // check would add a second line.
    h.advance(30);
    EXPECT_EQ(h.texts().size(), 1u);
    EXPECT_EQ(h.exits().size(), 1u);
}

TEST(SpeechListener, AMicrophoneThatCannotStartIsExitOneWithTheReason) {
    Harness h;
    h.microphoneStartError = "Device unavailable";
    auto r = h.startListening();
    EXPECT_EQ(h.texts(), std::vector<std::string>{
                             R"({"type":"error","message":"The microphone could not start: Device unavailable"})"});
    EXPECT_EQ(h.exits(), std::vector<int>{1});
    // The failed start must also release the recognition task; one kept alive would still lock.
    EXPECT_FALSE(r->task.lock());
}

TEST(SpeechListener, ASolidusInTheTranscriptIsEscaped) {
    Harness h;
    auto r = h.startListening();
    r->partial("24/7 and/or");
    r->finalResult("24/7 and/or \"quoted\" caf\u00e9");
    EXPECT_EQ(h.texts()[1], R"({"type":"partial","text":"24\/7 and\/or"})");
    EXPECT_EQ(h.texts()[2], "{\"type\":\"final\",\"text\":\"24\\/7 and\\/or \\\"quoted\\\" caf\u00e9\"}");
}

TEST(SpeechListener, TheTapAndTheRecogniserDoNotKeepTheListenerAlive) {
    FakeClock clock;
    RunLoop loop(clock);
    std::vector<std::string> lines;
    // The exit callback does nothing, so the test can go on after the listener has ended.
    SpeechOutput output([&](const std::string& l) { lines.push_back(l); }, [](int) {});
    auto recognizer = std::make_shared<FakeRecognizer>("en");
    // The microphone outlives the listener here, as a capture thread might.
    auto microphone = std::make_unique<FakeMicrophone>();
    FakeMicrophone* mic = microphone.get();
    // The listener owns this wrapper and destroys it, while the microphone behind it lives on.
    // removeTap does nothing on purpose: the tap stays installed, so the push further down reaches
    // a callback whose listener is gone.
    struct Forwarder final : MicrophoneSource {
        FakeMicrophone* target;
        explicit Forwarder(FakeMicrophone* t) : target(t) {}
        InputFormat inputFormat() override { return target->inputFormat(); }
        void installTap(std::size_t n, const InputFormat& f, TapBlock b) override { target->installTap(n, f, std::move(b)); }
        void removeTap() override {}
        void start() override { target->start(); }
        void stop() override {}
    };
    // The last two values are the pause and the overall limit in seconds.
    auto listener = Listener::create(recognizer, std::make_unique<Forwarder>(mic), {loop, output, 1.3, 20});
    listener->start();
    loop.runDue();
    ASSERT_EQ(lines.size(), 1u);
    // Holding the task strongly here keeps it open to inspection after the listener has gone.
    auto task = recognizer->task.lock();
    ASSERT_TRUE(task);
    // A count of one shows that the tap, the recognition handler and the pending timers hold no
    // strong reference. With one, reset below would not destroy the listener.
    EXPECT_EQ(listener.use_count(), 1);

    std::weak_ptr<Listener> weak = listener;
    listener.reset();
    EXPECT_TRUE(weak.expired());
    // Buffers and results that arrive afterwards go nowhere and write nothing.
    mic->push(AudioBuffer{48000, 1, std::vector<float>(16, 0.1f)});
    EXPECT_EQ(task->request->appendedBufferCount(), 0u);
    task->handler(RecognitionResult{"late", false}, std::nullopt);
    task->handler(RecognitionResult{"late", true}, std::nullopt);
    // Passes both the pause and the limit, so timers that outlived the listener get their chance
    // to run and must write nothing.
    clock.set(clock.now() + secondsToDuration(60));
    loop.runDue();
    EXPECT_EQ(lines.size(), 1u);
    // Destroying the listener has to cancel a recognition that is still under way.
    EXPECT_TRUE(task->cancelled);
}

TEST(SpeechListener, AFinalResultAndTheDelayedFinishTogetherWriteOneFinal) {
    // The outcome depends on how the threads interleave, so the race is repeated to reach
    // different orders.
    for (int round = 0; round < 200; ++round) {
        Harness h;
        auto r = h.startListening();
        r->partial("a");
        h.program.handleInputLine("stop");
        h.loop.runDue();
        // The stop at time zero makes the delayed finish due at 1.5 s. Jumping the clock there
        // while the other thread delivers its results makes both try to write the final line at
        // about the same time.
        auto target = h.clock.now() + secondsToDuration(1.5);
        std::thread recogniser([&] {
            r->partial("a b");
            r->finalResult("a b c");
        });
        h.clock.set(target);
        h.loop.runDue();
        recogniser.join();
        auto texts = h.texts();
        // Ready, the first partial and one final are certain. The second partial may get in before
        // the final or be dropped, so there can be a fourth line, and either side may supply the
        // final text.
        ASSERT_GE(texts.size(), 3u);
        int finals = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].find("\"final\"") != std::string::npos) {
                ++finals;
                EXPECT_EQ(i, texts.size() - 1) << "a line followed the final";
            }
        }
        EXPECT_EQ(finals, 1);
        EXPECT_EQ(h.exits(), std::vector<int>{0});
    }
}
