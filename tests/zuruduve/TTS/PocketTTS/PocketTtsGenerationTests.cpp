// Generation on the key/value-cache path through tiny stage models: the frame
// loop's count law, flow decoding, Mimi decoding, whole-text synthesis,
// frame streams and sessions on both cache layouts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/ml/MLMultiArray.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/PocketTtsModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/Shared/AudioPostProcessor.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::PocketTtsModels;
using S = PocketTtsSynthesizer;
using Frames = std::vector<S::AudioFrame>;

namespace {

// Runs the synthesizer from its single steps up to whole streams and sessions, on stage models
// simple enough for samples to be worked out by hand. A Pack writes and loads the models and
// installs them in a store; a test then either resolves them and calls the steps itself, or binds
// the store with ModelStoreScope or withModelStore and calls the entry points. Two things make
// results predictable: setEos() fixes where speech ends, and the Mimi model adds a running frame
// counter to its samples, so state lost between chunks or utterances shows.
constexpr auto kEnglish = PocketTtsLanguage::english;

// dir is declared first and so is destroyed last, after the parts and the store whose models were
// loaded from it.
struct Pack {
    testsupport::TempDirectory dir;
    PocketTtsModels::Stages stages;
    PocketTtsModelStore::Parts parts;
    std::shared_ptr<PocketTtsModelStore> store;

    // voiceOffset is the cache position at which the voice ends, so a test can start close to the
    // capacity of 512 without a long voice. The split cache layout goes with the ane placement and
    // the joint one with gpu; the store's placement has to agree with the models written.
    explicit Pack(PocketTtsModels::Stages st = {}, std::int64_t voiceOffset = 4) : stages(st) {
        PocketTtsModels::Pack p;
        p.tableRows = 200;
        p.voices = {{"alba", PocketTtsModels::Voice{st.layers, 4, voiceOffset, 1}}};
        parts = PocketTtsModels::writeLanguagePack(dir.path(), stages, p);
        store = std::make_shared<PocketTtsModelStore>(kEnglish, std::nullopt, PocketTtsPrecision::fp16,
                                                      st.split ? PocketTtsModelPlacement::ane
                                                               : PocketTtsModelPlacement::gpu);
        store->install(parts);
    }
    PocketTtsVoiceData voice() { return store->voiceData("alba"); }
    // The flow-LM written again with another EOS rule.
    void setEos(double position, float slope, float offset) {
        // An EOS logit passes only above -4. With slope 1 and offset -3.5 it is -3.5 at the given
        // position and -4.5 one step before, so it first passes there; with slope 0 it stays at
        // the offset for the whole run.
        stages.eosPosition = position;
        stages.eosSlope = slope;
        stages.eosOffset = offset;
        const auto folder = dir / ("flowlm_" + std::to_string(++rewrites) + ".mlmodelc");
        parts.flowlmStepModel = ml::MLModel::load(PocketTtsModels::writeFlowLMStep(folder, stages));
        store->install(parts);
    }
    int rewrites = 0;
};

// Takes the stream by value, and a copy is enough: a test may drain the same stream twice and find
// it empty the second time. If the stream throws, the frames gathered so far are lost, so a test
// that wants both must loop by itself.
Frames drain(S::FrameStream stream) {
    Frames out;
    for (auto& f : stream) out.push_back(std::move(f));
    return out;
}

// The frames one chunk yields from a state at `position`, and the error that ended it.
struct LoopRun {
    Frames frames;
    std::optional<std::string> error;
};

// The snapshot holds one cached position, 2 * 1 * 1024 = 2048 floats per layer, while its counter
// may say another position. The loop goes by the counter, so a run can start at 462 or 512 without
// a filled cache. The models are resolved anew on each call so that the last setEos() takes
// effect.
LoopRun runLoop(Pack& pack, std::int64_t position, int framesAfterEos, const std::string& rawText) {
    auto models = S::resolveKVModels(*pack.store);
    PocketTtsVoiceCacheSnapshot snap;
    snap.cacheSeqLen = 1;
    for (int i = 0; i < pack.stages.layers; ++i) snap.layers.push_back({std::vector<float>(2048, 0.5f), position});
    auto state = S::kvCacheStateFromSnapshot(snap, pack.stages.layers, pack.stages.split);
    auto mimi = S::loadMimiInitialState(models.languageRoot, models.mimiKeys);
    SeededRNG rng(1);
    LoopRun run;
    try {
        // Temperature 0 takes the noise out of the result. Frames go out through the callback as
        // they are made, so those from before an error are still in run.frames when it is caught.
        S::runFrameLoop(models, S::createBosEmbedding(models.constants->bosEmbedding), 0.0f, state, rawText,
                        framesAfterEos, rng, mimi, {0, 1, std::nullopt}, [](int) {},
                        [&](S::AudioFrame&& f) { run.frames.push_back(std::move(f)); });
    } catch (const PocketTTSError& e) {
        run.error = e.detail();
    }
    return run;
}

std::string exhausted(int p) {
    return "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position " +
           std::to_string(p) + ", capacity 512";
}

}  // namespace

