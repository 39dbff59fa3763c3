// The listening state machine with a scripted detector, recogniser and turn
// model: when thoughts open, when partials and finals come and with what
// audio, barge-in, echo, and what listening off does.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "programs/lumenhall-voice/Hearing.hpp"
#include "tests/programs/lumenhall-voice/VoiceFakes.hpp"

using lumenhall::Hearing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// 4096 samples, or 0.256 s at 16 kHz. The chunk numbers and sample counts in the tests are worked
// out from this: after chunk k, (k + 1) * 4096 samples have been heard.
constexpr std::int64_t chunk = Hearing::chunk;

// Builds a Hearing over the fakes and feeds it audio by hand, so each step has finished when feed
// returns and its events can be read at once. The fakes are shared with the Hearing: a test may
// change one at any time, but after replacing one it must call make() again, or the Hearing keeps
// the old one.
class Listener : public ::testing::Test {
protected:
    // Also starts the stream again, so chunk numbers count from 0 after each call.
    void make() {
        Hearing::Setup setup;
        setup.clock = clock;
        setup.output = recorder.output();
        hearing = std::make_unique<Hearing>(vad, asr, turn, speech, setup);
    }
    void SetUp() override { make(); }

    // Feeds whole chunks until `heard` has reached the end of chunk `last`.
    void feedThrough(std::int64_t last, float value = 1.0f) {
        // Goes by the count of samples heard, not by calls, so successive calls carry on where the
        // last one stopped, and a chunk already passed feeds nothing.
        while (hearing->snapshot().heard < (last + 1) * chunk)
            hearing->feed(std::vector<float>(static_cast<std::size_t>(chunk), value));
    }
    std::vector<std::string> summary() { return recorder.summary(); }
    std::optional<lumenhall::Event> last(const std::string& type) {
        auto events = recorder.events();
        // Searches from the back, so the newest event of the type is found.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->type == type) return *it;
        return std::nullopt;
    }
    std::int64_t intField(const lumenhall::Event& e, const std::string& key) {
        // The field must be present and hold an integer; std::get throws for another type.
        return std::get<std::int64_t>(voicefakes::Recorder::field(e, key)->storage());
    }

    std::shared_ptr<voicefakes::ManualScheduler> clock = std::make_shared<voicefakes::ManualScheduler>();
    std::shared_ptr<voicefakes::ScriptedVad> vad = std::make_shared<voicefakes::ScriptedVad>();
    std::shared_ptr<voicefakes::ScriptedRecogniser> asr = std::make_shared<voicefakes::ScriptedRecogniser>();
    std::shared_ptr<voicefakes::FixedTurn> turn = std::make_shared<voicefakes::FixedTurn>();
    std::shared_ptr<voicefakes::FakeSpeech> speech = std::make_shared<voicefakes::FakeSpeech>();
    voicefakes::Recorder recorder;
    // Declared last so that it is destroyed first, while the recorder its output goes to still
    // exists.
    std::unique_ptr<Hearing> hearing;
};

}  // namespace

TEST_F(Listener, CutsAnyBlocksIntoDetectorChunks) {
    for (int i = 0; i < 10; ++i) hearing->feed(std::vector<float>(1600, 0.0f));
    // 10 blocks are 16000 samples: three chunks take 12288, and the other 3712 wait for more audio
    // and don't count as heard yet.
    EXPECT_EQ(vad->sizes, (std::vector<std::size_t>{4096, 4096, 4096}));
    EXPECT_TRUE(vad->seconds);
    EXPECT_EQ(vad->resolution, 2);
    EXPECT_EQ(hearing->snapshot().heard, 3 * chunk);
    const auto& s = Hearing::segmentation();
    EXPECT_EQ(s.minSpeechDuration(), 0.15);
    EXPECT_EQ(s.minSilenceDuration(), 0.45);
    EXPECT_EQ(s.maxSpeechDuration(), 60.0);
    EXPECT_EQ(s.speechPadding(), 0.1);
    EXPECT_EQ(s.negativeThreshold(), std::nullopt);
    EXPECT_EQ(s.negativeThresholdOffset(), 0.15f);
    EXPECT_EQ(s.minSilenceAtMaxSpeech(), 0.098);
    EXPECT_TRUE(s.useMaxPossibleSilenceAtMaxSpeech());
}

