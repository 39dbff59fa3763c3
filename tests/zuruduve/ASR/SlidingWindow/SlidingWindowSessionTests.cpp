// The session: one shared model set from the fake hub for the streams of
// both sources, per-source engines, removal and clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/support/BoundedWait.hpp"
#include "tests/support/CallbackReentry.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/NemotronModels.hpp"
#include "tests/zuruduve/ASR/AsrModels/AsrModelsFixture.hpp"
#include "tests/zuruduve/ASR/SlidingWindow/SlidingWindowSets.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

using namespace zuruduve;
using slidingwindowtest::buffer;

namespace {

// The ids of this process's threads. Compared as sets, not counted: other
// threads (a pool worker starting late, an emulator's own) may come and go.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
    return ids;
}

// Counts instead of asking whether a line exists, so a test can demand exactly one: a second load
// or creation would still pass a plain search. Matching is by substring, within the session's own
// category.
std::size_t countLines(const testsupport::LogCapture& log, const std::string& fragment) {
    std::size_t n = 0;
    for (const auto& e : log.entries())
        if (e.category == "SlidingWindowSession" && e.message.find(fragment) != std::string::npos) ++n;
    return n;
}

std::vector<std::string> sessionLines(const testsupport::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.entries())
        if (e.category == "SlidingWindowSession") out.push_back(e.message);
    return out;
}

// An engine that loads nothing and counts its calls; its reset may throw.
class FakeEngine final : public StreamingAsrManager {
public:
    explicit FakeEngine(StreamingModelVariant variant, bool resetThrows) : variant_(variant), resetThrows_(resetThrows) {}
    std::string displayName() const override { return variant_.displayName(); }
    void loadModels() override { ++loads; }
    void appendAudio(const platform::audio::PcmBuffer&) override {}
    void processBufferedAudio() override {}
    std::string finish() override { return ""; }
    void reset() override {
        // Counted before the throw, so a reset that fails still shows up as an attempt.
        ++resets;
        if (resetThrows_) throw std::runtime_error("reset failed");
    }
    void cleanup() noexcept override {}
    void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
    std::string getPartialTranscript() const override { return ""; }
    int loads = 0, resets = 0;

private:
    StreamingModelVariant variant_;
    bool resetThrows_;
};

struct SessionHub : asrmodelstest::AsrHubTest {};

}  // namespace

// The request count is taken once the first stream exists and must not move when the second source
// asks with another configuration. Sharing is checked in three ways: no new requests, a single
// load in the log, and both managers returning the set the session holds.
TEST_F(SessionHub, BothSourcesShareOneDownloadAndOneLoad) {
    publish(AsrModelVersion::v3);
    testsupport::LogCapture log;
    SlidingWindowAsrSession session;
    const auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    const std::size_t requests = fileRequests();
    EXPECT_GT(requests, 0u);
    const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(fileRequests(), requests);
    EXPECT_EQ(countLines(log, "ASR models loaded successfully"), 1u);
    EXPECT_EQ(countLines(log, "Loading ASR models for session..."), 1u);
    EXPECT_TRUE(std::filesystem::exists(AsrModels::defaultCacheDirectory(AsrModelVersion::v3)));

    ASSERT_TRUE(session.loadedModels());
    EXPECT_EQ(mic->asrManager()->asrModels(), session.loadedModels());
    EXPECT_EQ(system->asrManager()->asrModels(), session.loadedModels());
    EXPECT_EQ(system->config(), SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(session.activeStreams().size(), 2u);
    EXPECT_EQ(session.getStream(AudioSource::system), system);

    // Both streams run: each transcribes its own audio over the shared models.
    const auto hello = testsupport::SyntheticParakeet::audio(asrmodelstest::helloWorld(), 16000, AsrModelVersion::v3);
    mic->streamAudio(buffer(hello));
    // A second of zeros at 16 kHz. The empty result beside the other stream's "hello world" shows
    // that sharing the models doesn't mix the text of the two streams.
    system->streamAudio(buffer(std::vector<float>(16000)));
    EXPECT_EQ(mic->finish(), "hello world");
    EXPECT_EQ(system->finish(), "");
    session.loadModels();
    EXPECT_TRUE(log.contains("Models already loaded, skipping initialization", "SlidingWindowSession"));
}

// The first configuration wins while the stream is registered. The custom one passed second is
// dropped without an error, so a caller who needs to know which settings apply has to read them
// from the returned stream.
TEST_F(SessionHub, AnExistingStreamIsReturnedWhateverTheConfiguration) {
    publish(AsrModelVersion::v3);
    testsupport::LogCapture log;
    SlidingWindowAsrSession session;
    const auto first = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    const auto again = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(4.0, 0.5));
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->config(), SlidingWindowAsrConfig::defaultConfig());
    EXPECT_TRUE(log.contains("Stream already exists for source: microphone. Returning existing stream.",
                             "SlidingWindowSession"));
    EXPECT_EQ(countLines(log, "Creating new stream for source: microphone"), 1u);
}

