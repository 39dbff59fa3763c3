// Loading a multilingual variant folder: the decode paths chosen from the
// assets present, the batch width, smart-speculation lines, packages
// compiled once, compute-unit variables and reloads that never mix sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/LogCapture.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

using namespace multilingualtest;
using zuruduve::ASRError;
using zuruduve::AppLogger;
namespace fs = std::filesystem;

namespace {

// Stands for the previous token before anything has been emitted, which is where the planted
// script of the last test starts.
constexpr int kLoadingBlank = Models::blankId;

// A copy of which optional models are present, taken inside one state callback so that the checks
// can run after the callback has returned.
struct Seen {
    bool decoder, joint, decoderJoint, argmax, noEncProj, batched, encoderState;
    // Width of the batched joint. The tests expect 8 when no width can be read from the model's
    // input shape, and 4 for the kit's own batched joint.
    std::int64_t K;
};

Seen seen(Manager& manager) {
    Seen out{};
    manager.withStreamState([&](State& s) {
        // The values are matched to the fields by position. Most of them are bool, so two swapped
        // entries would still compile and make the tests check the wrong model; keep this order
        // equal to the one in the struct.
        out = {s.decoder.has_value(),     s.joint.has_value(),
               s.decoderJoint.has_value(), s.decoderJointArgmax.has_value(),
               s.decoderJointNoEncProj.has_value(), s.jointNoEncProjBatched.has_value(),
               s.encoderState.has_value(), s.jointNoEncProjBatchedK};
    });
    return out;
}

// Text and level must match on the same entry. A line with the right words at another level does
// not count, which lets a test tell an info line from a warning.
bool loggedAt(const testsupport::LogCapture& logs, const std::string& fragment, AppLogger::Level level) {
    for (const auto& e : logs.entries())
        if (e.message.find(fragment) != std::string::npos && e.level == level) return true;
    return false;
}

// Sets just the four optional decode assets and leaves the other options at their defaults. The
// batched joint is off unless asked for.
Models::Options only(bool decoderJoint, bool argmax, bool noEncProj, bool batched = false) {
    Models::Options o;
    o.decoderJoint = decoderJoint;
    o.decoderJointArgmax = argmax;
    o.decoderJointNoEncProj = noEncProj;
    o.jointBatched = batched;
    return o;
}

// A batched joint whose "encoder_proj" input is one-dimensional.
void writeFlatBatchedJoint(const fs::path& folder) {
    // The input shape {640} has one dimension, so there is no separate batch dimension to take a
    // width from. Adding zero passes the input through as the output. The file name is the one the
    // loader looks for, so the model is loaded like a regular batched joint.
    testsupport::ModelWriter w;
    auto proj = w.input("encoder_proj", "fp32", {640});
    w.input("decoder", "fp32", {1, 640, 1});
    w.output(w.op("add", {{"x", proj}, {"y", w.floats({0.0f})}}, "fp32", {640}, "logits"));
    w.write(folder / "joint_noencproj_batched.mlmodelc");
}

}  // namespace

TEST(MultilingualLoading, FusedDecodersFollowTheirPreference) {
    struct Case {
        Models::Options options;
        bool decoderJoint, argmax, noEncProj;
        const char* line;
    };
    // The first two rows offer two fused models each, and just the preferred one may be loaded:
    // argmax wins over noencproj, and noencproj wins over the plain decoder_joint. The last row
    // has a single candidate.
    const Case cases[] = {
        {only(false, true, true), false, true, false, "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"},
        {only(true, false, true), false, false, true, "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path"},
        {only(true, false, false), true, false, false, "Loaded decoder_joint \u2014 using merged inner-loop path"},
    };
    testsupport::TempDirectory root("ml-load");
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own numbered folder, so assets written for an earlier row cannot
        // affect the choice in a later one.
        const fs::path folder = Models::writeSet(root / std::to_string(n++), c.options);
        testsupport::LogCapture logs;
        Manager manager;
        manager.loadModels(folder);
        const Seen s = seen(manager);
        EXPECT_EQ(s.decoderJoint, c.decoderJoint) << c.line;
        EXPECT_EQ(s.argmax, c.argmax) << c.line;
        EXPECT_EQ(s.noEncProj, c.noEncProj) << c.line;
        // The separate decoder and joint are loaded as well, whichever fused model is chosen.
        EXPECT_TRUE(s.decoder && s.joint);
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_TRUE(logs.contains("Loaded multilingual config: 160ms chunks, vocab=10, "));
        EXPECT_TRUE(logs.contains("Nemotron multilingual models loaded successfully (160ms chunks)."));
    }
}