TEST_F(Listener, AThoughtOpensWithPreRollButNeverBeforeTheRetainedAudio) {
    struct Case {
        std::int64_t chunkIndex;
        double time;
        std::int64_t thoughtStart;
    };
    // The thought starts 4800 samples (0.3 s) before the speech: 1.25 s is sample 20000, which
    // gives 15200. For 0.1875 s, 3000 - 4800 would be negative, so the start stays at 0.
    for (const Case c : {Case{5, 1.25, 15200}, Case{0, 0.1875, 0}}) {
        vad = std::make_shared<voicefakes::ScriptedVad>();
        vad->start(c.chunkIndex, c.time);
        make();
        hearing->setListening(true);
        feedThrough(c.chunkIndex);
        EXPECT_EQ(hearing->snapshot().thoughtStart, c.thoughtStart) << c.time;
    }
}

TEST_F(Listener, PartialsAtTheOpeningStepThenEveryThirdChunk) {
    struct Case {
        std::int64_t startChunk;
        double time;
        std::int64_t through;
        std::vector<std::int64_t> lengths;  // of the partial transcriptions
    };
    // At least 9600 samples must pass between partials; two chunks (8192) are too few, so they
    // come every third chunk. The first partial of both cases has less than a second of audio
    // (8896 and 12288 samples) and is padded to 16000.
    const Case cases[] = {
        // Opens at 15680; partials at the ends of chunks 5, 8 and 11 (9600 < 3 chunks).
        {5, 1.28, 13, {16000, 36864 - 15680, 49152 - 15680}},
        // Opened at 0 by chunk 1 (heard 8192): the stream's first 9600 samples
        // delay the first to chunk 2; then chunks 5 and 8.
        {1, 0.25, 10, {16000, 24576, 36864}},
    };
    for (const auto& c : cases) {
        vad = std::make_shared<voicefakes::ScriptedVad>();
        asr = std::make_shared<voicefakes::ScriptedRecogniser>();
        vad->start(c.startChunk, c.time);
        // Putting the length in the words makes each partial different; equal ones would be held
        // back as repeats.
        asr->answer = [](const std::vector<float>& s) { return "words " + std::to_string(s.size()); };
        // The recorder outlives each case, unlike the detector and recogniser, so its events must
        // be cleared.
        recorder.clear();
        make();
        hearing->setListening(true);
        feedThrough(c.through);
        EXPECT_EQ(asr->lengths, c.lengths) << c.startChunk;
        Strings expected{"speech:start"};
        for (auto n : c.lengths) expected.push_back("partial:words " + std::to_string(n));
        EXPECT_EQ(summary(), expected);
    }
}

TEST_F(Listener, ARepeatedOrEmptyPartialIsNotSent) {
    vad->start(0, 0.0);
    // Needs one answer for each partial, since front() on an empty vector is undefined: feeding on
    // through chunk 14 would ask for a fifth.
    std::vector<std::string> answers{"one", "one", "", "two"};
    asr->answer = [&](const std::vector<float>&) {
        auto a = answers.front();
        answers.erase(answers.begin());
        return a;
    };
    hearing->setListening(true);
    feedThrough(11);  // partials at chunks 2, 5, 8, 11
    EXPECT_EQ(summary(), (Strings{"speech:start", "partial:one", "partial:two"}));
}

TEST_F(Listener, TheTurnModelIsAskedOncePerPause) {
    struct Case {
        float p;
        std::int64_t finalChunk;  // the step whose end brings the final
        std::int64_t endpointMs;
    };
    // Speech from 0.25 s to 1.5 s (24000); the pause is reported in chunk 6 (heard 28672).
    for (const Case c : {Case{0.7f, 6, (28672 - 24000) * 1000 / 16000}, Case{0.1f, 13, (57344 - 24000) * 1000 / 16000}}) {
        vad = std::make_shared<voicefakes::ScriptedVad>();
        turn = std::make_shared<voicefakes::FixedTurn>();
        asr = std::make_shared<voicefakes::ScriptedRecogniser>();
        vad->start(1, 0.25);
        vad->end(6, 1.5);
        turn->p = c.p;
        recorder.clear();
        make();
        hearing->setListening(true);
        feedThrough(c.finalChunk - 1);
        // Together with the check one chunk later, this pins the final to exactly one step.
        EXPECT_FALSE(last("final")) << c.p;
        feedThrough(c.finalChunk);
        auto final = last("final");
        ASSERT_TRUE(final) << c.p;
        EXPECT_EQ(intField(*final, "endpointMs"), c.endpointMs);
        EXPECT_GE(intField(*final, "asrMs"), 0);
        // The final reads from the thought's start to 0.1 s past the end point.
        EXPECT_EQ(asr->lengths.back(), 25600);
        // Over the audio up to the end of the pause's first chunk.
        EXPECT_EQ(turn->lengths, (std::vector<std::int64_t>{28672}));
        EXPECT_EQ(recorder.logsStartingWith("turn: p=" + std::string(c.p == 0.7f ? "0.7" : "0.1") + " in 0 ms").size(),
                  1u);
        // More silence after the final must neither ask the model again nor send anything.
        feedThrough(c.finalChunk + 20);
        EXPECT_EQ(turn->lengths.size(), 1u);
        // Later partials read the same default words, so only the first one is sent.
        EXPECT_EQ(summary(), (Strings{"speech:start", "partial:hello there", "speech:end", "final:hello there"}));
    }
}

