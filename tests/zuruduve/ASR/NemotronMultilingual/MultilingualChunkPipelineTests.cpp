/*
 * Drives the chunk pipeline of the multilingual Nemotron recogniser on tiny scripted models and
 * checks its results, its model calls and its state. Most decoding tests go through Direct, which
 * fills a State from a loaded set and a Fill and hands chunks to processChunk; the retry and
 * end-to-end tests of whole streams go through a Manager. Scripts tie a token to the frame since
 * the reset and to the last token, so a lost or repeated step shows in the output. The voice
 * gate's settings are read from the environment once and then kept, so tests that change them have
 * to call forgetVadSettings.
 */
#include <gtest/gtest.h>

#include "platform/accel/Half.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"

using namespace multilingualtest;
using testsupport::ScopedEnvironment;
using zuruduve::ASRError;
using Pipeline = zuruduve::NemotronMultilingualChunkPipeline;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

constexpr int C = Models::chunkSamples;
constexpr int B = Models::blankId;

// There is one flag per encoder frame and two frames to a chunk: loud() is one chunk, loud(4) is
// two, and loud(1) leaves frame 1 quiet.
std::vector<float> loud(int slots = 2) { return Models::audio(std::vector<bool>(static_cast<std::size_t>(slots), true)); }
std::vector<float> quiet() { return std::vector<float>(C, 0.0f); }

// Frame index i since the reset (row i + 1) emits `tokens` in turn when the
// last token fed is `after`.
Models::Options script(const std::vector<std::tuple<int, int, std::vector<int>>>& plan) {
    Models::Options o;
    for (const auto& [frame, after, tokens] : plan) {
        // Each token becomes the condition for the next, so {1, deTag, {1, 2}} sets row 2 to give
        // 1 after the tag and 2 after 1. A pair not set gives blank and ends the frame. Twelve
        // equal tokens make a loop, 3 after 3, that never reaches blank.
        int last = after;
        for (const int t : tokens) {
            o.script.set(frame + 1, last, t);
            last = t;
        }
    }
    return o;
}

struct Direct {
    // Has to be declared before context: members are initialised in this order, and the default
    // hook made for context takes this log. With a hook passed in, this log stays empty and the
    // test reads its own.
    std::shared_ptr<PredictionLog> calls = std::make_shared<PredictionLog>();
    Pipeline engine;
    State state;
    DirectContext context;
    Direct(const LoadedSet& set, const Fill& fill, Manager::PredictionHook hook = {})
        : context(hook ? std::move(hook) : recordingHook(calls)) {
        fillState(state, set, fill);
    }
    void chunk(const std::vector<float>& samples, const std::optional<std::vector<float>>& next = std::nullopt) {
        // A missing next chunk is passed on as missing, not as an empty span; it means that there
        // is nothing to encode ahead.
        std::optional<std::span<const float>> span;
        if (next) span = std::span<const float>(*next);
        engine.processChunk(context, state, samples, span);
    }
};

Fill fused(const std::string& which) {
    Fill f;
    // The plain pair is switched off, so the named model is the one way to decode. A name that
    // matches none, such as "", leaves no way at all, which the failure test uses.
    f.decoder = f.joint = false;
    if (which == "argmax") f.decoderJointArgmax = true;
    if (which == "b1") f.decoderJoint = true;
    if (which == "b3") f.decoderJointNoEncProj = true;
    f.buffers = true;
    return f;
}

// The settings are forgotten on both sides of a test: before it, so that its own environment is
// read, and after it, when the scoped variable is gone, so that the next test does not inherit a
// kept value.
class Gate : public testing::Test {
protected:
    void SetUp() override { Pipeline::forgetVadSettings(); }
    void TearDown() override { Pipeline::forgetVadSettings(); }
};

}  // namespace

