/*
 * Runs the CTC model loader, its downloader and the vocabulary context against tiny generated
 * models. The plain tests write a model set into a temporary folder and load it directly, then
 * damage or remove one file at a time to see which check answers. The hub tests publish the same
 * set on a test hub, let the downloader fill a folder, and judge the result by the files present,
 * the requests recorded and the log lines. The last two go on from a download to spotting a
 * planted word and to tokenizing a term list.
 */
#include <gtest/gtest.h>

#include "tests/support/CtcTestModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"

using namespace zuruduve;
using testsupport::CtcTestModels;
namespace fs = std::filesystem;

namespace {

const std::string kRepo = "Vuzudarad/parakeet-ctc-110m-coreml";

// Makes the parent folders first, so a test can name a file in a folder that is not there yet,
// such as model.mil under an AudioEncoder.mlmodelc it has just removed.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    testsupport::writeFile(file, text);
}

}  // namespace

TEST(CtcModelVariant, CasesAndRawValues) {
    // ASSERT stops the test here on a wrong count, because the next two lines index the list.
    ASSERT_EQ(CtcModelVariant::allCases().size(), 2u);
    EXPECT_EQ(CtcModelVariant::allCases()[0], CtcModelVariant::ctc110m);
    EXPECT_EQ(CtcModelVariant::allCases()[1], CtcModelVariant::ctc06b);
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc110m).rawValue(), "ctc110m");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc110m).displayName(), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).displayName(), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc110m).repo().rawValue(), kRepo);
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).repo().rawValue(), "Vuzudarad/parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant(CtcModelVariant::ctc06b));
    // Raw values match exactly: a change of case, an added hyphen or an empty string gives an
    // empty optional, not a default variant.
    EXPECT_FALSE(CtcModelVariant::fromRawValue("CTC06B"));
    EXPECT_FALSE(CtcModelVariant::fromRawValue("ctc-06b"));
    EXPECT_FALSE(CtcModelVariant::fromRawValue(""));
}

TEST(CtcModels, DefaultFolderAndConfiguration) {
    testsupport::TempDirectory tmp;
    // The default folder is derived from XDG_DATA_HOME, so the expected paths below can be spelled
    // out from tmp.
    testsupport::ScopedEnvironment env("XDG_DATA_HOME", tmp.path().string());
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
              tmp.path() / "Zuruduve" / "Models" / "parakeet-ctc-110m-coreml");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              tmp.path() / "Zuruduve" / "Models" / "parakeet-ctc-0.6b-coreml");
    const auto c = CtcModels::defaultConfiguration();
    EXPECT_EQ(c.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
}

TEST(CtcModels, ModelsExistNeedsBothModelsAndTheVocabulary) {
    testsupport::TempDirectory tmp;
    const fs::path f = tmp.path() / "m";
    EXPECT_FALSE(CtcModels::modelsExist(f));
    // Empty folders are enough here, since the check looks at whether the paths exist and not at
    // what they hold.
    fs::create_directories(f / "MelSpectrogram.mlmodelc");
    fs::create_directories(f / "AudioEncoder.mlmodelc");
    // Both models are present and the answer is still false, which pins the vocabulary as the
    // third requirement.
    EXPECT_FALSE(CtcModels::modelsExist(f));
    writeText(f / "vocab.json", "{}");
    EXPECT_TRUE(CtcModels::modelsExist(f));  // tokenizer.json is not looked at
    fs::remove_all(f / "AudioEncoder.mlmodelc");
    writeText(f / "AudioEncoder.mlmodelc", "a file counts too");
    EXPECT_TRUE(CtcModels::modelsExist(f));
}

TEST(CtcModels, VocabularyFileForms) {
    testsupport::TempDirectory tmp;
    CtcTestModels writer;
    // The models stay complete through the whole test, so each result below depends on vocab.json
    // alone.
    const fs::path f = writer.write(tmp.path() / "m");
    struct Case {
        std::string json;
        std::map<int, std::string> expected;
    };
    // Keys are read as whole integers: "+3" gives 3 and "007" gives 7, while "x", "", "1.5" and a
    // number too large for an int are skipped and their neighbours kept. A value that is not a
    // string is treated differently: {"0":"a","1":5} loses the good entry 0 as well and gives an
    // empty map, as do an array, a bare string and an empty object.
    const std::vector<Case> cases{
        {R"({"0":"a","1":"b","x":"c","":"d"})", {{0, "a"}, {1, "b"}}},
        {R"({"+3":"p","-2":"m","007":"z","1.5":"no","9999999999999999999999":"big"})", {{3, "p"}, {-2, "m"}, {7, "z"}}},
        {R"({"0":"a","1":5})", {}},
        {R"(["a","b"])", {}},
        {R"("text")", {}},
        {R"({})", {}},
    };
    for (const auto& c : cases) {
        writeText(f / "vocab.json", c.json);
        EXPECT_EQ(CtcModels::loadDirect(f, CtcModelVariant::ctc110m).vocabulary, c.expected) << c.json;
    }
    // Text that does not parse as JSON throws, unlike the valid JSON of the wrong shape above,
    // which loads with an empty vocabulary.
    writeText(f / "vocab.json", "{not json");
    EXPECT_THROW(CtcModels::loadDirect(f, CtcModelVariant::ctc110m), Error);
    fs::remove(f / "vocab.json");
    try {
        CtcModels::loadDirect(f, CtcModelVariant::ctc110m);
        // Reached when nothing was thrown; without it a load that wrongly succeeds would pass the
        // test unnoticed.
        FAIL() << "no error";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(std::string(e.what()), "ASR model 'vocab.json' not found at: " + (f / "vocab.json").string());
    }
}

