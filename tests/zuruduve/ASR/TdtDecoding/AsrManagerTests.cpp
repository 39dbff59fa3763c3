// The recogniser's own surface: installing and dropping models, clones,
// accessors, text conversion and the helpers of the inference pipeline.
#include <gtest/gtest.h>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/zuruduve/ASR/TdtDecoding/SyntheticSets.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/MLArrayCache.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

#include <cstddef>
#include <limits>
#include <latch>
#include <memory>

#include "platform/system/TaskPool.hpp"

using namespace zuruduve;
using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;
using tdttest::syntheticSet;

namespace {

// One manager goes through empty, loaded, reset, cleaned up and loaded again; each block relies on
// the state the block before it left, so the order matters.
TEST(AsrManagerModels, InstallCleanupAndReinstall) {
    AsrManager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.modelVersion());
    // With no models installed the manager answers from defaults: two decoder layers and the same
    // three punctuation ids that are read again after the ultra set is loaded.
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    EXPECT_EQ(*manager.punctuationTokenIds(), (zuruduve::VocabularyIdSet{7883, 7956, 8020}));

    testsupport::LogCapture log;
    manager.loadModels(syntheticSet());
    EXPECT_TRUE(log.contains("Loading AsrManager with provided models", "ASR"));
    EXPECT_TRUE(log.contains("AsrManager loaded successfully with provided models", "ASR"));
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.modelVersion(), AsrModelVersion::ultra);
    EXPECT_EQ(manager.vocabulary()->at(100), "\u2581hello");
    EXPECT_EQ(*manager.punctuationTokenIds(), (zuruduve::VocabularyIdSet{7883, 7956, 8020}));

    // Unlike cleanup below, reset keeps the installed models, so the manager stays available
    // without another loadModels.
    manager.reset();
    EXPECT_TRUE(manager.isAvailable());

    manager.cleanup();
    EXPECT_TRUE(log.contains("AsrManager resources cleaned up", "ASR"));
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.asrModels());
    // The vocabulary outlives cleanup: ids 100, 101 and 102 still become text although asrModels
    // is already empty.
    EXPECT_EQ(manager.convertTokensToText(std::vector<std::int64_t>{100, 101, 102}), "hello world");
    // 16000 samples are well above the 4800 minimum, so the error expected next comes from the
    // missing models and not from the length of the audio.
    TdtDecoderState state(2);
    EXPECT_THROW(manager.transcribe(std::vector<float>(16000, 0.0f), state), ASRError);

    manager.loadModels(syntheticSet());
    EXPECT_TRUE(manager.isAvailable());
}

// Which models must be present depends on the layout. A split set is unavailable without its
// encoder or its joint, while the fused tdtCtc110m set has no separate encoder at all and instead
// falls with its preprocessor.
TEST(AsrManagerModels, AvailabilityFollowsTheLayoutOfTheVersion) {
    AsrManager split(ASRConfig::defaultConfig(), syntheticSet());
    split.setEncoderModel(std::nullopt);
    EXPECT_FALSE(split.isAvailable());

    AsrManager fused(ASRConfig::defaultConfig(), syntheticSet({AsrModelVersion::tdtCtc110m}));
    EXPECT_TRUE(fused.isAvailable());
    EXPECT_FALSE(fused.encoderModel());
    // The fused set has one decoder layer where ultra has two, so a decoder state must be sized
    // from decoderLayerCount() and not from a constant.
    EXPECT_EQ(fused.decoderLayerCount(), 1);
    fused.setPreprocessorModel(std::nullopt);
    EXPECT_FALSE(fused.isAvailable());

    AsrManager noJoint(ASRConfig::defaultConfig(), syntheticSet());
    noJoint.setJointModel(std::nullopt);
    EXPECT_FALSE(noJoint.isAvailable());
}

TEST(AsrManagerModels, FusedFrontEndTranscribes) {
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet({AsrModelVersion::tdtCtc110m}));
    // The fields are token id, encoder frame, duration class and confidence level: {100, 3, 1, 18}
    // plants token 100 at frame 3, lasting one frame. The audio must be generated for the same
    // version as the models.
    const std::vector<PlantedToken> planted{{100, 3, 1, 18}, {101, 6, 1, 18}, {102, 7, 1, 18}};
    TdtDecoderState state(manager.decoderLayerCount());
    const auto audio = SyntheticParakeet::audio(planted, 16000, AsrModelVersion::tdtCtc110m);
    EXPECT_EQ(manager.transcribe(audio, state).text, "hello world");
}