TEST_F(Gate, QuietRunsAreSkippedAfterTheHangover) {
    ScopedEnvironment env("ZURUDUVE_VAD_RMS_THRESHOLD", "0.01");
    Direct d(loadedSet("plain", {}), {});
    for (const auto& c : {loud(), quiet(), quiet(), quiet(), loud()}) d.chunk(c);
    // With the default hangover of 2, the first quiet chunk of a run is still decoded and the
    // second and third are skipped. Of five chunks the encoder sees three, but the clock moves by
    // all five, so later times stay right.
    EXPECT_EQ(d.state.chunkCount, 5);
    EXPECT_EQ(d.state.vadSkipCount, 2);
    EXPECT_EQ(d.state.processedChunks, 3);
    EXPECT_EQ(d.calls->count("encoder"), 3u);
    EXPECT_EQ(d.state.absoluteFrameBase, 5 * Models::encoderFrames);

    d.chunk(quiet());  // the first quiet chunk after a loud one is decoded
    d.chunk(std::vector<float>(17920, 0.0f));
    // The decoded quiet chunk adds its 2 frames. The skipped one is longer and adds frames by its
    // own length: 17920 / 1280 = 14.
    EXPECT_EQ(d.state.absoluteFrameBase, 12 + 14);
    d.chunk(std::vector<float>(1000, 0.0f));
    d.chunk({});
    // 1000 samples are less than one frame of 1280 and an empty chunk has none, so both count as
    // skipped without moving the clock: skips go from 3 to 5, the base stays 26.
    EXPECT_EQ(d.state.absoluteFrameBase, 26);
    EXPECT_EQ(d.state.vadSkipCount, 5);
}

TEST_F(Gate, SettingsTables) {
    for (const auto& [value, threshold] : std::vector<std::pair<std::optional<std::string>, float>>{
             {"0.01", 0.01f}, {"+0.5", 0.5f}, {" 0.01", 0}, {"0.01x", 0}, {"0", 0}, {"1", 0}, {"1.5", 0}, {"-0.2", 0},
             {"nan", 0}, {"", 0}, {std::nullopt, 0}}) {
        ScopedEnvironment env("ZURUDUVE_VAD_RMS_THRESHOLD", value);
        // Without this the first row's value would be kept for all the others.
        Pipeline::forgetVadSettings();
        // A threshold counts only if the whole text is a number strictly between 0 and 1; a
        // leading plus is accepted, while spaces, trailing letters, nan and the bounds themselves
        // give 0.
        EXPECT_EQ(Pipeline::vadRmsThreshold(), threshold) << value.value_or("unset");
    }
    for (const auto& [value, hangover] : std::vector<std::pair<std::optional<std::string>, std::int64_t>>{
             {"3", 3}, {"+3", 3}, {"0", 2}, {"-1", 2}, {"", 2}, {"3 ", 2}, {" 3", 2}, {"abc", 2}, {std::nullopt, 2}}) {
        ScopedEnvironment env("ZURUDUVE_VAD_HANGOVER_CHUNKS", value);
        Pipeline::forgetVadSettings();
        // The hangover has to be a whole number of at least 1 with nothing around it; anything
        // else in the table falls back to 2.
        EXPECT_EQ(Pipeline::vadHangoverChunks(), hangover) << value.value_or("unset");
    }
    ScopedEnvironment env("ZURUDUVE_VAD_HANGOVER_CHUNKS", "5");
    Pipeline::forgetVadSettings();
    EXPECT_EQ(Pipeline::vadHangoverChunks(), 5);
    // The environment now says 7, but the 5 already read stays in force until the settings are
    // forgotten.
    ScopedEnvironment later("ZURUDUVE_VAD_HANGOVER_CHUNKS", "7");
    EXPECT_EQ(Pipeline::vadHangoverChunks(), 5);  // read once
}