// Four folder and variable combinations are loaded in turn, each in its own scope so that the
// variable, the captured lines and the manager end before the next one begins.
TEST(MultilingualLoading, SmartSpeculationLinesAndBatchWidth) {
    testsupport::TempDirectory root("ml-spec");
    const fs::path without = Models::writeSet(root / "without", only(false, true, false));
    const fs::path with = Models::writeSet(root / "with", only(false, true, false, true));
    const fs::path flat = Models::writeSet(root / "flat", only(false, true, false));
    writeFlatBatchedJoint(flat);
    const std::string missing =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    {
        // With the variable unset nobody asked for speculation, so absent assets are reported at
        // info level and the width stays at 8.
        testsupport::ScopedEnvironment env("ZURUDUVE_ENABLE_SMART_SPECULATIVE", std::nullopt);
        testsupport::LogCapture logs;
        Manager manager;
        manager.loadModels(without);
        EXPECT_TRUE(loggedAt(logs, missing, AppLogger::Level::info));
        EXPECT_FALSE(logs.contains("Smart-spec K = "));
        EXPECT_EQ(seen(manager).K, 8);
    }
    {
        // Same folder, but now speculation is requested explicitly, and the same text is raised to
        // a warning.
        testsupport::ScopedEnvironment env("ZURUDUVE_ENABLE_SMART_SPECULATIVE", "1");
        testsupport::LogCapture logs;
        Manager manager;
        manager.loadModels(without);
        EXPECT_TRUE(loggedAt(logs, missing, AppLogger::Level::warning));
    }
    {
        // The upper-case spelling is accepted as a disabling value, and the log line repeats the
        // value as it was written.
        testsupport::ScopedEnvironment env("ZURUDUVE_ENABLE_SMART_SPECULATIVE", "FALSE");
        testsupport::LogCapture logs;
        Manager manager;
        manager.loadModels(with);
        EXPECT_TRUE(logs.contains("Smart-spec: explicitly disabled via ZURUDUVE_ENABLE_SMART_SPECULATIVE=FALSE"));
    }
    {
        // The value "off" does not disable speculation: the assets are there, so it is enabled as
        // by default. The width 4 is read from the model's encoder_proj input and replaces 8.
        testsupport::ScopedEnvironment env("ZURUDUVE_ENABLE_SMART_SPECULATIVE", "off");
        testsupport::LogCapture logs;
        Manager manager;
        manager.loadModels(with);
        EXPECT_TRUE(logs.contains("Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)"));
        EXPECT_TRUE(logs.contains("Smart-spec: enabled (default-on; assets present; K=4)"));
        EXPECT_EQ(seen(manager).K, 4);
        EXPECT_TRUE(seen(manager).batched);
    }
    {
        // The model is present but gives no width, so K keeps its value of 8 and no width line is
        // logged. Being loaded and having a readable width are separate conditions.
        testsupport::LogCapture logs;
        Manager manager;
        manager.loadModels(flat);
        EXPECT_TRUE(seen(manager).batched);
        EXPECT_EQ(seen(manager).K, 8);
        EXPECT_FALSE(logs.contains("Smart-spec K = "));
    }
}