// An override in the configuration wins over the version. Without one, a manager with no models
// and one with v2 say true, and one with ultra says false.
TEST(AsrManagerModels, MelChunkContextFollowsTheVersionUnlessOverridden) {
    EXPECT_TRUE(AsrManager().melChunkContext());
    EXPECT_FALSE(AsrManager(ASRConfig::defaultConfig(), syntheticSet()).melChunkContext());
    EXPECT_TRUE(AsrManager(ASRConfig::defaultConfig(), syntheticSet({AsrModelVersion::v2})).melChunkContext());
    ASRConfig forced = ASRConfig::defaultConfig();
    forced.melChunkContextOverride = true;
    EXPECT_TRUE(AsrManager(forced, syntheticSet()).melChunkContext());
    forced.melChunkContextOverride = false;
    // No models are passed here, so the default would be true; false shows that the override also
    // wins in this direction.
    EXPECT_FALSE(AsrManager(forced).melChunkContext());
}

TEST(AsrManagerModels, ConfigurationValuesAreReadThrough) {
    // The arguments are positional. The last three come back below as arbitration on, repair off
    // and a gap of 2.5 seconds; the 0 comes back as a concurrency of 1, so there is at least one
    // worker.
    ASRConfig c(16000, TdtConfig::defaultConfig(), 1024, 0, true, 480000, std::nullopt, true, false, 2.5);
    AsrManager manager(c);
    EXPECT_EQ(manager.parallelChunkConcurrency(), 1);
    EXPECT_TRUE(manager.dualDecodeArbitration());
    EXPECT_FALSE(manager.seamGapRepair());
    EXPECT_DOUBLE_EQ(manager.seamGapRepairMinGapSeconds(), 2.5);
    EXPECT_TRUE(manager.predictionOptions().outputBackings.empty());
}

TEST(AsrManagerModels, WorkerClonesShareTheLoadedModels) {
    AsrManager empty;
    // A manager without models has nothing to share and returns null, so callers must check the
    // pointer before they use it.
    EXPECT_EQ(empty.makeWorkerClone(), nullptr);

    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    const auto clone = manager.makeWorkerClone();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->asrModels(), manager.asrModels());
    EXPECT_EQ(clone->config(), manager.config());
    // The clone has its own progress emitter, so what it reports does not appear on the original's
    // stream.
    EXPECT_NE(clone->progressEmitter(), manager.progressEmitter());
    const std::vector<PlantedToken> planted{{103, 2, 1, 18}, {104, 4, 1, 18}};
    // Decoding writes its last token and carry into the state, so each manager gets a fresh one;
    // with a shared state the second decode would start from the end of the first.
    TdtDecoderState a(2), b(2);
    const auto audio = SyntheticParakeet::audio(planted, 16000);
    EXPECT_EQ(clone->transcribe(audio, a).text, manager.transcribe(audio, b).text);
    // Dropping the original's models leaves the clone's.
    manager.cleanup();
    EXPECT_TRUE(clone->isAvailable());
}

// ---- the shared array pool ----

// The pool is filled and emptied on the task pool: returns once every job
// queued there before has finished (each worker takes one barrier job, so
// each has finished what it took before).
void drainTaskPool() {
    // Call this from outside the task pool only. With four workers it needs all four to be free
    // for a barrier job; if the caller were one of them, three would wait for a fourth that never
    // arrives.
    auto& tasks = platform::system::TaskPool::shared();
    const auto workers = static_cast<std::ptrdiff_t>(tasks.threadCount());
    // The jobs share ownership of the latch, because a worker may still be leaving arrive_and_wait
    // when this function has already returned.
    auto arrived = std::make_shared<std::latch>(workers);
    // arrive_and_wait holds a worker until the last one has arrived, so no worker can take two of
    // these jobs. With a plain count-down one idle worker could take several while another was
    // still busy with earlier work.
    for (std::ptrdiff_t i = 0; i < workers; ++i) tasks.submit([arrived] { arrived->arrive_and_wait(); });
    arrived->wait();
}

// One model window: 240000 samples, which is 15 seconds at 16 kHz, in a batch of one.
const std::vector<std::int64_t> windowShape{1, 240000};
// Counts the arrays lying idle in the pool for this shape and type; one that has been taken out is
// not counted until it is returned.
std::size_t pooledWindows() { return sharedMLArrayCache().cachedCount(windowShape, ml::MLMultiArrayDataType::Float32); }

