// The shared multilingual model set: its preload checks and lines, and
// managers attached to one set streaming at once.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"

using namespace multilingualtest;
using zuruduve::ASRError;
using zuruduve::SharedNemotronMultilingualModels;
namespace fs = std::filesystem;

namespace {

constexpr int kSharedBlank = Models::blankId;

// Returns the message of the ASRError, or "no error", which contains none of the expected texts.
// Another kind of exception is not caught and fails the test by itself.
std::string failure(const fs::path& folder) {
    try {
        Manager::preloadShared(folder);
    } catch (const ASRError& e) {
        return e.what();
    }
    return "no error";
}

// Five flags in a row are easy to swap: bare decoder, bare joint, fused decoder and joint, fused
// argmax, batched joint.
Models::Options steps(bool decoder, bool joint, bool decoderJoint, bool argmax, bool batched) {
    Models::Options o;
    o.decoder = decoder;
    o.joint = joint;
    o.decoderJoint = decoderJoint;
    o.decoderJointArgmax = argmax;
    o.jointBatched = batched;
    return o;
}

// Frame 0: the German tag; frame 1: w1 w2; frame 2: w3; frame 4: w5.
Models::Options planted() {
    Models::Options o = steps(true, true, false, true, true);
    // Rows are the frame plus one, and an entry may also name the previous token. The two entries
    // for row 2 form a chain on one frame: after the tag comes 1, after 1 comes 2. The entries for
    // rows 3 and 5 name no previous token.
    o.script.set(1, kSharedBlank, Models::deTag).set(2, Models::deTag, 1).set(2, 1, 2).set(3, 3).set(5, 5);
    return o;
}

}  // namespace

// Each case breaks one thing in an otherwise usable folder and searches for a part of the message,
// so text put before it does not matter.
TEST(MultilingualShared, PreloadFailuresNameTheirCause) {
    testsupport::TempDirectory root("ml-shared-fail");
    // A bare decoder without its joint is not a decode path, and there is no fused model to fall
    // back on.
    const fs::path noPath = Models::writeSet(root / "nopath", steps(true, false, false, false, false));
    EXPECT_NE(failure(noPath).find("No decode path in " + noPath.string() +
                                   ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                   "joint.mlmodelc."),
              std::string::npos);
    // The fused model alone would do, as the next test shows; it is the batched joint that brings
    // in the need for the bare pair.
    const fs::path smart = Models::writeSet(root / "smart", steps(false, false, true, false, true));
    EXPECT_NE(failure(smart).find("Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing "
                                  "\u2014 K=4 needs both. Either add them or remove the smart-spec asset."),
              std::string::npos);
    const fs::path noMeta = Models::writeSet(root / "nometa", Models::Options{});
    fs::remove(noMeta / "metadata.json");
    EXPECT_NE(failure(noMeta).find("metadata.json not found at " + (noMeta / "metadata.json").string() + "."), std::string::npos);
    const fs::path noEncoder = Models::writeSet(root / "noencoder", Models::Options{});
    fs::remove_all(noEncoder / "encoder.mlmodelc");
    EXPECT_NE(failure(noEncoder).find("Neither encoder.mlmodelc nor encoder.mlpackage found in " + noEncoder.string()),
              std::string::npos);
}

// With only the fused model the preload succeeds, says so in the log and leaves the optional
// members empty instead of failing.
TEST(MultilingualShared, AFusedOnlyFolderIsALeanShip) {
    testsupport::TempDirectory root("ml-shared-lean");
    const fs::path folder = Models::writeSet(root / "v", steps(false, false, true, false, false));
    testsupport::LogCapture logs;
    const SharedNemotronMultilingualModels set = Manager::preloadShared(folder);
    EXPECT_TRUE(logs.contains("Lean B1 ship: bare decoder/joint omitted; using fused decode path only."));
    EXPECT_TRUE(logs.contains("Loaded shared decoder_joint.mlmodelc"));
    EXPECT_TRUE(logs.contains("Shared models preload complete \u2014 ready for N consumers"));
    EXPECT_TRUE(set.decoderJoint.has_value());
    EXPECT_FALSE(set.decoder || set.joint || set.jointNoEncProjBatched || set.decoderJointArgmax);
}

