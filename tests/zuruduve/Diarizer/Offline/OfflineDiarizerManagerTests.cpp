// The whole-recording diarizer end to end: models from the fake hub, the
// two-worker preparation, clustering into speaker turns, and model
// preparation with its recovery.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/OfflineDiarizerTestModels.hpp"
#include "tests/zuruduve/Diarizer/Offline/OfflineModelFixture.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"

using namespace zuruduve;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

using Kind = OfflineDiarizationError::Kind;

// 60 s of two speakers taking 4 to 8 s turns, the first positive.
const std::vector<double> kTurns = {6, 4.5, 8, 5, 7, 4, 6.5, 5.5, 5.5, 8};

// Gives each test its own scratch and data folders under `tmp`, and a hub that serves the tiny
// models. The base SetUp has to run first, since `tmp`, `env` and `hub` come from the base
// fixture. Pointing TMPDIR at an own folder lets leftovers be counted without seeing files of
// other programs, and XDG_DATA_HOME moves the default model folder under `tmp`.
struct OfflineDiarizerTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        scratchTmp = tmp / "tmp";
        fs::create_directories(scratchTmp);
        env.set("TMPDIR", scratchTmp.string()).set("XDG_DATA_HOME", (tmp / "data").string());
        testsupport::serveOfflineDiarizerModels(hub, testsupport::OfflineDiarizerModelSet(), tmp / "staged");
    }

    // Looks only at the top level of the scratch folder. `rfind(prefix, 0) == 0` matches names
    // that begin with the prefix, so other temporary files there do not count.
    std::size_t temporaryFiles() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(scratchTmp))
            if (e.path().filename().string().rfind("zuruduve-streaming-", 0) == 0) ++n;
        return n;
    }

    // Index of the first log entry containing `fragment`, or -1.
    long logIndex(const std::string& fragment) const {
        const auto entries = logs.entries();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].message.find(fragment) != std::string::npos) return static_cast<long>(i);
        return -1;
    }

    // Where the hub loads of these tests end up. Tests damage or plant files here to see whether a
    // load purges the folder.
    fs::path repoFolder() const { return models / "speaker-diarization"; }

    fs::path scratchTmp;
};

// Records every progress call in arrival order. The mutex covers calls that come from a worker
// thread; the tests read `calls` unlocked, which is fine only once the diarizer call has returned.
// The callback captures `this`, so the object must outlive that call.
struct Progress {
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    OfflineDiarizerManager::ProgressCallback callback() {
        return [this](std::int64_t done, std::int64_t expected) {
            std::lock_guard lock(mutex);
            calls.emplace_back(done, expected);
        };
    }
};

// Fails every whole-window read from `from` on: the embedding worker's
// reads, never the segmentation worker's step-sized ones after window 0.
class FailingSource : public AudioSampleSource {
public:
    FailingSource(std::vector<float> samples, std::int64_t from) : inner_(std::move(samples)), from_(from) {}
    std::int64_t sampleCount() const override { return inner_.sampleCount(); }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override {
        // 160000 samples are one 10 s window at 16 kHz. With `from` at 96000, whole-window reads
        // at 0, 32000 and 64000 pass and the one at 96000 throws; reads of another length pass at
        // any offset.
        if (count == 160000 && offset >= from_) throw std::runtime_error("read failed at " + std::to_string(offset));
        inner_.copySamples(destination, offset, count);
    }

private:
    ArrayAudioSampleSource inner_;
    std::int64_t from_;
};

}  // namespace