TEST(PocketTtsSeededRNG, Goldens) {
    SeededRNG rng(0);
    EXPECT_EQ(rng.next(), 0x99EC5F36CB75F2B4ull);
    EXPECT_EQ(rng.next(), 0xBF6E1F784956452Aull);
    EXPECT_EQ(rng.next(), 0x1A5F849D4933E6E0ull);
    SeededRNG a(7), b(7);
    for (int i = 0; i < 100; ++i) {
        const float u = a.nextUnitFloat();
        EXPECT_GE(u, 0.0f);
        EXPECT_LE(u, 1.0f);
        EXPECT_EQ(u, b.nextUnitFloat());
    }
}

TEST(PocketTtsFlowDecode, NoiseAndTemperature) {
    SeededRNG rng(3);
    for (float v : S::drawNoise(0.0f, rng)) EXPECT_EQ(v, 0.0f);
    SeededRNG a(3), b(3);
    const auto n1 = S::drawNoise(0.7f, a);
    EXPECT_EQ(n1, S::drawNoise(0.7f, b));
    // Equal noise from equal seeds would also hold for all zeros, so the sum of squares has to be
    // above 0.
    float energy = 0;
    for (float v : n1) energy += v * v;
    EXPECT_GT(energy, 0.0f);
    // Another seed draws other noise.
    SeededRNG c(4);
    EXPECT_NE(n1, S::drawNoise(0.7f, c));
}

TEST(PocketTtsCleanUp, ShelfImpulseResponse) {
    // h[n] of the recursion y = b0 x + b1 x1 + b2 x2 + c1 y1 + c2 y2, in double.
    const double b0 = 0.84139514, b1 = 0.085031606, b2 = 0.14581876, c1 = 0.10106043, c2 = -0.17330593;
    // For a unit impulse x is 1 at n = 0 and 0 after, so h[0] = b0, h[1] = b1 + c1 * b0 = 0.08503
    // + 0.08503 = 0.17006, and h[2] still has its b2 term. From n = 3 on only the two feedback
    // terms remain.
    std::vector<double> h{b0, b1 + c1 * b0};
    h.push_back(b2 + c1 * h[1] + c2 * h[0]);
    for (int n = 3; n < 16; ++n) h.push_back(c1 * h[static_cast<std::size_t>(n - 1)] + c2 * h[static_cast<std::size_t>(n - 2)]);
    std::vector<float> x(16, 0.0f);
    x[0] = 1.0f;
    S::applyHighShelf(x);
    for (std::size_t n = 0; n < h.size(); ++n) EXPECT_NEAR(x[n], h[n], 1e-6) << n;
    // Unit gain at 0 Hz.
    std::vector<float> dc(4000, 1.0f);
    // The gain for a constant input is (b0 + b1 + b2) / (1 - c1 - c2) = 1.07225 / 1.07225 = 1.
    // Only the last of the 4000 samples is checked, when the start-up transient has died away.
    S::applyHighShelf(dc);
    EXPECT_NEAR(dc.back(), 1.0f, 1e-3);
}

TEST(PocketTtsFrameLoop, FrameCountLaw) {
    struct Case {
        const char* name;
        std::int64_t position;
        int framesAfterEos;
        const char* text;
        std::optional<int> eosStep;  // none: a logit that never passes
        float constantLogit;
        int frames;
        std::optional<std::string> error;
    };
    // The loop runs for at most the estimated frames, 50 for two words, or the room left, 512 -
    // position. With EOS at step 10 the total is 10 + framesAfterEos + 2, so 13 and 15. From 500
    // there is room for 12 of the wanted 13, hence an error after 12 frames. From 462 the room is
    // exactly 50 and no EOS has come, which counts as exhausted, whereas from 400 the estimate
    // ends the run without an error.
    const std::vector<Case> cases{
        {"eos at 10, N = 3", 4, 1, "a b c d e f", 10, 0, 13, std::nullopt},
        {"eos at 10, N = 5", 4, 3, "a b c d e f", 10, 0, 15, std::nullopt},
        {"logit of exactly -4", 4, 1, "hello world", std::nullopt, -4.0f, 50, std::nullopt},
        {"estimate ends quietly", 400, 1, "hello world", std::nullopt, -10.0f, 50, std::nullopt},
        {"exactly 50 left", 462, 1, "hello world", std::nullopt, -10.0f, 50, exhausted(462)},
        {"eos too late for the room", 500, 1, "a b c d e f", 10, 0, 12, exhausted(500)},
        {"conditioning ended at 512", 512, 1, "hello world", std::nullopt, -10.0f, 0, exhausted(512)},
    };
    Pack pack;
    for (const auto& c : cases) {
        if (c.eosStep)
            pack.setEos(static_cast<double>(c.position + *c.eosStep), 1.0f, -3.5f);
        else
            pack.setEos(0, 0.0f, c.constantLogit);
        const auto run = runLoop(pack, c.position, c.framesAfterEos, c.text);
        ASSERT_EQ(run.frames.size(), static_cast<std::size_t>(c.frames)) << c.name;
        for (std::size_t i = 0; i < run.frames.size(); ++i) {
            EXPECT_EQ(run.frames[i].frameIndex, static_cast<int>(i)) << c.name;
            EXPECT_EQ(run.frames[i].samples.size(), 1920u);
        }
        EXPECT_EQ(run.error, c.error) << c.name;
    }
}

