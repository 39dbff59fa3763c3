/*
 * Checks how the streaming manager buffers samples, cuts them into chunks for its engine, and
 * handles its controls, callbacks, seeding and resets. In the stream tests the engine is a
 * recorder: its log is shared with the test, which scripts token ids or a failure through it and
 * afterwards reads the chunks that arrived. The kit's install gives a manager its models, and
 * withStreamState lets a test read or plant state directly. Settings taken from environment
 * variables are remembered for the process, so they must be forgotten after a variable changes and
 * between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/audio/PcmBuffer.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "tests/support/CallbackReentry.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

using namespace multilingualtest;
using testsupport::LogCapture;
using testsupport::ScopedEnvironment;
using zuruduve::ASRError;
using zuruduve::NemotronMultilingualChunkEngine;

namespace {

constexpr std::int64_t kChunkSamples = Models::chunkSamples;
// The log category that the manager's lines are expected under; passing it to contains keeps lines
// of other categories from matching.
const std::string category = "NemotronMultilingualStreaming";

// Records what the stream operations hand the engine; can emit scripted
// token ids per chunk and fail on a chosen call.
class RecordingEngine final : public NemotronMultilingualChunkEngine {
public:
    // Held by shared pointer because the manager takes ownership of the engine. The test keeps its
    // own reference and can still change the script and read the records afterwards.
    struct Log {
        std::vector<std::vector<float>> chunks;
        std::vector<std::optional<std::vector<float>>> lookAheads;
        std::vector<std::int64_t> rescueStarts;
        int closes = 0;
        std::vector<std::vector<std::int64_t>> emit;  // ids appended by chunk n
        int failAt = -1;                                // chunk call that throws
    };
    explicit RecordingEngine(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    // The call is recorded before it can fail, so a failed chunk also appears in the log and takes
    // up an index. A scripted failure leaves token ids and chunk count untouched.
    void processChunk(Context& context, State& state, std::span<const float> chunk,
                      std::optional<std::span<const float>> next) override {
        // Index of this engine call, counted over the whole life of the log. It selects the entry
        // of emit and is compared with failAt, so retries and chunks decoded by finish move it on
        // too.
        const int n = static_cast<int>(log_->chunks.size());
        log_->chunks.emplace_back(chunk.begin(), chunk.end());
        // The spans only view the caller's samples, so both are copied for checks made after the
        // call. An absent look-ahead is kept apart from an empty one.
        log_->lookAheads.push_back(next ? std::optional(std::vector<float>(next->begin(), next->end())) : std::nullopt);
        if (n == log_->failAt) throw ASRError::processingFailed("scripted chunk failure");
        if (n < static_cast<int>(log_->emit.size()) && !log_->emit[n].empty()) {
            {
                // The lock covers only the append and is released before the partial transcript is
                // emitted. The callback can then call back into the manager without this lock
                // being held.
                std::lock_guard lock(context.stateMutex());
                for (auto id : log_->emit[n]) state.accumulatedTokenIds.push_back(id);
            }
            context.emitPartialTranscript(state);
        }
        // Counted after the callback has returned, so an operation called from within it does not
        // yet see this chunk in the count.
        state.processedChunks += 1;
    }
    // Keeps only the start, a frame index over the whole stream with 1280 samples to a frame. If a
    // chunk had 2560 samples, the second chunk would start at frame 2.
    void updateRescueSpans(Context&, State&, std::span<const float>, std::int64_t start) override {
        log_->rescueStarts.push_back(start);
    }
    void closeSpanAndMaybeRescue(Context&, State&) override { ++log_->closes; }
    void rebuildVocabularyBias(Context&, State& state) noexcept override { state.vocabularyBias.reset(); }
    void setCustomVocabulary(Context&, State& state, std::vector<zuruduve::CustomVocabularyTerm> terms) override {
        state.vocabularyTerms = std::move(terms);
    }

private:
    std::shared_ptr<Log> log_;
};

std::vector<float> filled(std::int64_t n, float value) { return std::vector<float>(static_cast<std::size_t>(n), value); }

// Gives each test a manager with installed models and a recording engine, without the settings
// remembered from the test before.
class MultilingualStream : public testing::Test {
protected:
    void SetUp() override {
        // Must come before the manager is used: a setting remembered from an earlier test would
        // otherwise still decide whether rescue runs.
        NemotronMultilingualChunkEngine::forgetProcessSettings();
        manager = std::make_unique<Manager>(std::nullopt, std::make_unique<RecordingEngine>(log));
        install(*manager, loadedSet("plain", {}), {});
    }
    void TearDown() override { NemotronMultilingualChunkEngine::forgetProcessSettings(); }

    // Returns the read offset and the full size of the buffer. Consumed samples stay in it until
    // it is compacted, so the samples still waiting are the size minus the offset.
    std::pair<std::int64_t, std::size_t> buffer() {
        std::pair<std::int64_t, std::size_t> out;
        manager->withStreamState([&](State& s) { out = {s.audioBufferOffset, s.audioBuffer.size()}; });
        return out;
    }

    std::shared_ptr<RecordingEngine::Log> log = std::make_shared<RecordingEngine::Log>();
    std::unique_ptr<Manager> manager;
};

}  // namespace

TEST(MultilingualControls, AFreshManagerHasTheDefaults) {
    Manager manager;
    EXPECT_EQ(manager.promptId(), 101);
    EXPECT_FALSE(manager.forcedPrefixEnabled());
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
    EXPECT_EQ(manager.getPartialTranscript(), "");
    // The three values are the token count, the detected language and the number of chunks
    // processed.
    EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{0, std::nullopt, 0}));
    EXPECT_EQ(manager.prepNanos() + manager.encNanos() + manager.decNanos(), 0u);
    EXPECT_EQ(manager.chunkCount() + manager.vadSkipCount() + manager.specWindowsTotal() + manager.specWindowsAllBlank() +
                  manager.specWindowsHitNonBlank() + manager.detectedBlankSpanCount() + manager.blankRescueCount(),
              0);
    EXPECT_EQ(manager.config(), zuruduve::NemotronMultilingualStreamingConfig{});
    EXPECT_EQ(manager.mlConfiguration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_FALSE(manager.appendTerminalPunctuation());
    // Without models both process and finish throw, instead of returning an empty text.
    EXPECT_THROW(manager.process(filled(kChunkSamples, 0.0f)), ASRError);
    EXPECT_THROW(manager.finish(), ASRError);
    ml::MLModelConfiguration given;
    given.computeUnits = ml::MLComputeUnits::cpuOnly;
    EXPECT_EQ(Manager(given).mlConfiguration().computeUnits, ml::MLComputeUnits::cpuOnly);
}

TEST(MultilingualControls, LanguageAndPromptSettersLogAndStore) {
    LogCapture log;
    Manager manager;
    manager.setLanguage(std::nullopt);
    EXPECT_TRUE(log.contains("Prompt id set to 101 for language auto", category));
    // No language means the auto prompt 101. The unknown code below ends up at the same id and
    // raises no error.
    manager.setLanguage("xx-unknown");
    EXPECT_EQ(manager.promptId(), 101);
    // Plants a config with a prompt table, so that the next call can resolve "de_AT" to an id of
    // its own, 3, instead of the default.
    manager.withStreamState([](State& s) { s.config = Models::config(); });
    manager.setLanguage("de_AT");
    EXPECT_EQ(manager.promptId(), 3);
    EXPECT_TRUE(log.contains("Prompt id set to 3 for language de_AT", category));

    manager.setPromptId(42);
    EXPECT_EQ(manager.promptId(), 42);
    EXPECT_EQ(manager.currentPromptIdValue(), 42);
    // Setting a prompt id directly leaves the language code alone, so the two can differ: here 42
    // is in force while the code is still "de_AT".
    manager.withStreamState([](State& s) { EXPECT_EQ(s.currentLanguageCode, "de_AT"); });
    // 2 to the power of 40 is beyond the 32-bit range. The call is refused with a log line and the
    // earlier 42 stays, rather than a truncated value being stored.
    manager.setPromptId(std::int64_t{1} << 40);
    EXPECT_EQ(manager.promptId(), 42);
    EXPECT_TRUE(log.contains("does not fit in 32 bits", category));

    // Cleared so that the exact count of entries below covers the forced-prefix call alone.
    log.clear();
    manager.setForcedPrefix(true);
    EXPECT_TRUE(manager.forcedPrefixEnabled());
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);  // no tokenizer, decoder or state: nothing to seed
    EXPECT_EQ(entries[0].message, "Forced prefix enabled");
    manager.setForcedPrefix(false);
    EXPECT_TRUE(log.contains("Forced prefix disabled", category));
}

TEST(MultilingualControls, APartialTranscriptFillsTheLanguageOnce) {
    Manager manager;
    install(manager, loadedSet("plain", {}), {});
    // Two language tags surround the first word. The first one decides the language, and neither
    // appears in the text, so the four ids give "w1 w2".
    manager.withStreamState([](State& s) { s.accumulatedTokenIds = {Models::enTag, 1, Models::deTag, 2}; });
    EXPECT_EQ(manager.getPartialTranscript(), "w1 w2");
    EXPECT_EQ(manager.detectedLanguage(), "en");
    // A language that has already been detected is not replaced by a later report.
    manager.recordDetectedLanguage("fr");
    EXPECT_EQ(manager.detectedLanguage(), "en");
}

TEST_F(MultilingualStream, LessThanAChunkWaitsInTheBuffer) {
    // One sample short of a chunk: the engine is not called, and the samples stay in the buffer
    // with the offset at 0.
    EXPECT_EQ(manager->process(filled(kChunkSamples - 1, 0.5f)), "");
    EXPECT_TRUE(log->chunks.empty());
    EXPECT_EQ(buffer(), (std::pair<std::int64_t, std::size_t>{0, kChunkSamples - 1}));
}

TEST_F(MultilingualStream, TwoChunksGoWithALookAheadThenWithout) {
    std::vector<float> samples = filled(kChunkSamples, 1.0f);
    const auto second = filled(kChunkSamples, 2.0f);
    samples.insert(samples.end(), second.begin(), second.end());
    manager->process(samples);
    ASSERT_EQ(log->chunks.size(), 2u);
    EXPECT_EQ(log->chunks[0], filled(kChunkSamples, 1.0f));
    // A chunk gets a look-ahead only if the whole next chunk is already buffered. The last one is
    // decoded at once without it, not held back until more audio comes.
    EXPECT_EQ(log->lookAheads[0], second);
    EXPECT_EQ(log->chunks[1], second);
    EXPECT_EQ(log->lookAheads[1], std::nullopt);
    // Default rescue settings: each chunk's windows are assessed from its start frame.
    EXPECT_EQ(log->rescueStarts, (std::vector<std::int64_t>{0, kChunkSamples / 1280}));
}

TEST_F(MultilingualStream, AppendedBuffersAreConvertedAndDecodedByAnEmptyProcess) {
    // 48 kHz in, 16 kHz out: one chunk and a bit.
    const auto format = platform::audio::AudioFormat::standard(48000, 1);
    ASSERT_TRUE(format);
    // Three input samples at 48 kHz make one at 16 kHz, so this gives about one chunk plus 100
    // samples after conversion.
    auto pcm = platform::audio::PcmBuffer::adopting(*format, filled(3 * (kChunkSamples + 100), 0.2f));
    ASSERT_TRUE(pcm);
    manager->appendAudio(*pcm);
    // Appending converts and stores the audio but does not decode it. The empty process call below
    // does that.
    EXPECT_TRUE(log->chunks.empty());
    EXPECT_EQ(manager->process({}), "");
    ASSERT_EQ(log->chunks.size(), 1u);
    // Taken from the middle of the chunk, away from the edges where resampling can distort a
    // constant signal.
    EXPECT_NEAR(log->chunks[0][kChunkSamples / 2], 0.2f, 1e-3);
    // The size still includes the chunk just decoded, because consuming it only moves the offset.
    // The tolerance of 2 allows for the resampler giving slightly more or fewer samples.
    EXPECT_NEAR(static_cast<double>(buffer().second), kChunkSamples + 100, 2);
}

TEST_F(MultilingualStream, SeventeenChunksCompactTheBuffer) {
    for (int k = 0; k < 17; ++k) {
        manager->process(filled(kChunkSamples, static_cast<float>(k)));
        // After 16 chunks the offset equals the size, yet the consumed samples are still stored.
        // Only the 17th chunk takes the offset past 16 chunks, and then the buffer is emptied and
        // the offset goes back to 0.
        if (k == 15) {
            EXPECT_EQ(buffer(), (std::pair<std::int64_t, std::size_t>{16 * kChunkSamples, 16 * kChunkSamples}));
        }
    }
    EXPECT_EQ(buffer(), (std::pair<std::int64_t, std::size_t>{0, 0}));
    ASSERT_EQ(log->chunks.size(), 17u);
    for (int k = 0; k < 17; ++k) EXPECT_EQ(log->chunks[k], filled(kChunkSamples, static_cast<float>(k)));
}

TEST_F(MultilingualStream, RescueBookkeepingFollowsItsSwitches) {
    {
        ScopedEnvironment env("ZURUDUVE_DISABLE_BLANK_RESCUE", "1");
        // The earlier value may already be remembered, so the new one takes effect only after this
        // call. The same holds in both loops below.
        NemotronMultilingualChunkEngine::forgetProcessSettings();
        EXPECT_FALSE(NemotronMultilingualChunkEngine::blankRescueEnabled());
        manager->process(filled(kChunkSamples, 0.1f));
        EXPECT_TRUE(log->rescueStarts.empty());
    }
    // The variable disables a feature, so its meaning is inverted: unset, "NO" and "false" keep
    // rescue on, while "yes" turns it off.
    for (const auto& [value, enabled] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"NO", true}, {"false", true}, {"", false}, {"yes", false}}) {
        ScopedEnvironment env("ZURUDUVE_DISABLE_BLANK_RESCUE", value);
        NemotronMultilingualChunkEngine::forgetProcessSettings();
        EXPECT_EQ(NemotronMultilingualChunkEngine::blankRescueEnabled(), enabled) << value.value_or("unset");
    }
    // The whole text must be a number. A leading space or a trailing letter brings back the
    // default 0.0025, whereas a plain "0" is accepted as a real threshold of 0.
    for (const auto& [value, threshold] : std::vector<std::pair<std::optional<std::string>, float>>{
             {std::nullopt, 0.0025f}, {" 0.5", 0.0025f}, {"0.5x", 0.0025f}, {"0.01", 0.01f}, {"0", 0.0f}}) {
        ScopedEnvironment env("ZURUDUVE_RESCUE_RMS_THRESHOLD", value);
        NemotronMultilingualChunkEngine::forgetProcessSettings();
        EXPECT_EQ(NemotronMultilingualChunkEngine::rescueRmsThreshold(), threshold) << value.value_or("unset");
    }
    // The variables are restored by now, but the value from the last loop round is still
    // remembered and would carry over into the steps below.
    NemotronMultilingualChunkEngine::forgetProcessSettings();
    // While a rescue is running, chunks must not open or extend rescue spans, so processing one
    // more chunk may not report a start frame.
    manager->withStreamState([](State& s) { s.inBlankRescue = true; });
    manager->process(filled(kChunkSamples, 0.1f));
    EXPECT_TRUE(log->rescueStarts.empty());
    manager->withStreamState([](State& s) {
        s.inBlankRescue = false;
        s.rescueSpanOpen = true;
    });
    // A span left open at the end of the stream is closed by finish, exactly once.
    manager->finish();
    EXPECT_EQ(log->closes, 1);
}

TEST_F(MultilingualStream, FinishPadsTheLastSampleAndEmptiesTheBuffer) {
    manager->process(std::vector<float>{0.25f});
    EXPECT_EQ(manager->finish(), "");
    ASSERT_EQ(log->chunks.size(), 1u);
    // The single sample is followed by zeros up to a full chunk, since the engine is given whole
    // chunks only.
    std::vector<float> expected = filled(kChunkSamples, 0.0f);
    expected[0] = 0.25f;
    EXPECT_EQ(log->chunks[0], expected);
    EXPECT_EQ(log->lookAheads[0], std::nullopt);
    EXPECT_EQ(buffer(), (std::pair<std::int64_t, std::size_t>{0, 0}));
    // No token was produced, but the padded chunk still counts as processed.
    EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{0, std::nullopt, 1}));
}

TEST_F(MultilingualStream, FinishDecodesEveryPendingChunkBeforeThePaddedOne) {
    // Planted straight into the buffer, because process would have decoded the full chunks itself.
    // Three whole chunks and five loose samples are left for finish.
    manager->withStreamState([](State& s) {
        for (int k = 0; k < 3; ++k) s.audioBuffer.insert(s.audioBuffer.end(), kChunkSamples, static_cast<float>(k + 1));
        s.audioBuffer.insert(s.audioBuffer.end(), 5, 9.0f);
    });
    log->emit = {{1}, {2}, {3}, {4}};
    manager->finish();
    ASSERT_EQ(log->chunks.size(), 4u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(log->chunks[k], filled(kChunkSamples, static_cast<float>(k + 1)));
    // Chunks 0 and 1 have a full chunk after them. Chunk 2 is followed by just five samples, which
    // are too few for a look-ahead, and nothing comes after the padded chunk.
    EXPECT_TRUE(log->lookAheads[0] && log->lookAheads[1]);
    EXPECT_FALSE(log->lookAheads[2] || log->lookAheads[3]);
    // Index 4 holds the last of the five real samples, and index 5 is the first zero of the
    // padding.
    EXPECT_EQ(log->chunks[3][4], 9.0f);
    EXPECT_EQ(log->chunks[3][5], 0.0f);
    EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{4, std::nullopt, 4}));
}

TEST_F(MultilingualStream, FinishReturnsTheTextOnceAndKeepsTheStream) {
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& text) {
        partials.push_back(text);
        EXPECT_EQ(manager->getPartialTranscript(), text);  // getters work inside the callback
    });
    // The tag is emitted in the same chunk as the first word, so the first partial is already "w1"
    // with the tag left out.
    log->emit = {{Models::deTag, 1}, {2}};
    manager->process(filled(2 * kChunkSamples, 0.1f));
    EXPECT_EQ(partials, (std::vector<std::string>{"w1", "w1 w2"}));
    EXPECT_EQ(manager->finish(), "w1 w2");
    // The count of 3 includes the language tag besides the two words. Both chunks were complete,
    // so finish had nothing to pad and the chunk count stays at 2.
    EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{3, "de", 2}));
    // The first finish took the tokens, so the second returns nothing. The detected language and
    // the chunk count are kept, because finish does not reset the stream.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->lastDecodeStats(), (Manager::DecodeStats{0, "de", 2}));
    EXPECT_EQ(manager->detectedLanguage(), "de");

    manager->setAppendTerminalPunctuation(true);
    // Two engine calls have been made, so the entry appended at index 2 belongs to the next chunk.
    log->emit.push_back({1, 2});
    manager->process(filled(kChunkSamples, 0.1f));
    EXPECT_EQ(manager->finishWithTokenTimings().text, "W1 w2.");
}

TEST_F(MultilingualStream, AFailedChunkIsDecodedAgainByTheNextCall) {
    // The second of three chunks fails, so one chunk is done, one has failed and one was never
    // handed over.
    log->failAt = 1;
    std::vector<float> samples;
    for (int k = 1; k <= 3; ++k) samples.insert(samples.end(), kChunkSamples, static_cast<float>(k));
    EXPECT_THROW(manager->process(samples), ASRError);
    // The offset moves only past chunks that succeeded. It stops after the first, so the failed
    // chunk and the one behind it remain pending.
    EXPECT_EQ(buffer().first, kChunkSamples);
    manager->process({});
    // Four calls for three chunks: 1, the failed 2, then 2 again and 3. No audio is lost, and the
    // first chunk is not decoded twice.
    ASSERT_EQ(log->chunks.size(), 4u);
    EXPECT_EQ(log->chunks[2], filled(kChunkSamples, 2.0f));
    EXPECT_EQ(log->chunks[3], filled(kChunkSamples, 3.0f));
}

TEST(MultilingualCallbacks, ACallbackMayCallEveryOperationOfItsManager) {
    // Chunks 0, 1 and 2 add w1, w2 and w3.
    std::vector<std::string> other;
    // Filled by the "finish" case from inside the callback and checked after the outer call has
    // returned.
    std::string finished;
    // `chunks`: the engine's calls.
    using Case = testsupport::ReentryCase<Manager>;
    const std::vector<std::string> all{"w1", "w1 w2", "w1 w2 w3"};
    // Each row gives a name, the operation called from the callback, the transcript left
    // afterwards, the number of engine calls and the partials the first callback saw. Reset and
    // cleanup drop the two waiting chunks, so one call remains. The nested process adds a fourth
    // chunk, which has no scripted tokens and so no partial. The nested finish takes the text and
    // leaves the transcript empty. A replaced callback saw only "w1".
    const std::vector<Case> cases = {
        {"reset", [](Manager& m) { m.reset(); }, "", 1, {"w1"}},
        {"cleanup", [](Manager& m) { m.cleanup(); }, "", 1, {"w1"}},
        {"process", [](Manager& m) { m.process(filled(kChunkSamples, 0.5f)); }, "w1 w2 w3", 4, all},
        {"process nothing", [](Manager& m) { m.process(std::vector<float>{}); }, "w1 w2 w3", 3, all},
        {"finish", [&](Manager& m) { finished = m.finish(); }, "", 3, all},
        {"setLanguage", [](Manager& m) { m.setLanguage("de"); }, "w1 w2 w3", 3, all},
        {"setForcedPrefix", [](Manager& m) { m.setForcedPrefix(true); }, "w1 w2 w3", 3, all},
        {"setPartialCallback",
         [&](Manager& m) { m.setPartialCallback([&](const std::string& t) { other.push_back(t); }); }, "w1 w2 w3", 3,
         {"w1"}},
    };
    for (const Case& c : cases) {
        NemotronMultilingualChunkEngine::forgetProcessSettings();
        auto log = std::make_shared<RecordingEngine::Log>();
        log->emit = {{1}, {2}, {3}};
        Manager manager(std::nullopt, std::make_unique<RecordingEngine>(log));
        install(manager, loadedSet("plain", {}), {});
        std::vector<std::string> partials;
        manager.setPartialCallback(testsupport::reentrantRecorder(manager, c, partials));
        // Shared by the rows, so it is cleared before each one; otherwise text from an earlier row
        // could end up in the check.
        other.clear();
        // Returns: the callback runs with no lock of the manager held.
        EXPECT_EQ(manager.process(filled(3 * kChunkSamples, 0.1f)), "") << c.name;
        EXPECT_EQ(manager.getPartialTranscript(), c.transcript) << c.name;
        EXPECT_EQ(static_cast<int>(log->chunks.size()), c.chunks) << c.name;
        EXPECT_EQ(partials, c.partials) << c.name;
        // Starts at -1 so that the check for 0 also shows that the state was read. Whatever the
        // nested call did, no sample may be left waiting.
        std::int64_t pending = -1;
        manager.withStreamState(
            [&](State& s) { pending = static_cast<std::int64_t>(s.audioBuffer.size()) - s.audioBufferOffset; });
        EXPECT_EQ(pending, 0) << c.name;
        const std::string name = c.name;
        if (name == "finish") {
            EXPECT_EQ(finished, "w1 w2 w3");
        }
        // The new callback takes over from the next partial on: it misses "w1", which was being
        // delivered when it was set, and gets the two after that.
        if (name == "setPartialCallback") {
            EXPECT_EQ(other, (std::vector<std::string>{"w1 w2", "w1 w2 w3"}));
        }
        if (name == "setLanguage") {
            EXPECT_EQ(manager.promptId(), manager.config().promptId("de"));
        }
        if (name == "setForcedPrefix") {
            EXPECT_TRUE(manager.forcedPrefixEnabled());
        }
        // The installed models are gone after cleanup, even though it was called in the middle of
        // process, so further audio is refused.
        if (name == "cleanup") {
            EXPECT_THROW(manager.process(filled(kChunkSamples, 0.1f)), ASRError);
        }
    }
    NemotronMultilingualChunkEngine::forgetProcessSettings();
}

TEST(MultilingualTidy, TerminalPunctuationTable) {
    // Outer blanks are trimmed, the first letter is capitalised and a full stop is added unless
    // the text already ends in a closing mark such as ?, an ellipsis or a full-width exclamation
    // mark. "ja" and "zh-Hans" get the ideographic full stop; "JA" and no language get the plain
    // one, so the code is matched with regard to case. Text made only of blanks comes back
    // unchanged.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases{
        {"  hello world", std::nullopt, "Hello world."},
        {"what?", std::nullopt, "What?"},
        {"\u3053\u3093\u306b\u3061\u306f", "ja", "\u3053\u3093\u306b\u3061\u306f\u3002"},
        {"\u3053\u3093\u306b\u3061\u306f", "JA", "\u3053\u3093\u306b\u3061\u306f."},
        {"\u3053\u3093\u306b\u3061\u306f", "zh-Hans", "\u3053\u3093\u306b\u3061\u306f\u3002"},
        {"\u3053\u3093\u306b\u3061\u306f", std::nullopt, "\u3053\u3093\u306b\u3061\u306f."},
        {"wait\u2026", std::nullopt, "Wait\u2026"},
        {"   ", std::nullopt, "   "},
        {"", "ja", ""},
        {"\u00dfer\n", std::nullopt, "SSer."},  // the full upper-case mapping
        {"e\u0301t\u00e9 !", std::nullopt, "E\u0301t\u00e9 !"},
        {"\u00e9t\u00e9\uff01", std::nullopt, "\u00c9t\u00e9\uff01"},
    };
    for (const auto& [in, language, out] : cases)
        EXPECT_EQ(Manager::tidyTerminalPunctuation(in, language), out) << in;
}

TEST(MultilingualSeeding, ResetSeedsTheBareDecoderAgain) {
    LogCapture log;
    Manager manager(std::nullopt, std::make_unique<RecordingEngine>(std::make_shared<RecordingEngine::Log>()));
    install(manager, loadedSet("plain", {}), {});
    manager.setLanguage("en");
    // Seeding needs the language to be known, so it is set first. Turning the prefix on then runs
    // the decoder once on the language tag.
    manager.setForcedPrefix(true);
    EXPECT_TRUE(log.contains("Forced prefix: seeded decoder with lang-tag token id 8 for en", category));
    EXPECT_EQ(manager.detectedLanguage(), "en");
    manager.withStreamState([](State& s) {
        EXPECT_EQ(s.lastToken, Models::enTag);
        EXPECT_EQ(s.hState->value(1), Models::enTag);  // the fed token
        EXPECT_EQ(s.hState->value(0), 1.0);          // one run on the zero state
        // The seeding tag goes into the decoder state but not into the tokens of the transcript.
        EXPECT_TRUE(s.accumulatedTokenIds.empty());
    });
    manager.reset();
    // The language is still set after the reset because the prefix is on and the seeding has been
    // run again.
    EXPECT_EQ(manager.detectedLanguage(), "en");
    manager.withStreamState([](State& s) {
        EXPECT_EQ(s.lastToken, Models::enTag);
        EXPECT_EQ(s.hState->value(0), 1.0);  // seeded on fresh zeros, not on the old state
    });

    log.clear();
    // With the prefix on, a change of language seeds by itself. A code without a tag token is
    // logged and skipped.
    manager.setLanguage("xx");
    EXPECT_TRUE(log.contains("Forced prefix: no lang-tag token for xx; skipping seed", category));
}

TEST(MultilingualSeeding, FusedOnlyModelsSeedNothing) {
    LogCapture log;
    Manager manager;
    Fill fill;
    // Seeding runs the separate decoder, so with only the fused model installed there is nothing
    // to feed the tag to.
    fill.decoder = fill.joint = false;
    fill.decoderJointArgmax = true;
    install(manager, loadedSet("plain", {}), fill);
    manager.setLanguage("de");
    manager.setForcedPrefix(true);
    manager.withStreamState([](State& s) { EXPECT_EQ(s.lastToken, Models::blankId); });
    // The colon matters: "Forced prefix enabled" may still be logged, but none of the lines that
    // report on seeding.
    EXPECT_FALSE(log.contains("Forced prefix:", category));
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
}

TEST(MultilingualSeeding, ADecoderWithoutStatesLeavesTheStateAlone) {
    testsupport::TempDirectory dir;
    testsupport::ModelWriter w;
    auto token = w.input("token", "int32", {1, 1});
    // The only output is decoder_out, so a run of this model succeeds but returns neither h_out
    // nor c_out.
    w.output(w.op("add", {{"x", token}, {"y", w.ints({1})}}, "int32", {1, 1}, "decoder_out"));
    w.write(dir / "decoder.mlmodelc");
    LogCapture log;
    Manager manager;
    install(manager, loadedSet("plain", {}), {});
    // Replaces the working decoder after install, so that just this model differs from the usual
    // set.
    manager.withStreamState([&](State& s) { s.decoder = ml::MLModel::load(dir / "decoder.mlmodelc"); });
    manager.setLanguage("de");
    manager.setForcedPrefix(true);
    EXPECT_TRUE(log.contains("Forced prefix: decoder did not return h_out/c_out; skipping", category));
    // The last token is still blank, so the state was not changed halfway before the outputs were
    // found to be absent.
    manager.withStreamState([](State& s) { EXPECT_EQ(s.lastToken, Models::blankId); });
}

TEST_F(MultilingualStream, CleanupReleasesEverything) {
    LogCapture capture;
    manager->cleanup();
    EXPECT_TRUE(capture.contains("StreamingNemotronMultilingualAsrManager resources cleaned up", category));
    // After cleanup a whole chunk is refused with an error, and the check on the log at the end
    // shows that it did not reach the engine.
    EXPECT_THROW(manager->process(filled(kChunkSamples, 0.1f)), ASRError);
    manager->withStreamState([](State& s) {
        EXPECT_FALSE(s.encoder || s.decoder || s.joint || s.tokenizer || s.hState || s.cacheLen || s.melExtractor);
        EXPECT_FALSE(s.decoderJointArgmax || s.jointNoEncProjBatched || s.encoderState || s.tokenInputBuf);
    });
    EXPECT_TRUE(log->chunks.empty());
}

TEST(MultilingualResetStates, MakesFreshCachesAndDecoderState) {
    Manager manager;
    install(manager, loadedSet("plain", {}), {});
    manager.withStreamState([](State& s) {
        EXPECT_EQ(s.cacheChannel->shape(), (std::vector<std::int64_t>{1, 2, 4, 8}));
        EXPECT_EQ(s.cacheTime->shape(), (std::vector<std::int64_t>{1, 2, 8, 3}));
        EXPECT_EQ(s.cacheLen->value(0), 1.0);
        EXPECT_EQ(s.cacheLen->dataType(), ml::MLMultiArrayDataType::Int32);
        EXPECT_EQ(s.hState->shape(), (std::vector<std::int64_t>{2, 1, 640}));
        EXPECT_FALSE(s.encoderState);  // the cache-tensor encoder declares no state
        // Plants leftovers of a running stream, so the checks after the reset test real clearing
        // and not values that were empty all along.
        s.rescueSpanOpen = true;
        s.blankRescueCount = 3;
        s.melCache = ml::MLMultiArray({1, 16, 9}, ml::MLMultiArrayDataType::Float32);
    });
    manager.resetStates();
    manager.withStreamState([](State& s) {
        EXPECT_FALSE(s.rescueSpanOpen || s.melCache);
        EXPECT_EQ(s.blankRescueCount, 0);
    });
}

TEST(MultilingualResetStates, AStatefulEncoderGetsAStateUnlessTheSystemIsMacOS14) {
    Models::Options stateful;
    stateful.stateful = true;
    Manager manager;
    install(manager, loadedSet("stateful", stateful), {});
    manager.withStreamState([](State& s) { EXPECT_TRUE(s.encoderState); });

    // The replaced version applies to the whole process. It has to be in place during install,
    // where the decision to make an encoder state is taken.
    platform::system::PlatformVersion::setProvider([] { return platform::system::OperatingSystemVersion{"macOS", 14, 6, 0}; });
    Manager old;
    install(old, loadedSet("stateful", stateful), {});
    // Removed before the check, so that a failure below cannot leave the planted version behind
    // for later tests.
    platform::system::PlatformVersion::setProvider({});
    old.withStreamState([](State& s) { EXPECT_FALSE(s.encoderState); });
}