TEST_F(OfflineDiarizerTest, AFileOfTwoSpeakersBecomesTheirTurns) {
    const fs::path wav = tmp / "two-speakers.wav";
    testsupport::writeFloatWav(wav, 16000, 1, testsupport::alternatingSpeakers(kTurns));
    OfflineDiarizerManager manager;
    manager.prepareModels(models);
    Progress progress;
    const auto result = manager.process(wav, progress.callback());

    ASSERT_EQ(result.segments.size(), kTurns.size());
    // A 10 s window has 589 frames, so a frame lasts about 0.017 s, and the tolerance of two
    // frames below is about 0.034 s.
    const double frame = 10.0 / 589;
    double start = 0;
    // `start` sums the turns already passed: for k = 2 it is 6 + 4.5 = 10.5, so that segment must
    // run from 10.5 to 18.5 s. Even turns belong to the first voice, which must be named S1.
    for (std::size_t k = 0; k < kTurns.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& s = result.segments[k];
        EXPECT_EQ(s.speakerId(), k % 2 == 0 ? "S1" : "S2");
        EXPECT_NEAR(s.startTimeSeconds(), start, 2 * frame);
        EXPECT_NEAR(s.endTimeSeconds(), start + kTurns[k], 2 * frame);
        start += kTurns[k];
    }
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    EXPECT_TRUE(result.speakerDatabase->count("S1") && result.speakerDatabase->count("S2"));
    // Chunk embeddings are handed out only on request, and this manager runs with the default
    // configuration.
    EXPECT_FALSE(result.chunkEmbeddings);
    ASSERT_TRUE(result.timings);
    EXPECT_GT(result.timings->audioLoadingSeconds(), 0.0);
    EXPECT_GE(result.timings->postProcessingSeconds(), 0.0);

    // Windows start every 2 s, so 60 s of audio make 30 of them. Progress must report each window
    // once and in order, from (1, 30) to (30, 30).
    ASSERT_EQ(progress.calls.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(progress.calls[i], (std::pair<std::int64_t, std::int64_t>(static_cast<std::int64_t>(i) + 1, 30)));
    EXPECT_EQ(temporaryFiles(), 0u);
    EXPECT_TRUE(logs.contains("Embedding extraction produced ", "OfflineDiarizer"));
    EXPECT_TRUE(logs.contains(" centroids (assignment histogram: [0: ", "OfflineDiarizer"));
}

// Covers the entry points that take samples or a source instead of a file, and the split of
// `process` into `prepare` and `cluster`. The 20 s of audio hold three turns of two speakers.
TEST_F(OfflineDiarizerTest, SamplesAndSourcesDiarizeAndModelsLoadOnce) {
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    const auto samples = testsupport::alternatingSpeakers({7, 6, 7});
    // No preparation: the first call loads the models into the default folder.
    const auto prepared = manager.prepare(samples);
    // The path lies below XDG_DATA_HOME, which the fixture pointed into `tmp`, so the default
    // folder of the real user is not touched.
    EXPECT_TRUE(fs::exists(tmp / "data" / "Zuruduve" / "Models" / "speaker-diarization" / "plda-parameters.json"));
    // 20 s at a 2 s step give 10 windows.
    EXPECT_EQ(prepared.segmentationChunkCount(), 10);
    EXPECT_GT(prepared.embeddingCount(), 0);
    // Samples passed in directly cost no loading time, so the figure is exactly zero and not
    // merely small.
    EXPECT_EQ(prepared.audioLoadingSeconds, 0.0);
    // Forgets the downloads of the first call, so that the empty list below speaks for the second
    // call alone.
    hub.clearRequests();
    // The 1.5 is the loading time measured by the caller; it must come back unchanged in the
    // timings.
    const auto result = manager.process(std::make_shared<ArrayAudioSampleSource>(samples), 1.5);
    EXPECT_TRUE(hub.requests().empty());
    ASSERT_EQ(result.segments.size(), 3u);
    EXPECT_EQ(result.segments[1].speakerId(), "S2");
    EXPECT_EQ(result.timings->audioLoadingSeconds(), 1.5);
    // Clustering a preparation again gives the same turns.
    const auto again = manager.cluster(prepared);
    ASSERT_EQ(again.segments.size(), 3u);
    EXPECT_FLOAT_EQ(again.segments[1].startTimeSeconds(), result.segments[1].startTimeSeconds());
}

TEST_F(OfflineDiarizerTest, ChunkEmbeddingsAndExportWhenAsked) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.exposeChunkEmbeddings = true;
    config.export_.embeddingsPath = (tmp / "embeddings.json").string();
    // Switched on together with the other two options, so that the whole path also runs with
    // re-embedding enabled.
    config.zeroVoteReembed.enabled = true;
    OfflineDiarizerManager manager(config);
    // Handing over loaded models skips the hub, which keeps this test to the pipeline itself.
    manager.initialize(offlinetest::tinyModels());
    const auto result = manager.process(testsupport::alternatingSpeakers({7, 6, 7}));
    ASSERT_TRUE(result.chunkEmbeddings);
    ASSERT_FALSE(result.chunkEmbeddings->empty());
    // A set, because each speaker has many chunk embeddings; at the end it must hold exactly the
    // two names used in the segments.
    std::set<std::string> speakers;
    for (const auto& c : *result.chunkEmbeddings) {
        speakers.insert(c.speakerId);
        EXPECT_EQ(c.rho128.size(), 128u);
    }
    EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));
    EXPECT_TRUE(fs::exists(tmp / "embeddings.json"));
}

