// SenseVoice: buckets, CTC collapse, tags, the vocabulary forms, and the
// whole path (download, load, transcribe) on tiny models through the hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "tests/support/AsrFailure.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/SenseVoiceTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/Repo.hpp"

using namespace zuruduve;
using testsupport::SenseVoiceModelWriter;
namespace fs = std::filesystem;

namespace {

// Takes a callable and yields the failure's message, which the tests compare as bare text without
// the error's general prefix.
const auto failure = testsupport::processingFailure;

// Directory iteration has no guaranteed order, so the names are sorted to make two listings
// comparable.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(SenseVoiceConfigTest, BucketIsTheSmallestThatHoldsTheFrames) {
    // The values sit on both sides of the bucket edges: 128 still fits, 129 moves up to 256. Zero
    // and negative counts take the smallest bucket. Beyond 1800 the largest is returned although
    // the frames do not fit, so the caller has to cut them.
    const std::vector<std::pair<std::int64_t, int>> cases = {{-3, 128},  {0, 128},     {1, 128},     {128, 128},
                                                             {129, 256}, {1024, 1024}, {1025, 1800}, {1800, 1800},
                                                             {5000, 1800}};
    for (const auto& [frames, bucket] : cases) EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
}

TEST(SenseVoiceDecodingTest, RepeatsCollapseUnlessABlankSeparatesThem) {
    // Class 0 is the blank. The pair 7, 7 becomes one 7, the blank ends that run, and the next 7
    // counts as new. Blanks must therefore be removed after repeats are merged; taking them out
    // first would join the two runs.
    EXPECT_EQ(SenseVoiceManager::collapse({0, 7, 7, 0, 7, 9, 9}), (std::vector<int>{7, 7, 9}));
    EXPECT_TRUE(SenseVoiceManager::collapse({}).empty());
    EXPECT_TRUE(SenseVoiceManager::collapse({0, 0}).empty());
}

