// Paraformer: buckets, integrate-and-fire, text joining, the timestamp
// derivation, and the whole path (download, load, transcribe) on tiny models
// through the hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "tests/support/AsrFailure.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ParaformerTestModels.hpp"
#include "tests/support/SenseVoiceTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerCif.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerManager.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerTimestamps.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/Repo.hpp"

using namespace zuruduve;
using testsupport::ParaformerModelWriter;
namespace fs = std::filesystem;
namespace ts = ParaformerTimestamps;
using Frame = ParaformerModelWriter::Frame;

namespace {

const auto failure = testsupport::processingFailure;

// ASSERT_EQ leaves this helper when the sizes differ, which keeps the indexing below within both
// lists. Times are compared with a tolerance because they are computed in floating point.
void expectSegments(const std::vector<TimestampedSegment>& got, const std::vector<TimestampedSegment>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, expected[i].text) << i;
        EXPECT_NEAR(got[i].startTime, expected[i].startTime, 1e-6) << i;
        EXPECT_NEAR(got[i].endTime, expected[i].endTime, 1e-6) << i;
    }
}

// Alternating +-0.5 over [from, to) seconds (10 ms blocks), silence elsewhere.
void addLoud(std::vector<float>& audio, double from, double to) {
    // Adding 0.5 before the cast rounds to the nearest sample, so a product such as 0.55 * 16000
    // cannot lose a sample by landing just under 8800. A stretch past the end is cut at the
    // audio's size.
    for (auto n = static_cast<std::size_t>(from * 16000 + 0.5); n < static_cast<std::size_t>(to * 16000 + 0.5) && n < audio.size(); ++n)
        audio[n] = (n % 2) ? -0.5f : 0.5f;
}

// Weights 1/3 at frames 3, 8, 13 and 18 of 40: fine fires at 11, 26, 41, 56
// (0.22, 0.52, 0.82, 1.12 s).
std::vector<float> fourFires() {
    // A weight at frame t counts in the three fine steps 3t to 3t + 2 and reaches 1 on the last
    // one: frame 3 gives step 11, and at 20 ms a step that is 0.22 s. Four fires are what three
    // pieces need, one more than the pieces, so no rescaling takes place.
    std::vector<float> alphas(40, 0.0f);
    for (int t : {3, 8, 13, 18}) alphas[static_cast<std::size_t>(t)] = 1.0f / 3.0f;
    return alphas;
}

}  // namespace

TEST(ParaformerConfigTest, Buckets) {
    // The smallest bucket that holds the frames is chosen, so 128 stays at 128 and 129 moves up to
    // 256. Counts above the largest bucket get that bucket, and zero or negative counts the
    // smallest.
    const std::vector<std::pair<std::int64_t, int>> cases = {{0, 128},   {128, 128},   {129, 256}, {513, 1024},
                                                             {1800, 1800}, {5000, 1800}, {-1, 128}};
    for (const auto& [frames, bucket] : cases) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
    EXPECT_EQ(ParaformerPrecisions::fromRawValue("int8"), ParaformerPrecision::int8);
    EXPECT_EQ(ParaformerPrecisions::fromRawValue("q8"), std::nullopt);
    // The precision suffix belongs to the encoder and decoder alone; the preprocessor, the alphas
    // model and the vocabulary are shared between precisions.
    EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::int8),
              (std::set<std::string>{"ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc",
                                     "ParaformerEncoder_int8.mlmodelc", "ParaformerPreprocessor.mlmodelc", "vocab.json"}));
}