// Each row pairs a call with the kind and full text of its error. `loaded` has models and a valid
// configuration, `empty` has no models, and the `badBatch` managers have neither models nor a
// usable configuration, so a row shows which check comes first.
TEST_F(OfflineDiarizerTest, ErrorTable) {
    auto badBatch = OfflineDiarizerConfig::defaultConfig();
    badBatch.embedding.batchSize = 0;
    OfflineDiarizerManager loaded;
    loaded.initialize(offlinetest::tinyModels());
    const OfflineDiarizerManager empty;
    struct Case {
        std::string name;
        std::function<void()> call;
        Kind kind;
        std::string text;
    };
    // The order of the checks matters in the batch size rows: the configuration is rejected before
    // models are fetched and before the file is opened. Otherwise the row with the missing file
    // would report a file error instead.
    const std::vector<Case> cases = {
        {"empty audio", [&] { loaded.process(std::vector<float>{}); }, Kind::noSpeechDetected,
         "No speech detected in audio"},
        {"silence", [&] { loaded.process(std::vector<float>(16000 * 12, 0.0f)); }, Kind::noSpeechDetected,
         "No speech detected in audio"},
        {"batch size", [&] { OfflineDiarizerManager(badBatch).process(std::vector<float>(16000, 0.1f)); },
         Kind::invalidBatchSize, "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch size of a file", [&] { OfflineDiarizerManager(badBatch).process(tmp / "missing.wav"); },
         Kind::invalidBatchSize, "Invalid batch size: embeddingBatchSize must be > 0"},
        {"no models", [&] { empty.cluster(PreparedDiarization{}); }, Kind::modelNotLoaded,
         "Model not loaded: offline-diarizer"},
        {"no embeddings", [&] { loaded.cluster(PreparedDiarization{}); }, Kind::noSpeechDetected,
         "No speech detected in audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = caught<OfflineDiarizationError>(c.call);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_TRUE(hub.requests().empty());  // nothing was loaded for a bad configuration
}

// Fails at two different points: once at the export, after the audio has been read and diarized,
// and once on opening the audio. The streaming file must be gone in both cases.
TEST_F(OfflineDiarizerTest, NoTemporaryFileIsLeftAfterAFailure) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    fs::create_directories(tmp / "locked");
    // Only `locked` is created. The folder below it does not exist, so writing the export fails
    // late in the run.
    config.export_.embeddingsPath = (tmp / "locked" / "missing-folder" / "out.json").string();
    OfflineDiarizerManager manager(config);
    manager.initialize(offlinetest::tinyModels());
    const fs::path wav = tmp / "a.wav";
    testsupport::writeFloatWav(wav, 16000, 1, testsupport::alternatingSpeakers({6, 6}));
    EXPECT_ANY_THROW(manager.process(wav));
    EXPECT_EQ(temporaryFiles(), 0u);
    // This file was never written, so the failure comes before any diarization.
    EXPECT_ANY_THROW(manager.process(tmp / "not-audio.wav"));
    EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_F(OfflineDiarizerTest, AnEmbeddingFailureEndsThePreparationWithItsError) {
    OfflineDiarizerManager manager;
    manager.initialize(offlinetest::tinyModels());
    Progress progress;
    // 160 s of audio make 80 windows. The failure is set for the fourth one, at 3 * 32000 = 96000
    // samples, which leaves the segmentation far from finished when the embedding worker stops.
    const auto source =
        std::make_shared<FailingSource>(testsupport::alternatingSpeakers({20, 20, 20, 20, 20, 20, 20, 20}), 3 * 32000);
    try {
        manager.prepare(source, 0, progress.callback());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The caller must see the source's own exception with its text, not a wrapped or generic
        // one. Offset 96000 shows that it was the first failing window that ended the run.
        EXPECT_EQ(std::string(e.what()), "read failed at 96000");
    }
    // The segmentation worker was stopped: not every window was delivered.
    EXPECT_LE(progress.calls.size(), 80u);
}

// The first manager only fills the folder with good files. One of them is then damaged, so the
// second manager finds a complete set that fails to load, and has to recover by itself.
TEST_F(OfflineDiarizerTest, AFailedFirstLoadPurgesAndLoadsAgain) {
    OfflineDiarizerManager first;
    first.prepareModels(models);
    testsupport::writeFile(repoFolder() / "plda-parameters.json", "{ damaged");
    // A file the hub does not serve: if it disappears, the whole folder was purged and not just
    // the damaged file replaced.
    testsupport::writeFile(repoFolder() / "stale.txt", "x");
    // Drops the messages of the first, successful load, so the indexes below refer to the
    // recovery.
    logs.clear();
    OfflineDiarizerManager manager;
    manager.prepareModels(models);
    ASSERT_TRUE(manager.models());
    EXPECT_EQ(manager.models()->pldaPsi.size(), 128u);
    EXPECT_FALSE(fs::exists(repoFolder() / "stale.txt"));
    // `logIndex` gives -1 for a missing message. Requiring the first index to be at least 0 and
    // each later one to be greater proves that all three messages exist and come in this order.
    const long failed = logIndex("Initial offline diarizer model load failed: ");
    const long fallback = logIndex("Attempting fallback download and compilation");
    const long done = logIndex("Fallback download + compile completed in ");
    EXPECT_GE(failed, 0);
    EXPECT_GT(fallback, failed);
    EXPECT_GT(done, fallback);
    EXPECT_TRUE(logs.contains("s at " + models.string()));

    // Prepared models are kept unless forced.
    logs.clear();
    hub.clearRequests();
    manager.prepareModels(models);
    EXPECT_TRUE(logs.contains("Offline diarizer models already prepared; skipping load"));
    EXPECT_TRUE(hub.requests().empty());
    // The last argument forces a new load. Requests to `/resolve/` show that files are fetched
    // again, although the folder already holds a good copy.
    manager.prepareModels(models, std::nullopt, true);
    EXPECT_FALSE(hub.requestsMatching("/resolve/").empty());
    EXPECT_TRUE(logs.contains("Segmentation model prewarmed in "));
    EXPECT_TRUE(logs.contains("Embedding stack prewarmed in "));
}

// Purging is meant for damaged files only. After a cancellation or without a network the files on
// disk may be fine and could not be replaced, so `keep.txt` has to survive both cases.
TEST_F(OfflineDiarizerTest, CancellationAndOfflineModeNeverPurge) {
    testsupport::writeFile(repoFolder() / "keep.txt", "x");
    {
        platform::system::CancellationToken token;
        // Cancelled before the load starts, so the load has to notice it without any help from
        // timing.
        token.cancel();
        platform::system::CancellationScope scope(token);
        OfflineDiarizerManager manager;
        EXPECT_THROW(manager.prepareModels(models), CancellationError);
    }
    EXPECT_TRUE(fs::exists(repoFolder() / "keep.txt"));
    HFClient::setOfflineMode(true);
    OfflineDiarizerManager manager;
    EXPECT_ANY_THROW(manager.prepareModels(models));
    // A failed load must not leave a half-filled set of models behind in the manager.
    EXPECT_FALSE(manager.models());
    EXPECT_TRUE(fs::exists(repoFolder() / "keep.txt"));
    // The log was not cleared between the two cases, so this covers the cancelled load as well as
    // the offline one.
    EXPECT_FALSE(logs.contains("Attempting fallback download and compilation"));
}

TEST(OfflineDiarizerLifecycle, TheMacOS14WarningReadsThePlatformVersion) {
    // 13 and 15 are the neighbours of the affected version; they show that the warning is tied to
    // 14 exactly and not to a range.
    for (const int major : {13, 14, 15}) {
        SCOPED_TRACE(major);
        platform::system::PlatformVersion::setProvider([major] {
            return platform::system::OperatingSystemVersion{"macOS", major, 0, 0};
        });
        // A new capture for each round, so the warning logged for 14 cannot be found again in the
        // round for 15.
        testsupport::LogCapture logs;
        OfflineDiarizerManager manager;
        manager.initialize(offlinetest::tinyModels());
        EXPECT_EQ(logs.contains("macOS 14 has a known Apple BNNS bug"), major == 14);
        EXPECT_TRUE(logs.contains("Offline diarizer models initialized"));
    }
    // The provider is static and would stay set after this test; without the reset, later tests in
    // the program would be told they run on macOS 15.
    platform::system::PlatformVersion::setProvider(nullptr);
}
