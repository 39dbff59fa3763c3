// Whole-signal enhancement: the three ways to get a model, length fitting,
// files, and the errors that reach callers.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ml/MLModel.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LocalVqeModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeError.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeManager.hpp"
#include "zuruduve/Repo.hpp"

using namespace zuruduve;
using testsupport::LocalVqeModelWriter;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

// Builds a repeatable test signal in [-0.5, 0.5) times `scale`. Because 7919 shares no factor with
// 1000, a value comes back only after 1000 samples, so output shifted by a few samples can't pass
// a comparison. With the defaults, sample 0 is -0.5 and sample 1 is 0.419. `seed` starts the same
// sequence further along, which keeps a reference different from its microphone signal.
std::vector<float> ramp(std::size_t n, float scale = 1.0f, std::size_t seed = 0) {
    std::vector<float> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(scale * (static_cast<float>(((i + seed) * 7919) % 1000) / 1000.0f - 0.5f));
    return v;
}

LocalVqeConfig configFor(LocalVqeChunk chunk) { return LocalVqeConfig{LocalVqeVariant::v13, chunk, ml::MLComputeUnits::cpuOnly}; }

struct LocalVqeManagerTest : ::testing::Test {
    void SetUp() override {
        // Both bundles go into one folder under different names, so a test picks its model through
        // the configured chunk alone: 256 samples are 16 ms and 4096 samples are 256 ms at 16 kHz.
        for (int n : {256, 4096}) {
            LocalVqeModelWriter w;
            w.samplesPerCall = n;
            w.write(dir.path(), w.bundleName());
        }
    }
    testsupport::TempDirectory dir{"localvqe-manager"};
};

}  // namespace

TEST_F(LocalVqeManagerTest, WholeSignalKeepsLengthAndAlignment) {
    for (auto chunk : LocalVqeChunk::allCases()) {
        const LocalVqeManager manager(configFor(chunk), dir.path());
        EXPECT_TRUE(manager.isAvailable());
        EXPECT_EQ(manager.config().chunk, chunk);
        // The lengths cover a clip far shorter than a call, one that ends inside a call, one that
        // fills the large call exactly, and 16000, which is 62.5 calls of 256. Input padding and
        // model delay must both be gone from the result.
        for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{4096}, std::size_t{16000}}) {
            const auto mic = ramp(n), ref = ramp(n, 0.5f, 17);
            const auto out = manager.process(mic, ref);
            ASSERT_EQ(out.size(), n);
            // This model computes mic minus half the reference at the same position, so the check
            // by index proves alignment as well as length.
            for (std::size_t j = 0; j < n; ++j) ASSERT_FLOAT_EQ(out[j], mic[j] - 0.5f * ref[j]) << chunk.rawValue() << " " << j;
        }
        EXPECT_TRUE(manager.process(std::vector<float>{}, std::vector<float>{}).empty());
        // A silent reference leaves the microphone as it is with this model.
        const auto mic = ramp(777);
        // Exact equality is possible here because subtracting half of zero changes no bits of the
        // microphone sample.
        EXPECT_EQ(manager.process(mic), mic);
    }
}

TEST_F(LocalVqeManagerTest, UnequalLengthsFailWithBothCounts) {
    const LocalVqeManager manager(LocalVqeConfig::defaultConfig(), dir.path());
    // The counts differ by only one sample, so this also shows that arrays are never quietly
    // padded. The two numbers must arrive in the order microphone, reference.
    const auto e = caught<LocalVqeError>([&] { manager.process(ramp(1000), ramp(999)); });
    EXPECT_EQ(e.kind(), LocalVqeError::Kind::lengthMismatch);
    EXPECT_EQ(e.mic(), 1000);
    EXPECT_EQ(e.reference(), 999);
}