TEST(ParaformerCifTest, FiresAndEmbeddings) {
    struct Case {
        std::vector<float> alphas;
        std::vector<std::vector<float>> embeds;  // over rows r_i = (i + 1) in a width-1 row
        std::vector<int> fires;
    };
    // Four weights of 0.3 cross 1 at frame 3, which gives 0.1 to the closing embedding and carries
    // 0.2 on. A lone 0.6 needs the tail weight of 0.45 to reach 1.05, so it fires at frame 1, one
    // past the input. With 2.5 a frame fires just once: 1 is used at frame 0 and the remaining 1.5
    // goes whole into the fire on the tail.
    const std::vector<Case> cases = {
        {{0.3f, 0.3f, 0.3f, 0.3f}, {{0.3f * 1 + 0.3f * 2 + 0.3f * 3 + 0.1f * 4}}, {3}},
        {{0.6f, 0.6f}, {{0.6f * 1 + 0.4f * 2}}, {1}},
        {{0.6f}, {{0.6f}}, {1}},
        {{2.5f}, {{1.0f}, {1.5f}}, {0, 1}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<float>> rows;
        for (std::size_t i = 0; i < c.alphas.size(); ++i) rows.push_back({static_cast<float>(i + 1)});
        const auto r = ParaformerCif::integrateAndFireWithFireFrames(rows, c.alphas);
        EXPECT_EQ(r.fireFrames, c.fires);
        // The count must match before the loop, which indexes both lists.
        ASSERT_EQ(r.embeds.size(), c.embeds.size());
        for (std::size_t k = 0; k < r.embeds.size(); ++k) EXPECT_NEAR(r.embeds[k][0], c.embeds[k][0], 1e-5);
    }
    // No rows: one zero frame of 512 would only come from the tail, which stays below 1.
    EXPECT_TRUE(ParaformerCif::integrateAndFireWithFireFrames({}, {}).embeds.empty());
}

TEST(ParaformerTextTest, PiecesJoinedWithBoundariesAsSpaces) {
    const std::map<int, std::string> v = {{0, "<b>"}, {1, "<s>"}, {2, "</s>"}, {3, "\u4f60"}, {4, "\u2581ok"}, {5, "\u597d"},
                                          {6, "a@@"}};
    // The word mark becomes a space, and a piece without one is attached directly, so nothing
    // separates "ok" from the character after it.
    EXPECT_EQ(ParaformerManager::joinPieces({3, 4, 5}, v), "\u4f60 ok\u597d");
    // Sentence marks and the unknown id 99 vanish, and the leading space is trimmed. The "@@"
    // stays here, unlike in the timed segments, where it joins a piece to the next.
    EXPECT_EQ(ParaformerManager::joinPieces({0, 1, 4, 99, 2, 6}, v), "oka@@");
}

TEST(ParaformerTimestampsTest, Helpers) {
    EXPECT_EQ(ts::cifWoHiddenFireIndices({0.5f, 0.5f, 0.5f, 0.5f}, 1.0f), (std::vector<int>{1, 3}));
    // A frame yields one fire at most: 2.5 fires and leaves 1.5, which fires again on the next
    // frame although its weight is 0, and the last 0.5 is too little.
    EXPECT_EQ(ts::cifWoHiddenFireIndices({2.5f, 0.0f, 0.0f}, 1.0f), (std::vector<int>{0, 1}));
    EXPECT_EQ(ts::cifWoHiddenFireIndices({0.3f, 0.3f}, 0.9999f), (std::vector<int>{}));

    // At 16 kHz a 10 ms block has 160 samples. A single block gives an empty envelope, and of 330
    // samples the 10 that do not fill a block are dropped.
    EXPECT_TRUE(ts::energyEnvelope(std::vector<float>(160, 1.0f), 16000, 0.01).empty());
    EXPECT_EQ(ts::energyEnvelope(std::vector<float>(330, 0.5f), 16000, 0.01), (std::vector<float>{0.5f, 0.5f}));
    std::vector<float> ramp(320, 0.0f);
    std::fill(ramp.begin() + 160, ramp.end(), 2.0f);
    EXPECT_EQ(ts::energyEnvelope(ramp, 16000, 0.01), (std::vector<float>{0.0f, 2.0f}));

    // At the edges the mean covers just the neighbours that exist: (0 + 3) / 2 = 1.5 at the start
    // and (6 + 9) / 2 = 7.5 at the end.
    EXPECT_EQ(ts::smooth({0, 3, 6, 9}, 3), (std::vector<float>{1.5f, 3.0f, 6.0f, 7.5f}));
    EXPECT_EQ(ts::smooth({0, 3, 6}, 3), (std::vector<float>{0, 3, 6}));  // window not below the count
    EXPECT_EQ(ts::smooth({1, 2}, 3), (std::vector<float>{1, 2}));
    EXPECT_EQ(ts::smooth({1, 5, 2}, 1), (std::vector<float>{1, 5, 2}));

    EXPECT_EQ(ts::percentile({}, 0.5f), 0.0f);
    // The result is an element of the input, not an interpolation: half of {1, 2, 3, 4} is 2, not
    // 2.5. Fractions above 1, as in the last case, give the maximum.
    EXPECT_EQ(ts::percentile({3, 1, 2, 4}, 0.5f), 2.0f);
    EXPECT_EQ(ts::percentile({9, 1, 5}, 1.0f), 9.0f);
    EXPECT_EQ(ts::percentile({9, 1, 5}, 0.1f), 1.0f);
    EXPECT_EQ(ts::percentile({9, 1, 5}, 7.0f), 9.0f);
}

// Loud stretches 0.10-0.30, 0.40-0.55 and 0.70-0.90 s; each piece lands on
// the stretch nearest its fire time, "hel@@" takes "lo" with it.
TEST(ParaformerTimestampsTest, SegmentsSnapToLoudStretches) {
    // 38400 samples are 2.4 s, which fits the 40 alphas of fourFires() at 60 ms each.
    std::vector<float> audio(38400, 0.0f);
    addLoud(audio, 0.10, 0.30);
    addLoud(audio, 0.40, 0.55);
    addLoud(audio, 0.70, 0.90);
    // Smoothing over three blocks widens a stretch by one block on both sides, and times are block
    // indices times 10 ms. So 0.70 to 0.90 s, blocks 70 to 89, is loud in blocks 69 to 90 and
    // gives 0.69 and 0.90.
    expectSegments(ts::segments({"hel@@", "lo", "\u2581world"}, fourFires(), audio),
                   {{0.09, 0.55, "hello"}, {0.69, 0.90, "world"}});
    // A 10 ms burst near the first fire smears over three blocks and takes
    // the first piece; the rest fall back to their expected lengths.
    std::vector<float> burst(38400, 0.0f);
    addLoud(burst, 0.20, 0.21);
    // The burst in block 20 covers blocks 19 to 21, so "hel@@" runs from 0.19 to 0.21. "lo" adds
    // its expected 0.3 s and ends at 0.51, and "world" adds 0.6 s and ends at 1.11.
    expectSegments(ts::segments({"hel@@", "lo", "\u2581world"}, fourFires(), burst),
                   {{0.19, 0.51, "hello"}, {0.51, 1.11, "world"}});
}

// Silence: each piece starts where the last ended and lasts its expected length.
TEST(ParaformerTimestampsTest, SilenceFallsBackToExpectedLengths) {
    // The fires are 15 fine steps apart, which makes 0.3 s for the first two pieces; the last one
    // gets 0.6 s.
    expectSegments(ts::segments({"a", "b", "c"}, fourFires(), std::vector<float>(38400, 0.0f)),
                   {{0.0, 0.3, "a"}, {0.3, 0.6, "b"}, {0.6, 1.2, "c"}});
    EXPECT_TRUE(ts::segments({}, fourFires(), std::vector<float>(38400, 0.0f)).empty());
    EXPECT_TRUE(ts::segments({"a"}, {0.1f}, std::vector<float>(100, 0.0f)).empty());  // fewer than two fires
    // Only continuation marks: nothing left to show.
    EXPECT_TRUE(ts::segments({"@@", "\u2581"}, fourFires(), std::vector<float>(38400, 0.0f)).empty());
}

// Fires that do not match the pieces are rescaled to pieces + 1.
TEST(ParaformerTimestampsTest, MismatchedFiresAreRescaled) {
    // The ten weights count three times each, giving 3.0, and the tail adds 0.45.
    const std::vector<float> alphas(10, 0.1f);  // 3.45 in all: three fires, two pieces want three
    const auto s = ts::segments({"x", "y"}, alphas, std::vector<float>(9600, 0.0f));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].text, "x");
    // Rescaled times are not spelled out here; what must hold is that neighbouring segments do not
    // overlap.
    EXPECT_LE(s[0].endTime, s[1].startTime + 1e-12);
    const std::vector<float> six(10, 0.2f);  // 6.45: six fires, rescaled to three
    EXPECT_EQ(ts::segments({"x", "y"}, six, std::vector<float>(9600, 0.0f)).size(), 2u);
}