TEST(PocketTtsKVCache, PositionsAndCapacity) {
    auto state = S::emptyKVCacheState(2, false);
    EXPECT_EQ(S::kvCachePosition(state.positions), 0);
    // 510 + 2 = 512 fits exactly and must not throw; one more position does.
    S::validateKVCacheCapacity(510, 2);
    EXPECT_EQ(caught<PocketTTSError>([] { S::validateKVCacheCapacity(510, 3); }).detail(),
              "PocketTTS KV cache capacity exceeded: position 510, requested 3 additional position(s), capacity 512");
    EXPECT_THROW(S::validateKVCacheCapacity(-1, 0), PocketTTSError);
    // Not a number, infinity and a value above the 32-bit integer limit of 2147483647 cannot be
    // turned into a count. Only layer 1 holds the bad value, so the check has to look past the
    // first layer.
    for (double bad : {std::nan(""), static_cast<double>(INFINITY), 3e9}) {
        state.positions[1].setValue(0, bad);
        const auto e = caught<PocketTTSError>([&] { S::kvCachePosition(state.positions); });
        EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_NE(e.detail().find("is not a valid count"), std::string::npos) << e.detail();
    }
    // Both truncate towards zero to -3 and so agree; rounding would give -4 and -3. A negative
    // position is returned as it is, and the capacity check is what refuses it.
    state.positions[0].setValue(0, -3.7);
    state.positions[1].setValue(0, -3.2);
    EXPECT_EQ(S::kvCachePosition(state.positions), -3);
    EXPECT_THROW(S::validateKVCacheCapacity(-3, 1), PocketTTSError);
}

TEST(PocketTtsKVCache, SnapshotLayoutsAndClone) {
    PocketTtsVoiceCacheSnapshot snap;
    snap.cacheSeqLen = 2;
    // One layer of 2 positions has 2 * 2 * 1024 = 4096 floats: the keys hold 0 to 2047 and the
    // values 2048 to 4095. Each element equals its index, so a misplaced block shows by its
    // number.
    std::vector<float> values(2 * 2 * 1024);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    snap.layers = {{values, 2}};
    const auto joint = S::kvCacheStateFromSnapshot(snap, 1, false);
    EXPECT_EQ(joint.caches[0].value(0), 0.0);
    EXPECT_EQ(joint.caches[0].value(2047), 2047.0);
    EXPECT_EQ(joint.caches[0].value(2048), 0.0);  // position 2 of the keys stays empty
    // The values begin after room for 512 key positions, at 512 * 1024 = 524288, and not right
    // after the two positions in use.
    EXPECT_EQ(joint.caches[0].value(524288), 2048.0);
    EXPECT_FALSE(joint.vCaches);
    const auto split = S::kvCacheStateFromSnapshot(snap, 1, true);
    ASSERT_TRUE(split.vCaches);
    EXPECT_EQ(split.caches[0].shape(), (std::vector<std::int64_t>{1, 512, 16, 64}));
    EXPECT_EQ((*split.vCaches)[0].value(0), 2048.0);
    EXPECT_EQ(S::kvCachePosition(split.positions), 2);

    auto clone = S::cloneKVCacheState(joint);
    // Writing through a const state works because it holds handles to the arrays. The write goes
    // to the original, so a clone that shared storage would read -1 instead of 5.
    joint.caches[0].setValue(5, -1.0);
    EXPECT_EQ(clone.caches[0].value(5), 5.0);
    EXPECT_FALSE(clone.caches[0].sameArray(joint.caches[0]));
}

TEST(PocketTtsKVCache, Fp16CachesAreFedBackAndClonedAsFp16) {
    PocketTtsModels::Stages st;
    st.fp16Caches = true;
    Pack pack(st);
    auto models = S::resolveKVModels(*pack.store);
    auto state = S::kvCacheStateFromSnapshot(*pack.voice().cacheSnapshot, st.layers, false);
    const auto bos = S::createBosEmbedding(models.constants->bosEmbedding);
    // The first step replaces the caches built from the snapshot with the model's fp16 outputs;
    // the second has to accept those as inputs. Two steps from the voice's position 4 give 6.
    S::runFlowLMStep(S::createNaNSequence(), bos, state, *models.stepModel, *models.flowlmLayerKeys);
    ASSERT_EQ(state.caches[0].dataType(), ml::MLMultiArrayDataType::Float16);
    const double v = state.caches[1].value(100);
    S::runFlowLMStep(S::createNaNSequence(), bos, state, *models.stepModel, *models.flowlmLayerKeys);
    EXPECT_EQ(S::kvCachePosition(state.positions), 6);
    auto clone = S::cloneKVCacheState(state);
    EXPECT_EQ(clone.caches[1].dataType(), ml::MLMultiArrayDataType::Float16);
    EXPECT_EQ(clone.caches[1].value(100), v);
    EXPECT_EQ(clone.caches[1].count(), state.caches[1].count());
    EXPECT_EQ(clone.caches[1].value(clone.caches[1].count() - 1), state.caches[1].value(state.caches[1].count() - 1));
}

