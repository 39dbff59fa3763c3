// How one window's result joins the stream: tokens taken back at the seam,
// absolute timestamps, confirmation and the update, with scripted window
// results over the real recogniser's vocabulary and token operations.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/CtcTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/ASR/SlidingWindow/SlidingWindowSets.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

using namespace zuruduve;
using namespace slidingwindowtest;
using Result = AsrManager::WindowTranscription;
using Ids = std::vector<std::int64_t>;

namespace {

// Drives the real manager with silence and replaces only the decoding of each window, so the tests
// decide which tokens, timestamps, confidences and take-backs every window reports. A run loads
// the models, installs the scripted decoder, streams buffers and finishes; the test then reads the
// transcripts, the accumulated tokens, the updates and the recorded calls. Window positions follow
// from the seconds streamed, and one frame is 1280 samples, which gives the absolute timestamps.
// The last tests call the manager's static text and frame helpers directly, without a stream.
struct Call {
    std::int64_t start = 0;
    std::size_t length = 0;
    bool isLast = false;
    Ids previousTokens, previousTimestamps;
    std::int64_t frameOffset = 0;
};

// Hands out scripted results in order (then empty ones) and records the calls.
struct Script {
    std::vector<Result> results;
    std::mutex mutex;
    std::vector<Call> calls;

    SlidingWindowAsrManager::WindowDecoder decoder() {
        // The lambda holds a pointer to this Script, so the Script must stay at its address for as
        // long as the manager may decode.
        return [this](AsrManager&, const SlidingWindowAsrManager::WindowCall& c) {
            std::lock_guard lock(mutex);
            // The previous tokens and timestamps are copied into the record, so a test sees them
            // as they were at the call, before the result takes any of them back.
            calls.push_back({c.windowStartSample, c.samples.size(), c.isLastChunk,
                             Ids(c.previousTokens.begin(), c.previousTokens.end()),
                             Ids(c.previousTokenTimestamps.begin(), c.previousTokenTimestamps.end()),
                             c.globalFrameOffset});
            // The index comes from the call just recorded, under the same lock, so result i always
            // belongs to call i. Calls beyond the script get an empty result, which lets a test
            // leave out the final window.
            const std::size_t i = calls.size() - 1;
            return i < results.size() ? results[i] : Result{};
        };
    }
};

Result window(Ids tokens, Ids timestamps, float confidence, std::int64_t dropped = 0) {
    Result r;
    // The confidences are sized first because the next line moves the tokens away. The number of
    // timestamps is not matched to the tokens, so a test can script too few or too many.
    r.confidences.assign(tokens.size(), confidence);
    r.tokens = std::move(tokens);
    r.timestamps = std::move(timestamps);
    r.droppedPreviousTokens = dropped;
    return r;
}

// A loaded manager over the synthetic set, fed `seconds` of silence in one
// buffer and finished; returns its updates.
struct ScriptedRun {
    SlidingWindowAsrManager manager;
    Script script;
    std::vector<SlidingWindowTranscriptionUpdate> updates;
    std::string text;

    // The script is filled before the decoder is installed, and boosting can still be configured
    // between this constructor and stream().
    ScriptedRun(SlidingWindowAsrConfig config, std::vector<Result> results) : manager(std::move(config)) {
        script.results = std::move(results);
        manager.loadModels(speakingSet());
        manager.setWindowDecoder(script.decoder());
    }
    void stream(std::vector<double> bufferSeconds) {
        // The reader is opened before streaming starts and joined after finish(), so the updates
        // of the windows decoded at the end are collected too.
        UpdateReader reader(manager.transcriptionUpdates());
        manager.startStreaming(AudioSource::microphone);
        // A vector built from a size alone is zero-filled, which makes the silence. The split into
        // buffers matters to tests that depend on how much audio has arrived.
        for (double s : bufferSeconds) manager.streamAudio(buffer(std::vector<float>(static_cast<std::size_t>(s * 16000))));
        text = manager.finish();
        updates = reader.join();
    }
};

}  // namespace