TEST(CtcModels, LoadDirect) {
    testsupport::TempDirectory tmp;
    testsupport::LogCapture logs;
    CtcTestModels writer;
    const fs::path f = writer.write(tmp.path() / "m");
    // The writer is not told a variant, so the ctc06b in the result can come from nothing but this
    // argument.
    const auto set = CtcModels::loadDirect(f, CtcModelVariant::ctc06b);
    EXPECT_EQ(set.variant, CtcModelVariant::ctc06b);
    EXPECT_EQ(set.vocabulary.size(), writer.pieces().size());
    EXPECT_EQ(set.configuration.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_NE(set.melSpectrogram.modelDescription().input("audio"), nullptr);
    EXPECT_NE(set.encoder.modelDescription().input("input_1"), nullptr);
    EXPECT_TRUE(logs.contains("CTC models loaded with computeUnits: cpuAndNeuralEngine", "CtcModels"));
    EXPECT_TRUE(logs.contains("Loaded MelSpectrogram directly from: " + (f / "MelSpectrogram.mlmodelc").string()));
    EXPECT_TRUE(logs.contains("Successfully loaded CTC models directly (" + std::to_string(writer.pieces().size()) +
                              " vocab tokens)"));

    // The whole model folder goes, so the error has to name the model without its extension and
    // give the full path it looked at.
    fs::remove_all(f / "AudioEncoder.mlmodelc");
    try {
        CtcModels::loadDirect(f, CtcModelVariant::ctc110m);
        FAIL() << "no error";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.detail(), "AudioEncoder");
        EXPECT_EQ(e.location(), f / "AudioEncoder.mlmodelc");
    }
    // A damaged model that is not a package cannot be compiled either.
    writeText(f / "AudioEncoder.mlmodelc" / "model.mil", "garbage");
    EXPECT_ANY_THROW(CtcModels::loadDirect(f, CtcModelVariant::ctc110m));
    // The throw alone could come from the first load; the log line proves that compilation was
    // tried after it.
    EXPECT_TRUE(logs.contains("Direct load failed, attempting compilation..."));
}

namespace {

struct CtcHubTest : hubtest::HubTest {
    CtcTestModels writer;

    void SetUp() override {
        HubTest::SetUp();
        // Tests that name no folder use the default cache, which this moves under tmp and away
        // from the user's own data.
        env.set("XDG_DATA_HOME", (tmp / "data").string());
    }

    // Every file of the tiny set on the hub.
    void publish() {
        const fs::path staged = writer.write(tmp / "staged");
        for (const auto& entry : fs::recursive_directory_iterator(staged)) {
            if (!entry.is_regular_file()) continue;
            // The path relative to the staging root, with forward slashes, becomes the name on the
            // hub, so files inside the .mlmodelc folders keep their place when downloaded.
            hub.addFile(kRepo, fs::relative(entry.path(), staged).generic_string(), testsupport::readFile(entry.path()));
        }
    }
};

}  // namespace

TEST_F(CtcHubTest, DownloadOfACompleteFolderDoesNotContactTheHub) {
    const fs::path f = tmp / "models" / "parakeet-ctc-110m-coreml";
    // Writes the three items that modelsExist asks for and leaves out tokenizer.json. Nothing is
    // published either, so a download attempt could not fill the gap.
    writer.writeMelSpectrogram(f / "MelSpectrogram.mlmodelc");
    writer.writeAudioEncoder(f / "AudioEncoder.mlmodelc");
    writer.writeVocabulary(f);
    EXPECT_EQ(CtcModels::download(f, CtcModelVariant::ctc110m), f);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("CTC models already present at: " + f.string()));
    // Without tokenizer.json the tokenizer then fails.
    EXPECT_THROW(CtcTokenizer::load(f), CtcTokenizer::Error);
}