// A flow-LM step that writes its row into the cache with select and concat
// updates a cache the state alone holds in that very array; a cache another
// handle still holds (a snapshot taken from it) is left as it was, and both
// give the same bits, with the row written at each step's position.
TEST(PocketTtsKVCache, RowWritesUpdateASolelyHeldCacheInPlace) {
    PocketTtsModels::Stages st;
    st.rowCaches = true;
    Pack pack(st);
    auto models = S::resolveKVModels(*pack.store);
    const auto bos = S::createBosEmbedding(models.constants->bosEmbedding);
    auto alone = S::kvCacheStateFromSnapshot(*pack.voice().cacheSnapshot, st.layers, false);
    auto shared = S::kvCacheStateFromSnapshot(*pack.voice().cacheSnapshot, st.layers, false);
    std::vector<void*> first;  // addresses only: a handle would share the cache
    for (const auto& c : alone.caches) first.push_back(c.dataPointer());
    const std::vector<ml::MLMultiArray> held = shared.caches;  // another handle on each cache
    std::vector<std::vector<float>> given;
    for (const auto& c : held) given.push_back(c.toFloats());
    const std::int64_t start = S::kvCachePosition(alone.positions);
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        // Each step has its own latent value, 0.5, 1.5 and 2.5, so a row written at the wrong
        // step's position is noticed.
        const std::vector<float> latent(32, 0.5f + static_cast<float>(step));
        const auto seq = S::createSequenceFromLatent(latent);
        S::runFlowLMStep(seq, bos, alone, *models.stepModel, *models.flowlmLayerKeys);
        S::runFlowLMStep(seq, bos, shared, *models.stepModel, *models.flowlmLayerKeys);
        for (std::size_t j = 0; j < alone.caches.size(); ++j) {
            EXPECT_EQ(alone.caches[j].dataPointer(), first[j]);
            const auto a = alone.caches[j].toFloats(), b = shared.caches[j].toFloats();
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
            // The voice ends at position 4, so step 0 writes at 4 * 1024 = 4096 in the keys and at
            // 524288 + 4096 = 528384 in the values.
            const std::size_t row = static_cast<std::size_t>(start + step) * 1024;
            EXPECT_EQ(a[row + 7], latent[7]);                   // the keys' row
            EXPECT_EQ(a[524288 + row + 7], 2.0f * latent[7]);  // the values' row
            EXPECT_EQ(std::memcmp(held[j].toFloats().data(), given[j].data(), given[j].size() * sizeof(float)), 0);
        }
    }
}

TEST(PocketTtsKVCache, BatchedConditioningWindows) {
    Pack pack;
    auto models = S::resolveKVModels(*pack.store);
    ASSERT_TRUE(models.useCondPrefill);
    PocketTtsVoiceData cloned;
    // 125 prompt frames plus the BOS-before-voice step make the 126 below. The prompt holds 1024
    // floats per frame, so its size has to be changed together with promptLength.
    cloned.promptLength = 125;
    cloned.audioPrompt.assign(125 * 1024, 0.25f);
    auto state = S::conditionVoice(cloned, models.constants->bosBeforeVoice, *models.condModel, *models.condLayerKeys,
                                   &*models.condPrefillModel, &*models.condPrefillLayerKeys);
    EXPECT_EQ(S::kvCachePosition(state.positions), 126);
    auto text = S::emptyKVCacheState(pack.stages.layers, false);
    S::conditionText(std::vector<std::vector<float>>(300, std::vector<float>(1024, 1.0f)), text, *models.condModel,
                     *models.condLayerKeys, &*models.condPrefillModel, &*models.condPrefillLayerKeys);
    EXPECT_EQ(S::kvCachePosition(text.positions), 300);
    // Without a BOS-before-voice constant a cloned voice cannot be conditioned.
    EXPECT_NE(caught<PocketTTSError>([&] {
                  S::conditionVoice(cloned, std::nullopt, *models.condModel, *models.condLayerKeys, nullptr, nullptr);
              }).detail().find("requires bos_before_voice"),
              std::string::npos);
}

TEST(PocketTtsMimi, InitialStateAndDecoding) {
    Pack pack;
    auto models = S::resolveKVModels(*pack.store);
    const auto folder = pack.dir / "constants_bin" / "mimi_init_state";
    std::filesystem::create_directories(folder);
    const float start = 40.0f;
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &start, 4);
    testsupport::writeFile(folder / "attn0_offset.bin", bytes);
    testsupport::writeFile(folder / "upsample_partial.bin", "short");  // wrong size: zeros
    auto state = S::loadMimiInitialState(pack.dir.path(), models.mimiKeys);
    EXPECT_EQ(state.tensors.at("attn0_offset").value(0), 40.0);
    EXPECT_EQ(state.tensors.at("upsample_partial").value(0), 0.0);
    std::vector<float> latent(32);
    for (int i = 0; i < 32; ++i) latent[static_cast<std::size_t>(i)] = static_cast<float>(i);
    // Taken before the decoder runs. The later check on it holds only if decoding with state
    // leaves the tensors seen through this copy alone.
    auto copy = state;
    const auto a = S::runMimiDecoder(latent, state, *models.mimiModel, models.mimiKeys);
    ASSERT_EQ(a.size(), 1920u);
    // Sample 33 takes latent 33 - 32 = 1, whose value is 1, and adds the counter: 1 + 40 = 41. The
    // counter itself then moves from 40 to 41.
    EXPECT_EQ(a[33], 41.0f);
    EXPECT_EQ(state.tensors.at("attn0_offset").value(0), 41.0);
    // A copy taken before the step still decodes the same frame.
    EXPECT_EQ(S::runMimiDecoder(latent, copy, *models.mimiModel, models.mimiKeys), a);
    state.tensors.erase("conv0_prev");
    EXPECT_EQ(caught<PocketTTSError>([&] { S::runMimiDecoder(latent, state, *models.mimiModel, models.mimiKeys); })
                  .detail(),
              "Mimi state missing tensor 'conv0_prev'");
}