TEST(SlidingWindowAssembly, ThreeTokensTakenBackLeaveTheWordOnce) {
    // hello wor|l|d, then a window that decodes "world again" and takes back the last three tokens.
    ScriptedRun run(SlidingWindowAsrConfig::defaultConfig(),
            {window({hello, wor, l, d}, {2, 5, 6, 7}, 0.5f), window({world, again}, {1, 3}, 0.5f, 3)});
    // 24 s are 384000 samples and give three windows: 0 to 208000, 144000 to 384000, and a last
    // one that has no scripted result and comes back empty.
    run.stream({24.0});
    EXPECT_EQ(run.manager.accumulatedTokens(), (Ids{hello, world, again}));
    // The second window starts at sample 144000, and 144000 / 1280 = 112.5 is cut to frame 112, so
    // its frames 1 and 3 become 113 and 115. The first window starts at 0 and keeps its 2.
    EXPECT_EQ(run.manager.accumulatedTokenTimestamps(), (Ids{2, 113, 115}));
    EXPECT_EQ(run.manager.volatileTranscript(), "hello world again");
    EXPECT_EQ(run.manager.confirmedTranscript(), "");
    EXPECT_EQ(run.text, "hello world again");
    ASSERT_EQ(run.script.calls.size(), 3u);
    // The decoder is given the full history of four tokens; the three are removed only after its
    // result has come back.
    EXPECT_EQ(run.script.calls[1].previousTokens, (Ids{hello, wor, l, d}));
    EXPECT_EQ(run.script.calls[1].previousTimestamps, (Ids{2, 5, 6, 7}));
    EXPECT_EQ(run.script.calls[1].frameOffset, 112);
    ASSERT_EQ(run.updates.size(), 3u);
    // An update carries the text of its own window, not the whole transcript.
    EXPECT_EQ(run.updates[1].text, "world again");
    EXPECT_EQ(run.updates[1].tokenIds, (Ids{world, again}));
}

TEST(SlidingWindowAssembly, AllTokensTakenBackStillLeaveTheWordOnce) {
    ScriptedRun run(SlidingWindowAsrConfig::defaultConfig(),
            {window({wor, l, d}, {5, 6, 7}, 0.5f), window({wor, l, d}, {3, 4, 5}, 0.5f, 3)});
    run.stream({24.0});
    EXPECT_EQ(run.manager.accumulatedTokens(), (Ids{wor, l, d}));
    // Taking back as many tokens as there are empties the list, timestamps included. What remains
    // is the second window's 3, 4 and 5, moved by 112 frames.
    EXPECT_EQ(run.manager.accumulatedTokenTimestamps(), (Ids{115, 116, 117}));
    EXPECT_EQ(run.manager.volatileTranscript(), "world");
    EXPECT_EQ(run.text, "world");
}

TEST(SlidingWindowAssembly, MoreTokensTakenBackThanAccumulatedTakeNothing) {
    ScriptedRun run(SlidingWindowAsrConfig::defaultConfig(),
            {window({hello}, {2}, 0.5f), window({again}, {3}, 0.5f, 2)});
    run.stream({24.0});
    // Two tokens are to be taken back but only one is there. The request is ignored as a whole,
    // not reduced to one, so "hello" stays.
    EXPECT_EQ(run.manager.accumulatedTokens(), (Ids{hello, again}));
    EXPECT_EQ(run.manager.volatileTranscript(), "hello again");
}

TEST(SlidingWindowAssembly, TimestampsArePaddedOrCutToTheTokens) {
    ScriptedRun run(SlidingWindowAsrConfig::defaultConfig(),
            {window({hello, again, world}, {4}, 0.5f), window({again}, {1, 2, 3}, 0.5f)});
    run.stream({24.0});
    // The first window has three tokens and one timestamp, so -1 fills the other two places; the
    // second has one token, so only its first timestamp is kept, as 1 + 112 = 113. Both
    // accumulated lists must stay the same length, since tokens are taken back from their common
    // end.
    EXPECT_EQ(run.manager.accumulatedTokenTimestamps(), (Ids{4, -1, -1, 113}));
    // Timings need one timestamp per token: the first window has none.
    ASSERT_GE(run.updates.size(), 2u);
    EXPECT_TRUE(run.updates[0].tokenTimings.empty());
    EXPECT_TRUE(run.updates[0].tokens().empty());
    EXPECT_EQ(run.updates[0].text, "hello again world");
}

TEST(SlidingWindowAssembly, UpdatesCarryStreamTimesAndNoTermsWithoutBoosting) {
    ScriptedRun run(SlidingWindowAsrConfig::defaultConfig(), {window({hello}, {2}, 0.9f), window({again}, {10}, 0.9f)});
    run.stream({24.0});
    ASSERT_EQ(run.updates.size(), 3u);
    const auto& second = run.updates[1];
    ASSERT_EQ(second.tokenTimings.size(), 1u);
    EXPECT_EQ(second.tokenTimings[0].tokenId, again);
    EXPECT_NEAR(second.tokenTimings[0].startTime, 122 * 0.08, 0.25);  // frame 112 + 10, less any emission delay
    // Without boosting both term lists are unset, which differs from a list that is present but
    // empty.
    EXPECT_FALSE(second.ctcDetectedTerms);
    EXPECT_FALSE(second.ctcAppliedTerms);
    EXPECT_FLOAT_EQ(second.confidence, 0.9f);
}