TEST(MultilingualMelCache, PrependAndExtractFollowTheirColumns) {
    // Eight columns with three kept for the cache leave room for five chunk frames; the lengths 5,
    // 7 and 2 used below fit exactly, overflow and fall short.
    const std::int64_t feats = 3, total = 8, pre = 3;
    // A transposed Float16 source [1, 3, F] over storage laid out [F, 3].
    const auto chunk = [&](std::int64_t F, bool half) {
        std::vector<float> v(static_cast<std::size_t>(feats * F));
        // The value 10 * f + j + 1 names its band and frame: 25 is band 2, frame 4. Neighbours in
        // storage are bands of one frame, so code that ignored the strides {3F, 1, 3} and assumed
        // a packed array would read the wrong cells.
        for (std::int64_t f = 0; f < feats; ++f)
            for (std::int64_t j = 0; j < F; ++j) v[static_cast<std::size_t>(j * feats + f)] = static_cast<float>(10 * f + j + 1);
        if (!half) {
            auto* data = new float[v.size()];
            std::copy(v.begin(), v.end(), data);
            return MLMultiArray(data, v.size() * 4, {1, feats, F}, MLMultiArrayDataType::Float32, {feats * F, 1, feats},
                                [](void* p) { delete[] static_cast<float*>(p); });
        }
        auto* data = new std::uint16_t[v.size()];
        platform::accel::floatToHalf(v.data(), data, v.size());
        return MLMultiArray(data, v.size() * 2, {1, feats, F}, MLMultiArrayDataType::Float16, {feats * F, 1, feats},
                            [](void* p) { delete[] static_cast<std::uint16_t*>(p); });
    };
    // The test values are small whole numbers, which half precision holds exactly, so both types
    // must give identical results.
    for (const bool half : {false, true}) {
        // No cache: the first `pre` columns stay zero.
        const MLMultiArray first = Pipeline::prependMelCachePure(std::nullopt, chunk(5, half), total, feats, pre);
        EXPECT_EQ(first.shape(), (std::vector<std::int64_t>{1, 3, 8}));
        EXPECT_EQ(first.value({0, 1, 0}), 0.0);
        // The chunk starts at column 3, so this is band 1, frame 0: 10 + 0 + 1. Column 7 of band 2
        // is frame 4, hence 25.
        EXPECT_EQ(first.value({0, 1, 3}), 11.0);
        EXPECT_EQ(first.value({0, 2, 7}), 25.0);

        // F > total - pre: the extra frames are left out, the cache takes the chunk's last frames.
        const MLMultiArray wide = chunk(7, half);
        // The last three of seven frames are 4, 5 and 6, so band 1 holds 15, 16 and 17. They
        // include the two frames that the encoder input has no room for.
        const MLMultiArray cache = Pipeline::extractMelCachePure(wide, feats, pre);
        EXPECT_EQ(cache.shape(), (std::vector<std::int64_t>{1, 3, 3}));
        EXPECT_EQ(cache.value({0, 1, 0}), 15.0);
        EXPECT_EQ(cache.value({0, 1, 2}), 17.0);
        const MLMultiArray next = Pipeline::prependMelCachePure(cache, wide, total, feats, pre);
        EXPECT_EQ(next.value({0, 1, 0}), 15.0);
        EXPECT_EQ(next.value({0, 1, 7}), 15.0);  // chunk frame 4, frames 5 and 6 dropped

        // F < pre: a narrow cache, then zero columns up to `pre`.
        const MLMultiArray small = Pipeline::extractMelCachePure(chunk(2, half), feats, pre);
        EXPECT_EQ(small.shape(), (std::vector<std::int64_t>{1, 3, 2}));
        const MLMultiArray after = Pipeline::prependMelCachePure(small, chunk(2, half), total, feats, pre);
        // The narrow cache sits at the left: frame 1 of band 2 is in column 1, column 2 stays
        // zero, and the chunk still starts at column 3. Its two frames end at column 4, so column
        // 5 is zero again.
        EXPECT_EQ(after.value({0, 2, 1}), 22.0);
        EXPECT_EQ(after.value({0, 2, 2}), 0.0);
        EXPECT_EQ(after.value({0, 2, 3}), 21.0);
        EXPECT_EQ(after.value({0, 2, 5}), 0.0);
    }
    // Five cache columns cannot fit into a total of four, which has to throw before anything is
    // copied.
    EXPECT_THROW(Pipeline::prependMelCachePure(std::nullopt, chunk(2, false), 4, feats, 5), ASRError);
}