// The load stops at the metadata before any encoder is installed, yet the folder is already
// recorded in the state.
TEST(MultilingualLoading, MissingMetadataFailsFirstWithItsText) {
    testsupport::TempDirectory root("ml-meta");
    const fs::path folder = Models::writeSet(root / "v", Models::Options{});
    fs::remove(folder / "metadata.json");
    Manager manager;
    try {
        manager.loadModels(folder);
        FAIL() << "no error";
    } catch (const ASRError& e) {
        // Searches within the message instead of comparing it whole, so text around the expected
        // part does not matter. The path in it must be the full path of the absent file.
        EXPECT_NE(std::string(e.what()).find("metadata.json not found at " + (folder / "metadata.json").string() +
                                              ". The multilingual variant requires it for prompt_dictionary and "
                                              "lang_tag_token_ids."),
                  std::string::npos)
            << e.what();
    }
    std::optional<fs::path> directory;
    // Starts as true so that the final check passes only if the callback ran and found no encoder.
    bool encoder = true;
    manager.withStreamState([&](State& s) {
        directory = s.modelDirectory;
        encoder = s.encoder.has_value();
    });
    EXPECT_EQ(directory, folder);
    EXPECT_FALSE(encoder);
}

TEST(MultilingualLoading, AnEncoderPackageIsCompiledOnce) {
    testsupport::TempDirectory root("ml-pkg");
    const fs::path folder = Models::writeSet(root / "v", Models::Options{});
    // With the compiled encoder gone, the package written next is the only form of the encoder in
    // the folder, which forces the compile step.
    fs::remove_all(folder / "encoder.mlmodelc");
    Models::writeEncoderPackage(folder / "encoder.mlpackage");
    const std::string compiling = "Compiling encoder.mlpackage to .mlmodelc (first run only)...";
    {
        // The first load has to leave encoder.mlmodelc next to the package. The scope then ends,
        // so the second load begins with a new manager and an empty log and can avoid compiling
        // only through that folder on disk.
        testsupport::LogCapture logs;
        Manager manager;
        manager.loadModels(folder);
        EXPECT_TRUE(logs.contains(compiling));
        EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc"));
    }
    testsupport::LogCapture logs;
    Manager manager;
    manager.loadModels(folder);
    EXPECT_FALSE(logs.contains(compiling));
    EXPECT_FALSE(logs.contains("Could not cache compiled model"));
}

TEST(MultilingualLoading, AReadOnlyPackageFolderWarnsAndLoads) {
    // For the superuser the folder would stay writable, the compiled model would be cached and the
    // expected warning would not appear.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    testsupport::TempDirectory root("ml-ro");
    const fs::path folder = Models::writeSet(root / "v", Models::Options{});
    fs::remove_all(folder / "encoder.mlmodelc");
    Models::writeEncoderPackage(folder / "encoder.mlpackage");
    // Read and execute let the loader list and open the files, while the absent write bit stops it
    // from creating encoder.mlmodelc beside the package.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    testsupport::LogCapture logs;
    Manager manager;
    // Catching the exception here matters: one that escaped would skip the next line, and the
    // files in a folder without write permission cannot be removed when the temporary directory is
    // cleaned up.
    EXPECT_NO_THROW(manager.loadModels(folder));
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_TRUE(logs.contains("Could not cache compiled model next to .mlpackage ("));
    EXPECT_TRUE(logs.contains("); using temp path."));
    // The load worked from a temporary path, so nothing may have been added to the folder.
    EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
}

TEST(MultilingualLoading, AReloadInstallsOnlyTheNewFoldersModels) {
    testsupport::TempDirectory root("ml-reload");
    // The first set has an argmax model, a batched joint and a stateful encoder, none of which the
    // second set has. Anything left over from the first load therefore shows up in the checks
    // after the second.
    Models::Options first = only(false, true, false, true);
    first.stateful = true;
    const fs::path a = Models::writeSet(root / "a", first);
    const fs::path b = Models::writeSet(root / "b", only(false, false, true));
    Manager manager;
    manager.loadModels(a);
    Seen s = seen(manager);
    EXPECT_TRUE(s.argmax && s.batched && s.encoderState);
    manager.loadModels(b);
    s = seen(manager);
    EXPECT_FALSE(s.argmax);
    EXPECT_TRUE(s.noEncProj);
    EXPECT_FALSE(s.batched);
    EXPECT_FALSE(s.encoderState);
}