TEST_F(CtcHubTest, DownloadFetchesWhatIsMissing) {
    publish();
    const fs::path f = tmp / "models" / "parakeet-ctc-110m-coreml";
    writer.writeMelSpectrogram(f / "MelSpectrogram.mlmodelc");
    writer.writeAudioEncoder(f / "AudioEncoder.mlmodelc");
    // vocab.json missing: the hub is asked for both models.
    EXPECT_EQ(CtcModels::download(f, CtcModelVariant::ctc110m), f);
    // One missing file is enough to start a download, even with both models already in place.
    EXPECT_FALSE(hub.requests().empty());
    EXPECT_TRUE(CtcModels::modelsExist(f));
    EXPECT_TRUE(logs.contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));

    const auto set = CtcModels::load(f, CtcModelVariant::ctc110m);
    EXPECT_EQ(set.vocabulary.size(), writer.pieces().size());
    EXPECT_TRUE(logs.contains("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));
}

TEST_F(CtcHubTest, ForcedDownloadRemovesTheFolderFirst) {
    publish();
    const fs::path f = tmp / "models" / "parakeet-ctc-110m-coreml";
    // A file the hub does not have: overwriting the folder's contents would leave it behind, so
    // its absence shows that the folder itself was removed.
    writeText(f / "stale.txt", "old");
    CtcModels::download(f, CtcModelVariant::ctc110m, true);
    EXPECT_FALSE(fs::exists(f / "stale.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(f));
    // Forced on a folder that does not exist goes straight to the hub.
    const fs::path g = tmp / "other" / "parakeet-ctc-110m-coreml";
    CtcModels::download(g, CtcModelVariant::ctc110m, true);
    EXPECT_TRUE(CtcModels::modelsExist(g));
}

TEST_F(CtcHubTest, DownloadAndLoadIntoTheDefaultFolderThenSpot) {
    publish();
    // With no folder given the set goes to the variant's default cache, which the next line looks
    // up separately.
    const auto set = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
    EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)));
    CtcKeywordSpotter spotter(set, static_cast<int>(set.vocabulary.size()));
    // Three seconds of silence at 16000 samples per second, long enough to hold the term planted
    // from frame 5.
    std::vector<float> audio(48000, 0.0f);
    writer.plant(audio, writer.spell("kubernetes"), 5);
    // The term brings its own token ids, so the spotter needs no tokenizer, and the detection has
    // to start at the frame where the word was planted.
    const auto r = spotter.spotKeywordsWithLogProbs(
        audio, CustomVocabularyContext({CustomVocabularyTerm("kubernetes", std::nullopt, std::nullopt, std::nullopt,
                                                             writer.spell("kubernetes"))},
                                       0.5f, -12, 0.52f, 0.54f, 3));
    ASSERT_EQ(r.detections.size(), 1u);
    EXPECT_EQ(r.detections[0].startFrame, 5);
}

TEST_F(CtcHubTest, LoadWithCtcTokens) {
    publish();
    const fs::path list = tmp / "terms.json";
    // The first term stores ids of both kinds, and neither may survive: tokenIds comes back empty,
    // and the stored 9 gives way to ids made from the text. Those equal the lower-case spelling
    // although the text keeps its capital K. The second term has nothing but a text and must get
    // its ids the same way.
    writeText(list, R"({"terms":[{"text":"Kubernetes","tokenIds":[1,2],"ctcTokenIds":[9],"aliases":["kube"],)"
                    R"("weight":2.5,"minSimilarity":0.7},{"text":"new york"}],"minTermLength":4})");
    const auto [vocab, set] = CustomVocabularyContext::loadWithCtcTokens(list.string(), CtcModelVariant::ctc110m);
    EXPECT_EQ(set.variant, CtcModelVariant::ctc110m);
    EXPECT_EQ(vocab.minTermLength, 4);
    ASSERT_EQ(vocab.terms.size(), 2u);
    const auto& kube = vocab.terms[0];
    EXPECT_EQ(kube.text(), "Kubernetes");
    EXPECT_FALSE(kube.tokenIds());
    EXPECT_EQ(kube.ctcTokenIds(), writer.spell("kubernetes"));
    EXPECT_EQ(kube.aliases(), std::vector<std::string>{"kube"});
    EXPECT_EQ(kube.weight(), 2.5f);
    EXPECT_EQ(kube.minSimilarity(), 0.7f);
    EXPECT_EQ(vocab.terms[1].ctcTokenIds(), writer.spell("new york"));
    for (const auto& t : vocab.terms) {
        // Checked with ASSERT because the next line dereferences the optional.
        ASSERT_TRUE(t.ctcTokenIds());
        EXPECT_FALSE(t.ctcTokenIds()->empty());
    }
    // A missing list fails after the models are in the cache.
    EXPECT_ANY_THROW(CustomVocabularyContext::loadWithCtcTokens((tmp / "none.txt").string(), CtcModelVariant::ctc110m));
    EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)));
}