TEST(SlidingWindowAssembly, NothingIsConfirmedBeforeTenSecondsHaveArrived) {
    testsupport::LogCapture log;
    // The chunk is 4 s with 2 s of context on each side, so the first window needs 4 + 2 = 6 s, or
    // 96000 samples. Its confidence of 0.95 passes the threshold of 0.8, which leaves the 10 s
    // minimum as the only reason not to confirm.
    ScriptedRun run(SlidingWindowAsrConfig::custom(4.0, 0.8), {window({hello}, {2}, 0.95f)});
    run.stream({6.0, 1.0});
    ASSERT_FALSE(run.script.calls.empty());
    EXPECT_EQ(run.script.calls[0].start, 0);
    EXPECT_EQ(run.script.calls[0].length, 96000u);  // decoded once 6 s have arrived
    ASSERT_FALSE(run.updates.empty());
    EXPECT_FALSE(run.updates[0].isConfirmed);
    EXPECT_TRUE(log.contains("VOLATILE (0.95): insufficient context (6.0s) - updated volatile 'hello'",
                             "SlidingWindowASR"));
    EXPECT_EQ(run.manager.confirmedTranscript(), "");
}

TEST(SlidingWindowAssembly, AConfidenceAtTheThresholdConfirmsTheTextBeforeIt) {
    testsupport::LogCapture log;
    ScriptedRun run(SlidingWindowAsrConfig::defaultConfig(),
            {window({hello}, {2}, 0.85f), window({again}, {3}, 0.85f), window({}, {}, 0.0f)});
    // 13 s are just enough for the first window (11 s chunk plus 2 s right context) and already
    // exceed the 10 s minimum. The next window is complete at 24 s, and the last second goes to
    // the final one.
    run.stream({13.0, 11.0, 1.0});
    ASSERT_EQ(run.updates.size(), 3u);
    // The threshold is inclusive. Confirming promotes the volatile text from before this window,
    // which is still empty here, and the window's own text becomes the new volatile text; "hello"
    // is promoted only by the second window.
    EXPECT_TRUE(run.updates[0].isConfirmed);
    EXPECT_TRUE(log.contains("CONFIRMED (0.85, 13.0s context): promoted to confirmed; new volatile 'hello'"));
    EXPECT_TRUE(run.updates[1].isConfirmed);
    // The empty last window has confidence 0.1: it confirms nothing and adds nothing.
    EXPECT_FALSE(run.updates[2].isConfirmed);
    // The scripted window has no tokens and so no confidences to average; the 0.1 is what the
    // manager reports for an empty window.
    EXPECT_FLOAT_EQ(run.updates[2].confidence, 0.1f);
    EXPECT_TRUE(log.contains("VOLATILE (0.1): low confidence - updated volatile ''"));
    EXPECT_EQ(run.manager.confirmedTranscript(), "hello");
    EXPECT_EQ(run.manager.volatileTranscript(), "again");
}

TEST(SlidingWindowAssembly, AConfirmedEmptyWindowPromotesAndEmptiesTheVolatileText) {
    // The threshold of 0.05 lies below the 0.1 of an empty window, so such a window counts as
    // confirmed once 10 s have arrived.
    ScriptedRun run(SlidingWindowAsrConfig::custom(4.0, 0.05), {window({hello}, {2}, 0.9f), window({again}, {2}, 0.9f)});
    // 6 s, then 10 s: the second window (at 10 s) is confirmed; the empty ones after it too.
    run.stream({6.0, 4.0, 2.0});
    // The second window promotes "hello" and leaves "again" volatile; the empty window after it
    // promotes "again" and puts nothing in its place.
    EXPECT_EQ(run.manager.confirmedTranscript(), "hello again");
    EXPECT_EQ(run.manager.volatileTranscript(), "");
}