TEST_F(Listener, TwoStretchesWithAShortPauseAreOneThought) {
    vad->start(1, 0.25);
    vad->end(6, 1.5);
    // When chunk 9 reports new speech, 40960 - 24000 samples (1060 ms) have passed since the first
    // stretch ended, too few to close the thought on the pause alone, and p = 0.2 doesn't close it
    // either. So there are two ends but one start and one final.
    vad->start(9, 2.375);
    vad->end(14, 3.625);
    turn->p = 0.2f;
    hearing->setListening(true);
    feedThrough(30);
    EXPECT_EQ(summary(), (Strings{"speech:start", "partial:hello there", "speech:end", "speech:end", "final:hello there"}));
    // Asked once in each pause.
    EXPECT_EQ(turn->lengths.size(), 2u);
}

TEST_F(Listener, AThoughtIsForcedToEndAfter28Seconds) {
    vad->start(0, 0.0);
    hearing->setListening(true);
    // 28 s are 448000 samples. After chunk 108 only 446464 have been heard, so the limit is first
    // met in chunk 109.
    feedThrough(108);
    EXPECT_FALSE(last("final"));
    feedThrough(109);  // heard 450560 >= 448000
    auto final = last("final");
    ASSERT_TRUE(final);
    // The speech never paused, so there is no time since its end to report, and the final reads
    // all the audio heard.
    EXPECT_EQ(intField(*final, "endpointMs"), 0);
    EXPECT_EQ(asr->lengths.back(), 450560);
    EXPECT_FALSE(hearing->snapshot().thoughtStart);
    // The rest of that stretch belongs to no thought.
    feedThrough(130);
    EXPECT_EQ(summary(), (Strings{"speech:start", "partial:hello there", "final:hello there"}));
    // Only a newly reported start opens a thought again. Its partial has the same words as the one
    // before but is sent, as repeats are judged within one thought.
    vad->start(131, 33.5);
    feedThrough(131);
    EXPECT_EQ(summary(), (Strings{"speech:start", "partial:hello there", "final:hello there", "speech:start",
                                  "partial:hello there"}));
}

TEST_F(Listener, ShortSpeechIsPaddedToOneSecondAtTheEnd) {
    vad->start(2, 0.5);
    vad->end(4, 0.75);  // 0.25 s of speech
    turn->p = 0.9f;
    // Overwritten by each transcription, so the partial's audio in chunk 2 is replaced by the
    // final's in chunk 4.
    std::vector<float> heard;
    asr->answer = [&](const std::vector<float>& s) {
        heard = s;
        return "yes";
    };
    hearing->setListening(true);
    // Each chunk is filled with its number plus one, so a sample's value tells which chunk it came
    // from, and 0 can only be padding.
    for (std::int64_t i = 0; i <= 4; ++i) hearing->feed(std::vector<float>(chunk, static_cast<float>(i + 1)));
    // From 3200 (pre-roll) to 12000 + 1600 (the tail), then zeros up to 16000.
    ASSERT_EQ(heard.size(), 16000u);
    // Index i is stream sample 3200 + i: 895 is sample 4095, the last of chunk 0, and 896 is the
    // first of chunk 1. The speech and its tail end at 13600, so 10400 samples are real.
    EXPECT_EQ(heard[0], 1.0f);
    EXPECT_EQ(heard[895], 1.0f);
    EXPECT_EQ(heard[896], 2.0f);
    EXPECT_EQ(heard[4992], 3.0f);
    EXPECT_EQ(heard[9088], 4.0f);
    EXPECT_EQ(heard[10399], 4.0f);
    EXPECT_EQ(heard[10400], 0.0f);
    EXPECT_EQ(heard.back(), 0.0f);
    EXPECT_EQ(summary().back(), "final:yes");
}