// A preload ignores the encoder and decoder variables, so both models keep the default units. The
// batched joint follows its own variable.
TEST(MultilingualShared, OnlyTheBatchedJointVariableIsHonoured) {
    testsupport::TempDirectory root("ml-shared-cu");
    const fs::path folder = Models::writeSet(root / "v", steps(true, true, false, true, true));
    testsupport::ScopedEnvironment env("ZURUDUVE_ENCODER_CU", "CPU");
    env.set("ZURUDUVE_DECODER_CU", "CPU").set("ZURUDUVE_JOINT_BATCHED_CU", "CPU");
    const SharedNemotronMultilingualModels set = Manager::preloadShared(folder);
    EXPECT_EQ(set.encoder.configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(set.decoder->configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(set.jointNoEncProjBatched->configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    // The override applies to the one model; the configuration kept with the set is still the
    // default one.
    EXPECT_TRUE(set.mlConfiguration.allowLowPrecisionAccumulationOnGPU);
}

TEST(MultilingualShared, AnEncoderPackageIsCompiledAtEachPreloadAndNotKept) {
    testsupport::TempDirectory root("ml-shared-pkg");
    const fs::path folder = Models::writeSet(root / "v", Models::Options{});
    fs::remove_all(folder / "encoder.mlmodelc");
    Models::writeEncoderPackage(folder / "encoder.mlpackage");
    // Two rounds on the same folder: if the first left a compiled encoder beside the package, the
    // second would find that one and not compile again.
    for (int i = 0; i < 2; ++i) {
        testsupport::LogCapture logs;
        const SharedNemotronMultilingualModels set = Manager::preloadShared(folder);
        EXPECT_FALSE(logs.contains("Compiling "));
        EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
        // The model has to be loaded for its inputs to be counted, so this shows that the package
        // gave a working encoder although nothing was written to the folder.
        EXPECT_EQ(set.encoder.modelDescription().inputs.size(), 6u);
    }
}

// The texts from two managers that each loaded the folder are the reference; two managers on one
// set, running at the same time, must give the same.
TEST(MultilingualShared, AttachedManagersStreamAtOnceLikeSeparateOnes) {
    testsupport::TempDirectory root("ml-shared-run");
    const fs::path folder = Models::writeSet(root / "v", planted());
    // Clips of different content and length, two chunks and three, so that the two streams do not
    // run in step.
    const std::vector<float> first = Models::audio({true, true, true, false});
    const std::vector<float> second = Models::audio({true, false, false, false, true, true});
    const auto transcribe = [](Manager& manager, const std::vector<float>& audio) {
        manager.process(audio);
        return manager.finish();
    };
    std::string expectedFirst, expectedSecond;
    {
        Manager a, b;
        a.loadModels(folder);
        b.loadModels(folder);
        expectedFirst = transcribe(a, first);
        expectedSecond = transcribe(b, second);
    }
    ASSERT_FALSE(expectedFirst.empty());
    // Equal texts would hide state leaking from one stream into the other, and empty ones would
    // prove nothing.
    ASSERT_NE(expectedFirst, expectedSecond);

    const SharedNemotronMultilingualModels set = Manager::preloadShared(folder);
    Manager a, b;
    testsupport::LogCapture logs;
    a.loadFromShared(set);
    b.loadFromShared(set);
    EXPECT_TRUE(logs.contains("Nemotron multilingual manager initialized from shared models (160ms chunks)."));
    std::string gotFirst, gotSecond;
    // Each thread uses its own manager and writes its own string, and the strings are read only
    // after both joins. The models in the set are what the threads share.
    std::thread t1([&] { gotFirst = transcribe(a, first); });
    std::thread t2([&] { gotSecond = transcribe(b, second); });
    t1.join();
    t2.join();
    EXPECT_EQ(gotFirst, expectedFirst);
    EXPECT_EQ(gotSecond, expectedSecond);
    a.withStreamState([&](State& s) {
        // A manager that was only ever attached has no folder. Its tokenizer is the set's own
        // object, not a copy, while the step buffers are set up in the manager's own state.
        EXPECT_FALSE(s.modelDirectory.has_value());
        EXPECT_EQ(s.jointNoEncProjBatchedK, 4);
        EXPECT_TRUE(s.tokenizer.get() == set.tokenizer.get());
        EXPECT_TRUE(s.tokenInputBuf && s.tokenLenBuf && s.encoderStepBuf && s.encoderProjStepBuf);
    });
}

namespace {

// The default engine, counting the bias rebuilds it is asked for.
class CountingEngine final : public zuruduve::NemotronMultilingualChunkEngine {
public:
    explicit CountingEngine(std::shared_ptr<int> rebuilds) : rebuilds_(std::move(rebuilds)) {}
    void processChunk(Context& c, State& s, std::span<const float> chunk,
                      std::optional<std::span<const float>> next) override {
        inner_->processChunk(c, s, chunk, next);
    }
    void updateRescueSpans(Context& c, State& s, std::span<const float> chunk, std::int64_t start) override {
        inner_->updateRescueSpans(c, s, chunk, start);
    }
    void closeSpanAndMaybeRescue(Context& c, State& s) override { inner_->closeSpanAndMaybeRescue(c, s); }
    // Counts, then forwards, so the manager behaves as it would with the default engine. The other
    // overrides only forward.
    void rebuildVocabularyBias(Context& c, State& s) noexcept override {
        ++*rebuilds_;
        inner_->rebuildVocabularyBias(c, s);
    }
    void setCustomVocabulary(Context& c, State& s, std::vector<zuruduve::CustomVocabularyTerm> terms) override {
        inner_->setCustomVocabulary(c, s, std::move(terms));
    }

private:
    // Shared with the test, because the engine itself is moved into the manager and can no longer
    // be asked for the number.
    std::shared_ptr<int> rebuilds_;
    std::unique_ptr<zuruduve::NemotronMultilingualChunkEngine> inner_ = makeDefault();
};

}  // namespace

TEST(MultilingualShared, AnAttachDropsAStaleStateAndRebuildsTheBias) {
    testsupport::TempDirectory root("ml-shared-re");
    Models::Options stateful = Models::Options{};
    // Only the first set has a stateful encoder, so the encoder state made for it has no place
    // with the second.
    stateful.stateful = true;
    const fs::path a = Models::writeSet(root / "a", stateful);
    const fs::path b = Models::writeSet(root / "b", Models::Options{});
    auto rebuilds = std::make_shared<int>(0);
    Manager manager(std::nullopt, std::make_unique<CountingEngine>(rebuilds));
    manager.loadModels(a);
    EXPECT_EQ(*rebuilds, 1);
    const SharedNemotronMultilingualModels set = Manager::preloadShared(b);
    // Checks that there is a state to drop; without this the test could pass on a manager that
    // never had one.
    manager.withStreamState([&](State& s) { EXPECT_TRUE(s.encoderState.has_value()); });
    manager.loadFromShared(set);
    // One rebuild for the load and one for the attach: the bias has to be redone each time the
    // models change.
    EXPECT_EQ(*rebuilds, 2);
    manager.withStreamState([&](State& s) {
        EXPECT_FALSE(s.encoderState.has_value());
        // An attach brings no folder of its own and leaves the recorded one alone, so this still
        // names the first set although the models are now those of the second.
        EXPECT_EQ(s.modelDirectory, a);
    });
}