TEST(MultilingualSteps, FrameViewsConvertByTypeAndCheckWidths) {
    MLMultiArray encoded({1, 4, 3}, MLMultiArrayDataType::Float16);
    for (std::int64_t i = 0; i < 12; ++i) encoded.setValue(i, static_cast<double>(i) * 0.5);
    // The frame is the last axis here, so element i is 3 * d + t. Frame 2 takes i = 2, 5, 8 and
    // 11, which at half the index are 1, 2.5, 4 and 5.5.
    const MLMultiArray step = Pipeline::extractEncoderStep(encoded, 2);
    EXPECT_EQ(step.shape(), (std::vector<std::int64_t>{1, 4, 1}));
    EXPECT_EQ(step.dataType(), MLMultiArrayDataType::Float32);
    EXPECT_EQ(step.toFloats(), (std::vector<float>{1.0f, 2.5f, 4.0f, 5.5f}));
    MLMultiArray proj({1, 3, 4}, MLMultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < 12; ++i) proj.setValue(i, static_cast<double>(i));
    MLMultiArray buffer({1, 1, 4}, MLMultiArrayDataType::Float32);
    // The projection has its frames on the middle axis, so frame 1 is one unbroken run, elements 4
    // to 7.
    Pipeline::fillEncoderProjStep(buffer, proj, 1);
    EXPECT_EQ(buffer.toFloats(), (std::vector<float>{4, 5, 6, 7}));
    MLMultiArray narrow({1, 2, 1}, MLMultiArrayDataType::Float32);
    // A buffer of two values for an encoder width of four, a frame index equal to the frame count,
    // and integer arrays are refused, not read past their end or converted.
    EXPECT_THROW(Pipeline::fillEncoderStep(narrow, encoded, 0), ASRError);
    EXPECT_THROW(Pipeline::extractEncoderStep(encoded, 3), ASRError);
    EXPECT_THROW(Pipeline::extractEncoderStep(MLMultiArray({1, 4, 3}, MLMultiArrayDataType::Int32), 0), ASRError);
    EXPECT_THROW(Pipeline::argmaxLogits(MLMultiArray({1, 3}, MLMultiArrayDataType::Int32), "Joint failed"), ASRError);
    MLMultiArray logits({1, 1, 1, 4}, MLMultiArrayDataType::Float16);
    logits.setFloats(std::vector<float>{1, 3, 3, 2}.data(), 4);
    // 3 stands at 1 and 2; the lower index wins.
    EXPECT_EQ(Pipeline::argmaxLogits(logits, "Joint failed"), 1);
}

TEST(MultilingualPrefetch, TheNextChunkIsEncodedAheadWithTheOldPrompt) {
    Direct d(loadedSet("plain", {}), {});
    d.chunk(loud(), loud());
    EXPECT_EQ(d.calls->count("encoder"), 2u);
    ASSERT_TRUE(d.state.prefetchedEncoded);
    EXPECT_EQ(d.state.cacheLen->value(0), 5.0);  // advanced past the next chunk already
    EXPECT_EQ(d.state.prefetchedEncoded->value({0, 1, 0}), 101.0);  // the prompt at prefetch time
    // Changing the prompt now must not discard the chunk already encoded: it keeps prompt 101, and
    // 4 first reaches the encoder with the third chunk.
    d.state.currentPromptId = 4;
    d.chunk(loud());
    EXPECT_EQ(d.calls->count("encoder"), 2u);  // adopted, not encoded again
    EXPECT_FALSE(d.state.prefetchedEncoded);
    d.chunk(loud());
    EXPECT_EQ(d.calls->count("encoder"), 3u);
    std::vector<double> prompts;
    for (const auto& c : d.calls->calls)
        if (c.model == "encoder") prompts.push_back(c.scalarInputs.at("prompt_id"));
    EXPECT_EQ(prompts, (std::vector<double>{101, 101, 4}));
    EXPECT_EQ(d.state.processedChunks, 3);
}

TEST(MultilingualPrefetch, NoneForAQuietNextChunkTheLastChunkAStatefulEncoderOrTheSwitch) {
    {
        ScopedEnvironment env("ZURUDUVE_VAD_RMS_THRESHOLD", "0.01");
        Pipeline::forgetVadSettings();
        Direct d(loadedSet("plain", {}), {});
        d.chunk(loud(), quiet());
        // This test has no Gate fixture, so it clears the kept threshold itself. The call after
        // the block, when the variable is gone, makes the later blocks read the normal setting.
        Pipeline::forgetVadSettings();
        EXPECT_FALSE(d.state.prefetchedEncoded);
        EXPECT_EQ(d.calls->count("encoder"), 1u);
    }
    Pipeline::forgetVadSettings();
    {
        Direct d(loadedSet("plain", {}), {});
        d.chunk(loud());
        EXPECT_EQ(d.calls->count("encoder"), 1u);
    }
    {
        Models::Options stateful;
        stateful.stateful = true;
        Direct d(loadedSet("stateful", stateful), {});
        ASSERT_TRUE(d.state.encoderState);
        // A stateful encoder carries its history in its own state, which the next chunk would move
        // on, so it is not run ahead even with a loud chunk waiting.
        d.chunk(loud(), loud());
        EXPECT_EQ(d.calls->count("encoder"), 1u);
        EXPECT_FALSE(d.state.prefetchedEncoded);
    }
    {
        // "0" turns the prefetch off too: setting the variable is what counts, not its value.
        ScopedEnvironment env("ZURUDUVE_DISABLE_TRIPLE_STAGE", "0");
        Direct d(loadedSet("plain", {}), {});
        d.chunk(loud(), loud());
        EXPECT_EQ(d.calls->count("encoder"), 1u);
    }
}