TEST_F(Listener, ListeningOffOpensAThoughtSilentlyThatListeningContinues) {
    vad->start(1, 0.25);
    vad->end(8, 2.0);
    turn->p = 0.9f;
    feedThrough(4);
    EXPECT_TRUE(summary().empty());
    EXPECT_EQ(hearing->snapshot().thoughtStart, 0);
    // The thought is already open, so listening brings no "speech:start"; the partial is the first
    // event of it.
    hearing->setListening(true);
    feedThrough(10);
    EXPECT_EQ(summary(), (Strings{"partial:hello there", "speech:end", "final:hello there"}));
}

TEST_F(Listener, PauseForgetsTheThoughtWithoutAFinal) {
    vad->start(1, 0.25);
    vad->end(6, 1.5);
    turn->p = 0.9f;
    hearing->setListening(true);
    feedThrough(3);
    // Turning listening off drops an open thought, whereas one that opens while it is off is kept.
    // The end reported in chunk 6 then finds nothing to close.
    hearing->setListening(false);
    feedThrough(8);
    hearing->setListening(true);
    feedThrough(20);
    EXPECT_EQ(summary(), (Strings{"speech:start", "partial:hello there"}));
    EXPECT_FALSE(hearing->snapshot().thoughtStart);
}

TEST_F(Listener, APauseDuringATranscriptionSilencesItsResult) {
    struct Case {
        const char* name;
        std::size_t call;  // which transcription the pause falls into
        bool listenAgain;
        Strings events;
    };
    const Case cases[] = {
        {"partial", 1, false, {"speech:start"}},
        {"final", 2, false, {"speech:start", "partial:hello there", "speech:end"}},
        {"final, then listen again", 2, true, {"speech:start", "partial:hello there", "speech:end"}},
    };
    for (const auto& c : cases) {
        vad = std::make_shared<voicefakes::ScriptedVad>();
        asr = std::make_shared<voicefakes::ScriptedRecogniser>();
        vad->start(1, 0.25);
        vad->end(3, 0.5);
        turn->p = 0.9f;
        recorder.clear();
        make();
        // Runs inside the recogniser's call, so setListening must work while feed is still busy.
        // The first transcription is the partial in chunk 2, the second the final in chunk 3.
        asr->during = [&] {
            if (asr->lengths.size() != c.call) return;
            hearing->setListening(false);
            // Listening is on again when the result arrives, so checking only that would let the
            // old thought's final through.
            if (c.listenAgain) hearing->setListening(true);
        };
        hearing->setListening(true);
        feedThrough(20);
        EXPECT_EQ(summary(), c.events) << c.name;
        EXPECT_FALSE(hearing->snapshot().thoughtStart) << c.name;
    }
}

TEST_F(Listener, APauseWhileTheTurnModelThinksSilencesTheFinal) {
    vad->start(1, 0.25);
    vad->end(3, 0.5);
    turn->p = 0.9f;
    // The pause falls between "speech:end" and the final's transcription, which must then not even
    // begin: the recogniser has only been called for the partial.
    turn->during = [&] { hearing->setListening(false); };
    hearing->setListening(true);
    feedThrough(20);
    EXPECT_EQ(summary(), (Strings{"speech:start", "partial:hello there", "speech:end"}));
    EXPECT_EQ(asr->lengths.size(), 1u);
}

TEST_F(Listener, BargeInOncePerThoughtAndOnlyWhileTalking) {
    struct Case {
        const char* name;
        std::int64_t talkFrom;  // chunk from which the program talks
        Strings events;
    };
    const Case cases[] = {
        // 0.5 s into the stretch (4000 + 8000 <= 12288).
        {"talking", 0, {"speech:start", "bargein", "partial:hello there"}},
        // The test repeats every chunk until the program talks.
        {"later", 6, {"speech:start", "partial:hello there", "bargein"}},
    };
    for (const auto& c : cases) {
        speech = std::make_shared<voicefakes::FakeSpeech>();
        vad = std::make_shared<voicefakes::ScriptedVad>();
        vad->start(1, 0.25);
        recorder.clear();
        make();
        hearing->setListening(true);
        for (std::int64_t i = 0; i <= 12; ++i) {
            // Set before every chunk from talkFrom on, so the program counts as talking after the
            // first hush too, and a second barge-in would show.
            if (i >= c.talkFrom) speech->talking = true;
            feedThrough(i);
        }
        EXPECT_EQ(summary(), c.events) << c.name;
        EXPECT_EQ(speech->hushes, 1) << c.name;
        EXPECT_TRUE(hearing->snapshot().thoughtStart) << c.name;
    }
}