TEST(SenseVoiceDecodingTest, TagsTextAndLanguage) {
    struct Case {
        std::string raw;
        SenseVoiceTranscription expected;
    };
    // The language is the first tag that is a language code, so `yue` wins over `HAPPY` before it.
    // A lone empty tag yields an empty language, whereas text without tags yields none. Blanks and
    // tabs are trimmed at the ends but a newline stays, and a bar inside the brackets keeps the
    // text from counting as a tag.
    const std::vector<Case> cases = {
        {"<|en|><|zh|> hello world", {"hello world", "en", {"en", "zh"}}},
        {"<||><|ko|>abc", {"abc", "ko", {"", "ko"}}},
        {"<||>abc", {"abc", "", {""}}},
        {"<|HAPPY|><|yue|>x", {"x", "yue", {"HAPPY", "yue"}}},
        {" \tplain text\t ", {"plain text", std::nullopt, {}}},
        {"line\n", {"line\n", std::nullopt, {}}},
        {"a<|b|c|>d", {"a<|b|c|>d", std::nullopt, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(SenseVoiceManager::parseTags(c.raw), c.expected) << c.raw;
}

TEST(SenseVoiceVocabularyTest, ArrayOrObjectOfPieces) {
    // Object keys that are not integers, such as `x`, are skipped without an error, and negative
    // ones are kept. Ids may have gaps, hence the map. For an array, the position is the id.
    EXPECT_EQ(WholeClipModelFiles::parseVocabulary(R"({"0": "a", "x": "b", "2": "c", "-1": "d"})"),
              (std::map<int, std::string>{{-1, "d"}, {0, "a"}, {2, "c"}}));
    EXPECT_EQ(WholeClipModelFiles::parseVocabulary(R"(["p", "q"])"), (std::map<int, std::string>{{0, "p"}, {1, "q"}}));
    // Covers JSON of the wrong kind, pieces that are not strings, cut-off JSON and empty input.
    // The same message is expected for the five of them.
    for (const char* bad : {"7", "[1, 2]", R"({"0": 1})", "{", ""})
        EXPECT_EQ(failure([&] { WholeClipModelFiles::parseVocabulary(bad); }),
                  "Failed to parse vocab.json (expected array or dict)")
            << bad;
}

// ---- Tiny models in a folder ---------------------------------------------------------

struct SenseVoiceFolderTest : ::testing::Test {
    testsupport::TempDirectory dir{"sensevoice-models"};
    testsupport::LogCapture logs;
};

TEST_F(SenseVoiceFolderTest, TranscribesWithTagsForEveryOutputType) {
    // Runs the four pairings of half and full precision for features and logits. The decoded
    // result must not depend on the element type of either model's output.
    for (const auto& [featuresFp16, logitsFp16] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        // A new folder for each round keeps the model files of one pairing from mixing with those
        // of the next.
        testsupport::TempDirectory folder;
        SenseVoiceModelWriter writer;
        writer.featuresFp16 = featuresFp16;
        writer.logitsFp16 = logitsFp16;
        writer.writeAll(folder.path());
        SenseVoiceManager manager(SenseVoiceModels::load(folder.path()), 3, 14);
        // Collapses to 5, 6, 7, 7, 9, which the tiny vocabulary spells as "hello", " world", "a",
        // "a", "b". The blank between the 7s is what keeps the second "a".
        const auto audio = SenseVoiceModelWriter::plantedAudio({0, 5, 5, 0, 6, 7, 0, 7, 9, 9});
        const auto result = manager.transcribeDetailed(audio);
        EXPECT_EQ(result.text, "hello worldaab") << featuresFp16 << logitsFp16;
        EXPECT_EQ(result.tags, (std::vector<std::string>{"ko", "withitn"}));
        EXPECT_EQ(result.language, "ko");
        // The second run on the same manager must give the same text, so nothing may carry over
        // from the first.
        EXPECT_EQ(manager.transcribe(audio), "hello worldaab");
    }
}

TEST_F(SenseVoiceFolderTest, DefaultIdsAndFiles) {
    SenseVoiceModelWriter().writeAll(dir.path());
    SenseVoiceManager manager(SenseVoiceModels::load(dir.path()), SenseVoiceConfig::defaultLanguage,
                              SenseVoiceConfig::defaultTextNorm);
    // Class 1 decodes to the tag `en`, which follows the `woitn` tag from the prompt. The language
    // is `en`, although it is the second tag.
    const auto audio = SenseVoiceModelWriter::plantedAudio({1, 0, 5});
    EXPECT_EQ(manager.transcribeDetailed(audio), (SenseVoiceTranscription{"hello", "en", {"woitn", "en"}}));
    const auto file = dir / "clip.wav";
    // Float samples at 16000 Hz in one channel keep the planted values unchanged on their way
    // through the file, so the text must match the one from memory.
    testsupport::writeAudioFile(
        file, 16000, 1, static_cast<std::int64_t>(audio.size()),
        [&](std::int64_t i, int) { return audio[static_cast<std::size_t>(i)]; }, testsupport::AudioFileType::wavFloat());
    EXPECT_EQ(manager.transcribe(file), "hello");
    EXPECT_ANY_THROW(manager.transcribe(dir / "missing.wav"));
    // Less than a frame of audio: the prompt only.
    EXPECT_EQ(manager.transcribeDetailed(std::vector<float>(100, 0.0f)).tags, (std::vector<std::string>{"woitn"}));
}

// 300 frames fill the 512 bucket; the last frame is decoded.
TEST_F(SenseVoiceFolderTest, FramesFillTheirBucket) {
    SenseVoiceModelWriter().writeAll(dir.path());
    SenseVoiceManager manager(SenseVoiceModels::load(dir.path()), 0, 0);
    std::vector<int> classes(300, 0);
    classes[0] = 7;
    // Index 299 is the last real frame. If the frame count were taken too short, the "b" would be
    // lost, and output from the padding behind it would add text.
    classes[299] = 9;
    EXPECT_EQ(manager.transcribe(SenseVoiceModelWriter::plantedAudio(classes)), "ab");
    EXPECT_FALSE(logs.contains("exceeds", "SenseVoiceManager"));
}

// 2000 frames: one warning; frame 1799 is heard, the frames after it are not.
TEST_F(SenseVoiceFolderTest, LongAudioIsCutAt1800Frames) {
    SenseVoiceModelWriter().writeAll(dir.path());
    SenseVoiceManager manager(SenseVoiceModels::load(dir.path()), 0, 0);
    std::vector<int> classes(2000, 0);
    // Index 1799 is the last one kept. From 1800 on, every second frame is a 9 with blanks
    // between, so each would add its own "b" if it were heard.
    classes[1799] = 7;
    for (std::size_t t = 1800; t < 2000; t += 2) classes[t] = 9;
    EXPECT_EQ(manager.transcribe(SenseVoiceModelWriter::plantedAudio(classes)), "a");
    // The entries are counted because a search for the message would pass just as well if the
    // warning came twice.
    std::size_t warnings = 0;
    for (const auto& e : logs.entries())
        if (e.message == "Audio exceeds max length; truncating 2000 \u2192 1800 frames") ++warnings;
    EXPECT_EQ(warnings, 1u);
}

TEST_F(SenseVoiceFolderTest, MalformedOutputsCountAsMissing) {
    const auto audio = SenseVoiceModelWriter::plantedAudio({5});
    // Loading succeeds for each of these models, since names and shapes of the outputs are looked
    // at only when audio is run. The failure is thus expected from `transcribe`, not from `load`.
    const auto check = [&](SenseVoiceModelWriter writer, const std::string& message) {
        testsupport::TempDirectory folder;
        writer.writeAll(folder.path());
        SenseVoiceManager manager(SenseVoiceModels::load(folder.path()), 0, 0);
        EXPECT_EQ(failure([&] { manager.transcribe(audio); }), message);
    };
    SenseVoiceModelWriter renamed;
    renamed.featuresName = "feats";
    check(renamed, "SenseVoice preprocessor produced no `features`");
    SenseVoiceModelWriter narrow;
    // The output has the right name but the wrong width. It is reported like an absent one, rather
    // than being passed on to the encoder.
    narrow.featureWidth = 512;
    check(narrow, "SenseVoice preprocessor produced no `features`");
    SenseVoiceModelWriter noLogits;
    noLogits.logitsName = "logits";
    check(noLogits, "SenseVoice encoder produced no `ctc_logits`");
}

TEST_F(SenseVoiceFolderTest, ModelsAreLookedForInOrder) {
    EXPECT_FALSE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::fp16));
    // In an empty folder the preprocessor is the first file named. Once it is there, the encoder
    // of the requested precision is reported, even if one of another precision is present.
    EXPECT_EQ(failure([&] { SenseVoiceModels::load(dir.path()); }), "SenseVoice model not found: SenseVoicePreprocessor");
    SenseVoiceModelWriter writer;
    writer.writeAll(dir.path());
    EXPECT_TRUE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::fp16));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::int8));
    EXPECT_EQ(failure([&] { SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::int8); }),
              "SenseVoice model not found: SenseVoiceSmall_int8");
    writer.writeEncoder(dir.path(), "SenseVoiceSmall_fp32.mlmodelc");
    EXPECT_EQ(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp32).vocabulary.size(), 11u);
    EXPECT_TRUE(logs.contains("Loaded SenseVoice (encoder: fp32, vocab: 11)", "SenseVoiceModels"));
    // Both models are still in place, so the failure can come from the vocabulary step alone. The
    // text is valid JSON but neither an array nor an object.
    testsupport::writeFile(dir / "vocab.json", "12");
    EXPECT_EQ(failure([&] { SenseVoiceModels::load(dir.path()); }), "Failed to parse vocab.json (expected array or dict)");
}