TEST(MultilingualDecode, PredictionsPerFrame) {
    const auto set = loadedSet("never-blank", script({{0, B, std::vector<int>(12, 3)}}));
    for (const auto& [fill, name, perBlank] :
         std::vector<std::tuple<Fill, std::string, std::size_t>>{{Fill{}, "joint", 2}, {fused("argmax"), "decoderJointArgmax", 1}}) {
        {
            Direct d(set, fill);
            d.chunk(quiet());
            // The one encoder call is taken off. Two blank frames cost two steps, each a decoder
            // and a joint call on the pair path, 4 in all, or one fused call, 2 in all.
            EXPECT_EQ(d.calls->calls.size() - 1, 2 * perBlank) << name;  // two blank frames
            EXPECT_TRUE(d.context.partials.empty());
        }
        Direct d(set, fill);
        d.chunk(loud(1));  // frame 0 never blank, frame 1 quiet
        // Frame 0 stops at the cap of ten tokens without a closing blank, and quiet frame 1 costs
        // one step: 11 steps, so 22 calls for the pair and 11 for the fused model.
        EXPECT_EQ(d.calls->calls.size() - 1, (10 + 1) * perBlank) << name;
        EXPECT_EQ(d.state.accumulatedTokenIds, std::vector<std::int64_t>(10, 3)) << name;
        EXPECT_EQ(d.state.lastToken, 3);
        EXPECT_EQ(d.state.hState->value(0), 10.0) << name;  // ten emissions on the state chain
        // Ten tokens in one chunk still make a single callback.
        EXPECT_EQ(d.context.partials.size(), 1u);
    }
}

TEST(MultilingualDecode, AChunkWithoutFramesRunsNoStepModel) {
    auto calls = std::make_shared<PredictionLog>();
    auto inner = recordingHook(calls);
    Direct d(loadedSet("never-blank", script({{0, B, std::vector<int>(12, 3)}})), Fill{},
             [=](std::string_view name, const ml::MLModel& m, const ml::MLFeatureProvider& in, const ml::MLState* st,
                 const ml::MLPredictionOptions& o, ml::MLDictionaryFeatureProvider& r) {
                 // The real outputs are written first and then two of them are replaced by arrays
                 // with no frames, so the caches still come from a genuine encoder run.
                 inner(name, m, in, st, o, r);
                 if (name != "encoder") return;
                 r.set("encoded", MLMultiArray({1, Models::encoderDim, 0}, MLMultiArrayDataType::Float32));
                 r.set("encoder_proj", MLMultiArray({1, 0, 640}, MLMultiArrayDataType::Float32));
             });
    const MLMultiArray h = *d.state.hState;
    d.chunk(loud());
    EXPECT_EQ(calls->names(), (std::vector<std::string>{"encoder"}));
    EXPECT_TRUE(d.context.partials.empty());
    EXPECT_EQ(d.state.processedChunks, 1);
    // The clock moves by the frames the encoder returned, here none, though the chunk counts as
    // processed.
    EXPECT_EQ(d.state.absoluteFrameBase, 0);
    EXPECT_TRUE(d.state.hState->sameArray(h));
    EXPECT_GT(d.state.decNanos, 0u);
}