TEST_F(Listener, NoBargeInWithoutASpeakingQueue) {
    speech = nullptr;
    // SetUp has already built a Hearing with the fake queue, so it must be built again to get the
    // null one.
    make();
    vad->start(1, 0.25);
    hearing->setListening(true);
    feedThrough(10);
    EXPECT_EQ(summary(), (Strings{"speech:start", "partial:hello there"}));
}

TEST_F(Listener, AnEchoFinalIsOnlyLogged) {
    // Only the final is held back: the partial with the same words still goes out.
    speech->echoes = {"hello there"};
    vad->start(1, 0.25);
    vad->end(3, 0.5);
    turn->p = 0.9f;
    hearing->setListening(true);
    feedThrough(10);
    EXPECT_EQ(summary(), (Strings{"speech:start", "partial:hello there", "speech:end"}));
    EXPECT_EQ(recorder.logsStartingWith("dropped as echo: hello there").size(), 1u);
}

TEST_F(Listener, ARecognitionErrorClosesTheThoughtWithoutEvents) {
    asr->fail = true;
    vad->start(1, 0.25);
    vad->end(3, 0.5);
    turn->p = 0.9f;
    hearing->setListening(true);
    feedThrough(10);
    EXPECT_EQ(summary(), (Strings{"speech:start", "speech:end"}));
    // One failure for the partial and one for the final. The failed partial leaves the thought
    // open, so "speech:end" still comes and the final is still tried.
    EXPECT_EQ(recorder.logsStartingWith("couldn't read the words: the recogniser failed").size(), 2u);
    EXPECT_FALSE(hearing->snapshot().thoughtStart);
}

TEST_F(Listener, ADetectorErrorLosesOnlyThatChunksDetection) {
    vad->start(3, 0.75);
    vad->failing = {3};
    hearing->setListening(true);
    feedThrough(10);
    EXPECT_TRUE(summary().empty());
    // Chunks 0 to 10 make 11 calls, so the detector is still asked after its failure. The start
    // scripted for chunk 3 is lost and isn't made up later.
    EXPECT_EQ(vad->calls.load(), 11);
}

TEST_F(Listener, SlowStepsAreLogged) {
    asr->clock = clock;
    // The recogniser moves the manual clock by this much, so the step's length is exact. 151 ms is
    // logged and 150 ms, in chunk 5's partial, is not: a step must take longer than 150 ms.
    asr->cost = 151ms;
    vad->start(1, 0.25);
    hearing->setListening(true);
    feedThrough(3);
    // Only the step with the partial (chunk 2) took long.
    EXPECT_EQ(recorder.logsStartingWith("slow step: "), (Strings{"slow step: 151 ms"}));
    asr->cost = 150ms;
    feedThrough(6);
    EXPECT_EQ(recorder.logsStartingWith("slow step: ").size(), 1u);
}

TEST_F(Listener, RetainedAudioIsTrimmedOutsideAThought) {
    feedThrough(99);  // 409600 samples, no speech
    auto s = hearing->snapshot();
    EXPECT_GT(s.recentStart, 0);
    EXPECT_GE(s.recentCount, Hearing::retention);
    // Old audio goes in steps, so the count may run over the retention by up to a trim step and a
    // chunk.
    EXPECT_LE(s.recentCount, Hearing::retention + Hearing::trimStep + chunk);
    // What is kept must reach without a gap to the newest sample heard.
    EXPECT_EQ(s.recentStart + s.recentCount, s.heard);
}

TEST_F(Listener, AThoughtHeardWhileListeningIsOffIsCapped) {
    vad->start(0, 0.0);
    feedThrough(199);  // 51 s of speech nobody listens to
    auto s = hearing->snapshot();
    ASSERT_TRUE(s.thoughtStart);
    // No final is forced while nobody listens; instead the thought's start moves forward, keeping
    // the latest audio.
    EXPECT_GE(*s.thoughtStart, s.heard - Hearing::longestThought);
    EXPECT_LE(s.recentCount, Hearing::longestThought + Hearing::trimStep + 2 * chunk);
    EXPECT_TRUE(summary().empty());
    // Listening again, the user's latest words still make a final.
    vad->end(205, 51.5);
    turn->p = 0.9f;
    hearing->setListening(true);
    feedThrough(206);
    EXPECT_EQ(summary().back(), "final:hello there");
    // The six chunks of slack are 200 to 205, fed between listening again and the reported end.
    EXPECT_LE(asr->lengths.back(), Hearing::longestThought + 6 * chunk);
}