TEST(PocketTtsMimi, Fp16AudioIsReadByType) {
    PocketTtsModels::Stages st;
    st.fp16Audio = true;
    Pack pack(st);
    auto models = S::resolveKVModels(*pack.store);
    auto state = S::loadMimiInitialState(pack.dir.path(), models.mimiKeys);
    std::vector<float> latent(32, 0.5f);
    const auto a = S::runMimiDecoder(latent, state, *models.mimiModel, models.mimiKeys);
    ASSERT_EQ(a.size(), 1920u);
    // 0.5 has an exact fp16 form, so the samples compare equal; reading the halves as 32-bit
    // floats would give other numbers. The counter starts at 0 here and adds nothing.
    for (float v : a) EXPECT_EQ(v, 0.5f);
    ml::MLMultiArray shortArray({1, 10}, ml::MLMultiArrayDataType::Float32);
    EXPECT_FALSE(S::readFloatArray(shortArray, 32));
}

TEST(PocketTtsSynthesize, NoStoreFailsFirst) {
    const std::string text = "PocketTtsSynthesizer requires a model store context.";
    // The voice is left empty, and still the missing store is what gets reported, so the store is
    // checked before the voice.
    PocketTtsVoiceData voice;
    EXPECT_EQ(caught<PocketTTSError>([&] { S::synthesize("hi", voice, 0.7f, 1, false, 0, kEnglish); }).detail(), text);
    EXPECT_EQ(caught<PocketTTSError>([&] { S::synthesizeStreaming("hi", "alba", 0.7f, 1, 0, kEnglish); }).detail(),
              text);
    EXPECT_EQ(caught<PocketTTSError>([&] { S::makeSession(voice, 0.7f, 1, kEnglish); }).detail(), text);
}

TEST(PocketTtsSynthesize, MissingPartsInOrder) {
    Pack pack;
    using P = PocketTtsModelStore::Parts;
    // Parts are removed one after another and none is put back, so at each step the earlier ones
    // are missing too. The newest gap is the one reported, which means that the checks run in the
    // reverse of this list: constants first, the repository last.
    const std::vector<std::pair<void (*)(P&), std::string>> steps{
        {[](P& p) { p.languageRootDirectory.reset(); }, "PocketTTS repository not loaded"},
        {[](P& p) { p.mimiDecoderKeysCache.reset(); }, "PocketTTS mimi_decoder keys not discovered"},
        {[](P& p) { p.flowlmLayerKeys.reset(); }, "PocketTTS flowlm_step layer keys not discovered"},
        {[](P& p) { p.condLayerKeys.reset(); }, "PocketTTS cond_step layer keys not discovered"},
        {[](P& p) { p.mimiDecoderModel.reset(); }, "PocketTTS mimi_decoder model not loaded"},
        {[](P& p) { p.flowDecoderModel.reset(); }, "PocketTTS flow_decoder model not loaded"},
        {[](P& p) { p.flowlmStepModel.reset(); }, "PocketTTS flowlm_step model not loaded"},
        {[](P& p) { p.condStepModel.reset(); }, "PocketTTS cond_step model not loaded"},
        {[](P& p) { p.constantsBundle.reset(); }, "PocketTTS constants not loaded"},
    };
    const auto voice = pack.voice();
    P parts = pack.parts;
    S::ModelStoreScope scope(pack.store);
    for (const auto& [remove, text] : steps) {
        remove(parts);
        pack.store->install(parts);
        // The error comes from the call itself; no frame has to be asked for.
        const auto e = caught<PocketTTSError>([&] { S::synthesizeStreaming("hi", voice, 0.7f, 1, 512, kEnglish); });
        EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound);
        EXPECT_EQ(e.detail(), text);
        EXPECT_EQ(caught<PocketTTSError>([&] { S::makeSession(voice, 0.7f, 1, kEnglish); }).detail(), text);
    }
}

