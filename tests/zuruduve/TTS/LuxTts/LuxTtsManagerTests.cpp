/*
 * Drives LuxTtsManager through initialise, synthesise and cleanup, and checks how a long text is
 * split, redrawn and joined. Many tests swap the model pass for a producer that returns audio with
 * a chosen number of pauses, so that planning and seeds can be checked by exact numbers; others
 * run the small models of the fixture. The last tests call the manager from inside its own
 * callbacks and from another thread, to check that no lock is held meanwhile and that a cleanup
 * takes effect between spans.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/system/CancellationToken.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/BoundedWait.hpp"
#include "tests/support/CallbackReentry.hpp"
#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/LuxTts/LuxTtsFixture.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsManager.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSynthesizer.hpp"

using namespace zuruduve;
using namespace luxttstest;

namespace {

// Ids run from 1 to 26 and start over, so id 0 does not occur: index 25 gives 26 and index 26
// gives 1.
std::vector<std::int32_t> mgrIds(std::size_t count) {
    std::vector<std::int32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = 1 + static_cast<std::int32_t>(i % 26);
    return ids;
}

// 48 kHz audio of speech bursts of 10 windows with `pauses` silent gaps of 10 windows between them.
std::vector<float> mgrPausedAudio(int pauses) {
    // A window is 480 samples, or 10 ms. With pauses = 2 there are three bursts and two gaps,
    // 24,000 samples; with 0 there is a single burst of 4,800.
    std::vector<float> out;
    for (int i = 0; i <= pauses; ++i) {
        if (i) out.insert(out.end(), 4800, 0.0f);
        out.insert(out.end(), 4800, 0.5f);
    }
    return out;
}

struct ScriptedPass {
    std::vector<std::int32_t> promptIds, textIds;
    std::size_t promptSamples;
    float speed;
    std::uint64_t seed;
};

// Writes the model files to disk before each test, so initialize() finds them there; tests that
// want a download delete the folder first.
struct LuxTtsManagerTest : LuxTtsTest {
    void SetUp() override {
        LuxTtsTest::SetUp();
        testsupport::writeLuxTtsRepository(repoFolder());
    }
    fs::path clip(std::size_t samples) {
        // The sample count is in the name, so clips of different lengths can exist side by side.
        // At 24 kHz, 72000 samples are 3 s.
        const fs::path path = tmp / ("clip" + std::to_string(samples) + ".wav");
        testsupport::writeFloatWav(path, 24000, 1, luxSine(samples));
        return path;
    }
    std::unique_ptr<LuxTtsManager> ready() {
        auto m = std::make_unique<LuxTtsManager>(models, "gpu", ml::MLComputeUnits::cpuOnly);
        m->initialize();
        return m;
    }
    // Passes whose audio has excesses[i] pauses, in call order (0 when the script ends).
    void script(LuxTtsManager& m, std::vector<int> excesses) {
        // The number of passes recorded so far picks the script entry, so the passes vector must
        // be cleared before a new script starts. The lambda holds this fixture by pointer and has
        // its own copy of the script.
        m.setPassProducer([this, excesses](const std::vector<std::int32_t>& promptIds,
                                           const std::vector<std::int32_t>& textIds, const std::vector<float>& prompt,
                                           float speed, std::uint64_t seed) {
            const std::size_t i = passes.size();
            passes.push_back({promptIds, textIds, prompt.size(), speed, seed});
            LuxTtsSynthesisResult r;
            r.samples = mgrPausedAudio(i < excesses.size() ? excesses[i] : 0);
            // Differs from pass to pass, so a result tells which pass was kept.
            r.promptFrames = 100 + static_cast<int>(i);
            r.generatedFrames = 50;
            r.featuresLength = r.promptFrames + 50;
            return r;
        });
    }
    std::vector<ScriptedPass> passes;
};

TEST_F(LuxTtsManagerTest, LifecycleAndNotInitialized) {
    LuxTtsManager m(models, "gpu", ml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(m.isAvailable());
    const auto path = clip(72000);
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { m.synthesizePhonemes("ab", path, "ab"); }).kind(),
              LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { m.synthesizeTokenIds(mgrIds(3), path, mgrIds(3)); }).kind(),
              LuxTtsError::Kind::notInitialized);
    m.initialize();
    EXPECT_TRUE(m.isAvailable());
    EXPECT_TRUE(logs.contains("LuxTTS ready (variant: gpu)", "LuxTtsManager"));
    logs.clear();
    m.initialize();
    EXPECT_TRUE(logs.entries().empty());
    const auto bad = testsupport::caught<LuxTtsError>([&] { m.synthesizeTokenIds(mgrIds(3), tmp / "none.wav", mgrIds(3)); });
    EXPECT_EQ(bad.kind(), LuxTtsError::Kind::invalidPromptAudio);
    EXPECT_EQ(bad.text().rfind("cannot load " + (tmp / "none.wav").string() + ": ", 0), 0u);
    m.cleanup();
    EXPECT_FALSE(m.isAvailable());
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { m.synthesizeTokenIds(mgrIds(3), path, mgrIds(3)); }).kind(),
              LuxTtsError::Kind::notInitialized);
    const auto unsafe = testsupport::caught<LuxTtsError>([&] { LuxTtsManager(models, "../x").initialize(); });
    EXPECT_EQ(unsafe.kind(), LuxTtsError::Kind::modelFileNotFound);
}

TEST_F(LuxTtsManagerTest, PlansOnePassOrSpans) {
    auto m = ready();
    script(*m, {});
    const auto path = clip(72000);  // 3 s: 281 frames
    // 281 frames over 60 prompt tokens are 4.68 per token, so 102 tokens need about 478 more
    // frames, which fits in one pass.
    m->synthesizeTokenIds(mgrIds(102), path, mgrIds(60), 1.0f, 42, 3);
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].textIds.size(), 102u);
    EXPECT_EQ(passes[0].promptSamples, 72000u);

    passes.clear();
    // Fewer prompt tokens mean slower speech: 281 / 40 = 7.03 frames per token, about 717 for the
    // text. That no longer fits, and 102 tokens over spans of at most 66 make two of 51.
    const auto r = m->synthesizeTokenIds(mgrIds(102), path, mgrIds(40), 1.0f, 42, 3);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_TRUE(logs.contains("LuxTTS continuation synthesis: 102 target tokens in 2 balanced spans (\u2264 66 tokens each)"));
    EXPECT_LE(passes[0].textIds.size(), 66u);
    EXPECT_LE(passes[1].textIds.size(), 66u);
    // The second span is prompted by the first: its text as transcript, its audio as voice.
    EXPECT_EQ(passes[1].promptIds, passes[0].textIds);
    EXPECT_EQ(passes[1].promptSamples, 50u * 256);  // fitted to the first pass's generated frames
    EXPECT_EQ(passes[1].speed, 1.0f);
    // Prompt frames come from the first pass alone, while generated frames add up: 50 + 50, and
    // then 100 + 100 for the length.
    EXPECT_EQ(r.promptFrames, 100);
    EXPECT_EQ(r.generatedFrames, 100);
    EXPECT_EQ(r.featuresLength, 200);
    // The joint overlaps by 1440 samples, 30 ms at 48 kHz: 2 * 4800 - 1440 = 8160.
    EXPECT_EQ(r.samples.size(), 2 * mgrPausedAudio(0).size() - 1440);

    passes.clear();
    m->synthesizeTokenIds(mgrIds(20), clip(144000), mgrIds(40), 1.0f, 42, 3);
    EXPECT_TRUE(logs.contains("LuxTTS prompt is 6.0 s; only the first 5.0 s condition the model while the whole "
                              "transcript sets the duration ratio \u2014 trim the clip and transcript to match"));
    EXPECT_EQ(passes[0].promptSamples, 144000u);

    // 5 s give 469 frames, and over 10 tokens that is 46.9 each. Spans of 9 tokens would still
    // meet the minimum of 8, but the ratio is above 12.
    const auto tooLong = testsupport::caught<LuxTtsError>(
        [&] { m->synthesizeTokenIds(mgrIds(20), clip(120000), mgrIds(10), 1.0f, 42, 3); });
    EXPECT_EQ(tooLong.kind(), LuxTtsError::Kind::inputTooLong);
    EXPECT_EQ(tooLong.text(),
              "prompt yields 46.9 mel frames per token (plausible \u2264 12) at speed 1.0, leaving spans of 9 tokens "
              "(minimum 8); trim prompt silence or check that the transcript matches the clip");
}

TEST_F(LuxTtsManagerTest, SeedsRedrawsAndResidualPauses) {
    auto m = ready();
    const auto path = clip(72000);
    // Three spans (P = 150 over spans of at most 66), span 1 drawn twice more.
    script(*m, {0, 1, 1, 0, 0});
    const auto r = m->synthesizeTokenIds(mgrIds(150), path, mgrIds(40), 1.0f, 42, 3);
    std::vector<std::uint64_t> seeds;
    for (const auto& p : passes) seeds.push_back(p.seed);
    // Span k starts at seed 42 + 64k and a redraw adds 1: span 0 uses 42, span 1 uses 106 to 108,
    // span 2 uses 170.
    EXPECT_EQ(seeds, (std::vector<std::uint64_t>{42, 106, 107, 108, 170}));
    EXPECT_EQ(r.redraws, 2);
    EXPECT_EQ(r.residualPauses, 0);

    passes.clear();
    logs.clear();
    script(*m, {2, 2, 1, 1});
    const auto one = m->synthesizeTokenIds(mgrIds(30), path, mgrIds(60), 1.0f, 42, 3);
    EXPECT_EQ(passes.size(), 4u);
    EXPECT_EQ(one.redraws, 3);
    EXPECT_EQ(one.residualPauses, 1);
    EXPECT_EQ(one.promptFrames, 102);  // the third pass, the earliest with excess 1
    EXPECT_TRUE(logs.contains("LuxTTS span 1/1: 2 spurious pause(s) beyond the 0 the text allows; re-drawing (attempt 1)"));
    EXPECT_TRUE(logs.contains("LuxTTS span 1/1: 1 spurious pause(s) remain after 3 re-draws; keeping the cleanest pass"));

    passes.clear();
    // With no redraws permitted the clean second entry is never reached, and both pauses remain.
    script(*m, {2, 0});
    const auto none = m->synthesizeTokenIds(mgrIds(30), path, mgrIds(60), 1.0f, 42, 0);
    EXPECT_EQ(passes.size(), 1u);
    EXPECT_EQ(none.redraws, 0);
    EXPECT_EQ(none.residualPauses, 2);

    // Two allowed pauses absorb two gaps.
    passes.clear();
    script(*m, {2});
    EXPECT_EQ(m->synthesizeTokenIds(mgrIds(30), path, mgrIds(60), 1.0f, 42, 3, 2).residualPauses, 0);
    EXPECT_EQ(passes.size(), 1u);
    // Each position is the middle of an equal share of the text: (i + 0.5) / 2 for two pauses.
    EXPECT_EQ(LuxTtsManager::evenPausePositions(2), (std::vector<double>{0.25, 0.75}));
    EXPECT_TRUE(LuxTtsManager::evenPausePositions(0).empty());

    platform::system::CancellationToken token;
    token.cancel();
    platform::system::CancellationScope scope(token);
    testsupport::caught<CancellationError>([&] { m->synthesizeTokenIds(mgrIds(30), path, mgrIds(60)); });
}

TEST_F(LuxTtsManagerTest, ClonesTheTinyVoiceOnTheFakeHub) {
    fs::remove_all(repoFolder());
    testsupport::serveLuxTtsRepository(hub);
    auto m = ready();
    const auto path = clip(72000);
    const auto single = m->synthesizeTokenIds(mgrIds(102), path, mgrIds(60), 1.0f, 42, 0);
    EXPECT_EQ(single.promptFrames, 281);
    // 102 * 281 / 60 = 477.7, rounded up. The 478 frames then give 477 hops of 512 samples at 48
    // kHz.
    EXPECT_EQ(single.generatedFrames, 478);
    EXPECT_EQ(single.featuresLength, 759);
    EXPECT_EQ(single.samples.size(), 477u * 512);

    const auto spans = m->synthesizeTokenIds(mgrIds(102), path, mgrIds(40), 1.0f, 42, 0);
    // Two spans of 51: 359 frames each (the second prompted by 359 frames of the first).
    EXPECT_EQ(spans.promptFrames, 281);
    // 51 * 281 / 40 = 358.3, rounded up to 359, and twice that is 718; with the 281 prompt frames
    // the length is 999.
    EXPECT_EQ(spans.generatedFrames, 718);
    EXPECT_EQ(spans.featuresLength, 999);
    EXPECT_EQ(spans.sampleRate, 48000);
    // Noise-like passes are speech throughout, so nothing is trimmed: only the crossfade overlaps.
    EXPECT_EQ(spans.samples.size(), 2u * 358 * 512 - 1440);
}

}  // namespace

namespace {

// The manager's state lock is free while callbacks run: a handler and a
// producer may call back into it, and cleanup() from another thread does not
// wait for a synthesis.
TEST_F(LuxTtsManagerTest, CallbacksMayCallTheManager) {
    fs::remove_all(repoFolder());
    testsupport::serveLuxTtsRepository(hub);
    LuxTtsManager m(models, "gpu", ml::MLComputeUnits::cpuOnly);
    int progressCalls = 0;
    // Combined with a logical and, so it ends false as soon as one progress call finds the manager
    // unavailable.
    bool availableDuringDownload = true;
    m.initialize([&](const DownloadProgress&) {
        ++progressCalls;
        availableDuringDownload = availableDuringDownload && m.isAvailable();
    });
    EXPECT_GT(progressCalls, 0);
    EXPECT_FALSE(availableDuringDownload);
    EXPECT_TRUE(m.isAvailable());

    int producerCalls = 0;
    m.setPassProducer([&](const std::vector<std::int32_t>&, const std::vector<std::int32_t>&,
                          const std::vector<float>&, float, std::uint64_t) {
        ++producerCalls;
        EXPECT_TRUE(m.isAvailable());
        m.initialize();  // already initialised: returns at once
        LuxTtsSynthesisResult r;
        r.samples = mgrPausedAudio(0);
        return r;
    });
    EXPECT_EQ(m.synthesizeTokenIds(mgrIds(30), clip(72000), mgrIds(60)).samples, mgrPausedAudio(0));
    EXPECT_EQ(producerCalls, 1);
}

// A download progress handler that initialises the manager again, on its
// own thread or by waiting for another one, finds no lock of the manager
// taken: both initialisations finish and the manager is ready.
TEST_F(LuxTtsManagerTest, AProgressHandlerMayInitialiseTheManagerItself) {
    testsupport::serveLuxTtsRepository(hub);
    testsupport::expectLoadsWithReentrantProgress<LuxTtsManager>(
        "LuxTtsManager::initialize with a re-entrant handler",
        [&] {
            // Deleted for each new manager, since files already present would leave no download to
            // report progress on.
            fs::remove_all(repoFolder());
            return std::make_unique<LuxTtsManager>(models, "gpu", ml::MLComputeUnits::cpuOnly);
        },
        [](auto& m, const auto& handler) { m.initialize(handler); }, [](auto& m) { m.initialize(); },
        [](auto& m) { return m.isAvailable(); });
}

TEST_F(LuxTtsManagerTest, CleanupFromAnotherThreadDuringASynthesis) {
    auto m = ready();
    std::mutex mutex;
    std::condition_variable changed;
    bool cleanedUp = false;
    int producerCalls = 0;
    std::thread cleaner;
    m->setPassProducer([&](const std::vector<std::int32_t>&, const std::vector<std::int32_t>&,
                           const std::vector<float>&, float, std::uint64_t) {
        ++producerCalls;
        // Starts the thread once; assigning to a thread that is still joinable would end the
        // program.
        if (!cleaner.joinable())
            cleaner = std::thread([&] {
                m->cleanup();
                std::lock_guard lock(mutex);
                cleanedUp = true;
                changed.notify_all();
            });
        {
            // Bounded so that a cleanup that waits for the synthesis fails the test instead of hanging it.
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return cleanedUp; }));
        }
        EXPECT_FALSE(m->isAvailable());
        LuxTtsSynthesisResult r;
        r.samples = mgrPausedAudio(0);
        r.generatedFrames = 50;
        return r;
    });
    // Two spans: the cleanup during the first pass ends the call before the second.
    const auto err = testsupport::caught<LuxTtsError>(
        [&] { m->synthesizeTokenIds(mgrIds(102), clip(72000), mgrIds(40), 1.0f, 42, 0); });
    // Must come before the thread object is destroyed, and makes sure the cleaner has finished
    // before the manager is initialised again.
    cleaner.join();
    EXPECT_EQ(err.kind(), LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(producerCalls, 1);
    EXPECT_FALSE(m->isAvailable());
    m->initialize();
    EXPECT_TRUE(m->isAvailable());
}

}  // namespace

namespace {

// A cleanup() while a pass runs the real models (here when the pass loads its
// vocoder, after the encoder and the flow decoder have run) leaves that pass
// on the models it holds: the same audio as without the cleanup. A second
// span is not started.
TEST_F(LuxTtsManagerTest, CleanupWhileAPassRunsTheRealModels) {
    auto m = ready();
    const auto path = clip(72000);
    int cleanups = 0;
    // The load message is the hook: it is logged from within the pass, so cleanup() runs at a
    // known point. The counter rises with each vocoder load, but just the first triggers a
    // cleanup.
    const auto cleanupAtVocoderLoad = [&](AppLogger::Level, const std::string&, const std::string&,
                                          const std::string& message) {
        if (message.rfind("Loaded vocoder/", 0) == 0 && cleanups++ == 0) m->cleanup();
    };
    AppLogger::setSystemSink(cleanupAtVocoderLoad);
    const auto during = m->synthesizeTokenIds(mgrIds(102), path, mgrIds(60), 1.0f, 42, 0);
    EXPECT_EQ(cleanups, 1);
    EXPECT_FALSE(m->isAvailable());

    // The sink is still set, but the counter is past 0, so this second run goes undisturbed.
    m->initialize();
    const auto undisturbed = m->synthesizeTokenIds(mgrIds(102), path, mgrIds(60), 1.0f, 42, 0);
    EXPECT_EQ(during.generatedFrames, undisturbed.generatedFrames);
    EXPECT_EQ(during.samples, undisturbed.samples);

    // Two spans: the first pass finishes, the call ends before the second.
    m->cleanup();
    // A fresh set of models makes the vocoder load again, so the message appears once more; the
    // counter is then reset to arm the hook.
    m->initialize();
    cleanups = 0;
    AppLogger::setSystemSink(cleanupAtVocoderLoad);
    const auto err = testsupport::caught<LuxTtsError>(
        [&] { m->synthesizeTokenIds(mgrIds(102), path, mgrIds(40), 1.0f, 42, 0); });
    EXPECT_EQ(err.kind(), LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(cleanups, 1);
    // The sink refers to locals of this test, so it is removed before they go out of scope.
    AppLogger::setSystemSink(nullptr);
}

}  // namespace