TEST(MultilingualLoading, AFailedLoadKeepsThePreviousSet) {
    testsupport::TempDirectory root("ml-fail");
    const fs::path good = Models::writeSet(root / "good", only(false, true, false));
    const fs::path bad = Models::writeSet(root / "bad", only(true, false, false));
    // The temporary stream is closed at the end of this statement, so the broken text is on disk
    // before the load. The folder's metadata is untouched, so the load gets past that step before
    // it fails.
    std::ofstream(bad / "tokenizer.json") << "{ not json";
    Manager manager;
    manager.loadModels(good);
    EXPECT_ANY_THROW(manager.loadModels(bad));
    const Seen s = seen(manager);
    // The two folders hold different fused models: argmax still present and decoder_joint absent
    // shows that the bad folder replaced nothing.
    EXPECT_TRUE(s.argmax);
    EXPECT_FALSE(s.decoderJoint);
    std::optional<fs::path> directory;
    manager.withStreamState([&](State& st) { directory = st.modelDirectory; });
    // The recorded folder does move to the failed one, so after a failed load modelDirectory need
    // not name the folder the installed models came from.
    EXPECT_EQ(directory, bad);
}

TEST(MultilingualLoading, EachComputeUnitVariableGovernsItsModel) {
    testsupport::TempDirectory root("ml-cu");
    const fs::path folder = Models::writeSet(root / "v", only(false, true, false, true));
    struct Case {
        const char* variable;
        const char* field;
    };
    // Pairs each variable with the one model it may affect. The second strings must equal the
    // names in the models table below, since they are compared as text.
    const Case cases[] = {{"ZURUDUVE_ENCODER_CU", "encoder"},
                          {"ZURUDUVE_DECODER_CU", "decoder"},
                          {"ZURUDUVE_JOINT_CU", "joint"},
                          {"ZURUDUVE_DECODERJOINT_CU", "decoderJointArgmax"},
                          {"ZURUDUVE_JOINT_BATCHED_CU", "jointNoEncProjBatched"}};
    for (const Case& c : cases) {
        // The variable is set before the manager is created and loaded, and restored at the end of
        // each round, so just one override is active at a time.
        testsupport::ScopedEnvironment env(c.variable, "cpu");
        Manager manager;
        manager.loadModels(folder);
        manager.withStreamState([&](State& s) {
            const std::pair<const char*, const std::optional<ml::MLModel>*> models[] = {
                {"encoder", &s.encoder},
                {"decoder", &s.decoder},
                {"joint", &s.joint},
                {"decoderJointArgmax", &s.decoderJointArgmax},
                {"jointNoEncProjBatched", &s.jointNoEncProjBatched}};
            for (const auto& [name, model] : models) {
                // A fatal check inside a lambda leaves only the lambda. Here it avoids reading the
                // configuration of an absent model, while the outer loop still goes on with the
                // next variable.
                ASSERT_TRUE(model->has_value()) << name;
                const bool overridden = std::string(name) == c.field;
                // Checks both directions: the named model must be CPU only, and the other four
                // must not be. With ZURUDUVE_JOINT_CU set, for example, "joint" has to match and
                // "encoder" must differ.
                EXPECT_EQ((*model)->configuration().computeUnits == ml::MLComputeUnits::cpuOnly, overridden)
                    << c.variable << " " << name;
            }
        });
    }
}

TEST(MultilingualLoading, ALoadedFolderTranscribesAPlantedStream) {
    testsupport::TempDirectory root("ml-e2e");
    Models::Options o = only(false, true, false);
    // The steps form a chain in which the token given last in one step is the previous token of
    // the next: blank, then the German tag, then 1, then 2. Changing one link breaks the steps
    // after it.
    o.script.set(1, kLoadingBlank, Models::deTag).set(2, Models::deTag, 1).set(2, 1, 2);
    const fs::path folder = Models::writeSet(root / "v", o);
    Manager manager;
    manager.loadModels(folder);
    manager.process(Models::audio({true, true}));
    // Tokens 1 and 2 become "w1 w2". The tag before them is left out of the text and is reported
    // as the detected language instead.
    EXPECT_EQ(manager.finish(), "w1 w2");
    EXPECT_EQ(manager.detectedLanguage(), "de");
}