TEST(PocketTtsSynthesize, SeedsChunksAndTheMimiCounter) {
    for (bool split : {false, true}) {
        PocketTtsModels::Stages st;
        st.split = split;
        Pack pack(st);
        pack.setEos(0, 1.0f, -3.5f);  // end of speech at once: a few frames per chunk
        const auto voice = pack.voice();
        auto result = S::withModelStore(pack.store, [&] {
            // The limit of 6, against 512 in other tests, is what breaks this text into several
            // chunks.
            return S::synthesize("hello world and the smith sat. it came. the apples and pears arrived.", voice,
                                 0.0f, 5, false, 6, kEnglish);
        });
        auto frames = S::withModelStore(pack.store, [&] {
            return drain(S::synthesizeStreaming("hello world and the smith sat. it came. the apples and pears arrived.",
                                                voice, 0.0f, 5, 6, kEnglish));
        });
        ASSERT_GT(frames.size(), 0u);
        ASSERT_GT(frames.back().chunkIndex, 0) << "several chunks";
        EXPECT_EQ(result.frameCount, static_cast<int>(frames.size()));
        EXPECT_EQ(result.samples.size(), frames.size() * 1920);
        EXPECT_FALSE(result.eosStep);
        // Temperature 0: every latent is the BOS latent 0..31; the counter
        // runs on across chunks.
        for (std::size_t j = 0; j < frames.size(); ++j) {
            // The first sample is latent 0 plus the counter, 0 + j, and sample 5 is 5 + j. A Mimi
            // state reset between chunks would send both back to their first values.
            EXPECT_EQ(frames[j].samples[0], static_cast<float>(j)) << split;
            EXPECT_EQ(frames[j].samples[5], static_cast<float>(j + 5));
            EXPECT_FALSE(frames[j].utteranceIndex);
            if (j > 0 && frames[j].chunkIndex != frames[j - 1].chunkIndex) {
                EXPECT_EQ(frames[j].frameIndex, 0);
            }
        }
        // 44 bytes, the size of a plain WAV header, come before the samples at 2 bytes each, so
        // one frame alone would give 44 + 3840 = 3884.
        EXPECT_EQ(result.audio.size(), 44 + 2 * result.samples.size());
    }
}

TEST(PocketTtsSynthesize, SameSeedSameSamplesAndCleanUp) {
    Pack pack;
    // The voice ends at position 4, and conditioning on the text uses up part of the 20 that
    // follow, so EOS comes fewer than 20 frames into speech.
    pack.setEos(4 + 20, 1.0f, -3.5f);
    const auto voice = pack.voice();
    S::ModelStoreScope scope(pack.store);
    const auto a = S::synthesize("hello world", voice, 0.7f, 11, false, 512, kEnglish);
    const auto b = S::synthesize("hello world", voice, 0.7f, 11, false, 512, kEnglish);
    const auto c = S::synthesize("hello world", voice, 0.7f, 12, false, 512, kEnglish);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_NE(a.samples, c.samples);
    const auto cleaned = S::synthesize("hello world", voice, 0.7f, 11, true, 512, kEnglish);
    auto expected = a.samples;
    // These are the two clean-up filters in the order the synthesizer applies them. The samples
    // are compared exactly, so swapping them could already change the last bits.
    AudioPostProcessor::removeRumble(expected, 24000.0f, 80.0f);
    S::applyHighShelf(expected);
    EXPECT_EQ(cleaned.samples, expected);
    // Unseeded calls draw their own seeds.
    EXPECT_NE(S::synthesize("hello world", voice, 0.7f, std::nullopt, false, 512, kEnglish).samples,
              S::synthesize("hello world", voice, 0.7f, std::nullopt, false, 512, kEnglish).samples);
}

TEST(PocketTtsSynthesize, ExhaustedCacheEndsTheStreamWithTheError) {
    // The voice ends at 480, which leaves 32 positions for the text and the frames together, and
    // the flat logit of -10 never signals EOS.
    Pack pack(PocketTtsModels::Stages{}, 480);
    pack.setEos(0, 0.0f, -10.0f);
    const auto voice = pack.voice();
    S::ModelStoreScope scope(pack.store);
    auto stream = S::synthesizeStreaming("a b c d e f", voice, 0.0f, 1, 512, kEnglish);
    Frames got;
    const auto e = caught<PocketTTSError>([&] {
        // Frames are gathered here and not with drain(), whose result would be lost to the
        // exception. Making the stream does not throw; the error arrives after the frames made
        // before it.
        for (auto& f : stream) got.push_back(f);
    });
    EXPECT_EQ(e.detail().rfind("PocketTTS generation exhausted the KV cache", 0), 0u) << e.detail();
    EXPECT_GT(got.size(), 0u);
}

TEST(PocketTtsStream, DroppingTheConsumerEndsQuietly) {
    Pack pack;
    pack.setEos(0, 0.0f, -10.0f);
    const auto voice = pack.voice();
    S::ModelStoreScope scope(pack.store);
    {
        // The stream goes out of scope with 1 frame read and EOS never signalled, so there is
        // still work to do; the next stream must start normally after that.
        auto stream = S::synthesizeStreaming("hello world", voice, 0.0f, 1, 512, kEnglish);
        auto first = stream.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->frameIndex, 0);
    }
    auto stream = S::synthesizeStreaming("hello world", voice, 0.0f, 1, 512, kEnglish);
    stream.next();
    stream.cancel();
    // After cancelling, the stream ends without an error.
    EXPECT_NO_THROW(drain(stream));
}