TEST(AsrManagerPool, ConstructionPrewarmsTheThreeShapes) {
    auto& pool = sharedMLArrayCache();
    // The pool is shared by the whole process. Draining first lets prewarming begun by earlier
    // managers finish; otherwise those jobs could refill the pool after the clear and spoil the
    // counts.
    drainTaskPool();
    pool.clear();
    // Prewarming belongs to construction and not to loading models: this manager has none and the
    // pool still fills.
    AsrManager manager;
    drainTaskPool();
    EXPECT_EQ(pooledWindows(), 5u);
    EXPECT_EQ(pool.cachedCount({1}, ml::MLMultiArrayDataType::Int32), 5u);
    EXPECT_EQ(pool.cachedCount({2, 1, 640}, ml::MLMultiArrayDataType::Float32), 5u);
    EXPECT_EQ(pool.keyCount(), 3u);
}

TEST(AsrManagerPool, EachWindowTakesItsInputFromThePoolAndGivesItBack) {
    auto& pool = sharedMLArrayCache();
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    drainTaskPool();
    // The later counts of 4 and 5 mean something only from a start of 5, so the test stops here if
    // prewarming left another number.
    ASSERT_EQ(pooledWindows(), 5u);

    // The preprocessor's input is the array on top of the pool.
    const ml::MLMultiArray top = pool.getArray(windowShape, ml::MLMultiArrayDataType::Float32);
    // The pool hands out the array returned last. Putting this one straight back makes it the next
    // to be taken, which is how its identity can be checked below.
    pool.returnArray(top);
    const auto input = manager.preparePreprocessorInput(std::vector<float>(240000, 0.5f), std::nullopt);
    ASSERT_TRUE(input.multiArray("audio_signal"));
    EXPECT_TRUE(input.multiArray("audio_signal")->sameArray(top));
    // All 240000 values are compared, which shows that the reused array was filled over its full
    // length.
    EXPECT_EQ(input.multiArray("audio_signal")->toFloats(), std::vector<float>(240000, 0.5f));
    // Called directly, preparePreprocessorInput leaves its array checked out, 5 - 1 = 4, and the
    // caller must return it as the next line does. A full transcribe does this itself.
    EXPECT_EQ(pooledWindows(), 4u);
    pool.returnArray(*input.multiArray("audio_signal"));

    // Two windows in a row: each takes one and hands it back, so none is
    // allocated beside the pool.
    const std::vector<PlantedToken> planted{{100, 3, 1, 18}, {101, 6, 1, 18}};
    const auto audio = SyntheticParakeet::audio(planted, 16000);
    for (int window = 0; window < 2; ++window) {
        // A fresh state for each window keeps the second decode from continuing after the last
        // token of the first.
        TdtDecoderState state(manager.decoderLayerCount());
        EXPECT_EQ(manager.transcribe(audio, state).text, "hello wor") << window;
        EXPECT_EQ(pooledWindows(), 5u) << window;
    }
}

TEST(AsrManagerPool, ResetAndCleanupEmptyThePool) {
    auto& pool = sharedMLArrayCache();
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    drainTaskPool();
    ASSERT_EQ(pool.keyCount(), 3u);
    manager.reset();
    // Emptying runs on the task pool too, so the key count can be read only after another drain.
    drainTaskPool();
    EXPECT_EQ(pool.keyCount(), 0u);
    EXPECT_TRUE(manager.isAvailable());

    // The pool is empty after the reset; without something put back, the check after cleanup would
    // pass even if cleanup never touched it.
    pool.prewarm({{windowShape, ml::MLMultiArrayDataType::Float32}});
    manager.cleanup();
    drainTaskPool();
    EXPECT_EQ(pool.keyCount(), 0u);
    EXPECT_FALSE(manager.isAvailable());
}

