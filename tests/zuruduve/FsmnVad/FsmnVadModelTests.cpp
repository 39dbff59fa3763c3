// The FSMN models on disk and through the hub, and detection over the tiny
// models: overlapping windows equal to a single pass, files, bad outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FsmnModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/VAD/FsmnVadManager.hpp"
#include "zuruduve/VAD/FsmnVadModels.hpp"

using namespace zuruduve;
using testsupport::FsmnModelWriter;
namespace fs = std::filesystem;

namespace {

// Frame f holds +-amplitude(f), so its energy is amplitude(f)^2.
struct FrameSignal {
    // Called with the frame index, not the sample index; a frame is 160 samples, 10 ms at 16 kHz.
    std::function<float(std::int64_t frame)> amplitude;
    // The sign alternates from sample to sample while the square stays the same, so a whole frame
    // has exactly the energy of its amplitude. A length that is no multiple of 160 ends in a
    // partial frame.
    std::vector<float> samples(std::size_t n) const {
        std::vector<float> s(n);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = ((i % 2) ? -1.0f : 1.0f) * amplitude(static_cast<std::int64_t>(i / 160));
        return s;
    }
};

// 1 s silence, 2 s at amplitude 0.5, 1 s silence.
std::vector<float> utterance() {
    // 64000 samples make 400 frames, and frames 100 to 299 are the loud ones.
    FrameSignal s{[](std::int64_t f) { return f >= 100 && f < 300 ? 0.5f : 0.0f; }};
    return s.samples(64000);
}

// Sorted because directory iteration has no fixed order, and the lists are compared as a whole.
// Subfolders such as a model bundle count as one entry.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Hands the error back so that a test can look at its kind and detail. An exception of another
// type passes through, and a call that does not throw ends in the runtime_error, so both fail the
// test.
ASRError processingError(const std::function<void()>& f) {
    try {
        f();
    } catch (const ASRError& e) {
        return e;
    }
    throw std::runtime_error("no ASRError");
}

struct FsmnFolderTest : ::testing::Test {
    testsupport::TempDirectory dir{"fsmn-models"};
};

}  // namespace

TEST_F(FsmnFolderTest, DetectsSpeechInMilliseconds) {
    FsmnModelWriter().writeAll(dir.path());
    EXPECT_TRUE(FsmnVadModels::modelsExist(dir.path()));
    const FsmnVadManager manager(FsmnVadModels::load(dir.path()));
    // Speech frames 100..299: speech at 114 (look-back to 79), silent at 304, closed at 383 - 70.
    EXPECT_EQ(manager.detect(utterance()), (std::vector<FsmnVadSegment>{{790, 3130}}));
    // The vector type is spelled out because detect also takes a file path.
    EXPECT_TRUE(manager.detect(std::vector<float>{}).empty());
    EXPECT_TRUE(manager.silenceProbabilities(std::vector<float>(100, 0.5f)).empty());  // less than a frame

    const auto file = dir / "utterance.wav";
    const auto samples = utterance();
    // Mono float samples at 16000 Hz carry the signal into the file unchanged, so the file must
    // give the same segment as the vector did.
    testsupport::writeAudioFile(
        file, 16000, 1, static_cast<std::int64_t>(samples.size()),
        [&](std::int64_t i, int) { return samples[static_cast<std::size_t>(i)]; }, testsupport::AudioFileType::wavFloat());
    EXPECT_EQ(manager.detect(file), (std::vector<FsmnVadSegment>{{790, 3130}}));
    EXPECT_ANY_THROW(manager.detect(dir / "missing.wav"));
}