TEST_F(LocalVqeManagerTest, FilesAreDecodedAndTheReferenceFitted) {
    const LocalVqeManager manager(LocalVqeConfig::defaultConfig(), dir.path());
    const auto mic = ramp(16000), ref = ramp(15999, 0.5f, 5);
    // Adapts a vector to the writer's callback, which asks for one frame at a time. The inner
    // lambda holds a reference, so the vector must stay alive until the file is written; the named
    // locals below do.
    auto signal = [](const std::vector<float>& v) {
        return [&v](std::int64_t frame, int) { return v[static_cast<std::size_t>(frame)]; };
    };
    const auto micFile = dir / "mic.wav", refFile = dir / "ref.wav", longRefFile = dir / "long.wav";
    testsupport::writeAudioFile(micFile, 16000, 1, 16000, signal(mic), testsupport::AudioFileType::wavFloat());
    testsupport::writeAudioFile(refFile, 16000, 1, 15999, signal(ref), testsupport::AudioFileType::wavFloat());
    const auto longRef = ramp(20000, 0.5f, 9);
    testsupport::writeAudioFile(longRefFile, 16000, 1, 20000, signal(longRef), testsupport::AudioFileType::wavFloat());

    // As arrays the two lengths differ; as files the reference gets one zero.
    EXPECT_THROW(manager.process(mic, ref), LocalVqeError);
    // Rebuilds by hand what the file path should do: 15999 reference samples plus one zero make
    // 16000. The array overload then serves as the yardstick for the file overload.
    auto padded = ref;
    padded.push_back(0.0f);
    const auto fromFiles = manager.process(micFile, refFile);
    const auto expected = manager.process(mic, padded);
    ASSERT_EQ(fromFiles.size(), 16000u);
    for (std::size_t j = 0; j < expected.size(); ++j) ASSERT_NEAR(fromFiles[j], expected[j], 1e-6) << j;

    // A longer reference is cut; no reference is silence.
    const auto cut = manager.process(micFile, longRefFile);
    // Only the first 16000 of the 20000 reference samples may count, so the expected signal is
    // made from that leading part and the last 4000 are left out.
    const auto cutExpected = manager.process(mic, std::vector<float>(longRef.begin(), longRef.begin() + 16000));
    for (std::size_t j = 0; j < cut.size(); ++j) ASSERT_NEAR(cut[j], cutExpected[j], 1e-6) << j;
    // The overload without a reference must agree for files and arrays, both standing for a silent
    // reference of the microphone's length.
    const auto alone = manager.process(micFile);
    const auto aloneExpected = manager.process(mic);
    ASSERT_EQ(alone.size(), aloneExpected.size());
    for (std::size_t j = 0; j < alone.size(); ++j) ASSERT_NEAR(alone[j], aloneExpected[j], 1e-6) << j;

    EXPECT_ANY_THROW(manager.process(dir / "missing.wav"));
}

TEST_F(LocalVqeManagerTest, FolderWithoutTheBundleFailsNamingThePath) {
    testsupport::TempDirectory empty;
    // The constructor itself must throw, so a caller learns of a missing bundle before processing
    // any audio.
    const auto e = caught<LocalVqeError>([&] { LocalVqeManager m(LocalVqeConfig::defaultConfig(), empty.path()); });
    EXPECT_EQ(e.kind(), LocalVqeError::Kind::modelLoadingFailed);
    const std::string prefix = (empty.path() / "localvqe-v1.3-4.8M-256ms.mlmodelc").string() + ": ";
    // `rfind` with position 0 can match only at the start, which makes this a starts-with test.
    // The size check after it requires some reason to follow the path and colon.
    EXPECT_EQ(e.detail().rfind(prefix, 0), 0u) << e.detail();
    EXPECT_GT(e.detail().size(), prefix.size());
}

TEST_F(LocalVqeManagerTest, WrappedModelIsCheckedAtEveryUse) {
    // A model with a state pair but no `ref` input. It loads as a model, yet it can't serve as an
    // enhancer.
    testsupport::LocalVqeContractModel noRef{{{"mic", {1, 4096}}, {"in_h", {1, 4}}}, {{"enhanced", "mic"}, {"out_h", "in_h"}}};
    const auto model = ml::MLModel::load(noRef.write(dir.path(), "NoRef.mlmodelc"));
    const LocalVqeManager manager(LocalVqeConfig::defaultConfig(), model);
    // Wrapping a ready model does not check it: the manager reports itself available, and the
    // contract error appears only when a stream is needed.
    EXPECT_TRUE(manager.isAvailable());
    // The second pass shows that a failure changes nothing in the manager: the same call gives the
    // same error again.
    for (int k = 0; k < 2; ++k) {
        const auto e = caught<LocalVqeError>([&] { manager.process(ramp(10)); });
        EXPECT_EQ(e.detail(), "model lacks 'mic'/'ref' inputs");
    }
    EXPECT_EQ(caught<LocalVqeError>([&] { manager.makeStream(); }).detail(), "model lacks 'mic'/'ref' inputs");
    // The configuration's chunk must match the model's.
    const LocalVqeManager mismatched(configFor(LocalVqeChunk::realtime16ms),
                                     ml::MLModel::load(dir / "localvqe-v1.3-4.8M-256ms.mlmodelc"));
    EXPECT_EQ(caught<LocalVqeError>([&] { mismatched.process(ramp(10)); }).detail(),
              "model consumes 4096 samples per call, expected 256");
}