TEST(MultilingualDecode, TimingsTagsAndUnknownPieces) {
    const auto set = loadedSet("tags", script({{0, B, {Models::enTag}}, {1, Models::enTag, {2, 5}}}));
    Direct d(set, fused("argmax"));
    // A clock far from zero separates the two counts: the script still sees frames 0 and 1, while
    // the times start at frame 102. Tokens 2 and 5 come in frame 103, and 103 * 0.08 = 8.24.
    d.state.absoluteFrameBase = 102;
    // Frames since the reset count from the encoder's length cache, not from the clock.
    d.chunk(loud());
    EXPECT_EQ(d.state.accumulatedTokenIds, (std::vector<std::int64_t>{Models::enTag, 2, 5}));
    ASSERT_EQ(d.state.accumulatedTokenTimings.size(), 2u);  // the tag has no timing
    const auto& t = d.state.accumulatedTokenTimings[0];
    EXPECT_EQ(t.token, "\u2581w2");
    EXPECT_NEAR(t.startTime, 8.24, 1e-9);
    EXPECT_NEAR(t.endTime, 8.32, 1e-9);
    EXPECT_EQ(t.confidence, 1.0f);
    EXPECT_EQ(d.state.firstDetectedLanguage, "en");
    // The tag is kept among the token ids and sets the language, but it is left out of the text.
    EXPECT_EQ(d.context.partials, (std::vector<std::string>{"w2 w5"}));
    EXPECT_EQ(d.state.absoluteFrameBase, 104);

    // A piece the vocabulary lacks gives an empty token; a tag-only chunk still calls back.
    Direct unknown(set, fused("argmax"));
    unknown.state.tokenizer = std::make_shared<const zuruduve::NemotronMultilingualTokenizer>(
        zuruduve::Tokenizer::fromJson(R"({"8": "<en>"})", "test"), std::set<std::int64_t>{Models::enTag});
    unknown.chunk(loud(1));
    EXPECT_EQ(unknown.context.partials, (std::vector<std::string>{""}));
    unknown.chunk(loud());
    ASSERT_FALSE(unknown.state.accumulatedTokenTimings.empty());
    EXPECT_EQ(unknown.state.accumulatedTokenTimings[0].token, "");
}

TEST(MultilingualDecode, PathChoice) {
    const auto set = loadedSet("one", script({{0, B, {4}}}));
    // Returns the names of the step models that ran, with the encoder left out, after checking
    // that the tokens are the same on each path.
    const auto pathOf = [&](Fill fill, bool bias, const LoadedSet& s) {
        Direct d(s, fill);
        // A bonus that only ties the scripted logit: the path changes, the tokens do not.
        const auto matcher = zuruduve::NemotronVocabularyBias::make({zuruduve::CustomVocabularyTerm("w4 w5", 1.0f)},
                                                                    {{4, "\u2581w4"}, {5, "\u2581w5"}}, 4.5f);
        if (bias) d.state.vocabularyBias = matcher;
        d.chunk(loud(1));
        EXPECT_EQ(d.state.accumulatedTokenIds, (std::vector<std::int64_t>{4}));
        if (bias) {
            // The matcher has to be told of the emitted piece even on a path where it cannot
            // change the choice.
            EXPECT_EQ(matcher->tail(), U"\u2581w4");
        }
        std::set<std::string> models;
        for (const auto& n : d.calls->names())
            if (n != "encoder") models.insert(n);
        return models;
    };
    Fill both = fused("argmax");
    both.decoderJoint = true;
    // The argmax model goes first when there is no bias. A bias needs logits to add to, so the
    // logits model takes over if it is loaded; with the argmax model alone, decoding goes on
    // through it unbiased.
    EXPECT_EQ(pathOf(both, false, set), (std::set<std::string>{"decoderJointArgmax"}));
    EXPECT_EQ(pathOf(both, true, set), (std::set<std::string>{"decoderJoint"}));
    EXPECT_EQ(pathOf(fused("argmax"), true, set), (std::set<std::string>{"decoderJointArgmax"}));
    Fill b3 = fused("b3");
    b3.decoder = b3.joint = true;
    EXPECT_EQ(pathOf(b3, false, set), (std::set<std::string>{"decoderJointNoEncProj"}));
    Models::Options noProj = script({{0, B, {4}}});
    noProj.encoderProj = false;
    // The projection-fed model is useless without the encoder's projection output, so the plain
    // pair decodes instead. The cases after this show that a half-precision projection, with or
    // without step buffers, keeps the fused path.
    EXPECT_EQ(pathOf(b3, false, loadedSet("one-noproj", noProj)), (std::set<std::string>{"decoder", "joint"}));
    Models::Options half = script({{0, B, {4}}});
    half.encoderProjFp16 = true;
    EXPECT_EQ(pathOf(fused("b3"), false, loadedSet("one-fp16", half)), (std::set<std::string>{"decoderJointNoEncProj"}));
    Fill unbuffered = fused("b3");
    unbuffered.buffers = false;
    EXPECT_EQ(pathOf(unbuffered, false, loadedSet("one-fp16", half)), (std::set<std::string>{"decoderJointNoEncProj"}));
    ScopedEnvironment env("ZURUDUVE_DISABLE_TOKEN_PREALLOC", "");
    EXPECT_EQ(pathOf(fused("argmax"), false, set), (std::set<std::string>{"decoderJointArgmax"}));
}

