// The model store without the network: the local loader, presence checks,
// the validity check of the default folder and the presets.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/system/PlatformVersion.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/ASR/AsrModels/AsrModelsFixture.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/ModelNames.hpp"

using namespace zuruduve;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// The generation the loader tests use where the fused layout is not needed. Its set has a separate
// encoder model, and unlike redux it still loads when the platform reports macOS 14.
constexpr AsrModelVersion kUltra = AsrModelVersion::ultra;

// Empty model folders and a vocabulary: all that presence checks look at.
void lay(const fs::path& folder, AsrModelVersion version,
         ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8, bool vocabulary = true) {
    // Directories that already exist are left alone, so calling this again on the same folder only
    // adds what is missing.
    for (const auto& name : AsrModels::getRequiredModels(version, precision)) fs::create_directories(folder / name);
    // The empty list holds no tokens, so a folder laid this way passes modelsExist but is no input
    // for loadLocal, which demands every token below the blank id.
    if (vocabulary) writeFile(folder / AsrModels::getModelFileNames(version, precision).vocabulary, "[]");
}

// A copy of the staged synthetic set of a generation in `folder`.
fs::path copySet(AsrModelVersion version, const fs::path& folder) {
    // fs::copy creates the target folder itself but not its missing parents. It also fails on
    // files that already exist, so each target may be filled only once.
    fs::create_directories(folder.parent_path());
    fs::copy(asrmodelstest::stagedSet(version), folder, fs::copy_options::recursive);
    return folder;
}

// Gives each test its own data directory, so default model folders land in a temporary place. The
// order of the members matters: env reads tmp while it is built, and since destruction runs
// backwards the variable is restored before the directory goes away.
struct Local : ::testing::Test {
    // The provider is set through a static call and would outlive the test that set it, so every
    // test hands back an empty one.
    void TearDown() override { platform::system::PlatformVersion::setProvider({}); }
    testsupport::TempDirectory tmp;
    testsupport::LogCapture logs;
    testsupport::ScopedEnvironment env{"XDG_DATA_HOME", tmp.path().string() + "/data"};
};

// ---- presets ---------------------------------------------------------------------