// ---- Tiny models ---------------------------------------------------------------------

struct ParaformerFolderTest : ::testing::Test {
    testsupport::TempDirectory dir{"paraformer-models"};
    // Captures messages for the length of a test, so the cases can check what was logged while
    // loading and transcribing.
    testsupport::LogCapture logs;
};

TEST_F(ParaformerFolderTest, TranscribesTextAndTimedSegments) {
    // An encoder with half-precision output must lead to the same text as one without it.
    for (bool fp16 : {false, true}) {
        testsupport::TempDirectory folder;
        ParaformerModelWriter writer;
        writer.encoderFp16 = fp16;
        writer.writeAll(folder.path());
        ParaformerManager manager(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
        // Two frames of weight 0.5 add up to one fire, so the pairs yield ids 3, 4 and 5. The
        // closing 0.2 with the tail of 0.45 makes 0.65 and fires nothing.
        const auto audio = ParaformerModelWriter::plantedAudio(
            {{0.5f, 3}, {0.5f, 3}, {0, 0}, {0.5f, 4}, {0.5f, 4}, {0.5f, 5}, {0.5f, 5}, {0.2f, 0}});
        EXPECT_EQ(manager.transcribe(audio), "\u4f60 ok\u597d") << fp16;
        const auto hello = ParaformerModelWriter::plantedAudio({{0.5f, 6}, {0.5f, 6}, {0.5f, 7}, {0.5f, 7}, {0.5f, 8}, {0.5f, 8}});
        const auto segments = manager.transcribeWithTimestamps(hello);
        // Three fires give two segments, because the first two pieces are joined into one word.
        ASSERT_EQ(segments.size(), 2u);
        EXPECT_EQ(segments[0].text, "hello");
        EXPECT_EQ(segments[1].text, "world");
        EXPECT_LE(segments[0].endTime, segments[1].startTime + 1e-12);
        // Nothing fires: no text, no segments.
        EXPECT_EQ(manager.transcribe(std::vector<float>(5600, 0.0f)), "");
        EXPECT_TRUE(manager.transcribeWithTimestamps(std::vector<float>(5600, 0.0f)).empty());
    }
}

TEST_F(ParaformerFolderTest, LongAudioIsCutAt512Frames) {
    ParaformerModelWriter().writeAll(dir.path());
    ParaformerManager manager(ParaformerModels::load(dir.path(), ParaformerPrecision::fp16));
    // Frames 510 and 511 are the last two that survive the cut at 512, and 520 and 521 lie behind
    // it. The one character in the result shows that the cut is neither early nor late.
    std::vector<Frame> frames(600);
    frames[510] = {0.5f, 3};
    frames[511] = {0.5f, 3};
    frames[520] = {0.5f, 5};
    frames[521] = {0.5f, 5};
    EXPECT_EQ(manager.transcribe(ParaformerModelWriter::plantedAudio(frames)), "\u4f60");
    EXPECT_TRUE(logs.contains("audio too long (600 frames); truncating to 512", "ParaformerManager"));
}

TEST_F(ParaformerFolderTest, MalformedOutputsCountAsMissing) {
    const auto audio = ParaformerModelWriter::plantedAudio({{0.5f, 3}, {0.5f, 3}});
    // Builds a complete model folder from the given writer, with at most one part spoiled, and
    // expects the load to succeed and transcribe() to fail. A narrowFeatures of 0 keeps the
    // regular preprocessor.
    const auto check = [&](ParaformerModelWriter writer, int narrowFeatures, const std::string& message) {
        testsupport::TempDirectory folder;
        writer.writeAll(folder.path());
        // This has to follow writeAll(), since it replaces the preprocessor written there.
        if (narrowFeatures) {
            testsupport::SenseVoiceModelWriter pre;
            pre.featureWidth = narrowFeatures;
            pre.writePreprocessor(folder.path(), "ParaformerPreprocessor.mlmodelc");
        }
        ParaformerManager manager(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
        EXPECT_EQ(failure([&] { manager.transcribe(audio); }), message);
    };
    // The output has the right name but the wrong width, and is reported just like an absent one.
    check({}, 512, "Paraformer preprocessor produced no `features`");
    ParaformerModelWriter w;
    w.encoderOutputName = "hidden";
    check(w, 0, "Paraformer encoder produced no `enc_out`");
    // Resetting the writer leaves one wrong name per check, so the message can be traced to a
    // single model.
    w = {};
    w.alphasName = "weights";
    check(w, 0, "Paraformer CifAlphas produced no `alphas`");
    w = {};
    w.logitsName = "scores";
    check(w, 0, "Paraformer decoder produced no `logits`");
}

TEST_F(ParaformerFolderTest, ModelsAreLookedForInOrder) {
    EXPECT_EQ(failure([&] { ParaformerModels::load(dir.path(), ParaformerPrecision::fp16); }),
              "Paraformer model not found: ParaformerPreprocessor");
    ParaformerModelWriter().writeAll(dir.path());
    EXPECT_TRUE(ParaformerModels::modelsExist(dir.path(), ParaformerPrecision::fp16));
    EXPECT_FALSE(ParaformerModels::modelsExist(dir.path(), ParaformerPrecision::int8));
    // The shared preprocessor is now in place, so the search gets past it and stops at the first
    // file that depends on the precision.
    EXPECT_EQ(failure([&] { ParaformerModels::load(dir.path(), ParaformerPrecision::int8); }),
              "Paraformer model not found: ParaformerEncoder_int8");
    EXPECT_EQ(ParaformerModels::load(dir.path(), ParaformerPrecision::fp16).vocabulary.size(), 10u);
    EXPECT_TRUE(logs.contains("Loaded Paraformer (encoder/decoder: fp16, vocab: 10)", "ParaformerModels"));
}

TEST_F(ParaformerFolderTest, PackagedDecoderIsCompiledAtEveryLoadWithoutACopy) {
    ParaformerModelWriter writer;
    writer.writeAll(dir.path());
    // With the compiled folder gone, the package written next is the one form of the decoder that
    // can be loaded.
    fs::remove_all(dir / "ParaformerDecoder.mlmodelc");
    writer.writeDecoderPackage(dir.path());
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(dir.path())) before.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so both listings are sorted before they are
    // compared.
    std::sort(before.begin(), before.end());
    // The second round shows that loading works again from the package; a compiled copy left
    // behind by the first would change the listing.
    for (int k = 0; k < 2; ++k) {
        ParaformerManager manager(ParaformerModels::load(dir.path(), ParaformerPrecision::fp16));
        EXPECT_EQ(manager.transcribe(ParaformerModelWriter::plantedAudio({{0.5f, 5}, {0.5f, 5}})), "\u597d");
        std::vector<std::string> after;
        for (const auto& e : fs::directory_iterator(dir.path())) after.push_back(e.path().filename().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
    }
}

// ---- Through the hub -----------------------------------------------------------------

struct ParaformerHubTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        // Puts the model cache inside the test's temporary directory, so downloads do not touch
        // the user's data.
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        const fs::path staged = tmp / "staged";
        // The repository holds both precisions.
        ParaformerModelWriter writer;
        writer.writeAll(staged);
        // Publishing int8 files next to the others means that a download has to pick the ones for
        // its precision.
        writer.writeEncoder(staged, "ParaformerEncoder_int8.mlmodelc");
        writer.writeDecoder(staged, "ParaformerDecoder_int8.mlmodelc");
        publishFolder(Repo(Repo::paraformerLargeZh).remotePath(), staged);
        folder = tmp / "data" / "Zuruduve" / "Models" / "paraformer-large-zh";
    }
    // The place where downloads must land; it does not exist on disk until the first download.
    fs::path folder;
};

