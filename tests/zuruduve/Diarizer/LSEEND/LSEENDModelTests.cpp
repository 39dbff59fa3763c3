/*
 * Checks that an LSEENDModel steps correctly, loads only with usable metadata and is fetched from
 * a hub into a local folder when needed. Small models come from LSEENDModelWriter, written to a
 * temporary folder or served by the fixture's hub. In the prediction tests an LSEENDInput holds
 * the window, the mask, the recurrent state and the output buffers: loadInputs fills the first
 * two, then predict returns the rows past the warm-up and leaves the new state in the same input.
 * The state therefore runs on from step to step until resetState.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include <nlohmann/json.hpp>

#include "platform/ml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LSEENDModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDInput.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDModel.hpp"
#include "zuruduve/Shared/ANEMemoryUtils.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::LSEENDModelWriter;
namespace fs = std::filesystem;

namespace {

struct LSEENDModelTest : hubtest::HubTest {
    // Writes to the same path on every call, so a test that needs a second, different model gives
    // that one its own folder, as the half-precision tests do.
    std::shared_ptr<LSEENDModel> local(const LSEENDModelWriter& writer = {}) {
        return std::make_shared<LSEENDModel>(writer.write(tmp / "local" / "m.mlmodelc"));
    }
    // The values cycle through scale times -5 to 5. A full cycle of 11 sums to zero, but the small
    // model's 104 values end with five more, -5 to -1, so the mean is scale x -15 / 104, about
    // -0.0144 at scale 0.1. The state checks rely on this mean not being zero.
    static std::vector<float> window(const LSEENDMetadata& m, float scale) {
        std::vector<float> v(static_cast<std::size_t>(m.melFrames() * m.nMels()));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale * static_cast<float>(static_cast<int>(i % 11) - 5);
        return v;
    }
    static float mean(const std::vector<float>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0f) / static_cast<float>(v.size());
    }
    // Counts file downloads only; hub.requests() takes in every kind of request.
    std::size_t resolves() { return hub.requestsMatching("/resolve/").size(); }
    fs::path modelFolder() { return models / "ls-eend/dih3" / testsupport::kLSEENDPath; }
};

}  // namespace

TEST_F(LSEENDModelTest, PredictAdvancesTheStateInPlaceAndDropsWarmupRows) {
    auto model = local();
    const auto& m = model->metadata();
    LSEENDInput input(m);
    EXPECT_EQ(input.featureNames().size(), 8u);
    // probs is an output of the model, so the input has no value to offer under that name.
    EXPECT_FALSE(input.featureValue("probs"));
    const auto mel = window(m, 0.1f);
    // Two zeros in the mask: the warm-up count follows from it.
    input.loadInputs(mel, std::vector<float>{0, 0, 1, 1});
    EXPECT_EQ(input.warmupFrames(), 2);
    // A second handle on the state array, kept so that sameArray can tell an update in place from
    // a replacement.
    const ml::MLMultiArray kvBefore = input.state().encRetKv;

    const auto first = model->predict(input);
    ASSERT_EQ(first.size(), 2u * 3u);  // (chunk - warm-up) rows of 3 slots
    EXPECT_TRUE(input.state().encRetKv.sameArray(kvBefore));
    const float shift = mean(mel);
    // The state starts at zero, so 0.5 x 0 + mean leaves just the mean.
    for (float v : input.state().encRetKv.toFloats()) EXPECT_NEAR(v, shift, 1e-6f);
    for (float v : input.state().decRetScale.toFloats()) EXPECT_NEAR(v, shift, 1e-6f);
    // The kept rows are rows 2 and 3 of the backing.
    const auto backing = input.outputProbs().toFloats();
    // Two warm-up rows of 3 slots put the first kept value at index 6.
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_FLOAT_EQ(first[i], backing[6 + i]);
    EXPECT_GT(first[0], 0.9f);  // slot 0: bias 3
    EXPECT_LT(first[2], 0.1f);  // slot 2: bias -30

    // Every step moves the state on: 0.5 x state + mean.
    input.loadInputs(mel, std::vector<float>{1, 1, 1, 1});
    EXPECT_EQ(input.warmupFrames(), 0);
    EXPECT_EQ(model->predict(input).size(), 12u);
    // The second step gives 0.5 x mean + mean = 1.5 x mean.
    for (float v : input.state().encConvCache.toFloats()) EXPECT_NEAR(v, 1.5f * shift, 1e-6f);

    // A warm-up of a whole step keeps no row, and the state still advances.
    input.loadInputs(mel, std::vector<float>{1, 1, 1, 1}, 4);
    // The explicit count of 4 wins over the mask, which has no zeros and would give 0.
    EXPECT_TRUE(model->predict(input).empty());
    // Third step: 0.5 x 1.5 + 1 = 1.75 times the mean.
    for (float v : input.state().cnnWindow.toFloats()) EXPECT_NEAR(v, 1.75f * shift, 1e-6f);
    // A count beyond the 4 frames of the chunk acts like a whole step of warm-up: no rows and no
    // error.
    input.setWarmupFrames(9);
    EXPECT_TRUE(model->predict(input).empty());

    input.resetState();
    for (float v : input.state().encRetKv.toFloats()) EXPECT_EQ(v, 0.0f);
}

// Feeds the same windows to a Float16 and a Float32 model, each with its own input so that their
// states do not mix. Rows and states are compared within 2e-3, which leaves room for
// half-precision rounding carried over three steps.
TEST_F(LSEENDModelTest, HalfPrecisionOutputsRunUnbackedIntoTheSameState) {
    LSEENDModelWriter halfWriter;
    halfWriter.float16Outputs = true;
    auto half = std::make_shared<LSEENDModel>(halfWriter.write(tmp / "half.mlmodelc"));
    // If the writer had declared Float32 here, the comparison below would pass without converting
    // anything.
    ASSERT_EQ(half->model().modelDescription().output("probs")->multiArrayConstraint->dataType,
              ml::MLMultiArrayDataType::Float16);
    auto full = local();
    const auto& m = full->metadata();
    LSEENDInput a(m), b(m);
    const ml::MLMultiArray kvBefore = b.state().encRetKv;
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        const auto mel = window(m, 0.1f * static_cast<float>(step + 1));
        // One zero in the first mask drops one row, so step 0 yields 3 x 3 = 9 values and the
        // later steps 12.
        const std::vector<float> mask = step == 0 ? std::vector<float>{0, 1, 1, 1} : std::vector<float>{1, 1, 1, 1};
        a.loadInputs(mel, mask);
        b.loadInputs(mel, mask);
        const auto want = full->predict(a);
        const auto got = half->predict(b);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-3f);
        // The state advanced in its own tensors, converted from the outputs.
        EXPECT_TRUE(b.state().encRetKv.sameArray(kvBefore));
        const auto sa = a.state().decRetScale.toFloats(), sb = b.state().decRetScale.toFloats();
        for (std::size_t i = 0; i < sa.size(); ++i) EXPECT_NEAR(sb[i], sa[i], 2e-3f);
        const auto ca = a.state().cnnWindow.toFloats(), cb = b.state().cnnWindow.toFloats();
        for (std::size_t i = 0; i < ca.size(); ++i) EXPECT_NEAR(cb[i], ca[i], 2e-3f);
    }
}

// A model whose outputs are declared Float16 is offered a Float16
// probability tensor and no state backing of another type: its first step
// runs backed, with no refused prediction and no warning.
TEST_F(LSEENDModelTest, HalfPrecisionOutputsRunBackedFromTheFirstStep) {
    // Has to exist before the first predict, or a warning about rejected backings would go unseen.
    testsupport::LogCapture log;
    LSEENDModelWriter halfWriter;
    halfWriter.float16Outputs = true;
    auto half = std::make_shared<LSEENDModel>(halfWriter.write(tmp / "half.mlmodelc"));
    auto full = local();
    const auto& m = full->metadata();
    LSEENDInput a(m), b(m);
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        const auto mel = window(m, 0.1f * static_cast<float>(step + 1));
        a.loadInputs(mel, std::vector<float>{0, 1, 1, 1});
        b.loadInputs(mel, std::vector<float>{0, 1, 1, 1});
        const auto want = full->predict(a);
        const auto got = half->predict(b);
        ASSERT_EQ(b.outputProbs().dataType(), ml::MLMultiArrayDataType::Float16);
        ASSERT_EQ(got.size(), want.size());
        // The rows come out of the Float16 backing: rows 1 to 3 of it.
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 2e-3f);
            // Value i sits at row 1 + i / 3, slot i % 3: i = 4 is row 2, slot 1. The comparison
            // can be exact because every Float16 value fits in a float without rounding.
            EXPECT_EQ(got[i], static_cast<float>(b.outputProbs().value({0, 1 + static_cast<std::int64_t>(i / 3),
                                                                         static_cast<std::int64_t>(i % 3)})));
        }
        const auto sa = a.state().decRetScale.toFloats(), sb = b.state().decRetScale.toFloats();
        for (std::size_t i = 0; i < sa.size(); ++i) EXPECT_NEAR(sb[i], sa[i], 2e-3f);
    }
    EXPECT_FALSE(log.contains("Output backings rejected"));
    // The Float32 model keeps every backing; the Float16 one only the probabilities'.
    EXPECT_EQ(a.predictionOptions().outputBackings.size(), 7u);
    // The difference, 7 - 1 = 6, is the state tensors: their new values are converted after the
    // step instead of being written straight into them.
    EXPECT_EQ(b.predictionOptions().outputBackings.size(), 1u);
}

// The mask must have one entry for each of the chunk's 4 frames and the window 104 values. Each
// call gets just one of the two wrong, so the message shows which size was refused.
TEST_F(LSEENDModelTest, LoadInputsRefusesWrongSizes) {
    auto model = local();
    LSEENDInput input(model->metadata());
    const auto mel = window(model->metadata(), 1.0f);
    auto e = caught<LSEENDError>([&] { input.loadInputs(mel, std::vector<float>{1, 1, 1}); });
    EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidInputSize);
    EXPECT_STREQ(e.what(), "Input size mismatch: new=3 expected=4");
    e = caught<LSEENDError>([&] { input.loadInputs(std::vector<float>(5), std::vector<float>{1, 1, 1, 1}); });
    EXPECT_STREQ(e.what(), "Input size mismatch: new=5 expected=104");
}

// The layout is refused only after the model has run, and the step is not undone: the state is the
// mean after the first failure and 1.5 x mean after the second. Repeating a window after this
// error would count it twice in the state.
TEST_F(LSEENDModelTest, AColumnMajorProbabilityBackingFailsEveryStepAfterTheStateAdvanced) {
    auto model = local();
    LSEENDInput input(model->metadata());
    // [1, 4, 3] stored column-major: the innermost stride is 4.
    auto* block = new float[12]();
    // With strides {12, 1, 4}, row r and slot s sit at r + 4 x s: the slots of row 1 are at 1, 5
    // and 9, so a row cannot be read as one run. The array takes over the block and frees it
    // through the deleter.
    input.setOutputProbs(ml::MLMultiArray(block, 12 * sizeof(float), {1, 4, 3}, ml::MLMultiArrayDataType::Float32,
                                          {12, 1, 4}, [](void* p) { delete[] static_cast<float*>(p); }));
    const auto mel = window(model->metadata(), 0.2f);
    for (int step = 1; step <= 2; ++step) {
        input.loadInputs(mel, std::vector<float>{1, 1, 1, 1});
        const auto e = caught<LSEENDError>([&] { model->predict(input); });
        EXPECT_EQ(e.kind(), LSEENDError::Kind::inferenceFailed);
        EXPECT_STREQ(e.what(), "Probs innermost stride must be 1. CoreML model produced strides: [12, 1, 4].");
        const float expected = step == 1 ? mean(mel) : 1.5f * mean(mel);
        EXPECT_NEAR(input.state().encRetScale.value(0), expected, 1e-6f) << step;
    }
}

// Bad metadata fails at three stages, each with its own error: no string under config, a key
// missing from the parsed text, and a value that validation refuses.
TEST_F(LSEENDModelTest, MetadataWithoutAStringConfigFailsToLoad) {
    LSEENDModelWriter none;
    none.omitConfig = true;
    auto e = caught<LSEENDError>([&] { LSEENDModel(none.write(tmp / "a.mlmodelc")); });
    EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
    EXPECT_STREQ(e.what(), "No `config` found in model metadata");

    // A "config" that is an object, not a string.
    const auto folder = LSEENDModelWriter{}.write(tmp / "b.mlmodelc");
    auto meta = nlohmann::json::parse(testsupport::readFile(folder / "metadata.json"));
    // The content is that of a good model; only its JSON type is wrong, which gives the same
    // message as a missing entry.
    meta[0]["userDefinedMetadata"]["config"] = nlohmann::json::parse(LSEENDModelWriter::snakeCaseJson(LSEENDModelWriter::tinyMetadata()));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // model reads it.
    std::ofstream(folder / "metadata.json") << meta.dump();
    // The braces matter: written as a statement, LSEENDModel(folder); would declare a new variable
    // called folder.
    e = caught<LSEENDError>([&] { LSEENDModel{folder}; });
    EXPECT_STREQ(e.what(), "No `config` found in model metadata");

    LSEENDModelWriter broken;
    broken.configText = R"({"chunk_size": 4})";
    // The text is valid JSON but lacks keys, and the JSON library's own exception comes through
    // unwrapped.
    EXPECT_THROW(LSEENDModel(broken.write(tmp / "c.mlmodelc")), nlohmann::json::out_of_range);
    broken.configText = LSEENDModelWriter::snakeCaseJson(LSEENDModelWriter::tinyMetadata());
    // The search text is 11 characters long, so only the digit changes and the JSON stays well
    // formed. If the writer's spacing or head count changed, find would return npos and replace
    // would throw.
    broken.configText->replace(broken.configText->find("\"n_heads\":2"), 11, "\"n_heads\":0");
    e = caught<LSEENDError>([&] { LSEENDModel(broken.write(tmp / "d.mlmodelc")); });
    EXPECT_STREQ(e.what(), "Invalid LS-EEND metadata: nHeads");
}

TEST_F(LSEENDModelTest, HubFetchOnceThenCachedAndAnIncompleteFolderFetchedAgain) {
    testsupport::serveLSEENDModel(hub, LSEENDModelWriter{}, tmp / "published");
    auto first = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                  ModelNames::LSEEND::StepSize::step100ms, models);
    EXPECT_EQ(first->metadata(), LSEENDModelWriter::tinyMetadata());
    EXPECT_TRUE(fs::exists(modelFolder() / "model.mil"));
    const auto fetched = resolves();
    EXPECT_GE(fetched, 3u);
    // Only files of the requested variant and step size may be downloaded, not the rest of what a
    // repository might hold.
    for (const auto& r : hub.requestsMatching("/resolve/"))
        EXPECT_NE(r.path.find(std::string("/") + testsupport::kLSEENDPath + "/"), std::string::npos) << r.path;

    // Cached: no request at all.
    const auto before = hub.requests().size();
    LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms,
                                     models);
    // Compares all requests, not just the /resolve/ ones, so even a listing call would fail here.
    EXPECT_EQ(hub.requests().size(), before);

    // An interrupted download: the folder is there but not whole.
    fs::remove(modelFolder() / "coremldata.bin");
    LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms,
                                     models);
    // model.mil was still in place, so its presence alone does not make a folder count as
    // complete.
    EXPECT_GT(resolves(), fetched);
    EXPECT_TRUE(fs::exists(modelFolder() / "coremldata.bin"));
}

TEST_F(LSEENDModelTest, ADamagedModelIsPurgedAndFetchedOnceMore) {
    testsupport::serveLSEENDModel(hub, LSEENDModelWriter{}, tmp / "published");
    LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms,
                                     models);
    const auto fetched = resolves();
    // No file is missing this time, so the damage shows only when the model is loaded. That
    // failure has to trigger the new download.
    std::ofstream(modelFolder() / "model.mil", std::ios::trunc) << "program(1.0)\n{ func main<";
    auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                  ModelNames::LSEEND::StepSize::step100ms, models);
    EXPECT_EQ(model->metadata().chunkSize(), 4);
    EXPECT_GT(resolves(), fetched);

    // Offline, the same damage is not mended and no request is made.
    std::ofstream(modelFolder() / "model.mil", std::ios::trunc) << "garbage";
    // Set through a static function, not on this fixture's hub, so it is switched back at the end
    // for the tests that follow.
    HFClient::setOfflineMode(true);
    const auto before = hub.requests().size();
    EXPECT_THROW(LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                  ModelNames::LSEEND::StepSize::step100ms, models),
                 ml::MLModelError);
    EXPECT_EQ(hub.requests().size(), before);
    // The damaged file stays, since nothing could be fetched offline to replace it.
    EXPECT_TRUE(fs::exists(modelFolder() / "model.mil"));
    HFClient::setOfflineMode(false);
}

// No model is served in this test. Any exception type passes, but no model.mil may be left behind
// that a later load could take for a finished download.
TEST_F(LSEENDModelTest, AModelMissingFromTheHubFailsWithTheDownloadError) {
    EXPECT_ANY_THROW(LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami,
                                                      ModelNames::LSEEND::StepSize::step500ms, models));
    EXPECT_FALSE(fs::exists(models / "ls-eend/ami/optimized/ami/500ms/ls_eend_ami_500ms.mlmodelc/model.mil"));
}