TEST(AsrManagerText, TokensBecomeTrimmedText) {
    AsrManager manager;
    // Text conversion needs only a vocabulary, so no models are loaded. Entries 3 to 5 are the
    // edge cases: an empty piece, nothing but word marks, and a piece that begins with a tab.
    manager.setVocabulary({{1, "\u2581Hello"}, {2, "\u2581world"}, {3, ""}, {4, "\u2581\u2581"}, {5, "\t,"}});
    EXPECT_EQ(manager.convertTokensToText({}), "");
    EXPECT_EQ(manager.convertTokensToText(std::vector<std::int64_t>{1, 2}), "Hello world");
    // Ids 9 and 99 are not in the vocabulary and 3 maps to an empty piece; they add neither text
    // nor a gap, and they raise no error.
    EXPECT_EQ(manager.convertTokensToText(std::vector<std::int64_t>{9, 1, 3, 2, 99}), "Hello world");
    // Two word marks become two spaces, and trimming leaves nothing.
    EXPECT_EQ(manager.convertTokensToText(std::vector<std::int64_t>{4}), "");
    // Only the ends are trimmed: the tab inside the text stays as it is and is not turned into a
    // space.
    EXPECT_EQ(manager.convertTokensToText(std::vector<std::int64_t>{1, 5}), "Hello\t,");
}

// ---- pipeline helpers ----

TEST(InferencePipeline, PolicyDescriptions) {
    // The raw value is a set of bits: 1, 2 and 4 each name one policy, and a sum joins the names
    // with a plus sign. So 5 = 1 + 4 reads encoderFull+trimmedTail, and 0, with no bit set, reads
    // actual.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "actual"},
        {1, "encoderFull"},
        {2, "preprocessorFull"},
        {4, "trimmedTail"},
        {5, "encoderFull+trimmedTail"},
        {6, "preprocessorFull+trimmedTail"},
        {3, "encoderFull+preprocessorFull"},
    };
    for (const auto& [raw, text] : cases) EXPECT_EQ(InferenceLengthPolicy(raw).description(), text);
    std::vector<std::int64_t> order;
    for (const auto p : AsrManager::emptyDecodeRecoveryPolicies()) order.push_back(p.rawValue);
    // The order in which retries are tried is part of the contract: single policies first, then
    // the two that add the trimmed tail. Value 3 has a description but is not tried.
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 4, 5, 6}));
}

TEST(InferencePipeline, FrameAlignment) {
    struct Case {
        std::size_t n;
        bool allow;
        std::int64_t length;
    };
    // Lengths are rounded up to whole frames of 1280 samples, so 1000 becomes 1280. 239500 would
    // need 188 frames, or 240640 samples, which is more than the 240000 of a window, so it stays
    // as it is. Empty audio stays empty, and false switches the padding off.
    for (const Case c : {Case{1000, true, 1280}, Case{1280, true, 1280}, Case{239500, true, 239500},
                         Case{1000, false, 1000}, Case{0, true, 0}}) {
        const auto [samples, length] = AsrManager::frameAlignedAudio(std::vector<float>(c.n, 0.5f), c.allow);
        EXPECT_EQ(length, c.length) << c.n;
        EXPECT_EQ(static_cast<std::int64_t>(samples.size()), c.length) << c.n;
        // Only the padded case gets here: sample 999 is still the original 0.5 and sample 1000 is
        // the first zero of the padding.
        if (c.length > static_cast<std::int64_t>(c.n)) {
            EXPECT_EQ(samples[c.n - 1], 0.5f);
            EXPECT_EQ(samples[c.n], 0.0f);
        }
    }
}

TEST(InferencePipeline, LoudnessGateOfTheRecovery) {
    // At least 32000 samples, two seconds, are needed, and both the buffer and the declared length
    // count: 31999 samples fail, and so do 40000 samples declared as 20000.
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(31999, 0.5f), 31999));
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(40000, 0.5f), 20000));
    // In a constant signal the level equals the sample value, which puts the two cases on either
    // side of the limit: 0.003 is loud enough and 0.0029 is not.
    EXPECT_TRUE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.003f), 32000));
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.0029f), 32000));
    // Only the first min(count, length) samples count.
    std::vector<float> tail(240000, 0.0f);
    // The sound starts at sample 100000. A length of 48000 therefore covers silence only, while
    // the full length takes in 140000 loud samples.
    for (std::size_t i = 100000; i < tail.size(); ++i) tail[i] = 0.5f;
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(tail, 48000));
    EXPECT_TRUE(AsrManager::shouldRecoverEmptyDecode(tail, 240000));
}