TEST_F(SessionHub, ARemovedStreamEndsWithItsLastHolder) {
    publish(AsrModelVersion::v3);
    testsupport::LogCapture log;
    SlidingWindowAsrSession session;
    // Taken before the stream is created, so the ids that appear afterwards include its loop.
    // Creating the stream also loads the models, which may start other threads, hence a set of
    // candidates instead of a single id.
    const auto before = threadIds();
    auto stream = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
    ASSERT_TRUE(stream->isLoopRunning());
    std::set<std::string> born;  // the stream's loop among them
    for (const auto& id : threadIds())
        if (!before.count(id)) born.insert(id);
    ASSERT_FALSE(born.empty());
    session.removeStream(AudioSource::system);
    EXPECT_TRUE(log.contains("Removed stream for source: system", "SlidingWindowSession"));
    EXPECT_FALSE(session.getStream(AudioSource::system));
    // Still usable by its holder.
    EXPECT_TRUE(stream->isLoopRunning());
    // With the session's reference gone, this drops the last one, so the manager is destroyed here
    // and its loop thread has to end with it.
    stream.reset();
    // Joined by then; an emulator may list a joined thread a moment longer.
    const auto loopEnded = [&] {
        const auto now = threadIds();
        // One vanished id is enough: the candidates may include workers that stay alive, so
        // waiting for all of them to end could be in vain.
        return std::any_of(born.begin(), born.end(), [&](const std::string& id) { return !now.count(id); });
    };
    // The steady clock keeps the ten-second limit independent of changes to the system time. The
    // predicate is asked again after the loop, so running out of time becomes a failed expectation
    // and not a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!loopEnded() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(loopEnded()) << "the loop's thread outlived the stream's last holder";

    log.clear();
    session.removeStream(AudioSource::system);
    session.removeEngine(AudioSource::microphone);
    EXPECT_TRUE(sessionLines(log).empty());
}

// Either thread may get in first, so the test doesn't check which of the two configurations was
// kept. What holds in both orders is one stream handed to both callers, one creation and one load.
TEST_F(SessionHub, ConcurrentCreationsForOneSourceWaitForTheFirst) {
    publish(AsrModelVersion::v3);
    testsupport::LogCapture log;
    SlidingWindowAsrSession session;
    std::shared_ptr<SlidingWindowAsrManager> a, b;
    std::thread other([&] { a = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()); });
    b = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    // `a` is written by the other thread, so it may only be read after the join.
    other.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(countLines(log, "Creating new stream for source: microphone"), 1u);
    EXPECT_EQ(countLines(log, "ASR models loaded successfully"), 1u);
}

// Nothing is published on the hub in this test, so the fetch fails. The exception type is left
// open; what matters is that the failure leaves neither a registered stream nor a model set
// behind.
TEST_F(SessionHub, ModelsThatCannotBeFetchedLeaveNoStream) {
    SlidingWindowAsrSession session;
    EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()));
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.loadedModels());
}

TEST_F(SessionHub, AnInvalidConfigurationLeavesNoStream) {
    publish(AsrModelVersion::v3);
    SlidingWindowAsrSession session;
    // A centre of 12 s with 2 s of left and 2 s of right context makes a 16 s window, which is
    // refused as an invalid configuration.
    const SlidingWindowAsrConfig tooLong(12.0, 1.0, 2.0, 2.0, 10.0, 0.8);
    EXPECT_EQ(testsupport::caught<SlidingWindowAsrError>(
                  [&] { session.createStream(AudioSource::microphone, tooLong); }).kind(),
              SlidingWindowAsrError::Kind::invalidConfiguration);
    // The refusal comes with the models already in the session, so the two outcomes differ: no
    // stream is registered, but the load isn't undone.
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_TRUE(session.loadedModels());  // the models stay for the next stream
}