// Three windows (488320, 488320 and a short last one, each later one
// starting two frames early): one probability per frame, each the frame's own.
TEST_F(FsmnFolderTest, OverlappingWindowsEqualASinglePass) {
    FsmnModelWriter writer;
    writer.gain = 20.0f;
    writer.level = 0.05f;
    writer.writeAll(dir.path());
    const FsmnVadManager manager(FsmnVadModels::load(dir.path()));
    // 37 and 101 share no factor, so the amplitude takes 101 different values before it repeats,
    // and neighbouring frames are far apart. A window joined one frame off would show at once.
    const FrameSignal signal{[](std::int64_t f) { return 0.4f * static_cast<float>((f * 37) % 101) / 101.0f; }};
    // 988985 samples hold 6181 whole frames, and the last 25 samples are dropped. The windows
    // cover frames 0 to 3051, 3050 to 6101 and 6100 to 6180.
    const std::size_t length = 2 * 488320 + 12345;
    const auto q = manager.silenceProbabilities(signal.samples(length));
    ASSERT_EQ(q.size(), length / 160);
    for (std::size_t f = 0; f < q.size(); ++f) {
        const double a = signal.amplitude(static_cast<std::int64_t>(f));
        ASSERT_NEAR(q[f], writer.silenceProbability(a * a), 1e-5) << "frame " << f;
    }
    // A signal of exactly one window is one pass.
    EXPECT_EQ(manager.silenceProbabilities(signal.samples(488320)).size(), 3052u);
    // One sample more opens a second window at frame 3050, but its 321 samples hold only the two
    // frames already covered: 3050 + 2 = 3052. With 480 more it holds 800 samples, five frames, so
    // 3055.
    EXPECT_EQ(manager.silenceProbabilities(signal.samples(488321)).size(), 3052u);
    EXPECT_EQ(manager.silenceProbabilities(signal.samples(488320 + 480)).size(), 3055u);
}

// A front end that gives a full window a single frame: the next window would
// start before the signal; it starts at 0 at the earliest and the scoring ends.
TEST_F(FsmnFolderTest, WindowOfOneFrameNeverStartsBeforeTheSignal) {
    // These sizes give a full window one frame or two. Stepping two frames back then lands at -1
    // or at 0, so a second window would make no headway, although 600000 samples reach beyond the
    // first. The result is the first window's frames alone.
    for (int frameSamples : {488320, 244160}) {
        testsupport::TempDirectory folder;
        FsmnModelWriter writer;
        writer.frameSamples = frameSamples;
        writer.writeAll(folder.path());
        const FsmnVadManager manager(FsmnVadModels::load(folder.path()));
        const auto q = manager.silenceProbabilities(std::vector<float>(600000, 0.0f));
        EXPECT_EQ(q.size(), static_cast<std::size_t>(488320 / frameSamples)) << frameSamples;
    }
}

// More frames than the largest bucket: the scorer sees 3072, the rest of the
// signal is left to the next window.
TEST_F(FsmnFolderTest, FramesBeyondTheLargestBucketAreTruncated) {
    // At 100 samples a frame, the single window of 488320 samples yields 4883 frames, well over
    // 3072. As the signal ends with this window, no later one picks up the other 1811.
    FsmnModelWriter writer;
    writer.frameSamples = 100;
    writer.writeAll(dir.path());
    const FsmnVadManager manager(FsmnVadModels::load(dir.path()));
    EXPECT_EQ(manager.silenceProbabilities(std::vector<float>(488320, 0.0f)).size(), 3072u);
}

// Loading stands outside the checked call: a wrongly named output passes the load and is reported
// only once detection runs the model.
TEST_F(FsmnFolderTest, MissingOutputsAreReported) {
    {
        FsmnModelWriter w;
        w.featuresName = "feats_out";
        w.writeAll(dir.path());
        const FsmnVadManager m(FsmnVadModels::load(dir.path()));
        EXPECT_EQ(processingError([&] { m.detect(utterance()); }).detail(), "FSMN-VAD preprocessor produced no `features`");
    }
    {
        // Writing everything again also puts back a preprocessor with its usual output name, so
        // detection gets as far as the scorer.
        FsmnModelWriter w;
        w.scoresName = "logits";
        w.writeAll(dir.path());
        const FsmnVadManager m(FsmnVadModels::load(dir.path()));
        EXPECT_EQ(processingError([&] { m.detect(utterance()); }).detail(), "FSMN-VAD scorer produced no `scores`");
    }
}