TEST(MultilingualFailures, EachMissingOutputFailsWithItsTextAndLeavesTheStreamAlone) {
    const auto set = loadedSet("one-two", script({{0, B, {4}}, {1, 4, {6}}}));
    Fill b3 = fused("b3");
    const std::vector<std::tuple<Fill, std::string, std::string, std::string>> cases{
        {Fill{}, "encoder", "encoded", "Encoder failed to produce output"},
        {b3, "decoderJointNoEncProj", "logits", "B3+B1 fused decoder_joint_noencproj failed"},
        {fused("argmax"), "decoderJointArgmax", "token_id", "Triple-fused decoder_joint_argmax failed"},
        {fused("b1"), "decoderJoint", "h_out", "Fused decoder_joint failed"},
        {Fill{}, "decoder", "c_out", "Decoder failed"},
        {Fill{}, "joint", "logits", "Joint failed"},
    };
    for (const auto& [fill, model, output, text] : cases) {
        auto calls = std::make_shared<PredictionLog>();
        // Past the encoder, the model's second call fails, after the first frame's token was recorded.
        Direct d(set, fill, droppingHook(calls, model, output, model == "encoder" ? 0 : 1));
        // Copies of the handles are kept, so sameArray can show that the state still holds the
        // very same arrays, not just equal values.
        const MLMultiArray h = *d.state.hState, channel = *d.state.cacheChannel, len = *d.state.cacheLen;
        try {
            // A next chunk is passed as well, so the check below also covers a chunk encoded
            // ahead: it must not stay in the state after a failure.
            d.chunk(loud(), loud());
            ADD_FAILURE() << model << " did not fail";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), "ASR processing failed: " + text) << model;
        }
        EXPECT_TRUE(d.state.accumulatedTokenIds.empty()) << model;
        EXPECT_TRUE(d.state.accumulatedTokenTimings.empty()) << model;
        EXPECT_TRUE(d.state.hState->sameArray(h) && d.state.cacheChannel->sameArray(channel) &&
                    d.state.cacheLen->sameArray(len))
            << model;
        EXPECT_FALSE(d.state.melCache || d.state.prefetchedEncoded) << model;
        EXPECT_EQ(d.state.lastToken, B);
        EXPECT_EQ(d.state.processedChunks, 0);
        EXPECT_EQ(d.state.absoluteFrameBase, 0);
        // The chunk counter has counted the attempt, while processedChunks and the clock have not
        // moved.
        EXPECT_EQ(d.state.chunkCount, 1);
    }
    Fill none = fused("");
    Direct d(set, none);
    try {
        d.chunk(loud());
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
    }
    Direct wide(set, Fill{});
    // The step buffer is given a width of 4, which does not match the encoder's output, so the
    // mismatch has to be reported before values are copied.
    wide.state.encoderStepBuf = MLMultiArray({1, 4, 1}, MLMultiArrayDataType::Float32);
    try {
        wide.chunk(loud());
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_EQ(std::string(e.what()), "ASR processing failed: Encoder output shape does not match the model configuration");
    }
}