TEST(InferencePipeline, CredibleRetries) {
    // The hypothesis is built up in place, and each step changes only what the next check is
    // about, so the steps cannot be reordered.
    TdtHypothesis h;
    EXPECT_FALSE(AsrManager::recoveryIsCredible(h));
    h.ySequence = {1};
    h.tokenConfidences = {1.0f};
    // One token is too few, even at full confidence.
    EXPECT_FALSE(AsrManager::recoveryIsCredible(h));
    h.ySequence = {1, 2};
    h.tokenConfidences = {};
    // Two tokens are enough, but without confidences there is nothing to average, and the retry is
    // turned down.
    EXPECT_FALSE(AsrManager::recoveryIsCredible(h));
    h.tokenConfidences = {0.69f, 0.69f};
    EXPECT_FALSE(AsrManager::recoveryIsCredible(h));
    // The mean decides and not the weakest token: 0.6 and 0.8 average 0.7 and pass, although 0.6
    // is lower than the 0.69 that has just failed twice.
    h.tokenConfidences = {0.6f, 0.8f};
    EXPECT_TRUE(AsrManager::recoveryIsCredible(h));
}

TEST(InferencePipeline, FullMelLengthIsDeclaredOnlyForARankThreeMel) {
    ml::MLMultiArray mel({1, 128, 1501}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::Int32);
    // 105 differs from the mel's last dimension of 1501, so a replaced length can be told from one
    // that was kept.
    length.setValue(0, 105);
    const auto full = AsrManager::declaringFullMelLength(
        ml::MLDictionaryFeatureProvider({{"mel", mel}, {"mel_length", length}, {"other", length}}));
    EXPECT_EQ((*full.multiArray("mel_length"))[0], 1501);
    EXPECT_EQ(length[0], 105);  // a new array, the input's untouched
    EXPECT_TRUE(full.multiArray("mel")->sameArray(mel));
    EXPECT_TRUE(full.multiArray("other"));

    // With two dimensions the mel is not of the expected form, so the features come back with
    // their length of 105 instead of a guess from the shape.
    ml::MLMultiArray flat({128, 1501}, ml::MLMultiArrayDataType::Float32);
    const auto same = AsrManager::declaringFullMelLength(ml::MLDictionaryFeatureProvider({{"mel", flat}, {"mel_length", length}}));
    EXPECT_EQ((*same.multiArray("mel_length"))[0], 105);
}

TEST(InferencePipeline, PreprocessorInputCarriesTheDeclaredLength) {
    AsrManager manager;
    // The declared length of 2 is deliberately less than the three samples: the array keeps all
    // three and only audio_length says 2. With no declared length, as in the last check, the
    // sample count is used.
    const auto input = manager.preparePreprocessorInput(std::vector<float>{0.25f, -0.5f, 1.0f}, 2);
    const auto audio = input.multiArray("audio_signal");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->shape(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(audio->toFloats(), (std::vector<float>{0.25f, -0.5f, 1.0f}));
    EXPECT_EQ((*input.multiArray("audio_length"))[0], 2);
    EXPECT_EQ(input.multiArray("audio_length")->dataType(), ml::MLMultiArrayDataType::Int32);
    EXPECT_EQ((*manager.preparePreprocessorInput(std::vector<float>(7, 0.0f), std::nullopt).multiArray("audio_length"))[0], 7);
}

// An encoder wanting inputs the preprocessor's output lacks: found among the
// preprocessor's own inputs, or named in the error.
TEST(InferencePipeline, EncoderInputsComeFromThePreprocessorOutputOrItsInput) {
    testsupport::TempDirectory dir("tdt-encoder-inputs");
    // Builds an encoder that declares one extra input which no operation reads, so only the lookup
    // of that input is tested. The file is named after the input, which keeps the two models apart
    // in the directory.
    auto encoderWanting = [&](const std::string& extra) {
        testsupport::ModelWriter w;
        w.input("mel", "fp32", {1, 128, 1501});
        auto length = w.input("mel_length", "int32", {1});
        w.input(extra, "int32", {1});
        auto zeros = w.constant("z", "fp32", {1, 1024, 188}, std::vector<float>(1024 * 188, 0.0f));
        w.output(w.op("identity", {{"x", zeros}}, "fp32", {1, 1024, 188}, "encoder"));
        w.output(w.op("identity", {{"x", length}}, "int32", {1}, "encoder_length"));
        return ml::MLModel::load(w.write(dir / (extra + ".mlmodelc")));
    };
    AsrManager fallback(ASRConfig::defaultConfig(), syntheticSet());
    fallback.setEncoderModel(encoderWanting("audio_length"));
    TdtDecoderState state(2);
    // Features of zeros decode to no tokens. An empty text without an exception therefore means
    // that audio_length was found among the preprocessor's inputs.
    EXPECT_EQ(fallback.transcribe(std::vector<float>(16000, 0.0f), state).text, "");

    AsrManager missing(ASRConfig::defaultConfig(), syntheticSet());
    // No model or input in the pipeline supplies this name, so both lookups miss.
    missing.setEncoderModel(encoderWanting("speaker"));
    try {
        missing.transcribe(std::vector<float>(16000, 0.0f), state);
        FAIL() << "no error";
    } catch (const ASRError& e) {
        // The text is compared whole, so the names must be listed in a fixed order; both lists are
        // alphabetical.
        EXPECT_EQ(e.detail(),
                  "Missing required encoder input: speaker. Available inputs: mel, mel_length, fallback inputs: "
                  "audio_length, audio_signal");
    }
}

TEST(InferencePipeline, EncoderOutputMustCarryTheFrames) {
    testsupport::TempDirectory dir("tdt-encoder-outputs");
    testsupport::ModelWriter w;
    auto mel = w.input("mel", "fp32", {1, 128, 1501});
    w.input("mel_length", "int32", {1});
    // The mel is passed through as the encoder output, and encoder_length is left out. The manager
    // must refuse this and not assume that the frames fill the window.
    w.output(w.op("identity", {{"x", mel}}, "fp32", {1, 128, 1501}, "encoder"));
    AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
    manager.setEncoderModel(ml::MLModel::load(w.write(dir / "NoLength.mlmodelc")));
    TdtDecoderState state(2);
    try {
        manager.transcribe(std::vector<float>(16000, 0.0f), state);
        FAIL() << "no error";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.detail(), "Invalid encoder output length");
    }
}