TEST(PocketTtsSession, UtterancesFinishAndWhitespace) {
    for (bool split : {false, true}) {
        PocketTtsModels::Stages st;
        st.split = split;
        Pack pack(st);
        pack.setEos(0, 0.0f, -10.0f);
        // The store is bound only while the session is made. The later calls run outside
        // withModelStore, so the session has to keep hold of what it needs.
        auto session = S::withModelStore(pack.store, [&] { return S::makeSession(pack.voice(), 0.0f, 3, kEnglish); });
        EXPECT_EQ(session->voiceCachePosition(), 4);
        auto frames = session->frames();
        // Blank utterances give no frames and take no index: hello world is still utterance 0.
        session->enqueue("  \n ");
        // No-break, ideographic and line separator spaces and NEL are white space too.
        session->enqueue("\u00a0\u3000\u2028\u0085\u2029\u202f");
        session->enqueue("hello world");
        session->enqueue("the apples");
        session->finish();
        // Text added after finish() is dropped without an error, while the two utterances queued
        // before it are spoken to the end.
        session->enqueue("never spoken");
        const auto got = drain(frames);
        ASSERT_EQ(got.size(), 100u);  // two 2-word utterances of 50 frames each
        for (std::size_t j = 0; j < got.size(); ++j) {
            EXPECT_EQ(got[j].utteranceIndex, j < 50 ? 0 : 1);
            EXPECT_EQ(got[j].frameIndex, static_cast<int>(j % 50));
            EXPECT_EQ(got[j].chunkIndex, 0);
            // The Mimi counter carries across utterances.
            EXPECT_EQ(got[j].samples[0], static_cast<float>(j));
        }
    }
}

TEST(PocketTtsSession, FinishAtOnceAndCancel) {
    Pack pack;
    pack.setEos(0, 0.0f, -10.0f);
    S::ModelStoreScope scope(pack.store);
    {
        auto session = S::makeSession(pack.voice(), 0.0f, 3, kEnglish);
        auto frames = session->frames();
        // With nothing queued, finish() alone must end the stream; otherwise drain() would wait
        // for ever.
        session->finish();
        EXPECT_TRUE(drain(frames).empty());
    }
    auto session = S::makeSession(pack.voice(), 0.0f, 3, kEnglish);
    auto frames = session->frames();
    session->enqueue("a b c d e f g h i j k l m n o p q r s t u v w");
    // Waiting for one frame makes sure that the loop has started when cancel() comes.
    ASSERT_TRUE(frames.next());
    session->cancel();
    const auto rest = drain(frames);
    EXPECT_LT(rest.size(), 300u);
    session->enqueue("after cancel");
    EXPECT_TRUE(drain(frames).empty());
}

TEST(PocketTtsSession, StepConditioningWithoutPrefillKeys) {
    PocketTtsModels::Stages st;
    st.prefillKeys = false;
    Pack pack(st);
    pack.setEos(0, 0.0f, -10.0f);
    PocketTtsVoiceData cloned;
    cloned.promptLength = 3;
    cloned.audioPrompt.assign(3 * 1024, 0.5f);
    auto session = S::withModelStore(pack.store, [&] { return S::makeSession(cloned, 0.0f, 3, kEnglish); });
    EXPECT_FALSE(session->useCondPrefill());
    // BOS-before-voice and three frames, one step each.
    EXPECT_EQ(session->voiceCachePosition(), 4);
    auto frames = session->frames();
    session->enqueue("hello world");
    session->finish();
    EXPECT_EQ(drain(frames).size(), 50u);
}

TEST(PocketTtsSession, DroppedConsumerCancels) {
    Pack pack;
    pack.setEos(0, 0.0f, -10.0f);
    auto session = S::withModelStore(pack.store, [&] { return S::makeSession(pack.voice(), 0.0f, 3, kEnglish); });
    {
        auto frames = session->frames();
        session->enqueue("a b c d e f g h i j k l m n o p q r s t u v w");
        ASSERT_TRUE(frames.next());
    }
    // The loop has been told to stop; cancel() waits for it and returns.
    session->cancel();
    // Destroying a session that was already cancelled must return as well; a hang here would keep
    // the test from ending.
    session.reset();
    SUCCEED();
}