TEST_F(SenseVoiceFolderTest, PackagedPreprocessorIsCompiledWithoutKeepingACopy) {
    SenseVoiceModelWriter writer;
    writer.writePreprocessorPackage(dir.path());
    writer.writeEncoder(dir.path());
    testsupport::writeFile(dir / "vocab.json", SenseVoiceModelWriter::vocabularyJson());
    // Taken before the first load, so a compiled model left beside the package would show up as an
    // extra name.
    const auto before = entries(dir.path());
    // The second round shows that the package can be loaded again after the first compilation,
    // with the folder still unchanged.
    for (int k = 0; k < 2; ++k) {
        SenseVoiceManager manager(SenseVoiceModels::load(dir.path()), 0, 0);
        EXPECT_EQ(manager.transcribe(SenseVoiceModelWriter::plantedAudio({5, 6})), "hello world");
        EXPECT_EQ(entries(dir.path()), before);
    }
}

TEST(SenseVoicePrecisionTest, RawValuesNamesAndUnits) {
    using P = SenseVoiceEncoderPrecision;
    namespace S = SenseVoiceEncoderPrecisions;
    EXPECT_EQ(S::fromRawValue("int8"), P::int8);
    EXPECT_EQ(S::fromRawValue("fp16"), P::fp16);
    EXPECT_EQ(S::fromRawValue("fp32"), P::fp32);
    // Raw values are matched with their case, so an upper-case spelling gives no precision instead
    // of a near match.
    EXPECT_EQ(S::fromRawValue("FP16"), std::nullopt);
    EXPECT_EQ(S::encoderModelName(P::int8), "SenseVoiceSmall_int8");
    EXPECT_EQ(S::encoderComputeUnits(P::fp32), ml::MLComputeUnits::all);
    EXPECT_EQ(S::encoderComputeUnits(P::fp16), ml::MLComputeUnits::cpuAndNeuralEngine);
    // Lists the encoder of the requested precision only, so a download does not have to fetch the
    // other two.
    EXPECT_EQ(SenseVoiceModels::requiredFiles(P::int8),
              (std::set<std::string>{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc", "vocab.json"}));
}

// ---- Through the hub -----------------------------------------------------------------

struct SenseVoiceHubTest : hubtest::HubTest {
    // The base setup must run first, because the lines after it use the temporary folder,
    // environment and hub of the base fixture. The data directory is redirected before a path is
    // asked for, so downloads land under the temporary folder. The expected folder is spelled out
    // by hand, which lets the first test check the path the library derives.
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        const fs::path staged = tmp / "staged";
        SenseVoiceModelWriter().writeAll(staged);
        publishFolder(Repo(Repo::senseVoiceSmall).remotePath(), staged);
        folder = tmp / "data" / "Zuruduve" / "Models" / "sensevoice-small";
    }
    fs::path folder;
};

TEST_F(SenseVoiceHubTest, DownloadsLoadsAndTranscribes) {
    EXPECT_EQ(SenseVoiceModels::repositoryDirectory(), folder);
    hubtest::ProgressLog progress;
    auto manager = SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp16, progress.handler());
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp16));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_TRUE(progress.monotone());
    EXPECT_EQ(manager.transcribeDetailed(SenseVoiceModelWriter::plantedAudio({2, 5})),
              (SenseVoiceTranscription{"hello", "zh", {"woitn", "zh"}}));

    // Complete: no network.
    hub.clearRequests();
    EXPECT_EQ(SenseVoiceModels::download(), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("SenseVoice models already present at: " + folder.string(), "SenseVoiceModels"));
    // Forced: fetched again.
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, true), folder);
    EXPECT_FALSE(resolvedPaths().empty());
    EXPECT_TRUE(logs.contains("Successfully downloaded SenseVoice models", "SenseVoiceModels"));
}

TEST_F(SenseVoiceHubTest, ADamagedVocabularyIsFetchedOnceMore) {
    SenseVoiceModels::download();
    // The file still exists, so a check for presence finds nothing to fetch. Only the failed parse
    // during loading sets off the second download, which brings back the vocabulary of 11 entries.
    testsupport::writeFile(folder / "vocab.json", "12");
    hub.clearRequests();
    const auto models = SenseVoiceModels::downloadAndLoad();
    EXPECT_EQ(models.vocabulary.size(), 11u);
    EXPECT_FALSE(resolvedPaths().empty());
    EXPECT_TRUE(logs.contains("First load failed: "));
}