TEST_F(ParaformerHubTest, DownloadsLoadsAndTranscribes) {
    EXPECT_EQ(ParaformerModels::repositoryDirectory(), folder);
    auto manager = ParaformerManager::load(ParaformerPrecision::fp16);
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_EQ(manager.transcribe(ParaformerModelWriter::plantedAudio({{0.5f, 5}, {0.5f, 5}})), "\u597d");

    // Forgets the requests of the first download, so an empty list below proves that files already
    // present cause no traffic.
    hub.clearRequests();
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Paraformer models already present at: " + folder.string(), "ParaformerModels"));
    // The second argument forces a new download even though the files are there.
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, true), folder);
    EXPECT_FALSE(resolvedPaths().empty());
    EXPECT_TRUE(logs.contains("Successfully downloaded Paraformer models", "ParaformerModels"));
}

TEST_F(ParaformerHubTest, ADamagedModelIsPurgedAndFetchedOnce) {
    ParaformerModels::download(ParaformerPrecision::fp16);
    // The file is still present but its program text breaks off, so the damage shows up when the
    // model is loaded.
    testsupport::writeFile(folder / "ParaformerDecoder.mlmodelc" / "model.mil", "program(");
    hub.clearRequests();
    ParaformerManager manager(ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16));
    EXPECT_EQ(manager.transcribe(ParaformerModelWriter::plantedAudio({{0.5f, 3}, {0.5f, 3}})), "\u4f60");
    // Requests after the clear show that files were fetched again; the right text alone could also
    // come from an undamaged copy.
    EXPECT_FALSE(resolvedPaths().empty());
    EXPECT_TRUE(logs.contains("First load failed: "));
}