// A float "encoder_length" that is no count of frames is a processing error,
// not a silent empty transcript; a whole value decodes.
TEST(InferencePipeline, AnEncoderLengthThatIsNoFrameCountIsRefused) {
    testsupport::TempDirectory dir("tdt-encoder-length");
    auto encoderSaying = [&](float length, const std::string& name) {
        testsupport::ModelWriter w;
        w.input("mel", "fp32", {1, 128, 1501});
        w.input("mel_length", "int32", {1});
        auto zeros = w.constant("z", "fp32", {1, 1024, 188}, std::vector<float>(1024 * 188, 0.0f));
        w.output(w.op("identity", {{"x", zeros}}, "fp32", {1, 1024, 188}, "encoder"));
        // Adding zero to a one-element constant gives a float output with exactly the wanted
        // value, whatever the input audio was.
        w.output(w.op("add", {{"x", w.floats({length})}, {"y", w.scalar(0.0f)}}, "fp32", {1}, "encoder_length"));
        return ml::MLModel::load(w.write(dir / (name + ".mlmodelc")));
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    int index = 0;
    // NaN and the infinities have no integer value, and 3.0e9 in either direction is outside the
    // 32-bit range of about 2.147e9. Converting such a float to an integer type too small for it
    // is undefined in C++, so the check must come before the conversion. -1 converts, but counts
    // nothing.
    for (const float length : {nan, inf, -inf, 3.0e9f, -3.0e9f, -1.0f}) {
        AsrManager manager(ASRConfig::defaultConfig(), syntheticSet());
        // The running index gives each model its own file, bad0 to bad5.
        manager.setEncoderModel(encoderSaying(length, "bad" + std::to_string(index++)));
        TdtDecoderState state(2);
        try {
            manager.transcribe(std::vector<float>(16000, 0.0f), state);
            // ADD_FAILURE records the failure and goes on, so the remaining lengths are still
            // tried; FAIL would leave the test at the first one.
            ADD_FAILURE() << "no error for " << length;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << length;
            EXPECT_EQ(e.detail(), "Encoder returned an invalid encoder_length") << length;
        }
    }
    AsrManager whole(ASRConfig::defaultConfig(), syntheticSet());
    // 188 is the full frame count of the encoder output above, so the largest length that fits is
    // accepted even as a float.
    whole.setEncoderModel(encoderSaying(188.0f, "whole"));
    TdtDecoderState state(2);
    EXPECT_EQ(whole.transcribe(std::vector<float>(16000, 0.0f), state).text, "");
}

}  // namespace