TEST_F(FsmnFolderTest, ScoresOfAnEmptyBatchAreReported) {
    // Frames and classes enough, but no batch (or an empty trailing dim): no
    // score behind them.
    FsmnModelWriter().writePreprocessor(dir.path());
    // In a slice size, -1 means up to the end of the axis, and 0 leaves the axis empty. Both
    // shapes therefore keep the frames and two classes, yet hold no element at all.
    for (const std::vector<std::int32_t>& size : {std::vector<std::int32_t>{0, -1, 2}, std::vector<std::int32_t>{1, -1, 2, 0}}) {
        testsupport::ModelWriter w;
        auto feats = w.input("feats", "fp32", {1, -1, 400});
        w.enumeratedShapes("feats", {{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}});
        const bool rank4 = size.size() == 4;
        // The features have three axes, so the second shape needs a fourth one of length 1 that
        // the slice can then cut to 0.
        auto x = rank4 ? w.op("expand_dims", {{"x", feats}, {"axes", w.ints({3})}}, "fp32", {1, -1, 400, 1}) : feats;
        w.output(w.op("slice_by_size", {{"x", x}, {"begin", w.ints(std::vector<std::int32_t>(size.size(), 0))}, {"size", w.ints(size)}},
                      "fp32", std::vector<std::int64_t>(size.begin(), size.end()), "scores"));
        // Clears the scorer of the round before, so that the new one is written to an empty place.
        // In the first round there is nothing to remove, which remove_all does not treat as an
        // error.
        fs::remove_all(dir.path() / "FsmnVad.mlmodelc");
        w.write(dir.path() / "FsmnVad.mlmodelc");
        const FsmnVadManager m(FsmnVadModels::load(dir.path()));
        EXPECT_EQ(processingError([&] { m.detect(utterance()); }).detail(),
                  "FSMN-VAD scorer `scores` do not hold a class score per frame")
            << size.size();
    }
}

// The preprocessor is reported first when both models are absent. Once it is written, the error
// moves on to the scorer, and modelsExist stays false until both are there.
TEST_F(FsmnFolderTest, EmptyFolderNamesThePreprocessor) {
    EXPECT_FALSE(FsmnVadModels::modelsExist(dir.path()));
    const auto e = processingError([&] { FsmnVadModels::load(dir.path()); });
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_EQ(e.detail(), "FSMN-VAD model not found: FsmnVadPreprocessor");
    EXPECT_STREQ(e.what(), "ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor");
    FsmnModelWriter().writePreprocessor(dir.path());
    EXPECT_FALSE(FsmnVadModels::modelsExist(dir.path()));
    EXPECT_EQ(processingError([&] { FsmnVadModels::load(dir.path()); }).detail(), "FSMN-VAD model not found: FsmnVad");
}

TEST_F(FsmnFolderTest, PackagedScorerIsCompiledWithoutKeepingACopy) {
    FsmnModelWriter writer;
    writer.writePreprocessor(dir.path());
    writer.writeScorerPackage(dir.path());
    const auto before = entries(dir.path());
    EXPECT_EQ(before, (std::vector<std::string>{"FsmnVad.mlpackage", "FsmnVadPreprocessor.mlmodelc"}));
    // The second round shows that the package can still be loaded after the first. The folder is
    // compared while the manager is alive, so a compiled copy may not sit there even during use.
    for (int k = 0; k < 2; ++k) {
        const FsmnVadManager manager(FsmnVadModels::load(dir.path()));
        EXPECT_EQ(manager.detect(utterance()), (std::vector<FsmnVadSegment>{{790, 3130}}));
        EXPECT_EQ(entries(dir.path()), before);
    }
    // A damaged package fails with the runtime's error.
    testsupport::writeFile(dir / "FsmnVad.mlpackage" / "Manifest.json", "{");
    // Unlike an absent model, which gives an ASRError, a package that is there but unreadable lets
    // the MLModelError through. The folder must be unchanged after this failure as well.
    EXPECT_THROW(FsmnVadModels::load(dir.path()), ml::MLModelError);
    EXPECT_EQ(entries(dir.path()), before);
}