TEST(SlidingWindowAssembly, WithBoostingTheTranscriptsAreTheFinalTextNotTheTokens) {
    // The CTC pair where the rescorer looks for its tokenizer: the default folder.
    testsupport::TempDirectory dir("sliding-window-ctc");
    // The variable must be set before the default folder is asked for below, so that the models
    // are written where the rescorer will look later.
    testsupport::ScopedEnvironment data("XDG_DATA_HOME", dir.path().string());
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    testsupport::CtcTestModels().write(folder);
    const CtcModels ctc = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    std::vector<CustomVocabularyTerm> terms;
    terms.emplace_back("kubernetes");
    testsupport::LogCapture log;
    // "hello world", then a window that takes back the token "d".
    ScriptedRun run(SlidingWindowAsrConfig::defaultConfig(),
                    {window({hello, wor, l, d}, {2, 5, 6, 7}, 0.5f), window({again}, {3}, 0.5f, 1)});
    run.manager.configureVocabularyBoosting(
        CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3), ctc);
    EXPECT_TRUE(log.contains("Vocabulary boosting configured with 1 terms (isLargeVocab: false)", "SlidingWindowASR"));
    ASSERT_TRUE(run.manager.vocabularyBoosting());
    run.stream({24.0});
    // The token list gives up exactly the one token "d" and then takes "again".
    EXPECT_EQ(run.manager.accumulatedTokens(), (Ids{hello, wor, l, again}));
    // "d" ends neither transcript, so the word the first window showed last
    // goes instead; the text is the transcripts', not the tokens' "hello worl again".
    EXPECT_EQ(run.text, "hello again");
    ASSERT_EQ(run.updates.size(), 3u);
    for (const auto& u : run.updates) {
        // Silence: nothing spotted, nothing replaced.
        ASSERT_TRUE(u.ctcDetectedTerms);
        // A list that is present but empty says that spotting ran and found nothing, while the
        // applied terms stay unset when no word was replaced.
        EXPECT_TRUE(u.ctcDetectedTerms->empty());
        EXPECT_FALSE(u.ctcAppliedTerms);
    }
    EXPECT_EQ(run.manager.lastWindowRenderedLastWord(), std::nullopt);  // the empty final window
}

TEST(SlidingWindowAssembly, AbsoluteFrames) {
    // Sample 1279 still lies in frame 0, as 1279 / 1280 is cut to 0, so nothing is added.
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({1, 2}, 1279), (Ids{1, 2}));
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 144000), (Ids{112, 117}));
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 144000), Ids{});
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("", "b"), "b");
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("a", ""), "a");
    // A space is inserted only between two non-empty parts, so an empty window leaves no stray
    // blank.
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("a", "b"), "a b");
}

TEST(SlidingWindowAssembly, TheLastWordAsShown) {
    using R = VocabularyRescorer::RescoringResult;
    // The original is spelt "Zurudove." while the raw text ends in "zurudove", so matching must
    // ignore case and punctuation. The replacement is returned as it stands, without the full stop
    // of the shown text.
    const R replaced{"Zurudove.", 0.2f, "Zuruduve", 0.8f, true, "replaced"};
    const R kept{"zurudove", 0.2f, "Zuruduve", 0.3f, false, "kept"};
    const R noWord{"zurudove", 0.2f, std::nullopt, std::nullopt, true, "x"};
    // Only a match marked for replacement counts; otherwise the last word of the shown text is
    // taken. When two entries match, the later one decides: noWord has no replacement, so the
    // result is "shown" although an earlier entry had one. A raw or shown text without words gives
    // no result.
    const struct {
        const char* raw;
        const char* shown;
        std::vector<R> replacements;
        std::optional<std::string> expected;
    } cases[] = {
        {"hello zurudove", "hello Zuruduve.", {replaced}, "Zuruduve"},
        {"hello zurudove", "hello Zuruduve.", {kept}, "Zuruduve."},
        {"hello zurudove", "hello shown", {replaced, noWord}, "shown"},
        {"hello world", "hello world", {replaced}, "world"},
        {"", "anything", {replaced}, std::nullopt},
        {"  ", "anything", {}, std::nullopt},
        {"hello", "", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SlidingWindowAsrManager::renderedLastWord(c.raw, c.shown, c.replacements), c.expected) << c.raw;
}

TEST(SlidingWindowAssembly, TakenBackTextLeavesTheFirstTranscriptThatShowsIt) {
    // A candidate must be the whole last word, so "helloworld" keeps its "world". The space before
    // a removed word goes with it, and when no candidate is found both texts stay as they were.
    const struct {
        std::vector<std::string> candidates;
        std::string volatileText, confirmedText;
        std::string volatileAfter, confirmedAfter;
    } cases[] = {
        {{"world"}, "hello world", "", "hello", ""},
        {{"world"}, "world", "so", "", "so"},
        {{"world"}, "hello", "big world", "hello", "big"},
        {{"world"}, "", "world", "", ""},
        {{"world"}, "helloworld", "", "helloworld", ""},
        // Not found as decoded, but the rescored word the last window showed is.
        {{"zurudove", "Zuruduve"}, "hello Zuruduve", "", "hello", ""},
        {{"zurudove", "Zuruduve"}, "hello there", "hi", "hello there", "hi"},
    };
    for (const auto& c : cases) {
        // removeDroppedText edits both strings in place, so it works on copies and the table keeps
        // the inputs for the failure messages.
        std::string v = c.volatileText, f = c.confirmedText;
        SlidingWindowAsrManager::removeDroppedText(c.candidates, v, f);
        EXPECT_EQ(v, c.volatileAfter) << c.volatileText;
        EXPECT_EQ(f, c.confirmedAfter) << c.confirmedText;
    }
}