TEST(MultilingualFailures, ARetriedChunkYieldsItsTokensOnce) {
    const auto set = loadedSet("one-two", script({{0, B, {4}}, {1, 4, {6}}}));
    for (const bool stateful : {false, true}) {
        Models::Options o = script({{0, B, {4}}, {1, 4, {6}}});
        o.stateful = stateful;
        const auto& s = stateful ? loadedSet("one-two-stateful", o) : set;
        Manager manager;
        install(manager, s, Fill{});
        auto calls = std::make_shared<PredictionLog>();
        // The joint model's logits go missing once, at its second call, after w4 has been found;
        // the calls after that succeed.
        manager.setPredictionHook(droppingHook(calls, "joint", "logits", 1, 1));
        const auto audio = loud(4);
        EXPECT_THROW(manager.process(audio), ASRError);
        // An empty call brings no new audio, so it decodes what the failed call left in the
        // manager's buffer. A first attempt that had kept its token would show up as a repeated w4
        // or a count of 3.
        manager.process({});
        EXPECT_EQ(manager.finish(), "w4 w6") << stateful;
        const auto timings = manager.lastDecodeStats();
        EXPECT_EQ(timings.tokenCount, 2);
        EXPECT_EQ(timings.processedChunks, 2);
    }
}

TEST(MultilingualEndToEnd, APlantedStreamDecodesToTheScriptInBothEncoderForms) {
    // Frame 0: the German tag; frame 1: w1 w2; frame 3 (second chunk): w3.
    const auto plan = script({{0, B, {Models::deTag}}, {1, Models::deTag, {1, 2}}, {3, 2, {3}}});
    for (const bool stateful : {false, true}) {
        Models::Options o = plan;
        o.stateful = stateful;
        Manager manager;
        install(manager, loadedSet(stateful ? "e2e-stateful" : "e2e", o), fused("argmax"));
        std::vector<std::string> partials;
        manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        // The two parts make frames loud, loud, quiet, loud. Frame 3 is the second frame of the
        // second chunk, hence 3 * 0.08 = 0.24.
        std::vector<float> audio = loud(2);
        const auto second = Models::audio({false, true});
        audio.insert(audio.end(), second.begin(), second.end());
        manager.process(audio);
        const auto result = manager.finishWithTokenTimings();
        EXPECT_EQ(result.text, "w1 w2 w3") << stateful;
        EXPECT_EQ(partials, (std::vector<std::string>{"w1 w2", "w1 w2 w3"})) << stateful;
        EXPECT_EQ(manager.detectedLanguage(), "de");
        ASSERT_EQ(result.timings.size(), 3u);
        EXPECT_NEAR(result.timings[0].startTime, 0.08, 1e-9);
        EXPECT_NEAR(result.timings[1].startTime, 0.08, 1e-9);
        EXPECT_NEAR(result.timings[2].startTime, 0.24, 1e-9);
        // Four tokens include the language tag, which is why there are just three timings.
        EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{4, "de", 2})) << stateful;
        EXPECT_EQ(manager.chunkCount(), 2);
        EXPECT_GT(manager.decNanos(), 0u);
    }
}

TEST_F(Gate, ARetriedQuietChunkIsGatedAsItsFirstAttemptWas) {
    // The first quiet chunk is decoded (hangover); its retry must be too,
    // else a stateful encoder keeps the chunk's advance and drops its outputs.
    ScopedEnvironment env("ZURUDUVE_VAD_RMS_THRESHOLD", "0.01");
    for (const bool stateful : {false, true}) {
        Models::Options o = script({{0, B, {4}}, {1, 4, {6}}});
        o.stateful = stateful;
        auto calls = std::make_shared<PredictionLog>();
        Direct d(loadedSet(stateful ? "one-two-stateful" : "one-two", o), Fill{},
                 droppingHook(calls, "joint", "logits", 1, 1));
        EXPECT_THROW(d.chunk(quiet()), ASRError) << stateful;
        // The same chunk again. If the failed attempt still counted, this would be the second
        // quiet chunk in a row and would be skipped.
        d.chunk(quiet());
        EXPECT_EQ(d.state.vadSkipCount, 0) << stateful;
        EXPECT_EQ(d.state.processedChunks, 1) << stateful;
        // A stateful retry decodes the outputs its first attempt held.
        EXPECT_EQ(calls->count("encoder"), stateful ? 1u : 2u) << stateful;
        EXPECT_FALSE(d.state.prefetchedEncoded) << stateful;
        // One quiet chunk has been seen in the stream, however many attempts it took.
        EXPECT_EQ(d.state.vadConsecutiveLowChunks, 1) << stateful;
    }
}