// ---- Download ------------------------------------------------------------------------

struct FsmnHubTest : hubtest::HubTest {
    // The base set-up has to run first, as the lines after it use its environment and temporary
    // folder. The models are written to a staging folder and published from there, so the local
    // model folder starts without them.
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        const fs::path staged = tmp / "staged";
        FsmnModelWriter().writeAll(staged);
        publishFolder(Repo(Repo::fsmnVad).remotePath(), staged);
        // Only the path is set here; tests that want models present write them there themselves.
        folder = tmp / "data" / "Zuruduve" / "Models" / "fsmn-vad";
    }
    fs::path folder;
};

TEST_F(FsmnHubTest, FoldersFollowTheModelsRoot) {
    EXPECT_EQ(FsmnVadModels::modelsRoot(), tmp / "data" / "Zuruduve" / "Models");
    EXPECT_EQ(FsmnVadModels::modelDirectory(), folder);
}

TEST_F(FsmnHubTest, DownloadsWhenAModelIsMissingAndLoads) {
    hubtest::ProgressLog progress;
    EXPECT_EQ(FsmnVadModels::download(false, progress.handler()), folder);
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    EXPECT_FALSE(resolvedPaths().empty());
    EXPECT_TRUE(logs.contains("Downloading FSMN-VAD models from HuggingFace...", "FsmnVadModels"));
    EXPECT_TRUE(progress.monotone());

    // With only the preprocessor left the repository is fetched again.
    fs::remove_all(folder / "FsmnVad.mlmodelc");
    // Forgets the requests of the first download, so that the check below can only be met by the
    // second one.
    hub.clearRequests();
    FsmnVadModels::download();
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    EXPECT_FALSE(hub.requests().empty());

    // Takes no folder: it finds the models in the default directory, which the set-up has moved
    // under the temporary one.
    const auto manager = FsmnVadManager::load();
    EXPECT_EQ(manager.detect(utterance()), (std::vector<FsmnVadSegment>{{790, 3130}}));
    EXPECT_TRUE(logs.contains("Loaded FSMN-VAD models", "FsmnVadModels"));
}

TEST_F(FsmnHubTest, PresentModelsNeedNoNetwork) {
    // Written straight into the model folder, so an empty request list proves that the files on
    // disk were enough.
    FsmnModelWriter().writeAll(folder);
    logs.clear();
    EXPECT_EQ(FsmnVadModels::download(), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("FSMN-VAD models already present at: " + folder.string(), "FsmnVadModels"));
    // Even offline.
    HFClient::setOfflineMode(true);
    EXPECT_NO_THROW(FsmnVadModels::downloadAndLoad());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FsmnHubTest, ForcedDownloadStartsFromAnEmptyFolder) {
    FsmnModelWriter().writeAll(folder);
    // The published repository has no such file, so it can only vanish if the folder is emptied
    // before the download. The models beside it are complete, and a plain download would have left
    // everything as it was.
    testsupport::writeFile(folder / "stale.bin", "old");
    FsmnVadModels::download(true);
    EXPECT_FALSE(fs::exists(folder / "stale.bin"));
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    EXPECT_FALSE(resolvedPaths().empty());
    // Offline, a forced download fails with the hub's error.
    HFClient::setOfflineMode(true);
    // It throws although the previous download left a full set of models: forcing does not fall
    // back on what is on disk.
    EXPECT_ANY_THROW(FsmnVadModels::download(true));
}
