/*
 * Tests how the store loads, keeps and hands out its CoreML stages, using tiny one-operation
 * models in place of real ones. The fixture writes the default set to disk beforehand, so
 * loadIfNeeded() finds it without the hub, and only the larger token buckets are fetched. Default
 * stages must be loaded before any bucket is asked for. The tests follow progress through "Loaded"
 * log lines and the hub's request list.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

using namespace zuruduve;
using Store = StyleTTS2ModelStore;
using ml::MLComputeUnits;
namespace fs = std::filesystem;

namespace {

const std::string kStoreRepo = "Vuzudarad/StyleTTS-2-coreml";
const char* kStoreCategory = "StyleTTS2ModelStore";

// A loadable stand-in: the store only loads and hands out its models.
void writeStage(const fs::path& bundle) {
    testsupport::ModelWriter w;
    auto x = w.input("x", "fp32", {1, 4});
    w.output(w.op("relu", {{"x", x}}, "fp32", {1, 4}, "y"));
    w.write(bundle);
}

struct StyleTTS2StoreTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_CACHE_HOME", (tmp / "cache").string()).unset("CI");
        // With the whole default set already in place, any request the hub sees in these tests
        // comes from a bucket.
        for (const auto& name : ModelNames::StyleTTS2::requiredModels()) writeStage(folder() / name);
    }
    fs::path folder() const { return models / "styletts2"; }
    // Publishes the three buckets under the nested path that the repository uses, while the store
    // keeps its bundles directly in folder().
    void serveBuckets() {
        testsupport::TempDirectory nested;
        for (int t : {64, 128, 256})
            for (const auto& name : ModelNames::StyleTTS2::bucketModels(t))
                writeStage(nested / "iteration_3" / "compiled" / name);
        publishFolder(kStoreRepo, nested.path());
    }
    std::size_t count(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& e : logs.entries())
            if (e.message.find(fragment) != std::string::npos) ++n;
        return n;
    }
};

}  // namespace

TEST_F(StyleTTS2StoreTest, BucketTable) {
    EXPECT_EQ(Store::resolveBucket(0), 64);
    // Counts of zero or less are not errors here; they get the smallest bucket. Above that the
    // choice is the first bucket that fits, so 65 moves on to 128, and only counts over 256 throw.
    EXPECT_EQ(Store::resolveBucket(-3), 64);
    EXPECT_EQ(Store::resolveBucket(64), 64);
    EXPECT_EQ(Store::resolveBucket(65), 128);
    EXPECT_EQ(Store::resolveBucket(256), 256);
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([] { Store::resolveBucket(257); }).tokenCount(), 257);

    serveBuckets();
    Store store(models, MLComputeUnits::cpuAndGPU);
    // Before the default set was ensured a bucket request is not a download.
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([&] { store.bertModel(100); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
    EXPECT_TRUE(hub.requests().empty());

    store.loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    // 57 tokens are still served by the default model, so no bucket file is loaded. 58 is the
    // first count that needs one.
    store.bertModel(57);
    EXPECT_EQ(count("Loaded bert_fp16_t"), 0u);
    struct Row {
        std::int64_t tokens;
        const char* loaded;
    };
    // The rows repeat buckets on purpose: 58 and 64 share T=64, and 129 and 256 share T=256. The
    // count staying at 1 shows that the second request reuses the loaded model.
    for (const Row r : {Row{58, "bert_fp16_t64"}, Row{64, "bert_fp16_t64"}, Row{65, "bert_fp16_t128"},
                        Row{129, "bert_fp16_t256"}, Row{256, "bert_fp16_t256"}}) {
        // Bucket models report all compute units even though this store was created with
        // cpuAndGPU.
        EXPECT_EQ(store.bertModel(r.tokens).configuration().computeUnits, MLComputeUnits::all);
        EXPECT_EQ(count(std::string("Loaded ") + r.loaded + ".mlmodelc"), 1u) << r.tokens;
    }
    EXPECT_TRUE(logs.contains("Fetching StyleTTS2 bucket T=64 (2 bundles)"));
    // Each stage loads only its own file; the sampler's was fetched with it.
    EXPECT_EQ(count("Loaded fused_diffusion_sampler_fp16_t"), 0u);
    const auto requests = hub.requests().size();
    // Asking bertModel() for 65 tokens already fetched both bundles of T=128, so the sampler only
    // has to be loaded from disk and the request count stays the same.
    store.samplerModel(100);
    EXPECT_EQ(count("Loaded fused_diffusion_sampler_fp16_t128.mlmodelc"), 1u);
    EXPECT_EQ(hub.requests().size(), requests);

    // A count over the largest bucket must fail before any download is tried.
    const auto over = testsupport::caught<StyleTTS2Error>([&] { store.samplerModel(257); });
    EXPECT_EQ(over.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(over.tokenCount(), 257);
    EXPECT_EQ(hub.requests().size(), requests);
}

TEST_F(StyleTTS2StoreTest, LoadOrderComputeUnitsAndUnload) {
    Store store(models, MLComputeUnits::cpuAndGPU);
    store.loadIfNeeded();
    EXPECT_TRUE(logs.contains("Loading StyleTTS2 CoreML models from " + folder().string() + "\u2026", kStoreCategory));
    EXPECT_TRUE(logs.contains("StyleTTS2 default models loaded in ", kStoreCategory));
    std::vector<std::string> loaded;
    for (const auto& e : logs.entries())
        if (e.category == kStoreCategory && e.message.rfind("Loaded ", 0) == 0) loaded.push_back(e.message.substr(7));
    // The order of the Stage values is the load order, so walking the indices gives the expected
    // file names. Reordering the enum changes what is loaded first.
    std::vector<std::string> order;
    for (std::size_t i = 0; i < Store::stageCount; ++i) order.push_back(Store::fileName(static_cast<Store::Stage>(i)));
    EXPECT_EQ(loaded, order);
    EXPECT_EQ(store.textEncoder().configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(store.bert().configuration().computeUnits, MLComputeUnits::all);
    // This stage takes the units passed to the store. The others checked here keep settings of
    // their own, whatever was asked for.
    EXPECT_EQ(store.refEncoder().configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(store.fusedDiffusionSampler().configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(store.durationPredictor().configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(store.fusedF0nHarSource().configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(store.decoderPre().configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store.decoderUpsample().configuration().computeUnits, MLComputeUnits::cpuOnly);

    // A second load consults neither the downloader nor the disk.
    logs.clear();
    // Removing the files proves that the second load works from the models held in memory; a look
    // at the disk would find nothing.
    fs::remove_all(folder());
    store.loadIfNeeded();
    EXPECT_TRUE(logs.entries().empty());

    store.unload();
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([&] { store.decoderPre(); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
    // unload() drops the models but not the resolved folder, so repoDir() still answers.
    EXPECT_EQ(store.repoDir(), folder());

    Store cpu(models, MLComputeUnits::cpuOnly);
    // The folder was deleted above, so the stages have to be written again before another store
    // can load them.
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) writeStage(folder() / name);
    cpu.loadIfNeeded();
    // cpuOnly overrides the fixed setting of each stage, including those that otherwise use all
    // units or the neural engine.
    for (std::size_t i = 0; i < Store::stageCount; ++i)
        EXPECT_EQ(cpu.model(static_cast<Store::Stage>(i)).configuration().computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(StyleTTS2StoreTest, ADamagedLastStageIsReportedAfterTheOthersLoaded) {
    // Only the program text is spoiled and the bundle still exists, so the download step is
    // satisfied and the fault first appears on loading.
    testsupport::writeFile(folder() / ModelNames::StyleTTS2::decoderUpsampleFile / "model.mil", "not a program");
    Store store(models, MLComputeUnits::all);
    // A store made without a directory has no folder to report until it has loaded.
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([&] { Store(std::nullopt, MLComputeUnits::all).repoDir(); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
    const auto e = testsupport::caught<StyleTTS2Error>([&] { store.loadIfNeeded(); });
    EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::corruptedModel);
    EXPECT_EQ(e.text(), "decoder_upsample_fp16.mlmodelc");
    EXPECT_FALSE(e.underlying().empty());
    // Loading stops at the damaged stage and does not roll back, so the seven before it are logged
    // and stay usable.
    EXPECT_EQ(count("Loaded "), 7u);
    store.decoderPre();  // the stages before it stay
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([&] { store.decoderUpsample(); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
    // A damaged bundle is reported to the caller and not fetched again.
    EXPECT_TRUE(hub.requests().empty());
}