TEST(PocketTtsErrors, TextsAsOneTable) {
    Pack pack;
    auto models = S::resolveKVModels(*pack.store);
    const auto& keys = *models.flowlmLayerKeys;
    const auto bos = S::createBosEmbedding(models.constants->bosEmbedding);
    PocketTtsVoiceCacheSnapshot snap;
    snap.cacheSeqLen = 1;
    snap.layers = {{std::vector<float>(2048), 1}, {std::vector<float>(2048), 1}};
    auto longSnap = snap;
    // The layers still hold one position each, so their sizes do not fit 513 either; the error
    // shows that the length is checked first.
    longSnap.cacheSeqLen = 513;
    auto shortLayer = snap;
    shortLayer.layers[1].cache.resize(7);
    PocketTtsVoiceData cloned;
    cloned.promptLength = 1;
    cloned.audioPrompt.assign(1024, 0.0f);
    ml::MLDictionaryFeatureProvider empty;
    auto noEos = keys;
    noEos.eosLogit.reset();
    const auto mimiKeys = models.mimiKeys;
    ml::MLMultiArray transformer({1, 1, 1024}, ml::MLMultiArrayDataType::Float32);

    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { S::kvCacheStateFromSnapshot(snap, 3, false); }, "voice snapshot layer count 2 != model layer count 3"},
        {[&] { S::kvCacheStateFromSnapshot(longSnap, 2, false); }, "voice snapshot seqLen 513 exceeds model capacity 512"},
        {[&] { S::kvCacheStateFromSnapshot(shortLayer, 2, false); }, "voice snapshot layer 1 has 7 floats, expected 2048"},
        {[&] { S::kvCachePosition({}); }, "PocketTTS KV cache state has no position counters"},
        {[&] {
             auto st = S::emptyKVCacheState(2, false);
             st.positions[1].setValue(0, 3.0);
             S::kvCachePosition(st.positions);
         },
         "PocketTTS KV cache layer positions are inconsistent"},
        {[&] {
             auto st = S::emptyKVCacheState(2, false);
             S::extractCacheOutputs(empty, st, keys, "flowlm_step");
         },
         "Missing flowlm_step cache output: new_cache_1"},
        {[&] {
             auto st = S::emptyKVCacheState(2, false);
             // Only the first layer's cache is given. The error names that layer's position and
             // not the second cache, so outputs are read layer by layer, the cache before the
             // position.
             ml::MLDictionaryFeatureProvider onlyCache({{"new_cache_1", st.caches[0]}});
             S::extractCacheOutputs(onlyCache, st, keys, "cond_step");
         },
         "Missing cond_step position output: var_100"},
        {[&] {
             auto st = S::emptyKVCacheState(1, true);
             auto ane = PocketTtsLayerKeys::aneKeys(1, PocketTtsLayerKeys::ModelKind::conditioner);
             ml::MLDictionaryFeatureProvider noV({{"new_k_cache0", st.caches[0]}, {"new_position0", st.positions[0]}});
             S::extractCacheOutputs(noV, st, ane, "cond_prefill");
         },
         "Missing cond_prefill v-cache output: new_v_cache0"},
        {[&] {
             auto st = S::emptyKVCacheState(2, false);
             S::runFlowLMStep(S::createNaNSequence(), bos, st, *models.stepModel, noEos);
         },
         "flowlm_step layer keys missing transformer/eos outputs"},
        {[&] {
             auto st = S::emptyKVCacheState(2, false);
             auto wrong = keys;
             wrong.transformerOut = "var_100";  // a [1] output: too short
             S::runFlowLMStep(S::createNaNSequence(), bos, st, *models.stepModel, wrong);
         },
         "Missing flowlm_step transformer output"},
        {[&] {
             auto st = S::emptyKVCacheState(2, false);
             auto wrong = keys;
             wrong.eosLogit = "nothing";
             S::runFlowLMStep(S::createNaNSequence(), bos, st, *models.stepModel, wrong);
         },
         "Missing flowlm_step EOS logit"},
        {[&] {
             S::conditionVoice(cloned, std::vector<float>(3), *models.condModel, *models.condLayerKeys, nullptr,
                               nullptr);
         },
         "bos_before_voice has 3 floats, expected 1024"},
        {[&] {
             auto st = S::loadMimiInitialState(models.languageRoot, mimiKeys);
             auto k = mimiKeys;
             k.audioOutput = "nothing";
             S::runMimiDecoder(std::vector<float>(32), st, *models.mimiModel, k);
         },
         "Missing Mimi audio output"},
        {[&] {
             auto k = mimiKeys;
             k.stateMapping.push_back({"conv0_prev", "nowhere"});
             auto st = S::loadMimiInitialState(models.languageRoot, mimiKeys);
             S::runMimiDecoder(std::vector<float>(32), st, *models.mimiModel, k);
         },
         "Missing Mimi state output: nowhere (for conv0_prev)"},
        {[&] {
             SeededRNG rng(1);
             // The Mimi model is passed where the flow decoder belongs. It needs an input named
             // latent that flowDecode does not supply, so the model call itself fails.
             S::flowDecode(transformer, 0.0f, *models.mimiModel, rng);
         },
         "Feature 'latent': required input is missing"},
        {[&] {
             SeededRNG rng(1);
             ml::MLMultiArray tooShort({1, 1, 10}, ml::MLMultiArrayDataType::Float32);
             S::flowDecode(tooShort, 0.0f, *models.flowModel, rng);
         },
         "Processing failed: Missing flowlm_step transformer output"},
    };
    for (const auto& [call, text] : cases) {
        try {
            call();
            ADD_FAILURE() << "nothing thrown for: " << text;
        } catch (const PocketTTSError& e) {
            // A row that starts with this prefix is compared with the full what(), which carries
            // it; the other rows are compared with detail(), which does not.
            const bool full = text.rfind("Processing failed: ", 0) == 0;
            EXPECT_EQ(full ? std::string(e.what()) : e.detail(), text);
            EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}