TEST_F(Local, Presets) {
    const auto d = AsrModels::defaultConfiguration();
    EXPECT_EQ(d.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(d.allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());

    // One run of optimizedConfiguration: ci is the value of the CI variable, with nullopt for
    // unset. In these rows CI alone decides the units, and the fp16 argument comes back unchanged
    // as the low precision flag.
    struct Row {
        std::optional<std::string> ci;
        bool fp16;
        ml::MLComputeUnits units;
    };
    for (const Row& r : {Row{"", false, ml::MLComputeUnits::cpuOnly}, Row{"true", true, ml::MLComputeUnits::cpuOnly},
                         Row{std::nullopt, true, ml::MLComputeUnits::cpuAndNeuralEngine},
                         Row{std::nullopt, false, ml::MLComputeUnits::cpuAndNeuralEngine}}) {
        SCOPED_TRACE(r.ci.value_or("(unset)"));
        // Must stay alive until the configuration has been made. It ends with the loop pass, so no
        // row sees the CI value of the one before.
        testsupport::ScopedEnvironment ci("CI", r.ci);
        const auto c = AsrModels::optimizedConfiguration(r.fp16);
        EXPECT_EQ(c.computeUnits, r.units);
        EXPECT_EQ(c.allowLowPrecisionAccumulationOnGPU, r.fp16);
    }
}

// ---- modelsExist -----------------------------------------------------------------

TEST_F(Local, ModelsExistNeedsEveryRequiredFileAndTheVocabulary) {
    for (AsrModelVersion version : AsrModelVersion::allCases()) {
        SCOPED_TRACE(version.caseName());
        // Each version gets a parent of its own, because the check looks at siblings of the given
        // folder and could otherwise find the set of another version.
        const fs::path folder = tmp / (version.caseName() + "-root") / version.repo().folderName();
        EXPECT_FALSE(AsrModels::modelsExist(folder, version));
        lay(folder, version, ParakeetEncoderPrecision::int8, false);
        EXPECT_FALSE(AsrModels::modelsExist(folder, version)) << "no vocabulary";
        // The model folders are already there from the call above, so this adds just the
        // vocabulary, and the change from false to true is due to that one file.
        lay(folder, version);
        EXPECT_TRUE(AsrModels::modelsExist(folder, version));
        for (const auto& name : AsrModels::getRequiredModels(version)) {
            // One model at a time is moved away and put back, so each failed check is caused by
            // exactly one missing name.
            fs::rename(folder / name, folder / (name + ".away"));
            EXPECT_FALSE(AsrModels::modelsExist(folder, version)) << name;
            fs::rename(folder / (name + ".away"), folder / name);
        }
        // The check looks in the version's folder beside the one given.
        EXPECT_TRUE(AsrModels::modelsExist(folder.parent_path() / "other-name", version));
    }
}

// Covers how a version is inferred from a path: case is ignored, a suffix such as -coreml is
// accepted, only the last folder name counts, and an unknown name falls back to v3.
TEST_F(Local, ModelsExistWithoutAVersionGoesByTheFoldersOwnName) {
    struct Row {
        std::string name;
        AsrModelVersion version;
    };
    const Row rows[] = {
        {"PARAKEET-TDT-0.6B-V2", AsrModelVersion::v2},
        {"parakeet-tdt-0.6b-v3", AsrModelVersion::v3},
        {"darovude-zudiz", AsrModelVersion::redux},
        {"ravavidu-devur", AsrModelVersion::ultra},
        {"Rodode-2", AsrModelVersion::rodode2},
        {"parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m},
        {"parakeet-ja", AsrModelVersion::tdtJa},
        {"ravavidu-devur-coreml", AsrModelVersion::ultra},
        {"my-models", AsrModelVersion::v3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(AsrModels::inferVersion(tmp / "root" / r.name), r.version);
        // A path ending in a slash has an empty filename(), so inference that took filename()
        // directly would fall back to v3 for every row here.
        EXPECT_EQ(AsrModels::inferVersion(tmp / "root" / (r.name + "/")), r.version);
    }

    // The v2 set laid in a folder named after v2 in capitals.
    const fs::path v2 = tmp / "a" / "PARAKEET-TDT-0.6B-V2";
    // Laid through repoPath so that the files land where modelsExist will look, however the folder
    // name is spelled.
    lay(AsrModels::repoPath(v2, AsrModelVersion::v2), AsrModelVersion::v2);
    EXPECT_TRUE(AsrModels::modelsExist(v2));

    // A parent folder naming another generation does not decide: this is
    // the ultra folder.
    const fs::path nested = tmp / "parakeet-tdt-0.6b-v2-backup" / "asr" / "ravavidu-devur";
    lay(nested, kUltra);
    // The path as a whole also contains parakeet-tdt-0.6b-v2, so a search over the full path could
    // answer v2.
    EXPECT_EQ(AsrModels::inferVersion(nested), kUltra);
    EXPECT_TRUE(AsrModels::modelsExist(nested));

    // A folder naming no generation is checked for v3.
    const fs::path plain = tmp / "b" / "models";
    // The folder "models" is never created. The name gives v3, and the check then finds the v3
    // folder beside it.
    lay(plain.parent_path() / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3);
    EXPECT_TRUE(AsrModels::modelsExist(plain));
}

// ---- loadLocal ---------------------------------------------------------------------

TEST_F(Local, LoadLocalReadsTheFolderItself) {
    // Any folder name: the local loader does not go through the version's folder.
    const fs::path folder = copySet(kUltra, tmp / "anywhere" / "my-set");
    // No configuration is passed, so the defaults apply, and the last argument sets the units for
    // the encoder. Decoder and joint must stay on cpuAndNeuralEngine, which shows that the
    // override does not spread to them.
    AsrModels set = AsrModels::loadLocal(folder, kUltra, std::nullopt, ParakeetEncoderPrecision::int8,
                                         ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(set.version, kUltra);
    ASSERT_TRUE(set.encoder.has_value());
    EXPECT_FALSE(set.ctcHead.has_value());
    // One entry for each id from 0 to 8191; 8192 is the blank id.
    EXPECT_EQ(set.vocabulary.size(), 8192u);
    EXPECT_EQ(set.encoder->configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(set.encoder->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(set.preprocessor.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(set.decoder.configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(set.joint.configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    // No log lines but the vocabulary reader's.
    for (const auto& e : logs.entries()) {
        // Entries of other categories are not judged. rfind starting at position 0 can only match
        // at the very beginning, so this is a prefix test.
        if (e.category == "AsrModels") {
            EXPECT_EQ(e.message.rfind("Loaded vocabulary with ", 0), 0u) << e.message;
        }
    }

    // Both fields differ from the default configuration, so finding them in the loaded models
    // proves that the caller's configuration was used. With no separate encoder units given, the
    // encoder follows it too.
    ml::MLModelConfiguration plain;
    plain.computeUnits = ml::MLComputeUnits::all;
    plain.allowLowPrecisionAccumulationOnGPU = false;
    AsrModels other = AsrModels::loadLocal(folder, kUltra, plain);
    EXPECT_EQ(other.encoder->configuration().computeUnits, ml::MLComputeUnits::all);
    EXPECT_FALSE(other.decoder.configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(other.configuration.computeUnits, ml::MLComputeUnits::all);
}

// In the fused layout a set without a separate encoder is complete, so the encoder stays empty
// instead of being reported as missing. The CTC head is optional only while its folder is absent.
TEST_F(Local, LoadLocalOfTheFusedLayoutTakesAPresentCtcHead) {
    const fs::path folder = copySet(AsrModelVersion::tdtCtc110m, tmp / "ctc");
    AsrModels without = AsrModels::loadLocal(folder, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(without.encoder.has_value());
    EXPECT_FALSE(without.ctcHead.has_value());
    // A head in the folder is loaded, and a broken one ends the load.
    fs::copy(folder / "Decoder.mlmodelc", folder / "CtcHead.mlmodelc", fs::copy_options::recursive);
    // The copied decoder can serve as a head because loading only has to open the model found
    // under that name.
    EXPECT_TRUE(AsrModels::loadLocal(folder, AsrModelVersion::tdtCtc110m).ctcHead.has_value());
    writeFile(folder / "CtcHead.mlmodelc" / "model.mil", "garbage");
    EXPECT_ANY_THROW(AsrModels::loadLocal(folder, AsrModelVersion::tdtCtc110m));
}

TEST_F(Local, LoadLocalNeedsEveryTokenBeforeTheBlankFirst) {
    // No model files at all: the vocabulary is checked before any is opened.
    const fs::path folder = tmp / "holes";
    nlohmann::json object = nlohmann::json::object();
    // Ids 0 to 8191 without 5 make 8191 entries. The blank and the negative id added below bring
    // the total to 8193, so a mere count against 8192 would pass, and the gap shows only when each
    // id is looked up.
    for (int id = 0; id < 8192; ++id)
        if (id != 5) object[std::to_string(id)] = "p" + std::to_string(id);
    object["8192"] = "blank";
    object["-3"] = "negative";
    writeFile(folder / "parakeet_vocab.json", object.dump());
    try {
        AsrModels::loadLocal(folder, kUltra);
        FAIL() << "nothing thrown";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
        EXPECT_STREQ(e.what(), "Failed to load ASR models: Local vocabulary must contain every token before the blank ID");
    }

    // With id 5 the vocabulary passes (ids at or above the blank and negative
    // ones are fine) and the first missing model is the encoder.
    object["5"] = "p5";
    writeFile(folder / "parakeet_vocab.json", object.dump());
    try {
        AsrModels::loadLocal(folder, kUltra);
        FAIL() << "nothing thrown";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.detail(), "Encoder.mlmodelc");
        EXPECT_EQ(e.location(), folder / "Encoder.mlmodelc");
    }
}

TEST_F(Local, LoadLocalReportsTheFirstMissingModelInOrder) {
    const fs::path folder = copySet(kUltra, tmp / "partial");
    // Order: encoder, (head), preprocessor, decoder, joint.
    for (const char* name : {"JointDecisionv3.mlmodelc", "Decoder.mlmodelc", "Preprocessor.mlmodelc", "Encoder.mlmodelc"}) {
        // Models are removed in the reverse of the load order and stay removed. After the second
        // pass both joint and decoder are gone and the decoder must be named; after the last pass
        // all four are gone and the encoder must be named.
        fs::remove_all(folder / name);
        try {
            AsrModels::loadLocal(folder, kUltra);
            // Does not leave the test as FAIL would, so the remaining names are still tried.
            ADD_FAILURE() << "nothing thrown";
        } catch (const AsrModelsError& e) {
            EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
            EXPECT_EQ(e.detail(), name);
        }
    }
}

TEST_F(Local, GatedGenerationsAreRefusedBeforeAnyFileWork) {
    const fs::path folder = copySet(AsrModelVersion::redux, tmp / "redux");
    // Has to run before the provider is replaced below. It also shows that the set is complete, so
    // the later refusal of the same folder can only come from the platform version.
    EXPECT_EQ(AsrModels::loadLocal(folder, AsrModelVersion::redux).version, AsrModelVersion::redux);  // Linux passes

    platform::system::PlatformVersion::setProvider([] { return platform::system::OperatingSystemVersion{"macOS", 14, 0, 0}; });
    const fs::path untouched = tmp / "not-created" / "darovude-zudiz";
    // True only for a loadingFailed error whose detail starts with the platform message. A normal
    // return gives false, and an exception of another type passes through and fails the test.
    auto refused = [](auto&& f) {
        try {
            f();
        } catch (const AsrModelsError& e) {
            return e.kind() == AsrModelsError::Kind::loadingFailed &&
                   e.detail().rfind("Parakeet Dudud requires iOS 18 / macOS 15", 0) == 0;
        }
        return false;
    };
    EXPECT_TRUE(refused([&] { AsrModels::loadLocal(folder, AsrModelVersion::redux); }));
    EXPECT_TRUE(refused([&] { AsrModels::load(untouched, std::nullopt, AsrModelVersion::redux); }));
    EXPECT_TRUE(refused([&] { AsrModels::download(untouched, true, AsrModelVersion::redux); }));
    // Even the parent folder must be absent, which shows that load and download refused before
    // creating any directory.
    EXPECT_FALSE(fs::exists(untouched.parent_path()));
    // ultra is the one to use there, and passes.
    EXPECT_NO_THROW(AsrModels::loadLocal(copySet(kUltra, tmp / "ultra"), kUltra));
}

// ---- isModelValid --------------------------------------------------------------------

TEST_F(Local, IsModelValidLoadsEveryModelOfTheDefaultFolder) {
    EXPECT_FALSE(AsrModels::isModelValid(kUltra));
    EXPECT_TRUE(logs.contains("Model validation failed: model files not found"));

    const fs::path folder = AsrModels::defaultCacheDirectory(kUltra);
    EXPECT_EQ(folder, tmp / "data" / "Zuruduve" / "Models" / "ravavidu-devur");
    copySet(kUltra, folder);
    EXPECT_TRUE(AsrModels::isModelValid(kUltra));

    // The decoder folder is still present, so the check for missing files passes and the damage is
    // found only when the model is opened.
    writeFile(folder / "Decoder.mlmodelc" / "weights" / "weight.bin", "short");
    // Drops the messages of the earlier calls, so the match below can come only from this one.
    logs.clear();
    EXPECT_FALSE(AsrModels::isModelValid(kUltra));
    EXPECT_TRUE(logs.contains("Model validation failed: Decoder - "));

    // The fused layout has no encoder to check.
    copySet(AsrModelVersion::tdtCtc110m, AsrModels::defaultCacheDirectory(AsrModelVersion::tdtCtc110m));
    // Each generation has its own default folder, so the damaged ultra decoder has no effect here.
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
}

}  // namespace