TEST_F(LocalVqeManagerTest, StreamsAreIndependentOfTheManager) {
    // Declared outside the block so that the stream outlives the manager that made it. The manager
    // is destroyed at the closing brace, before the stream sees any audio.
    std::unique_ptr<LocalVqeStream> stream;
    const auto mic = ramp(5000), ref = ramp(5000, 0.25f, 3);
    {
        const LocalVqeManager manager(configFor(LocalVqeChunk::realtime16ms), dir.path());
        stream = manager.makeStream();
        EXPECT_EQ(stream->samplesPerCall(), 256);
    }
    // 5000 samples fill 19 calls of 256, which yield 4864 - 256 = 4608 samples here; the flush
    // supplies the other 392.
    auto out = stream->enhance(mic, ref);
    const auto tail = stream->flush();
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), mic.size());
    for (std::size_t j = 0; j < out.size(); ++j) ASSERT_FLOAT_EQ(out[j], mic[j] - 0.5f * ref[j]);
}

// ---- Through the model hub -------------------------------------------------------

struct LocalVqeHubTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        // Sends the model folder into the test's temporary directory. It must be set before a
        // manager is built, since the tests look for the downloaded bundle there.
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        for (auto chunk : LocalVqeChunk::allCases()) {
            LocalVqeModelWriter w;
            w.samplesPerCall = chunk.samplesPerCall();
            const auto staged = w.write(tmp / "staged", w.bundleName());
            // Publishes each staged file under its bundle's name, with forward slashes as
            // repository paths need. Both chunks are published, so a test can tell whether a
            // manager fetched more than it was configured for.
            for (const auto& entry : fs::recursive_directory_iterator(staged)) {
                if (!entry.is_regular_file()) continue;
                hub.addFile(repo, w.bundleName() + "/" + fs::relative(entry.path(), staged).generic_string(),
                            testsupport::readFile(entry.path()));
            }
        }
    }
    // Set by its initializer when the fixture is constructed, so it is ready by the time `SetUp`
    // registers files under it.
    const std::string repo = Repo(Repo::localVqe).remotePath();
};

TEST_F(LocalVqeHubTest, DownloadsOnlyTheConfiguredBundleAndLoadsIt) {
    hubtest::ProgressLog progress;
    const LocalVqeManager manager(configFor(LocalVqeChunk::realtime16ms), progress.handler());
    EXPECT_TRUE(manager.isAvailable());
    const fs::path folder = tmp / "data" / "Zuruduve" / "Models" / "localvqe";
    EXPECT_TRUE(fs::exists(folder / "localvqe-v1.3-4.8M-16ms.mlmodelc" / "model.mil"));
    EXPECT_FALSE(fs::exists(folder / "localvqe-v1.3-4.8M-256ms.mlmodelc"));
    // Looks at the requests as well as the disk: a file of the other bundle that was asked for but
    // not kept would still fail here.
    for (const auto& path : resolvedPaths()) EXPECT_NE(path.find("-16ms.mlmodelc/"), std::string::npos) << path;
    EXPECT_TRUE(logs.contains("LocalVQE v1.3/16ms loaded in ", "LocalVqeManager"));
    EXPECT_FALSE(progress.all().empty());
    EXPECT_TRUE(progress.monotone());
    const auto mic = ramp(1000);
    EXPECT_EQ(manager.process(mic), mic);

    // Once present, a second manager loads without downloading.
    hub.clearRequests();
    // The request log was emptied just before, so anything it holds afterwards would come from
    // this second construction.
    const LocalVqeManager again(configFor(LocalVqeChunk::realtime16ms));
    EXPECT_TRUE(resolvedPaths().empty());
}

TEST_F(LocalVqeHubTest, OfflineWithoutTheModelFailsWithTheHubsError) {
    HFClient::setOfflineMode(true);
    EXPECT_ANY_THROW(LocalVqeManager m(LocalVqeConfig::defaultConfig()));
    // The failure must come before any file is asked for, so the hub may not have seen a single
    // request.
    EXPECT_TRUE(resolvedPaths().empty());
}