TEST(SlidingWindowSession, EnginesPerSourceAndACleanupThatSurvivesAFailedReset) {
    // Declared before the session because the factory captures it by reference. It also shares
    // ownership of the engines, so their counters can still be read after the session has let them
    // go.
    std::vector<std::shared_ptr<FakeEngine>> built;
    SlidingWindowAsrSession session([&](StreamingModelVariant variant) {
        // `built.empty()` is evaluated before the new engine is added, so it is true for the first
        // engine only: the microphone's reset throws, the later ones don't.
        built.push_back(std::make_shared<FakeEngine>(variant, built.empty()));
        return built.back();
    });
    testsupport::LogCapture log;
    const auto mic = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
    EXPECT_TRUE(log.contains("Creating Nemotron 0.6B (560ms) engine for source: microphone", "SlidingWindowSession"));
    // Asking for another variant on an occupied source gives back the existing engine, still the
    // Nemotron one. The three calls up to the size check therefore build just two engines.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone), mic);
    EXPECT_TRUE(log.contains("Engine already exists for source: microphone. Returning existing engine."));
    const auto system = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0]->loads, 1);
    EXPECT_EQ(session.getEngine(AudioSource::system), system);

    log.clear();
    // The first engine's reset throws in here, yet the second is reset too and both are gone
    // afterwards. An exception that escaped the cleanup would fail the test at this line.
    session.cleanup();
    EXPECT_EQ(built[0]->resets, 1);
    EXPECT_EQ(built[1]->resets, 1);
    // Compared as a whole, so the order counts as well: microphone before system, and the closing
    // line last. The microphone's line is expected although its reset threw.
    EXPECT_EQ(sessionLines(log), (std::vector<std::string>{"Cleaning up SlidingWindowAsrSession...",
                                                           "Reset engine for source: microphone",
                                                           "Reset engine for source: system",
                                                           "SlidingWindowAsrSession cleanup complete"}));
    EXPECT_FALSE(session.getEngine(AudioSource::microphone));
    EXPECT_FALSE(session.getEngine(AudioSource::system));
    EXPECT_TRUE(session.activeStreams().empty());

    log.clear();
    session.cleanup();
    EXPECT_EQ(sessionLines(log), (std::vector<std::string>{"Cleaning up SlidingWindowAsrSession...",
                                                           "SlidingWindowAsrSession cleanup complete"}));
    session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
    session.removeEngine(AudioSource::microphone);
    EXPECT_TRUE(log.contains("Removed engine for source: microphone"));
}

TEST_F(SessionHub, AVariantEngineFetchesItsOwnModels) {
    testsupport::NemotronModels::Options o;
    o.fused = true;
    // Has to agree with the 560 ms chunk size the set is published under and with the variant
    // requested below.
    o.chunkMs = 560;
    testsupport::NemotronModels::publish(hub, NemotronChunkSize::ms560,
                                         testsupport::NemotronModels::writeSet(tmp / "staged", o));
    SlidingWindowAsrSession session;
    const auto engine = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (560ms)");
    EXPECT_TRUE(std::filesystem::exists(tmp / "data" / "Zuruduve" / "Models" / "nemotron-streaming" / "560ms"));
    // The engine shares nothing with the session's streams.
    EXPECT_FALSE(session.loadedModels());
    EXPECT_EQ(session.getEngine(AudioSource::system), engine);
}

TEST_F(SessionHub, CleanupCancelsStreamsAndDropsTheModels) {
    publish(AsrModelVersion::v3);
    SlidingWindowAsrSession session;
    const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    // Taken before the cleanup so that its end can be observed: the reader is told there is
    // nothing more instead of waiting on a cancelled stream.
    auto updates = stream->transcriptionUpdates();
    testsupport::LogCapture log;
    session.cleanup();
    EXPECT_TRUE(log.contains("Cancelled stream for source: microphone", "SlidingWindowSession"));
    EXPECT_FALSE(updates->next());  // finished
    EXPECT_FALSE(session.loadedModels());
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(stream->finish(), "");
    // Usable again: the next stream loads the models anew.
    EXPECT_TRUE(session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig()));
    EXPECT_TRUE(session.loadedModels());
}

// A download progress handler may call the manager it loads, on its own
// thread or by waiting for another one: the manager downloads and loads
// before it takes its operation lock.
TEST_F(SessionHub, AProgressHandlerMayResetTheManagerItLoads) {
    publish(AsrModelVersion::v3);
    const auto folder = asrFolder(AsrModelVersion::v3);
    testsupport::expectLoadsWithReentrantProgress<SlidingWindowAsrManager>(
        "SlidingWindowAsrManager::loadModels with a handler calling reset()",
        [&] {
            // Deleting the folder whenever a manager is made leaves nothing on disk to load, so
            // loading has to download again and the progress handler has something to report.
            std::filesystem::remove_all(folder);
            return std::make_unique<SlidingWindowAsrManager>();
        },
        [&](auto& m, const auto& handler) { m.loadModels(folder, handler); }, [](auto& m) { m.reset(); },
        [](auto& m) { return m.asrManager() && m.asrManager()->asrModels(); });
}
